# The installed package works for a consumer project (not in sanitizer
# builds: the consumer itself is built without the sanitizer runtime).
if(NOT BB_SANITIZE AND NOT BB_TSAN)
  add_test(NAME consumer.find_package_and_pkg_config
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run_consumer.sh ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/consumer)
  set_tests_properties(consumer.find_package_and_pkg_config PROPERTIES LABELS "e2e" TIMEOUT 300)
endif()
