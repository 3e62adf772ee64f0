#!/bin/sh
# The size of the agent executable as hosts download and map it: stripped, in bytes. With
# --objects, also the largest object files of the build (code and data of each, before the
# linker drops unused sections and folds duplicate template code), to see where size comes from.
#
#   bench/exe_size.sh [--objects] [BUILD-DIR]      (default: build; build-arm64 works too)
set -eu

objects=
if [ "${1:-}" = "--objects" ]; then
  objects=1
  shift
fi
build=${1:-build}
exe="$build/zud-agent"
if [ ! -x "$exe" ]; then
  echo "no executable $exe: build it first (ninja -C $build zud-agent)" >&2
  exit 2
fi

# The cross build's executable needs the cross toolchain's strip.
strip="strip"
case $(file -b "$exe") in
  *aarch64*) strip=aarch64-linux-gnu-strip ;;
esac
stripped=$(mktemp)
trap 'rm -f "$stripped"' EXIT
"$strip" -o "$stripped" "$exe"
bytes=$(stat -c %s "$stripped")
echo "zud-agent stripped: $bytes bytes ($(awk -v b="$bytes" 'BEGIN { printf "%.2f", b / 1048576 }') MiB), $(file -b "$exe" | cut -d, -f2 | sed 's/^ //')"

if [ -n "$objects" ]; then
  echo "largest objects (text+data bytes, before section GC):"
  find "$build/src" -name '*.o' -print0 | xargs -0 size 2>/dev/null |
    awk 'NR > 1 && $6 != "filename" { print $1 + $2, $6 }' | sort -rn | head -15 |
    awk '{ printf "  %10d  %s\n", $1, $2 }'
fi
