#!/bin/sh
# second_build_check.sh CMAKE NINJA SOURCE BUILD: with nothing changed since
# BUILD was built, configures it again (as the build tool does when a
# CMakeLists.txt changed) and builds it again: the build must compile, link
# and generate nothing. The one step allowed is the revision check, which
# always runs and rewrites the plug-in's ident header only when the revision
# changed (Ninja then skips what depends on it). Any other step fails the
# check, named with Ninja's reason for it.
set -eu
cmake="$1" ninja="$2" source="$3" build="$4"

"$cmake" -S "$source" -B "$build" >/dev/null
log="$("$ninja" -C "$build" -d explain 2>&1)" || { printf '%s\n' "$log" >&2; exit 1; }
steps="$(printf '%s\n' "$log" | grep -E '^\[[0-9]+/[0-9]+\] ' | sed 's/^\[[0-9/]*\] //' || true)"
other="$(printf '%s\n' "$steps" | grep -v -e '^$' -e '^Version ident of the plug-in$' || true)"
if [ -n "$other" ]; then
  echo "the second build did work:" >&2
  printf '%s\n' "$other" | head -n 20 >&2
  echo "why (ninja -d explain):" >&2
  printf '%s\n' "$log" | grep '^ninja explain: ' | head -n 20 >&2
  exit 1
fi
echo "the second build did nothing but: ${steps:-no step at all}"
