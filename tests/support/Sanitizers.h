#pragma once

// Which sanitizer this build runs under: g++ says so with __SANITIZE_*__, clang only through
// __has_feature.
#if defined (__SANITIZE_ADDRESS__)
 #define QUENOVA_ADDRESS_SANITIZER 1
#elif defined (__has_feature)
 #if __has_feature (address_sanitizer)
  #define QUENOVA_ADDRESS_SANITIZER 1
 #endif
#endif

#if defined (__SANITIZE_THREAD__)
 #define QUENOVA_THREAD_SANITIZER 1
#elif defined (__has_feature)
 #if __has_feature (thread_sanitizer)
  #define QUENOVA_THREAD_SANITIZER 1
 #endif
#endif

#ifndef QUENOVA_ADDRESS_SANITIZER
 #define QUENOVA_ADDRESS_SANITIZER 0
#endif
#ifndef QUENOVA_THREAD_SANITIZER
 #define QUENOVA_THREAD_SANITIZER 0
#endif
