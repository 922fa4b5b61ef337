#!/bin/sh
# Installs the dependencies, then builds and runs every test three times in
# separate build folders: a plain build (all tests and the benchmarks), an
# AddressSanitizer + UndefinedBehaviorSanitizer build with clang (all tests
# and the fuzz targets), and a ThreadSanitizer build (the threaded tests).
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
build() {
    dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}
run() {
    dir=$1; shift
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

build build/plain
run build/plain -LE fuzz

build build/asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVRO_SANITIZE=address
run build/asan -LE bench

build build/tsan -DTAVRO_SANITIZE=thread
run build/tsan -L threaded
echo "all tests passed"
