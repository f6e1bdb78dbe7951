# Writes the CTest file of one test program, one test per GoogleTest suite (see
# QuenovaTestSuites.cmake). Included by ctest, which then calls the function below.

#   quenova_list_test_suites (program target list_file costs properties...)
# costs: "Suite=seconds" items joined by commas, the suites known to run long.
function(quenova_list_test_suites program target list_file costs)
    execute_process(COMMAND "${program}" --gtest_list_tests
        TIMEOUT 60
        OUTPUT_VARIABLE output
        ERROR_VARIABLE errors
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${program} --gtest_list_tests failed (${result}):\n${output}\n${errors}")
    endif()

    set(property_arguments "")
    foreach(item IN LISTS ARGN)
        string(APPEND property_arguments " [==[${item}]==]")
    endforeach()

    string(REPLACE "," ";" costs "${costs}")

    # A suite's line starts the line and ends with a dot, perhaps followed by a comment (typed
    # suites: "Suite/0.  # TypeParam = int"); its cases follow, indented.
    string(REGEX REPLACE "[\r\n]+" ";" lines "${output}")
    set(script "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
            set(suite "${CMAKE_MATCH_1}")
            set(test "${target}.${suite}")
            string(APPEND script
                "add_test([==[${test}]==] [==[${program}]==] [==[--gtest_filter=${suite}.*]==])\n")
            if(property_arguments)
                string(APPEND script "set_tests_properties([==[${test}]==] PROPERTIES${property_arguments})\n")
            endif()
            foreach(cost IN LISTS costs)
                if(cost MATCHES "^${suite}=([0-9]+)$")
                    string(APPEND script "set_tests_properties([==[${test}]==] PROPERTIES COST ${CMAKE_MATCH_1})\n")
                endif()
            endforeach()
        endif()
    endforeach()
    file(WRITE "${list_file}" "${script}")
endfunction()
