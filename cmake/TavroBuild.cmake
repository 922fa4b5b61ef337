# Build settings for the project's own targets.

# Warnings for the project's own code (generated code does not get them).
function(tavro_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wshadow -Wformat=2 -Wundef -Wno-unused-parameter
        $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endfunction()

# A static library that ends up inside a shared library exporting only its
# own interface: position independent, its symbols hidden.
function(tavro_hidden_static target)
    set_target_properties(${target} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Sanitizers apply to everything in the build, dependencies built here included.
if(TAVRO_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(TAVRO_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT TAVRO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TAVRO_SANITIZE must be empty, 'address' or 'thread'")
endif()

# With clang, the sanitizer build also carries libFuzzer's coverage counters
# in every object, so that fuzz targets see inside the libraries they drive.
if(TAVRO_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Qt fills file and line of a log message only with this defined.
add_compile_definitions($<$<COMPILE_LANGUAGE:CXX>:QT_MESSAGELOGCONTEXT>)

# tavro_add_translation(<target> <ts file> <name>)
# Compiles the .ts file with lrelease at build time and embeds the result in
# <target> as the resource ":/<name>.qm". <target> is a program or a shared
# library: the resource registers itself when the target is loaded.
function(tavro_add_translation target ts name)
    get_filename_component(ts ${ts} ABSOLUTE)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}_translation)
    set(qm ${dir}/${name}.qm)
    set(qrc ${dir}/${name}.qrc)
    set(cpp ${dir}/qrc_${name}.cpp)
    file(MAKE_DIRECTORY ${dir})
    file(WRITE ${qrc}.in "<RCC><qresource prefix=\"/\"><file>${name}.qm</file></qresource></RCC>\n")
    configure_file(${qrc}.in ${qrc} COPYONLY)
    add_custom_command(
        OUTPUT ${qm}
        COMMAND ${TAVRO_LRELEASE} -silent ${ts} -qm ${qm}
        DEPENDS ${ts}
        COMMENT "lrelease ${name}"
        VERBATIM)
    add_custom_command(
        OUTPUT ${cpp}
        COMMAND Qt5::rcc --name ${name}_translation -o ${cpp} ${qrc}
        DEPENDS ${qrc} ${qm}
        COMMENT "rcc ${name}.qm"
        VERBATIM)
    set_source_files_properties(${cpp} PROPERTIES SKIP_AUTOMOC ON SKIP_AUTOUIC ON)
    target_sources(${target} PRIVATE ${cpp})
endfunction()
