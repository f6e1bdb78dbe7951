# Unity builds for the test builds (Debug): each library and test program compiles its files in
# batches, one translation unit per batch.
#
# Nearly every file here includes JUCE's plug-in headers (through the engine and processor
# headers) and GoogleTest: parsing them and instantiating their templates took about 70% of a
# file's compile time, and a batch pays it once. Eight test files compiled as one unit cost about
# a fifth of what they cost one by one (g++ and clang alike), with about 1 GiB of compiler memory.
# Test files, which never call each other, go sixteen to a batch: that took about a third less
# CPU time again than the same files as two batches of eight (g++).
#
# What a file of a batch must keep in mind: its anonymous namespace is the batch's, so a name
# defined there (a constant, a helper, a fixture struct) must differ from those of the other files
# of its folder, and from the parameter names of the headers those files include after it (clang's
# -Wshadow); a clash fails the build. A file with a namespace-scope `using namespace` is
# compiled alone (found below), since the directive would reach the files after it.
#
# Release builds (the plug-in, the benchmarks' numbers) compile every file on its own, as before:
# a batch lets the optimiser inline across files that are separate there.

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(quenova_unity_default ON)
else()
    set(quenova_unity_default OFF)
endif()
option(QUENOVA_UNITY_BUILD "Compile each library and test program in batches of files" ${quenova_unity_default})
set(QUENOVA_UNITY_BATCH_SIZE 8 CACHE STRING "Files per unity batch")
set(QUENOVA_TEST_UNITY_BATCH_SIZE 16 CACHE STRING "Files per unity batch of a test program")

#   quenova_use_unity_build (target [files_per_batch])
function(quenova_use_unity_build target)
    if(NOT QUENOVA_UNITY_BUILD)
        return()
    endif()
    set(batch_size ${QUENOVA_UNITY_BATCH_SIZE})
    if(ARGC GREATER 1)
        set(batch_size ${ARGV1})
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(batched 0)
    foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE path)
        if(NOT path MATCHES "\\.cpp$" OR NOT EXISTS "${path}")
            continue()
        endif()
        file(STRINGS "${path}" directives REGEX "^[ \t]*using[ \t]+namespace[ \t]")
        if(directives)
            set_source_files_properties("${path}" TARGET_DIRECTORY ${target}
                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        else()
            math(EXPR batched "${batched} + 1")
        endif()
    endforeach()
    if(batched LESS 2)
        return()
    endif()

    # Batches of even size (17 files: 6, 6, 5 rather than 8, 8, 1), so that the last one does not
    # parse every header for a single file while the others wait for it.
    math(EXPR batches "(${batched} + ${batch_size} - 1) / ${batch_size}")
    math(EXPR size "(${batched} + ${batches} - 1) / ${batches}")
    # g++ takes the files of a batch for headers, and a test (TEST_F) whose fixture lives in its
    # file's anonymous namespace for a header class with an internal base. In a file compiled
    # alone, as each of these was written, that warning never fires, so it warns of nothing here.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    set_target_properties(${target} PROPERTIES
        UNITY_BUILD ON
        UNITY_BUILD_MODE BATCH
        UNITY_BUILD_BATCH_SIZE ${size})
endfunction()
