#!/usr/bin/env bash
# Builds the fuzz harnesses (tests/fuzz) with AFL++ instrumentation, ASan+UBSan and assertions
# on, in build-fuzz, and runs each for N seconds on its corpus, one fuzzer per job slot (default
# one per core), each slot kept to one core.
#   scripts/fuzz.sh [--seconds N] [--jobs N] [--out DIR] [--cmplog|--no-cmplog]
#                   [--save-coverage] [target...]
# Prints one line per target and a total; exits non-zero when any target found a crash (the
# inputs are under <out>/<target>/default/crashes/, out defaulting to build-fuzz/out: fix the
# fault, then copy them into tests/fuzz/corpus/<target>/ so the normal test run replays them).
# The comparison-logging build (afl-fuzz -c) is used by default for runs of 5 minutes or more.
# --save-coverage: after a campaign, each target's queue, reduced by afl-cmin to the smallest
# inputs that still reach every edge it saw, replaces tests/fuzz/corpus/<target>/coverage/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=30
jobs=$(nproc)
out_root=
cmplog=auto
save_coverage=no
targets=()
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --out) out_root="$2"; shift 2 ;;
    --cmplog) cmplog=yes; shift ;;
    --no-cmplog) cmplog=no; shift ;;
    --save-coverage) save_coverage=yes; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [[ $cmplog == auto ]]; then
  if ((seconds >= 300)); then cmplog=yes; else cmplog=no; fi
fi
if ! command -v afl-fuzz >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends afl++ >/dev/null ||
    { echo "fuzz: afl++ could not be installed" >&2; exit 2; }
fi

corpus_root="$root/tests/fuzz/corpus"
if ((${#targets[@]} == 0)); then
  for dir in "$corpus_root"/*/; do targets+=("$(basename "$dir")"); done
fi

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
# -O1 without debug information, assertions on: compiles in little more than half the time of
# -O2 -g, which is most of a short run; a crash is looked into with the corpus replay instead.
configure() {  # build dir, instrumentation
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ=-O1 \
    -DZUD_SANITIZE=address -DZUD_FUZZ="$2" >/dev/null
  cmake --build "$1" -j"$(nproc)" --target fuzz_all >"$1/build.log" 2>&1 ||
    { tail -40 "$1/build.log" >&2; echo "fuzz: build failed ($1/build.log)" >&2; exit 2; }
}
build="$root/build-fuzz"
configure "$build" coverage
if [[ $cmplog == yes ]]; then configure "$build-cmplog" cmplog; fi

dict_for() {
  case "$1" in
    mqtt_packet) echo mqtt ;;
    websocket) echo websocket ;;
    http_connect|socks5) echo proxy ;;
    command|json|token|config) echo json ;;
    address|proxy_address) echo url ;;
  esac
}

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1
export AFL_SKIP_CRASHES=0 AFL_QUIET=1
# No allocation stacks: without frame pointers ASan gathers them with the slow unwinder on every
# malloc and free, which more than halves the execution rate; a crash is replayed for its report.
ASAN_OPTIONS=abort_on_error=1:detect_leaks=0:max_allocation_size_mb=256:symbolize=0
export ASAN_OPTIONS=$ASAN_OPTIONS:malloc_context_size=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

# Scratch files of the harnesses (the configuration loader writes and syncs every input) live in
# memory where the system has it, and go when the run ends.
shm=/dev/shm
[[ -w $shm ]] || shm=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$shm/zud-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch

out_root=${out_root:-$build/out}
run() {  # target, core
  local t=$1 core=$2 out="$out_root/$1" dict
  rm -rf "$out"
  mkdir -p "$out"
  local args=(-i "$corpus_root/$t" -o "$out" -V "$seconds" -m none -t 2000)
  dict=$(dict_for "$t")
  [[ -n $dict ]] && args+=(-x "$root/tests/fuzz/dict/$dict.dict")
  [[ $cmplog == yes ]] && args+=(-c "$build-cmplog/tests/fuzz/fuzz_$t")
  local pin=(taskset -c "$core")
  "${pin[@]}" true 2>/dev/null || pin=()  # where affinity cannot be set, the fuzzer floats
  "${pin[@]}" afl-fuzz "${args[@]}" -- "$build/tests/fuzz/fuzz_$t" >"$out/afl.log" 2>&1 || true
  # afl-fuzz leaves the comparison-logging fork server behind when it ends.
  if [[ $cmplog == yes ]]; then pkill -KILL -f "^$build-cmplog/tests/fuzz/fuzz_$t\$" || true; fi
}

# One fuzzer per job slot, the next target in the first slot that is free. Each slot keeps to
# one core: a fuzzer and its target hand over control at every execution, and with both on one
# core no wake-up has to cross cores (about 1.6 times the executions here).
allowed_cores() {  # the cores this process may run on, one per line (not always from 0)
  local list part
  list=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
  for part in ${list//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
mapfile -t cores < <(allowed_cores)
slot_pid=()
for t in "${targets[@]}"; do
  slot=
  while [[ -z $slot ]]; do
    for ((s = 0; s < jobs; s++)); do
      pid=${slot_pid[s]:-}
      if [[ -z $pid ]] || ! kill -0 "$pid" 2>/dev/null; then slot=$s; break; fi
    done
    [[ -n $slot ]] || wait -n || true
  done
  run "$t" "${cores[slot % ${#cores[@]}]}" &
  slot_pid[slot]=$!
done
wait

total_execs=0 total_crashes=0
for t in "${targets[@]}"; do
  out="$out_root/$t"
  stats="$out/default/fuzzer_stats"
  if [[ ! -f $stats ]]; then
    echo "fuzz: $t did not start:" >&2
    tail -15 "$out/afl.log" >&2
    total_crashes=$((total_crashes + 1))
    continue
  fi
  stat() { awk -F' *: *' -v k="$1" '$1 == k {print $2}' "$stats"; }
  execs=$(stat execs_done)
  corpus=$(stat corpus_count)
  crashes=$(stat saved_crashes)
  hangs=$(stat saved_hangs)
  printf 'fuzz %-14s %10s execs  %6s/s  corpus %5s  crashes %s  hangs %s\n' "$t" "$execs" \
    "$((execs / ($(stat run_time) + 1)))" "$corpus" "$crashes" "$hangs"
  total_execs=$((total_execs + execs))
  total_crashes=$((total_crashes + crashes))
done
echo "fuzz: ${#targets[@]} targets, $total_execs execs, $total_crashes crashes"

save_coverage() {  # target
  local t=$1 queue="$out_root/$1/cmin-in" kept="$out_root/$1/cmin" dest="$corpus_root/$1/coverage" f
  rm -rf "$queue" "$kept"
  mkdir -p "$queue"
  # The queue's own files only: afl-cmin descends into its .state, which links to most of them
  # again, and would trace each twice.
  find "$out_root/$t/default/queue" -maxdepth 1 -type f -exec ln {} "$queue/" \;
  # afl-cmin refuses to work from /tmp.
  (cd "$root" && afl-cmin -i "$queue" -o "$kept" -m none -t 5000 -- \
    "$build/tests/fuzz/fuzz_$t") >"$out_root/$t/cmin.log" 2>&1 ||
    { echo "fuzz: afl-cmin failed for $t ($out_root/$t/cmin.log)" >&2; return 1; }
  rm -rf "$dest"
  mkdir -p "$dest"
  for f in "$kept"/*; do cp "$f" "$dest/$(sha1sum <"$f" | cut -c1-16)"; done
  echo "fuzz $t: $(find "$dest" -type f | wc -l) inputs kept in $dest"
}
if [[ $save_coverage == yes ]]; then
  for t in "${targets[@]}"; do
    if [[ -d $out_root/$t/default/queue ]]; then save_coverage "$t"; fi
  done
fi
((total_crashes == 0))
