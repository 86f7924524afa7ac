#!/bin/sh
# Formats the manual page with groff and fails on any warning (a bad escape, an unknown request).
# Usage: man_page_check.sh GROFF PAGE
set -eu
warnings=$("$1" -man -ww -z -Tutf8 "$2" 2>&1)
if [ -n "$warnings" ]; then
  echo "$warnings"
  exit 1
fi
