#!/bin/sh
# Installs the dependencies, builds the system and runs its main job: the
# whole system on one machine, since these machines have no terminal. Two
# emulated terminals on a virtual USB bus (umockdev), the launcher tavro
# with the tray plug-in, and the test program tavro_test on the first
# terminal. On a desktop the windows stay up until "exit" in the tray menu;
# without a display the run plays a signature, an evaluation and a resource
# upload on its own Xvfb, saves screenshots and ends with 0 only when every
# step succeeded.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/plain -G Ninja -Wno-dev >/dev/null
cmake --build build/plain -j "$(nproc)"
exec build/plain/bin/tavro_system --screenshots build/plain/screenshots
