# Flags shared by every target of the project, JUCE included.

# Tests compare DSP output exactly and rely on NaN and infinity checks: no contraction into
# fused multiply-adds, and never -ffast-math.
add_compile_options(-ffp-contract=off -fno-fast-math)

# Every object is position-independent (the plug-in is a shared library), and g++ then treats a
# function of default visibility as replaceable at load time: it inlines none of them into
# another, even within one file. Nothing replaces this project's functions, so let it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fno-semantic-interposition)
endif()

# The test build: optimised enough to run the suites quickly, with JUCE's and our assertions on.
# Debug information is line tables only, all that backtraces and sanitizer reports need: full
# debug information made compiles about a fifth slower in the sanitizer builds, and a unity batch
# of test files a quarter slower with g++. Configure with -DQUENOVA_FULL_DEBUG_INFO=ON to see
# local variables in a debugger.
option(QUENOVA_FULL_DEBUG_INFO "Full debug information (-g) in Debug builds, not line tables only" OFF)
if(QUENOVA_FULL_DEBUG_INFO)
    set(quenova_debug_flags "-g -O1")
else()
    set(quenova_debug_flags "-g1 -O1")
endif()
set(CMAKE_C_FLAGS_DEBUG "${quenova_debug_flags}" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_DEBUG "${quenova_debug_flags}" CACHE STRING "" FORCE)

if(QUENOVA_SANITIZERS)
    add_compile_options(-fsanitize=${QUENOVA_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${QUENOVA_SANITIZERS})
    if(QUENOVA_SANITIZERS MATCHES "thread")
        # g++ warns that ThreadSanitizer does not model standalone fences. The sequence lock that
        # uses them reads and writes atomics only, so no race can hide behind the fences.
        add_compile_options(-Wno-tsan)
    endif()
endif()

# The fuzz targets live in the AddressSanitizer build (clang): every object, JUCE included,
# carries libFuzzer's coverage hooks, which the test programs linked from the same objects never
# call. One compile serves both.
if(QUENOVA_BUILD_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# lld links the test programs and plug-ins (each holding all of JUCE, with debug information)
# several times faster than the default linker; scripts/setup installs it.
if(NOT APPLE)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=lld QUENOVA_HAVE_LLD)
    if(QUENOVA_HAVE_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endif()

# ccache with paths made relative to the checkout, so clones in other folders (CI) share results.
# The sloppiness lets ccache cache files compiled with a precompiled header (and the header
# itself): without it every such compile is a miss. A precompiled header is about 500 MB, and
# ccache hashes it for every file that includes it: the inode cache keeps its hash (keyed on the
# file's inode, size and times), so a cache hit costs about a tenth of a second instead of one.
find_program(QUENOVA_CCACHE ccache)
if(QUENOVA_CCACHE)
    set(launcher "${CMAKE_COMMAND}" -E env "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_INODECACHE=1 "${QUENOVA_CCACHE}")
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# Warnings for the project's own code only; JUCE's sources keep their own settings.
add_library(quenova_warnings INTERFACE)
target_compile_options(quenova_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(QUENOVA_WARNINGS_AS_ERRORS)
    target_compile_options(quenova_warnings INTERFACE -Werror)
endif()
