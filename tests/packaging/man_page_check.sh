#!/usr/bin/env bash
# Renders a manual page as man does and fails on any warning or on an empty page.
# Usage: man_page_check.sh PAGE
set -euo pipefail
page=$1
for locale in C C.UTF-8; do
  warnings=$(LC_ALL=$locale MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [[ -n $warnings ]]; then
    printf '%s: warnings under LC_ALL=%s:\n%s\n' "$page" "$locale" "$warnings" >&2
    exit 1
  fi
  if ! LC_ALL=$locale MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^DIAGNOSIS'; then
    printf '%s: rendered page under LC_ALL=%s lacks its sections\n' "$page" "$locale" >&2
    exit 1
  fi
done
