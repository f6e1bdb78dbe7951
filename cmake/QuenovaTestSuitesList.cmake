# Writes the CTest file of one test program, one test per GoogleTest suite (see
# QuenovaTestSuites.cmake). Run by ctest through cmake -P with PROGRAM, TARGET, LIST_FILE and
# PROPERTIES (name|@|value|@|...).

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
    TIMEOUT 60
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${output}\n${errors}")
endif()

set(property_arguments "")
if(PROPERTIES)
    string(REPLACE "|@|" ";" properties "${PROPERTIES}")
    foreach(item IN LISTS properties)
        string(APPEND property_arguments " [==[${item}]==]")
    endforeach()
endif()

# A suite's line starts the line and ends with a dot, perhaps followed by a comment (typed
# suites: "Suite/0.  # TypeParam = int"); its cases follow, indented.
string(REGEX REPLACE "[\r\n]+" ";" lines "${output}")
set(script "")
foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
        set(test "${TARGET}.${CMAKE_MATCH_1}")
        string(APPEND script
            "add_test([==[${test}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${CMAKE_MATCH_1}.*]==])\n")
        if(property_arguments)
            string(APPEND script "set_tests_properties([==[${test}]==] PROPERTIES${property_arguments})\n")
        endif()
    endif()
endforeach()
file(WRITE "${LIST_FILE}" "${script}")
