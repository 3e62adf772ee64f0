#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests, in one of two tiers:
#
#   scripts/test.sh          the quick tier (about 15 minutes on 2 idle cores once the packages
#                            are installed): format and lint checks, the release build with every
#                            test in it (unit tests, process-level tests against real brokers and
#                            proxies, package tests, replay of the fuzzing corpus), the short
#                            fault soak
#   scripts/test.sh --full   what CI runs (about 49 minutes): all of the above, then the agent
#                            under a real systemd (Debian 12 booted in a container: about 1
#                            minute, 3 more the first time on a machine, which makes the
#                            container's root; skipped where no container can boot), the unit
#                            and hostile-broker tests under AddressSanitizer+UBSan, a short
#                            fuzzing run of every harness, the concurrency tests under
#                            ThreadSanitizer, and the arm64 build with its unit tests and a smoke
#                            of the agent under qemu-user
set -euo pipefail
cd "$(dirname "$0")/.."

full=0
case ${1:-} in
  "") ;;
  --full) full=1 ;;
  *)
    echo "usage: $0 [--full]" >&2
    exit 2
    ;;
esac

if ((full)); then
  scripts/install-deps.sh --full
else
  scripts/install-deps.sh
fi

started=$SECONDS
step() { printf '== %s (%d s so far)\n' "$*" $((SECONDS - started)); }

# Cheap checks first: every C++ file is formatted as .clang-format says, and the shell scripts
# pass shellcheck.
step "format and lint"
find src tests bench packaging \( -name '*.cpp' -o -name '*.hpp' \) -print0 |
  xargs -0 clang-format --dry-run --Werror
shellcheck scripts/*.sh bench/*.sh packaging/*.sh packaging/postinst packaging/prerm \
  packaging/postrm tests/*/*.sh

jobs=$(nproc)
# Compiler cache entries are shared between clones of the repository (CI builds in a fresh one).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
configure() { # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}
build() { # dir, extra cmake args...
  configure "$@"
  cmake --build "$1" -j "$jobs"
}

step "release build"
build build
step "release tests"
# The systemd tier runs in --full only (below).
ctest --test-dir build --output-on-failure -j "$jobs" -LE systemd_process
arm64_build=
if ((full)); then
  # The soak mostly waits: the arm64 tree builds meanwhile at the lowest priority, and goes on
  # beside the sanitizer builds until it is needed.
  configure build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
  # A process group of its own, so that a failure before it is needed ends the whole build.
  setsid nice -n 19 cmake --build build-arm64 -j "$jobs" >build-arm64/build.log 2>&1 &
  arm64_build=$!
  trap 'if [[ -n $arm64_build ]]; then kill -- -"$arm64_build" 2>/dev/null || true; fi' EXIT
fi
# The fault soak's short form (about 3 minutes); `scripts/soak.sh --minutes 15` is a long one.
step "short fault soak"
scripts/soak.sh

if ((!full)); then
  step "quick tier passed"
  exit 0
fi

# Debian 12 booted with systemd in a container, the agent enrolled, controlled, upgraded and
# removed there; CTest's summary names it as skipped where no container can boot.
step "agent under a real systemd"
ctest --test-dir build --output-on-failure -L systemd_process

step "AddressSanitizer build and tests"
build build-asan -DZUD_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE process
# The hostile-broker tests start no outside programs: they run under ASan too.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L mqtt_hostile_process
step "fuzz smoke"
scripts/fuzz.sh --seconds 30

# Only the test folders labelled "concurrency" run under ThreadSanitizer; build just those.
step "ThreadSanitizer build and tests"
configure build-tsan -DZUD_SANITIZE=thread
mapfile -t tsan_targets < <(grep -l 'LABELS.*concurrency' tests/*/CMakeLists.txt |
  xargs -n1 dirname | xargs -n1 basename | sed 's/^/test_/')
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency -LE process

# The arm64 tree: the static agent, its packages, the unit tests under qemu-user (the tree has
# no process-level tests but the smoke), then the agent itself under qemu against mosquitto.
step "arm64 build"
if ! wait "$arm64_build"; then
  tail -n 50 build-arm64/build.log >&2
  exit 1
fi
arm64_build=
step "arm64 tests under qemu-user"
# Tests that cannot work under qemu-user, left out there (they run natively above):
qemu_skips=(
  # Death tests in the "threadsafe" style re-execute the test executable, which the host kernel
  # cannot run without a binfmt_misc registration for arm64 (the host's is left alone).
  HandleCommand.CommandWithoutAThreadGetsAnErrorResult
  Logger.StandardOutputWithoutReaderDropsTheLine
  RunnerTest.NoTaskToSpareIsAStartFailure
  # posix_spawn reports a failed exec through memory shared with its vfork child; qemu-user
  # runs vfork as fork, so the parent sees exit status 127 instead of the error.
  RunProgramTest.ProgramThatCannotBeExecuted
  RunnerTest.StartFailure
  # A cancel that came before the shell existed is carried out on its new process group as soon
  # as posix_spawn returns; with vfork run as fork, the child may not have made that group yet.
  RunnerTest.CancelAfterExpectReachesTheCommandBeforeItsRun
  SpoolHooks.CancelWhileTheCommandLeavesTheQueueReachesIt
  # They wait for a thread to be parked by reading its /proc/<tid>/syscall, which under
  # qemu-user shows the emulator's own calls, never the futex wait they look for.
  RunnerTest.CancelOfAWaitingCommandHasNoEffectOnIt
  SessionTest.DisconnectWaitsForInFlightWorkThenSendsDisconnect
  # Orphans of the killed group are reaped by the test's subreaper; under qemu-user the killed
  # processes stay visible to kill(pid, 0) (the group kill itself is seen by the smoke's cancel).
  RunnerTest.CancelAndIdleKillEndEveryProcessOfTheGroup
)
skip_regex="^($(
  IFS='|'
  echo "${qemu_skips[*]}"
))\$"
# (The soak's accounting test is a host-side Python script: not under qemu either.)
ctest --test-dir build-arm64 --output-on-failure -j "$jobs" -LE 'process|soak' -E "$skip_regex"
ctest --test-dir build-arm64 --output-on-failure -L arm64_process
step "full tier passed"
