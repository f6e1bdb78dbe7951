# Precompiled headers for the JUCE module headers (and GoogleTest) that nearly every translation
# unit includes: parsing them took about half of each file's compile time.
#
# Two headers are compiled once per build folder, each in a holder target of its own, and every
# other target reuses one of them:
#   quenova_pch_library  the source libraries (compiled with -fPIC)
#   quenova_pch_program  the test programs and their support code (position-independent
#                        executables), with GoogleTest and GoogleMock
# GCC refuses a precompiled header built with other code-generation settings (-fPIC against
# -fPIE, sanitizers), hence one holder per kind; compile definitions may differ as long as the
# precompiled headers do not read them. CMake adds -Winvalid-pch, so a refused header fails the
# -Werror build instead of silently costing the time again.
#
# Each file still includes what it uses: a build with -DQUENOVA_PRECOMPILED_HEADERS=OFF
# -DQUENOVA_UNITY_BUILD=OFF shows a missing include.

# With unity batches (QuenovaUnityBuild.cmake), which parse the headers once per batch, g++'s
# precompiled header costs more than it saves: g++ reads its ~500 MB into every unit, and a batch
# of eight test files took a third more CPU time with it than without (almost all of it system
# time). clang loads only what a unit uses: the same batch took 40% less with its precompiled
# header, which itself takes about as long as one batch to build. So g++ unity builds go without.
if(QUENOVA_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(quenova_pch_default OFF)
else()
    set(quenova_pch_default ON)
endif()
option(QUENOVA_PRECOMPILED_HEADERS "Precompile the JUCE and GoogleTest headers" ${quenova_pch_default})

set(quenova_pch_library_headers
    <juce_core/juce_core.h>
    <juce_events/juce_events.h>
    <juce_audio_basics/juce_audio_basics.h>
    <juce_audio_formats/juce_audio_formats.h>
    <juce_audio_processors/juce_audio_processors.h>
    <juce_cryptography/juce_cryptography.h>
    <algorithm> <array> <atomic> <cmath> <cstdint> <functional> <limits> <memory> <mutex>
    <optional> <vector>)

set(quenova_pch_program_headers ${quenova_pch_library_headers} <gtest/gtest.h> <gmock/gmock.h>)

# Makes the holder target of one kind: a small object library whose only job is to compile the
# header, with the settings of the targets that reuse it.
function(quenova_add_pch_holder kind)
    set(holder quenova_pch_${kind})
    set(source "${CMAKE_CURRENT_BINARY_DIR}/${holder}.cpp")
    if(NOT EXISTS "${source}")
        file(WRITE "${source}" "// Compiles the precompiled header of ${holder}.\n")
    endif()
    add_library(${holder} OBJECT "${source}")
    target_link_libraries(${holder} PRIVATE quenova_juce quenova_warnings ${ARGN})
    target_precompile_headers(${holder} PRIVATE ${quenova_pch_${kind}_headers})
    if(kind STREQUAL "program")
        # No -fPIC: the compiler's default, position-independent executables, as for the programs.
        set_property(TARGET ${holder} PROPERTY POSITION_INDEPENDENT_CODE OFF)
    endif()
endfunction()

# Lets target compile with the precompiled header of kind (library or program).
function(quenova_use_precompiled_headers target kind)
    if(NOT QUENOVA_PRECOMPILED_HEADERS)
        return()
    endif()
    if(NOT TARGET quenova_pch_${kind})
        if(kind STREQUAL "program")
            find_package(GTest REQUIRED)
            quenova_add_pch_holder(program GTest::gtest GTest::gmock)
        else()
            quenova_add_pch_holder(${kind})
        endif()
    endif()
    target_precompile_headers(${target} REUSE_FROM quenova_pch_${kind})
endfunction()
