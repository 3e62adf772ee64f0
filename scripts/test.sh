#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release build (with the
# process-level tests against real brokers and proxies and the replay of the fuzzing corpus),
# the unit and hostile-broker tests under AddressSanitizer+UBSan, a short fuzzing run of every
# harness, and the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# Cheap checks first: every C++ file is formatted as .clang-format says, and the shell scripts
# pass shellcheck.
find src tests bench packaging \( -name '*.cpp' -o -name '*.hpp' \) -print0 |
  xargs -0 clang-format --dry-run --Werror
shellcheck scripts/*.sh bench/*.sh packaging/*.sh packaging/postinst packaging/prerm \
  packaging/postrm tests/*/*.sh

jobs=$(nproc)
configure() { # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}
build() { # dir, extra cmake args...
  configure "$@"
  cmake --build "$1" -j "$jobs"
}

build build
ctest --test-dir build --output-on-failure -j "$jobs"
# The fault soak's short form (about 3 minutes); `scripts/soak.sh --minutes 15` is a long one.
scripts/soak.sh

build build-asan -DZUD_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE process
# The hostile-broker tests start no outside programs: they run under ASan too.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L mqtt_hostile_process
scripts/fuzz.sh --seconds 30

# Only the test folders labelled "concurrency" run under ThreadSanitizer; build just those.
configure build-tsan -DZUD_SANITIZE=thread
mapfile -t tsan_targets < <(grep -l 'LABELS.*concurrency' tests/*/CMakeLists.txt |
  xargs -n1 dirname | xargs -n1 basename | sed 's/^/test_/')
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency -LE process
