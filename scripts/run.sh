#!/bin/sh
# Installs the dependencies, builds the system and runs its main job: an SDK
# client that drives every kind of task on an emulated terminal attached to
# a virtual USB bus (umockdev), since these machines have no terminal.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/plain -G Ninja -Wno-dev >/dev/null
cmake --build build/plain -j "$(nproc)"
exec umockdev-wrapper build/plain/bin/tavro_demo build/plain/signature.png
