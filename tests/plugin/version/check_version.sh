#!/usr/bin/env bash
# The version ident as a user meets it.
#
#   check_version.sh strings STRIP SO IDENT_HEADER   strings finds it, before and after strip
#   check_version.sh host UPS_HOST SO IDENT_HEADER   ups-host --version prints it
#   check_version.sh notes LAYOUT_FACTS SO STRIP...  the ident and the layout facts are
#                                                    the same after each strip
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The generated header's value of a macro, without quotes.
macro() { sed -n "s/^#define $1 \"\(.*\)\"$/\1/p" "$2"; }

cmd="${1:?command}"
shift
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
case "$cmd" in
  strings)
    strip="$1" so="$2" header="$3"
    ident="$(macro VORLA_IDENT "$header")"
    [ -n "$ident" ] || fail "no VORLA_IDENT in $header"
    "$strip" -o "$work/stripped.so" "$so"
    for file in "$so" "$work/stripped.so"; do
      found="$(strings -a "$file" | sed -n 's/^@(#)\(vorla_ups_megatec .*\)/\1/p' | sort -u)"
      echo "$(basename "$file"): $found"
      [ "$found" = "$ident" ] || fail "$file: ident '$found', expected '$ident'"
    done
    ;;

  host)
    host="$1" so="$2" header="$3"
    ident="$(macro VORLA_IDENT "$header")"
    version="$(macro VORLA_VERSION "$header")"
    revision="$(macro VORLA_REVISION "$header")"
    "$host" --version --plugin "$so" >"$work/out" 2>"$work/err" || fail "exit $?: $(cat "$work/err")"
    expected="ups-host $version ($revision)
plug-in $so: $ident"
    [ "$(cat "$work/out")" = "$expected" ] || fail "printed:
$(cat "$work/out")
expected:
$expected"
    [ ! -s "$work/err" ] || fail "wrote to standard error: $(cat "$work/err")"

    # A file without an ident and a file that is not there: the host's own
    # version, the reason, and exit status 1.
    printf 'not a plug-in\n' >"$work/other.so"
    for plugin in "$work/other.so" "$work/missing.so"; do
      status=0
      "$host" --version --plugin "$plugin" >"$work/out" 2>"$work/err" || status=$?
      [ "$status" = 1 ] || fail "$plugin: exit status $status, expected 1"
      [ "$(cat "$work/out")" = "ups-host $version ($revision)" ] || fail "$plugin: $(cat "$work/out")"
      grep -q "$plugin" "$work/err" || fail "$plugin: the reason does not name the file"
      echo "$(basename "$plugin"): $(cat "$work/err")"
    done
    ;;

  notes)
    facts="$1" so="$2"
    shift 2
    python3 "$facts" "$so" >"$work/before" || fail "layout-facts $so failed"
    grep -q '^ident vorla_ups_megatec ' "$work/before" || fail "no ident among the facts"
    grep -q '^slot RefreshStatus() index=[0-9]*$' "$work/before" || fail "no slot facts"
    # A reader that stops early (| head) ends it quietly.
    python3 "$facts" "$so" 2>"$work/pipe.err" | head -n 1 >/dev/null
    [ ! -s "$work/pipe.err" ] || fail "layout-facts | head: $(cat "$work/pipe.err")"
    for strip in "$@"; do
      hows=("" --strip-all)
      # An objcopy that removes the section headers too: the note is found
      # through the program headers.
      case "$strip" in *objcopy) hows=(--strip-sections) ;; esac
      for how in "${hows[@]}"; do
        rm -f "$work/stripped.so"
        case "$strip" in
          *objcopy) "$strip" $how "$so" "$work/stripped.so" || fail "$strip $how failed" ;;
          *) "$strip" $how -o "$work/stripped.so" "$so" || fail "$strip $how failed" ;;
        esac
        python3 "$facts" "$work/stripped.so" >"$work/after" \
          || fail "$strip $how: layout-facts failed on the stripped file"
        cmp -s "$work/before" "$work/after" || fail "$strip $how changed the facts:
$(diff "$work/before" "$work/after")"
        echo "$(basename "$strip") $how: $(wc -l <"$work/after") facts kept"
      done
    done
    ;;

  *)
    fail "unknown check $cmd"
    ;;
esac
echo "ok"
