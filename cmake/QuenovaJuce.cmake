# JUCE 8.0.6, compiled once into one static library that the plug-in, the tests and the
# benchmarks all link. scripts/setup unpacks it and passes its prefix as CMAKE_PREFIX_PATH.

find_package(JUCE 8.0.6 EXACT CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)

add_library(quenova_juce STATIC)

target_link_libraries(quenova_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
        juce::juce_audio_basics
        juce::juce_audio_formats
        juce::juce_audio_processors
        juce::juce_audio_devices
        juce::juce_audio_utils
        juce::juce_cryptography
    PUBLIC
        PkgConfig::FLAC
        # This JUCE build decodes images with the system libpng and libjpeg.
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS)

# Settings every translation unit that sees a JUCE header must agree on.
target_compile_definitions(quenova_juce
    PUBLIC
        JUCE_USE_CURL=0
        JUCE_WEB_BROWSER=0
        JUCE_USE_OGGVORBIS=0
        JUCE_USE_FLAC=1
        JUCE_INCLUDE_FLAC_CODE=0
        JUCE_USE_MP3AUDIOFORMAT=0
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_AU=$<BOOL:${APPLE}>
        JUCE_PLUGINHOST_VST=0
        JUCE_PLUGINHOST_LV2=0
        JUCE_PLUGINHOST_LADSPA=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_STRICT_REFCOUNTEDPOINTER=1
        # Assertions go through juce::Logger, so the test main can turn them into failures.
        $<$<CONFIG:Debug>:JUCE_LOG_ASSERTIONS=1>
        JUCE_REPORT_APP_USAGE=0
        # The Standalone offers JACK (and PipeWire's JACK) beside ALSA. The framework loads libjack
        # only when it looks for JACK devices, so the app still starts where JACK is neither
        # installed nor running; building needs its headers (scripts/setup installs them). The
        # client name would otherwise come from the plug-in's name, which these shared modules
        # are compiled without.
        $<$<PLATFORM_ID:Linux>:JUCE_JACK=1>
        "$<$<PLATFORM_ID:Linux>:JUCE_JACK_CLIENT_NAME=\"Quenova Sequencer\">"
    INTERFACE
        $<TARGET_PROPERTY:quenova_juce,COMPILE_DEFINITIONS>)

# JUCE's own sources are not ours to keep warning-free. Their debug information is line tables
# only (function names and lines in every backtrace, no local variables): full debug information
# made JUCE's modules about 30% slower to compile in every build.
target_compile_options(quenova_juce PRIVATE -w $<$<CONFIG:Debug>:-g1>)

# Under AddressSanitizer and UBSan, JUCE's sources compile without instrumentation, as the
# libraries of a host usually are: instrumenting them took half of that build's CPU time. The
# project's code stays instrumented, and the sanitizer's allocator still checks every allocation
# and release, JUCE's included. ThreadSanitizer keeps JUCE instrumented: it must see every
# synchronisation, and JUCE's threads synchronise with the project's.
if(QUENOVA_SANITIZERS MATCHES "address" AND NOT QUENOVA_SANITIZERS MATCHES "thread")
    target_compile_options(quenova_juce PRIVATE -fno-sanitize=all)
endif()

# HarfBuzz, the text shaper inside juce_graphics, starts no thread and is only ever called on the
# message thread: ThreadSanitizer leaves it uninstrumented. Instrumented, it took longer to compile
# than any other JUCE module but juce_gui_basics.
if(QUENOVA_SANITIZERS MATCHES "thread")
    get_target_property(quenova_harfbuzz_sources juce_graphics INTERFACE_JUCE_MODULE_SOURCES)
    list(FILTER quenova_harfbuzz_sources INCLUDE REGEX "juce_graphics_Harfbuzz\\.cpp$")
    set_source_files_properties(${quenova_harfbuzz_sources} PROPERTIES COMPILE_OPTIONS -fno-sanitize=thread)
endif()

# A build whose JUCE is compiled with the plain build's settings can link that build's library
# instead of compiling the modules again: the AddressSanitizer build does (scripts/configure-asan),
# since its JUCE is not instrumented (above). The modules stay linked for their include paths and
# settings, but none of their sources is compiled here.
set(QUENOVA_PREBUILT_JUCE "" CACHE FILEPATH
    "A libquenova_juce.a compiled by another build of this project with the same JUCE, to link instead")
if(QUENOVA_PREBUILT_JUCE)
    get_property(quenova_juce_modules GLOBAL PROPERTY _juce_module_names)
    foreach(module IN LISTS quenova_juce_modules)
        # The plug-in wrappers are compiled into each plug-in, never into this library.
        if(NOT module STREQUAL "juce_audio_plugin_client")
            get_target_property(module_sources ${module} INTERFACE_JUCE_MODULE_SOURCES)
            set_source_files_properties(${module_sources} PROPERTIES HEADER_FILE_ONLY ON)
        endif()
    endforeach()
    target_link_libraries(quenova_juce INTERFACE "${QUENOVA_PREBUILT_JUCE}")
endif()

# Each JUCE module compiles as one large unit of about 1 GiB of compiler memory: bound how many
# run at once by the machine's memory, not its cores.
cmake_host_system_information(RESULT quenova_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR quenova_default_juce_jobs "${quenova_memory_mib} / 6144")
if(quenova_default_juce_jobs LESS 1)
    set(quenova_default_juce_jobs 1)
endif()
set(QUENOVA_JUCE_JOBS ${quenova_default_juce_jobs} CACHE STRING "JUCE modules compiled at once")
set(quenova_juce_jobs ${QUENOVA_JUCE_JOBS})
set_property(GLOBAL APPEND PROPERTY JOB_POOLS quenova_juce_pool=${quenova_juce_jobs})
set_property(TARGET quenova_juce PROPERTY JOB_POOL_COMPILE quenova_juce_pool)

target_include_directories(quenova_juce
    SYSTEM INTERFACE $<TARGET_PROPERTY:quenova_juce,INCLUDE_DIRECTORIES>)
