# Compiles resource files into a static library: a header declaring, in one namespace, for each
# file `<name>` (a pointer to its bytes) and `<name>Size` (its length in bytes), the file name
# "Tiny5-Medium.ttf" giving the name Tiny5Medium_ttf.
#
# JUCE's juce_add_binary_data does the same through its juceaide tool, but the juceaide of the
# JUCE packages this project uses needs a newer C library than Debian 12 has. This generator needs
# only CMake itself: it runs at build time as `cmake -P` on this file.
#
#   quenova_add_binary_data (target HEADER_NAME name.h NAMESPACE name SOURCES file...)

if(CMAKE_SCRIPT_MODE_FILE)
    # Script mode: -DHEADER=... -DSOURCE=... -DNAMESPACE=... -DFILES=a;b
    string(REPLACE "|" ";" files "${FILES}")
    get_filename_component(header_name "${HEADER}" NAME)
    set(declarations "")
    set(definitions "")
    set(index 0)
    foreach(file IN LISTS files)
        get_filename_component(file_name "${file}" NAME)
        string(REPLACE "." "_" symbol "${file_name}")
        string(REGEX REPLACE "[^A-Za-z0-9_]" "" symbol "${symbol}")
        if(symbol MATCHES "^[0-9]")
            set(symbol "_${symbol}")
        endif()
        file(SIZE "${file}" size)
        file(READ "${file}" bytes HEX)
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
        string(REPEAT "0x..," 32 line_of_bytes)
        string(REGEX REPLACE "(${line_of_bytes})" "\\1\n    " bytes "${bytes}")
        string(APPEND declarations "    extern const char* ${symbol};\n    const int ${symbol}Size = ${size};\n\n")
        string(APPEND definitions
            "static const unsigned char resource${index}[] = {\n    ${bytes}0x00 };\n"
            "const char* ${symbol} = reinterpret_cast<const char*> (resource${index});\n\n")
        math(EXPR index "${index} + 1")
    endforeach()

    set(header_text "// Generated from the resources folder at build time: do not edit.\n#pragma once\n\nnamespace ${NAMESPACE}\n{\n${declarations}}\n")
    set(source_text "// Generated from the resources folder at build time: do not edit.\n#include \"${header_name}\"\n\nnamespace ${NAMESPACE}\n{\n${definitions}}\n")
    file(WRITE "${HEADER}.new" "${header_text}")
    file(WRITE "${SOURCE}.new" "${source_text}")
    # Rewriting an unchanged header would recompile everything that includes it.
    file(COPY_FILE "${HEADER}.new" "${HEADER}" ONLY_IF_DIFFERENT)
    file(COPY_FILE "${SOURCE}.new" "${SOURCE}" ONLY_IF_DIFFERENT)
    file(REMOVE "${HEADER}.new" "${SOURCE}.new")
    return()
endif()

set(quenova_binary_data_script "${CMAKE_CURRENT_LIST_FILE}")

function(quenova_add_binary_data target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "HEADER_NAME;NAMESPACE" "SOURCES")
    set(folder "${CMAKE_CURRENT_BINARY_DIR}/${target}")
    set(header "${folder}/${arg_HEADER_NAME}")
    set(source "${folder}/${target}.cpp")
    list(JOIN arg_SOURCES "|" files)
    file(MAKE_DIRECTORY "${folder}")
    add_custom_command(
        OUTPUT "${header}" "${source}"
        COMMAND "${CMAKE_COMMAND}" "-DHEADER=${header}" "-DSOURCE=${source}" "-DNAMESPACE=${arg_NAMESPACE}"
                "-DFILES=${files}" -P "${quenova_binary_data_script}"
        DEPENDS ${arg_SOURCES} "${quenova_binary_data_script}"
        COMMENT "Embedding ${arg_HEADER_NAME} resources"
        VERBATIM)
    add_library(${target} STATIC "${source}")
    target_include_directories(${target} PUBLIC "${folder}")
endfunction()
