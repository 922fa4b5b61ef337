# Build settings for the project's own targets.

# Warnings for the project's own code (generated code does not get them).
function(tavro_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wshadow -Wformat=2 -Wundef -Wno-unused-parameter
        $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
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
