#!/usr/bin/env bash
# Checks of the built plug-in as a binary, the way the host's loader and the
# controller see it. Read with binutils, so they work on a .so of any target.
#
#   check_elf.sh exports   NM SO
#   check_elf.sh needed    READELF CXX SO
#   check_elf.sh undefined NM READELF CXX SO HOST_EXE [EXTRA_LIB...]
#   check_elf.sh header    SO CLASS DATA MACHINE [mips-o32]
#   check_elf.sh size      STRIP SO BUDGET_BYTES
#
# CXX is the build's compiler: it knows where the target's system libraries
# are (-print-file-name), for a cross build as for a native one.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Dynamic symbols without their version suffix (memcpy@GLIBC_2.0 -> memcpy).
dyn_symbols() {
  local nm="$1" file="$2"
  shift 2
  "$nm" -D "$@" "$file" | awk 'NF { print $NF }' | sed 's/@.*//' | sort -u
}

needed_of() {
  "$1" -d "$2" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}

# The toolchain's own copy of a shared library, or nothing.
system_library() {
  local cxx="$1" name="$2" path
  path="$("$cxx" -print-file-name="$name")"
  [ "$path" != "$name" ] && [ -f "$path" ] && readlink -f "$path"
  return 0
}

cmd="${1:?command}"
shift
case "$cmd" in
  exports)
    nm="$1" so="$2"
    defined="$(dyn_symbols "$nm" "$so" --defined-only)"
    echo "defined dynamic symbols: $(echo $defined)"
    [ "$defined" = "get_providers" ] || fail "the plug-in must define exactly get_providers"
    # C linkage: the name in the table is the plain name, as a function.
    "$nm" -D --defined-only "$so" | grep -Eq '^[0-9a-f]+ T get_providers$' \
      || fail "get_providers is not an exported function"
    ;;

  needed)
    readelf="$1" cxx="$2" so="$3"
    needed="$(needed_of "$readelf" "$so")"
    echo "NEEDED: $(echo $needed)"
    for lib in $needed; do
      case "$lib" in
        *boost*) fail "$lib: Boost is used headers-only" ;;
        *jsoncpp*) fail "$lib: the host process supplies jsoncpp" ;;
      esac
      [ -n "$(system_library "$cxx" "$lib")" ] \
        || fail "$lib is not a library of the toolchain's runtime"
    done
    ;;

  undefined)
    nm="$1" readelf="$2" cxx="$3" so="$4" host="$5"
    shift 5
    libs=()
    for lib in libstdc++.so.6 libgcc_s.so.1 libc.so.6 libm.so.6 $(needed_of "$readelf" "$so"); do
      path="$(system_library "$cxx" "$lib")"
      [ -n "$path" ] || fail "cannot find the system library $lib"
      libs+=("$path")
    done
    for extra in "$@"; do
      [ -f "$extra" ] || fail "no such library: $extra"
      libs+=("$(readlink -f "$extra")")
    done
    mapfile -t libs < <(printf '%s\n' "${libs[@]}" | sort -u)

    providers="$(mktemp)"
    trap 'rm -f "$providers"' EXIT
    {
      dyn_symbols "$nm" "$host" --defined-only
      for lib in "${libs[@]}"; do dyn_symbols "$nm" "$lib" --defined-only; done
    } | sort -u >"$providers"

    # Weak references (w/v) may stay unresolved by design; the rest may not.
    wanted="$("$nm" -D --undefined-only "$so" | awk '$1 == "U" { print $2 }' | sed 's/@.*//' |
              sort -u)"
    echo "$(echo "$wanted" | wc -l) undefined symbols, resolved against $host and:"
    printf '  %s\n' "${libs[@]}"
    missing="$(comm -23 <(echo "$wanted") "$providers")"
    if [ -n "$missing" ]; then
      echo "defined neither by the host nor by a system library:" >&2
      echo "$missing" | sed 's/^/  /' >&2
      fail "$(echo "$missing" | wc -l) unresolved symbols"
    fi
    ;;

  header)
    so="$1" want_class="$2" want_data="$3" want_machine="$4" abi="${5:-}"
    [ -f "$so" ] || fail "no such file: $so"
    read -r -a ident <<<"$(od -An -v -tu1 -w20 -N20 "$so")"
    [ "${ident[0]} ${ident[1]} ${ident[2]} ${ident[3]}" = "127 69 76 70" ] || fail "not an ELF file"
    class="${ident[4]}" data="${ident[5]}"
    case "$data" in
      1) machine=$((ident[18] | ident[19] << 8)) ;;
      2) machine=$((ident[18] << 8 | ident[19])) ;;
      *) fail "unknown byte order $data" ;;
    esac
    echo "EI_CLASS=$class EI_DATA=$data e_machine=$machine"
    [ "$class" = "$want_class" ] || fail "ELF class $class, expected $want_class"
    [ "$data" = "$want_data" ] || fail "byte order $data, expected $want_data"
    [ "$machine" = "$want_machine" ] || fail "machine $machine, expected $want_machine"
    if [ "$abi" = mips-o32 ]; then
      # n32 is ELF32 MIPS too, but its calling convention is not the host's.
      read -r -a f <<<"$(od -An -v -tu1 -w4 -j36 -N4 "$so")"
      flags=$((f[0] | f[1] << 8 | f[2] << 16 | f[3] << 24))
      printf 'e_flags=0x%08x\n' "$flags"
      (( (flags & 0xF000) == 0x1000 )) || fail "not the o32 ABI"
      (( (flags & 0x20) == 0 )) || fail "built for the n32 ABI"
    fi
    ;;

  size)
    strip="$1" so="$2" budget="$3"
    stripped="$(mktemp)"
    trap 'rm -f "$stripped"' EXIT
    "$strip" -o "$stripped" "$so"
    size="$(stat -c %s "$stripped")"
    echo "stripped size: $size bytes (budget $budget)"
    [ "$size" -le "$budget" ] || fail "the stripped plug-in is $size bytes, over $budget"
    ;;

  *)
    fail "unknown check $cmd"
    ;;
esac
echo "ok"
