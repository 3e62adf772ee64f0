#!/bin/sh
# Fails when lintian reports an error for the package; prints everything it reports.
set -u
deb=$1
if ! command -v lintian >/dev/null 2>&1; then
	echo "lintian not installed" >&2
	exit 1
fi
if [ ! -f "$deb" ]; then
	echo "package $deb not built" >&2
	exit 1
fi
out=$(lintian --info --display-level '>=pedantic' --no-tag-display-limit "$deb" 2>&1)
rc=$?
printf '%s\n' "$out"
if printf '%s\n' "$out" | grep -q '^E: '; then
	exit 1
fi
exit $rc
