#!/bin/sh
# man_pages_check.sh PAGE...: each manual page has the NAME line whatis reads
# (lexgrog), and renders (man -l) without a warning, with its OPTIONS.
status=0
for page in "$@"; do
  lexgrog "$page" >/dev/null || { echo "$page: no NAME line that lexgrog reads"; status=1; }
  warnings="$(MANWIDTH=80 man -l --warnings "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || { echo "$page: $warnings"; status=1; }
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^OPTIONS$' ||
    { echo "$page: no OPTIONS section"; status=1; }
done
exit "$status"
