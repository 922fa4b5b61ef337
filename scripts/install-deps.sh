#!/bin/sh
# Installs the build and test dependencies from Debian's packages.
# Idempotent: when every package is present it only checks and returns.
set -eu

PACKAGES="build-essential cmake pkg-config ninja-build
qtbase5-dev qttools5-dev-tools
libprotobuf-dev protobuf-compiler
libprotobuf-c-dev protobuf-c-compiler
libuv1-dev libusb-1.0-0-dev
libgtest-dev libgmock-dev googletest libbenchmark-dev
clang libclang-rt-dev
umockdev libumockdev-dev
zlib1g-dev
xvfb trayer xdotool imagemagick fonts-wqy-microhei"


missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
