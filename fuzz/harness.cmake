# The fuzz harness functions as a library: linked by the libFuzzer targets
# (fuzz/CMakeLists.txt) and by the regression replay test of a normal build
# (tests/reliability/tests.cmake). bbimg's readers come from its own sources,
# with the host pieces they call.
if(NOT TARGET bb_fuzz_harness)
  set(dir ${PROJECT_SOURCE_DIR}/fuzz)
  add_library(bb_fuzz_harness STATIC
    ${dir}/fuzz_support.cpp
    ${dir}/band_load.cpp
    ${dir}/attach.cpp
    ${dir}/ini.cpp
    ${dir}/resample.cpp
    ${dir}/geometry.cpp
    ${dir}/imageio.cpp
    ${dir}/seeds.cpp
    ${PROJECT_SOURCE_DIR}/tools/bbimg/imageio.cpp
    ${PROJECT_SOURCE_DIR}/tools/bbimg/io_tiff.cpp
    ${PROJECT_SOURCE_DIR}/tools/bbimg/io_webp.cpp
    ${PROJECT_SOURCE_DIR}/tools/bbimg/output.cpp
    ${PROJECT_SOURCE_DIR}/tools/bbimg/host.cpp
    ${PROJECT_SOURCE_DIR}/tools/bbimg/signals.cpp)
  target_include_directories(bb_fuzz_harness PUBLIC ${dir} ${PROJECT_SOURCE_DIR}/tools/bbimg)
  bb_pixel_flags(bb_fuzz_harness)
  target_link_libraries(bb_fuzz_harness PUBLIC bb_core PNG::PNG JPEG::JPEG TIFF::TIFF PkgConfig::WEBP PkgConfig::LUA PkgConfig::LOG4CPLUS
    Threads::Threads OpenMP::OpenMP_CXX)
endif()
