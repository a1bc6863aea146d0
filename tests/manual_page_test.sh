#!/usr/bin/env bash
# The manual page renders without a single warning and names this version.
# Usage: manual_page_test.sh PAGE VERSION
set -euo pipefail
page=$1 version=$2
command -v groff >/dev/null || { echo "skipped: groff is not installed"; exit 77; }

warnings=$(groff -ww -man -Tutf8 -z "$page" 2>&1)
if command -v man >/dev/null; then
  warnings+=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
fi
if [ -n "$warnings" ]; then
  printf 'the manual page renders with warnings:\n%s\n' "$warnings"
  exit 1
fi

rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null || groff -man -Tutf8 "$page")
for needed in "copyfile $version" NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" EXAMPLES "SEE ALSO" \
              "Please provide two command line arguments." "cp(1), install(1), chmod(1)"; do
  grep -qF -- "$needed" <<<"$rendered" || { echo "the rendered page lacks: $needed"; exit 1; }
done
echo "manual page: renders cleanly, version $version"
