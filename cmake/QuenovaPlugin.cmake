# Plug-in targets made by juce_add_plugin that share the one compiled quenova_juce.

# Links a target made by juce_add_plugin against quenova_juce instead of compiling JUCE again.
#
# juce_add_plugin links the shared-code target to juce::juce_audio_plugin_client. That interface
# target carries no sources of its own, but it depends on juce_audio_processors, whose module
# sources (and those of every module beneath it) would be compiled a second time inside the
# plug-in. The link is replaced by quenova_juce, which gives the same include paths and module
# settings and the already compiled modules. None of the modules' own sources looks at the
# JucePlugin_* or JUCE_STANDALONE_APPLICATION definitions on Linux (the JACK client's name, which
# would, is set in QuenovaJuce.cmake), so modules compiled once for the tests serve a plug-in
# unchanged; only the format wrapper (juce_audio_plugin_client_VST3
# .cpp, which juce_add_plugin compiles into the <target>_VST3 module) needs them.
function(quenova_plugin_use_shared_juce target)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(libraries ${target} ${property})
        list(REMOVE_ITEM libraries juce::juce_audio_plugin_client "$<LINK_ONLY:juce::juce_audio_plugin_client>")
        set_property(TARGET ${target} PROPERTY ${property} "${libraries}")
    endforeach()

    # PUBLIC: the wrapper must be compiled with the same settings as the modules it links, above
    # all JUCE_PLUGINHOST_VST3=1, which makes it use the VST3 SDK code already inside
    # quenova_juce instead of compiling a second, clashing copy.
    target_link_libraries(${target} PUBLIC quenova_juce)
    target_compile_definitions(${target}
        PUBLIC
            JUCE_MODULE_AVAILABLE_juce_audio_plugin_client=1
            # VST3 only, never a VST2 build to replace: keep the VST3 parameter IDs as they are.
            JUCE_VST3_CAN_REPLACE_VST2=0)

    # quenova_juce is compiled with default symbol visibility. Keep its symbols inside the plug-in,
    # so a host that holds its own copy of JUCE (the tests do) or other JUCE plug-ins never binds
    # to ours; only the VST3 entry points, compiled in the wrapper itself, are exported.
    foreach(wrapper IN LISTS ARGN)
        target_link_options(${wrapper} PRIVATE "LINKER:--exclude-libs,ALL")
        # The wrapper is JUCE's code, compiled once per plug-in: line tables only, as for
        # quenova_juce (see QuenovaJuce.cmake).
        target_compile_options(${wrapper} PRIVATE $<$<CONFIG:Debug>:-g1>)
        # clang puts the sanitizer runtime only into the program, which exports it to the modules
        # it loads; JUCE links modules with --no-undefined, which refuses exactly those symbols.
        if(QUENOVA_SANITIZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
            target_link_options(${wrapper} PRIVATE "LINKER:-z,undefs")
        endif()
    endforeach()
endfunction()
