# Initial cache of the AddressSanitizer + UBSan build (cmake -C): clang, so that the same objects
# also make the libFuzzer targets. scripts/test asan and scripts/fuzz-state both configure it.
#
# This build also proves that every file compiles on its own, as Release builds compile them: it
# makes every target, the benchmarks included (built, not run), with no unity batches. A batch
# lets a file lean on an include of the file before it, which the other builds never see. clang's
# precompiled header takes most of what the batches would save here.
set(CMAKE_C_COMPILER clang CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "")
set(QUENOVA_SANITIZERS "address,undefined" CACHE STRING "")
set(QUENOVA_BUILD_FUZZ ON CACHE BOOL "")
set(QUENOVA_BUILD_BENCH ON CACHE BOOL "")
set(QUENOVA_UNITY_BUILD OFF CACHE BOOL "")
