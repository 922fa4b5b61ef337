# Helpers that register the project's tests, benchmarks and fuzz targets.
#
# Labels: unit, e2e, gui, fuzz, bench; 'threaded' marks the tests that the
# ThreadSanitizer build runs. Tests that touch the machine-wide shared-memory
# name or the proxy socket path take the resource lock 'tavro_machine'.

set(TAVRO_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under CTest")

# The machine-wide names are shared with every other test run on the machine
# (another build folder, another checkout): a file lock held around each such
# test serialises it across runs, the resource lock within one.
find_program(TAVRO_FLOCK flock REQUIRED)
set(TAVRO_MACHINE_LOCK_FILE /tmp/tavro-machine.lock)

set(TAVRO_TEST_ENV "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
if(TAVRO_SANITIZE STREQUAL "address")
    # umockdev's preload comes before the sanitizer runtime. Qt's platform
    # plug-ins keep their screens to the end of the process.
    list(APPEND TAVRO_TEST_ENV "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"
        "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/gui/lsan_qt.supp:print_suppressions=0")
elseif(TAVRO_SANITIZE STREQUAL "thread")
    list(APPEND TAVRO_TEST_ENV "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()

# Widget tests: screenshots go to one folder of the build tree; the wrapper
# gives a test its own X display with a system tray.
set(TAVRO_SCREENSHOT_DIR ${CMAKE_BINARY_DIR}/screenshots)
file(MAKE_DIRECTORY ${TAVRO_SCREENSHOT_DIR})
set(TAVRO_XVFB_WRAPPER ${PROJECT_SOURCE_DIR}/testing/gui/xvfb_run.sh)

# tavro_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [ARGS ...]
#                [ENV ...] [UMOCKDEV] [MACHINE_LOCK] [NO_GTEST_MAIN]
#                [GUI] [XVFB WIDTHxHEIGHT] [TIMEOUT s])
# One GoogleTest program run as one CTest entry. UMOCKDEV runs it under
# umockdev's preload (the virtual USB bus); MACHINE_LOCK serialises it with
# every other test that uses the machine-wide names. NO_GTEST_MAIN leaves
# main() to the test's sources. GUI links the main of tavro_gui_test
# (a QApplication, the modal-box and screenshot helpers), labels the test
# 'gui' and runs it on the offscreen platform; XVFB runs it instead on a
# display of its own of that size, with trayer as the system tray.
function(tavro_add_test name)
    cmake_parse_arguments(T "UMOCKDEV;MACHINE_LOCK;NO_GTEST_MAIN;GUI" "TIMEOUT;XVFB"
        "SOURCES;LIBS;LABELS;ARGS;ENV" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    tavro_warnings(${name})
    if(T_XVFB)
        set(T_GUI ON)
    endif()
    if(T_GUI)
        target_link_libraries(${name} PRIVATE ${T_LIBS} tavro_gui_test GTest::gtest Threads::Threads)
        if(NOT T_LABELS)
            set(T_LABELS gui)
        endif()
        list(APPEND T_ENV "TAVRO_SCREENSHOT_DIR=${TAVRO_SCREENSHOT_DIR}")
        if(NOT T_XVFB)
            list(APPEND T_ENV "QT_QPA_PLATFORM=offscreen")
        endif()
    elseif(T_NO_GTEST_MAIN)
        target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest Threads::Threads)
    else()
        target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    endif()
    set(command $<TARGET_FILE:${name}>)
    if(T_UMOCKDEV)
        set(command ${TAVRO_UMOCKDEV_WRAPPER} ${command})
    endif()
    if(T_XVFB)
        set(command ${TAVRO_XVFB_WRAPPER} ${T_XVFB} ${command})
    endif()
    if(T_MACHINE_LOCK)
        set(command ${TAVRO_FLOCK} ${TAVRO_MACHINE_LOCK_FILE} ${command})
    endif()
    add_test(NAME ${name} COMMAND ${command} ${T_ARGS})
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES
        LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "${TAVRO_TEST_ENV};${T_ENV}")
    if(T_MACHINE_LOCK)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK tavro_machine)
    endif()
endfunction()

# tavro_add_bench(<name> SOURCES ... [LIBS ...] [ARGS ...] [UMOCKDEV] [MACHINE_LOCK])
# A bench program prints its figures against a baseline measured in the same
# run. It is registered under the label 'bench' so that the plain build runs
# it once; it never fails on time.
function(tavro_add_bench name)
    cmake_parse_arguments(B "UMOCKDEV;MACHINE_LOCK" "" "SOURCES;LIBS;ARGS" ${ARGN})
    add_executable(${name} ${B_SOURCES})
    tavro_warnings(${name})
    target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
    set(command $<TARGET_FILE:${name}>)
    if(B_UMOCKDEV)
        set(command ${TAVRO_UMOCKDEV_WRAPPER} ${command})
    endif()
    if(B_MACHINE_LOCK)
        set(command ${TAVRO_FLOCK} ${TAVRO_MACHINE_LOCK_FILE} ${command})
    endif()
    add_test(NAME ${name} COMMAND ${command} ${B_ARGS})
    set_tests_properties(${name} PROPERTIES LABELS bench TIMEOUT 600
        ENVIRONMENT "${TAVRO_TEST_ENV}")
    if(B_MACHINE_LOCK)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK tavro_machine)
    endif()
endfunction()

# tavro_add_fuzz(<name> SOURCES ... [LIBS ...])
# The sources define LLVMFuzzerTestOneInput. With clang the target is a
# libFuzzer program that CTest runs for TAVRO_FUZZ_SECONDS; with other
# compilers it is linked to a driver that replays the seed corpus, so the
# target still builds and its seeds still pass in every build.
# Seeds live in fuzz/corpus/<name>/ beside the sources.
function(tavro_add_fuzz name)
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    if(NOT IS_DIRECTORY ${seeds})
        message(FATAL_ERROR "fuzz target ${name} has no seed folder ${seeds}")
    endif()
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        add_executable(${name} ${F_SOURCES})
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
        file(MAKE_DIRECTORY ${work})
        add_test(NAME ${name} COMMAND $<TARGET_FILE:${name}>
            -max_total_time=${TAVRO_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${work} ${seeds})
        set(timeout ${TAVRO_FUZZ_SECONDS})
        math(EXPR timeout "${timeout} + 120")
    else()
        add_executable(${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
        add_test(NAME ${name} COMMAND $<TARGET_FILE:${name}> ${seeds})
        set(timeout 120)
    endif()
    tavro_warnings(${name})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${timeout}
        ENVIRONMENT "${TAVRO_TEST_ENV}")
endfunction()

# tavro_add_translation_test(<name> TS <file.ts> SOURCES <file or folder>...)
# Runs lupdate over the sources into a copy of the .ts file and fails on a
# tr() text that the file lacks or leaves untranslated ("%1.%2" excepted).
# Name every source that a program translates, the shared units included
# (host/apps/tavro_tray/chase_widget.cpp).
function(tavro_add_translation_test name)
    cmake_parse_arguments(L "" "TS" "SOURCES" ${ARGN})
    get_filename_component(ts ${L_TS} ABSOLUTE)
    set(sources)
    foreach(source ${L_SOURCES})
        get_filename_component(source ${source} ABSOLUTE)
        list(APPEND sources ${source})
    endforeach()
    add_test(NAME ${name}
        COMMAND $<TARGET_FILE:tavro_translation_check> ${TAVRO_LUPDATE} ${ts} ${sources})
    set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300
        ENVIRONMENT "${TAVRO_TEST_ENV}")
endfunction()
