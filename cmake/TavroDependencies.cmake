# Every dependency comes from Debian's packages; a missing one stops
# configure with the name of the package to install (scripts/install-deps.sh
# installs them all).
find_package(PkgConfig)
if(NOT PkgConfig_FOUND)
    message(FATAL_ERROR "pkg-config not found: install the Debian package 'pkg-config'")
endif()

macro(tavro_require_pkg var module package)
    pkg_check_modules(${var} QUIET IMPORTED_TARGET ${module})
    if(NOT ${var}_FOUND)
        message(FATAL_ERROR "${module} not found: install the Debian package '${package}'")
    endif()
endmacro()

macro(tavro_require_program var program package)
    find_program(${var} ${program})
    if(NOT ${var})
        message(FATAL_ERROR "${program} not found: install the Debian package '${package}'")
    endif()
endmacro()

tavro_require_pkg(LIBUV libuv libuv1-dev)
tavro_require_pkg(LIBUSB libusb-1.0 libusb-1.0-0-dev)
tavro_require_pkg(PROTOBUF_C libprotobuf-c libprotobuf-c-dev)
tavro_require_program(TAVRO_PROTOC_C protoc-c protobuf-c-compiler)

find_package(Protobuf QUIET)
if(NOT Protobuf_FOUND OR NOT Protobuf_PROTOC_EXECUTABLE)
    message(FATAL_ERROR "Protocol Buffers not found: install the Debian packages 'libprotobuf-dev' and 'protobuf-compiler'")
endif()

find_package(Qt5 5.12 QUIET COMPONENTS Core Gui Widgets Network)
if(NOT Qt5_FOUND)
    message(FATAL_ERROR "Qt 5 not found: install the Debian package 'qtbase5-dev'")
endif()
find_program(TAVRO_LRELEASE NAMES lrelease lrelease-qt5 PATHS /usr/lib/qt5/bin)
if(NOT TAVRO_LRELEASE)
    message(FATAL_ERROR "lrelease not found: install the Debian package 'qttools5-dev-tools'")
endif()

# The tray plug-in's images are drawn at build time.
tavro_require_program(TAVRO_CONVERT convert imagemagick)

find_package(Threads REQUIRED)

if(TAVRO_BUILD_TESTS)
    find_package(GTest QUIET)
    if(NOT GTest_FOUND)
        message(FATAL_ERROR "GoogleTest not found: install the Debian packages 'libgtest-dev' and 'libgmock-dev'")
    endif()
    find_package(benchmark QUIET)
    if(NOT benchmark_FOUND)
        message(FATAL_ERROR "Google Benchmark not found: install the Debian package 'libbenchmark-dev'")
    endif()
    tavro_require_pkg(UMOCKDEV umockdev-1.0 libumockdev-dev)
    find_program(TAVRO_LUPDATE NAMES lupdate lupdate-qt5 PATHS /usr/lib/qt5/bin)
    if(NOT TAVRO_LUPDATE)
        message(FATAL_ERROR "lupdate not found: install the Debian package 'qttools5-dev-tools'")
    endif()
    # Widget tests on a display of their own, with a system tray.
    tavro_require_program(TAVRO_XVFB Xvfb xvfb)
    tavro_require_program(TAVRO_TRAYER trayer trayer)
    tavro_require_program(TAVRO_XDOTOOL xdotool xdotool)
    find_program(TAVRO_UMOCKDEV_WRAPPER umockdev-wrapper)
    if(NOT TAVRO_UMOCKDEV_WRAPPER)
        message(FATAL_ERROR "umockdev-wrapper not found: install the Debian package 'umockdev'")
    endif()
endif()
