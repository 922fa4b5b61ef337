#!/bin/sh
# Installs the dependencies, builds the system and runs its main job.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/plain -G Ninja -Wno-dev >/dev/null
cmake --build build/plain -j "$(nproc)"
exec build/plain/bin/tavro_demo "$@"
