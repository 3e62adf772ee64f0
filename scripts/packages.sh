#!/usr/bin/env bash
# Makes the four packages: the .deb and the .rpm for x86_64 in build/ and for arm64 in
# build-arm64/ (cross-built with cmake/aarch64-linux-gnu.cmake), installing what is missing.
#
#   scripts/packages.sh
#
#   build/zud-agent_<version>_amd64.deb         build/zud-agent-<version>-1.x86_64.rpm
#   build-arm64/zud-agent_<version>_arm64.deb   build-arm64/zud-agent-<version>-1.aarch64.rpm
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --arm64
cmake -S . -B build -G Ninja >/dev/null
cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
jobs=$(nproc)
cmake --build build -j "$jobs" --target packages
cmake --build build-arm64 -j "$jobs" --target packages
ls -l build/zud-agent*.deb build/zud-agent*.rpm build-arm64/zud-agent*.deb build-arm64/zud-agent*.rpm
