#!/usr/bin/env bash
# The plug-in built the way an integrator builds it against a controller's
# SDK: from a folder holding only the plug-in's own sources (no framework/,
# stand-in host, programs or tests), against the SDK's framework headers
# (tests/framework/sdk/framework stands for them), with the SDK's toolchain file (here
# Debian's g++ 11 for mipsel, not the project's g++ 12) and its sysroot (the
# one scripts/cross-sysroot.sh makes). Then the binary is checked: the target's
# ELF header, one export, no Boost or jsoncpp library, the version ident, and
# the same after installing (stripped).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

ensure_packages cmake make libboost-dev g++-11-mipsel-linux-gnu binutils-mipsel-linux-gnu \
                libc6-dev-mipsel-cross
cd "$ROOT"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/sdk"
# The folders the SDK section of docs/integrating.md lists, read from there
# (the same list Package.SdkCopy builds from).
mapfile -t folders < <(python3 tests/package/package_case.py folders --source "$ROOT")
cp -r "${folders[@]}" "$work/src/"
mkdir "$work/src/scripts"
cp scripts/check-host scripts/layout-facts "$work/src/scripts/"
cp -r tests/framework/sdk/framework "$work/sdk/include"
cp tests/framework/sdk/mipsel-gcc11.cmake "$work/sdk/toolchain.cmake"
# The target stage's sysroot is the same one: copied, not fetched again.
if [ -f build/mipsel/sysroot/.vorla-sysroot ]; then
  cp -a build/mipsel/sysroot "$work/sdk/sysroot"
fi
scripts/cross-sysroot.sh "$work/sdk/sysroot"
revision="$(git describe --always --dirty)"

echo "== configure and build, plug-in only"
cmake -S "$work/src" -B "$work/build" \
  -DCMAKE_TOOLCHAIN_FILE="$work/sdk/toolchain.cmake" \
  -DCMAKE_SYSROOT="$work/sdk/sysroot" \
  -DVORLA_FRAMEWORK_DIR="$work/sdk/include" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DVORLA_WERROR=ON \
  -DVORLA_SOURCE_REVISION="$revision" >/dev/null
cmake --build "$work/build" -j "$JOBS"

so="$work/build/vorla_ups_megatec.so"
built="$(cd "$work/build" && find . -name '*.so' -o -type f -perm -u+x -newer CMakeCache.txt |
         grep -v CMakeFiles | sort)"
[ "$built" = "./vorla_ups_megatec.so" ] || { echo "built more than the plug-in: $built" >&2; exit 1; }
compiler="$(mipsel-linux-gnu-readelf -p .comment "$so" | grep -o 'GCC: .*' | sort -u)"
echo "compiled by: $compiler"
echo "$compiler" | grep -q ' 11\.[0-9]*\.[0-9]*$' || { echo "not built with the SDK's g++ 11" >&2; exit 1; }

check="bash $ROOT/tests/plugin/abi/check_elf.sh"
ident_of() {
  strings -a "$1" | sed -n 's/^@(#)\(vorla_ups_megatec .*\)$/\1/p'
}
expect_ident() {
  local ident
  ident="$(ident_of "$1")"
  echo "ident: $ident"
  [ "$ident" = "vorla_ups_megatec $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' \
      "$work/build/CMakeCache.txt") ($revision)" ] || { echo "wrong or no ident in $1" >&2; exit 1; }
}

echo "== the plug-in"
$check header "$so" 1 1 8 mips-o32
mipsel-linux-gnu-readelf -h "$so" | grep -E 'Machine|Flags'
$check exports mipsel-linux-gnu-nm "$so"
$check needed mipsel-linux-gnu-readelf mipsel-linux-gnu-g++-11 "$so"
expect_ident "$so"

echo "== installed"
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
installed="$work/prefix/lib/vorla/plugins/vorla_ups_megatec.so"
$check exports mipsel-linux-gnu-nm "$installed"
if mipsel-linux-gnu-readelf -S "$installed" | grep -q '\.symtab'; then
  echo "the installed plug-in is not stripped" >&2
  exit 1
fi
expect_ident "$installed"
echo "sdk build: $(stat -c %s "$installed") bytes stripped"

echo "== the installed kit"
kit="$work/prefix/share/vorla_ups_megatec"
# The plug-in's facts, and those of the SDK's headers compiled by the SDK's
# compiler, agree; the project's own framework/ headers do not.
"$kit/layout-facts" "$installed" | grep -E '^(class QRXSPDevice|slot RefreshStatus)'
sdk_flags="--sysroot=$work/sdk/sysroot -isystem $work/sdk/sysroot/usr/include/jsoncpp"
"$kit/layout-facts" headers "$work/sdk/include" --cxx mipsel-linux-gnu-g++-11 \
  --cxxflags "$sdk_flags" --out "$work/sdk.facts"
diff <("$kit/layout-facts" "$installed" | grep -v '^ident ' | sed 's/ align=[0-9]*//') \
     <(sed 's/ align=[0-9]*//' "$work/sdk.facts") \
  || { echo "the plug-in's facts are not those of the SDK's headers" >&2; exit 1; }
"$kit/layout-facts" headers "$ROOT/framework" --cxx mipsel-linux-gnu-g++-11 \
  --cxxflags "$sdk_flags" --out "$work/own.facts"
if cmp -s "$work/sdk.facts" "$work/own.facts"; then
  echo "the two header sets give the same facts: the check would see nothing" >&2; exit 1
fi

echo "== a source copy without git, and a sysroot without jsoncpp"
cmake -S "$work/src" -B "$work/copy" -DVORLA_PLUGIN_ONLY=ON -DGIT_EXECUTABLE=/nonexistent \
  -DCMAKE_TOOLCHAIN_FILE="$work/sdk/toolchain.cmake" -DCMAKE_SYSROOT="$work/sdk/sysroot" \
  -DVORLA_FRAMEWORK_DIR="$work/sdk/include" >/dev/null
cmake --build "$work/copy" -j "$JOBS" >/dev/null
copy_ident="$(strings -a "$work/copy/vorla_ups_megatec.so" | sed -n 's/^@(#)\(vorla_ups_megatec .*\)$/\1/p')"
echo "ident: $copy_ident"
case "$copy_ident" in
  *"(source copy)") ;;
  *) echo "a copy without git names '$copy_ident', expected (source copy)" >&2; exit 1 ;;
esac
cp -a "$work/sdk/sysroot" "$work/bare-sysroot"
rm -rf "$work/bare-sysroot/usr/include/jsoncpp" "$work/bare-sysroot/usr/include/json"
status=0
cmake -S "$work/src" -B "$work/bare" -DVORLA_PLUGIN_ONLY=ON \
  -DCMAKE_TOOLCHAIN_FILE="$work/sdk/toolchain.cmake" -DCMAKE_SYSROOT="$work/bare-sysroot" \
  -DVORLA_FRAMEWORK_DIR="$work/sdk/include" >"$work/bare.out" 2>&1 || status=$?
[ "$status" != 0 ] && grep -q 'jsoncpp headers (json/json.h, json/value.h) not found: add them to the sysroot' "$work/bare.out" \
  || { echo "a sysroot without jsoncpp: exit $status, and not the one line" >&2; cat "$work/bare.out" >&2; exit 1; }
grep 'jsoncpp headers' "$work/bare.out"
