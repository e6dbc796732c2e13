# One internal library per area of the source tree.
#
#   bb_area(NAME bb_store SOURCES a.cpp b.cpp AREAS bb_platform LIBS PkgConfig::LZ4)
#
# makes two variants of the same sources:
#   <name>_obj  an OBJECT library without test hooks; libbitmapbuffer.so is
#               linked from the objects of every area, so the installed
#               library never contains a test hook;
#   <name>      a STATIC library compiled with BB_TEST_HOOKS (only when tests
#               are built); tests, fuzz targets and benchmarks link these
#               through the bb_core interface target.
# AREAS names other areas this one calls; LIBS names outside libraries.
# PIXELS marks an area that computes pixels: it gets the flags its results
# depend on (bb_pixel_flags).
#
# The areas form an acyclic chain (each names only areas below it in AREAS),
# so the static variants link in dependency order without a linker group.
set_property(GLOBAL PROPERTY BB_AREAS "")

# The flags that results depend on, for every target that computes pixels
# (the library's kernels, the tests' plain references, the benchmarks'
# checks, the host's pictures): floating-point formulas are evaluated as
# written, never contracted into fused multiply-adds nor reordered, so the
# bytes do not depend on the compiler or the processor.
function(bb_pixel_flags target)
  target_compile_options(${target} PRIVATE -ffp-contract=off -fno-fast-math)
endfunction()

function(bb_area)
  cmake_parse_arguments(A "PIXELS" "NAME" "SOURCES;AREAS;LIBS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY BB_AREAS ${A_NAME})

  set(obj_deps "")
  foreach(dep IN LISTS A_AREAS)
    list(APPEND obj_deps ${dep}_obj)
  endforeach()
  add_library(${A_NAME}_obj OBJECT ${A_SOURCES})
  target_include_directories(${A_NAME}_obj PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${A_NAME}_obj PUBLIC BB_BUILDING_LIBRARY)
  target_link_libraries(${A_NAME}_obj PUBLIC ${obj_deps} ${A_LIBS})
  if(A_PIXELS)
    bb_pixel_flags(${A_NAME}_obj)
  endif()

  if(BB_BUILD_TESTS OR BB_BUILD_BENCH)
    add_library(${A_NAME} STATIC ${A_SOURCES})
    target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
    target_compile_definitions(${A_NAME} PUBLIC BB_BUILDING_LIBRARY BB_TEST_HOOKS)
    target_link_libraries(${A_NAME} PUBLIC ${A_AREAS} ${A_LIBS})
    if(A_PIXELS)
      bb_pixel_flags(${A_NAME})
    endif()
  endif()
endfunction()

function(bb_link_release_areas target)
  get_property(areas GLOBAL PROPERTY BB_AREAS)
  foreach(a IN LISTS areas)
    target_link_libraries(${target} PRIVATE ${a}_obj)
  endforeach()
endfunction()

function(bb_link_test_areas target)
  if(BB_BUILD_TESTS OR BB_BUILD_BENCH)
    get_property(areas GLOBAL PROPERTY BB_AREAS)
    target_link_libraries(${target} INTERFACE ${areas})
  endif()
endfunction()

# A GoogleTest executable for one area; every case runs in its own process.
# LABELS: unit (the default), e2e or slow. The executables all land in
# <build>/tests and run there, whichever folder lists them.
# NOSIMD runs every case a second time (named <case>.nosimd) with
# BB_NO_SIMD=1, so the plain loops behind the vector kernels pass the whole
# suite too (`ctest -R '\.nosimd$'` picks them; the discovery cannot give a
# test two labels).
function(bb_test name)
  cmake_parse_arguments(T "NOSIMD" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE bb_core bb_testsupport GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # The tests hold the plain references the kernels are compared with.
  bb_pixel_flags(${name})
  set(dir ${PROJECT_BINARY_DIR}/tests)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name} WORKING_DIRECTORY ${dir} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600)
  if(T_NOSIMD)
    gtest_discover_tests(${name} WORKING_DIRECTORY ${dir} TEST_SUFFIX .nosimd DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600 ENVIRONMENT BB_NO_SIMD=1)
  endif()
endfunction()
