# Initial cache of the AddressSanitizer + UBSan build (cmake -C): clang, so that the same objects
# also make the libFuzzer targets. scripts/test asan and scripts/fuzz-state both configure it.
set(CMAKE_C_COMPILER clang CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "")
set(QUENOVA_SANITIZERS "address,undefined" CACHE STRING "")
set(QUENOVA_BUILD_FUZZ ON CACHE BOOL "")
set(QUENOVA_BUILD_BENCH OFF CACHE BOOL "")
