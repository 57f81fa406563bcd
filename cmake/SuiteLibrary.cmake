# suite_library(NAME GLOBS pattern... DEPS target...)
# A static library made of every .cpp that the patterns match (re-globbed at
# build time).
function(suite_library name)
  cmake_parse_arguments(ARG "" "" "GLOBS;DEPS" ${ARGN})
  set(patterns "")
  foreach(p ${ARG_GLOBS})
    list(APPEND patterns ${PROJECT_SOURCE_DIR}/${p})
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# suite_test(NAME SOURCES file... DEPS target... [LABELS label...])
# One GoogleTest program per subsystem; every test case is its own CTest test,
# run in its own sandboxed home (tests/support/test_main.cpp).
function(suite_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # The code under test keeps the build's optimization; the tests' own code is
  # setup and checks, which at -O2 under the sanitizers cost most of the build.
  target_compile_options(${name} PRIVATE -Og)
  target_link_libraries(${name} PRIVATE suite_test_support ${ARG_DEPS} GTest::gtest GTest::gmock)
  gtest_discover_tests(${name}
    TEST_LIST ${name}_TESTS
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300)
  # tests_LABEL builds every program with that label (scripts/test builds only
  # tests_threads under ThreadSanitizer); each program's add_dependencies bring
  # the tools its tests run.
  foreach(label ${ARG_LABELS})
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    add_dependencies(tests_${label} ${name})
  endforeach()
  if(ARG_LABELS)
    # Labels go on after discovery: a list does not survive the discovery step's command line.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()
