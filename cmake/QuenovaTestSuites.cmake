# Registers a GoogleTest program with CTest as one test per test suite (all of `Suite.*` in one
# process), found when ctest starts, as gtest_discover_tests (PRE_TEST) does for single tests.
#
# One process per test case started the program, JUCE's GUI initialiser and, in the sanitizer
# builds, the sanitizer runtime and its exit-time leak scan about 900 times per build: in the
# AddressSanitizer build that start-up cost more than the tests themselves. Per suite it is paid
# about 150 times, and the suites still spread over every core. The cases of a suite share a
# process, as they do when a program is run by hand; each still reports on its own in the output.
#
#   quenova_add_test_suites (target [PROPERTIES name value ...] [COSTS Suite=seconds ...])
# PROPERTIES are set on every suite's test (TIMEOUT, ENVIRONMENT, ...). COSTS name the suites known
# to run long: ctest starts the costliest tests first, but in a fresh build folder it has measured
# none, and a long suite that happens to start last then runs alone while the other cores idle.

set(QUENOVA_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/QuenovaTestSuitesList.cmake")

function(quenova_add_test_suites target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PROPERTIES;COSTS")

    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
    set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")

    set(properties "")
    foreach(item IN LISTS arg_PROPERTIES)
        string(APPEND properties " [==[${item}]==]")
    endforeach()
    string(JOIN "," costs ${arg_COSTS})

    file(GENERATE OUTPUT "${include_file}" CONTENT
"set(quenova_program [==[$<TARGET_FILE:${target}>]==])
if(EXISTS \"\${quenova_program}\")
    if(NOT EXISTS [==[${list_file}]==]
       OR NOT [==[${list_file}]==] IS_NEWER_THAN \"\${quenova_program}\"
       OR NOT [==[${list_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
        include([==[${QUENOVA_TEST_SUITES_SCRIPT}]==])
        quenova_list_test_suites(\"\${quenova_program}\" [==[${target}]==] [==[${list_file}]==] [==[${costs}]==]${properties})
    endif()
    include([==[${list_file}]==])
else()
    add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
