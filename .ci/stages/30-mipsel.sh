#!/usr/bin/env bash
# The controller's build: MIPS32 little-endian, cross-compiled with Debian's
# toolchain, the whole test suite run under qemu-mipsel, then the package
# built and its content checked.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

# googletest: the sources the cross build compiles its test framework from.
ensure_packages "${BASE_PACKAGES[@]}" googletest g++-mipsel-linux-gnu binutils-mipsel-linux-gnu \
                qemu-user
cd "$ROOT"

# Configuring fills the sysroot (scripts/cross-sysroot.sh) on first use.
build_preset mipsel
ctest --preset mipsel -j "$JOBS"

echo "== package"
BUILD="$ROOT/build/mipsel"
rm -rf "$BUILD/package"
cmake --build "$BUILD" --target package -j "$JOBS"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")"
name="vorla_ups_megatec-$version-mipsel"
archive="$BUILD/package/$name.tar.gz"
[ -f "$archive" ] || { echo "no package $archive" >&2; exit 1; }

expected="$name/lib/vorla/plugins/vorla_ups_megatec.so
$name/share/doc/vorla_ups_megatec/LICENSE
$name/share/doc/vorla_ups_megatec/README.md"
actual="$(tar -tzf "$archive" | grep -v '/$' | sort)"
if [ "$actual" != "$expected" ]; then
  echo "package content differs; expected:" >&2
  echo "$expected" >&2
  echo "found:" >&2
  echo "$actual" >&2
  exit 1
fi

unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
tar -xzf "$archive" -C "$unpacked"
so="$unpacked/$name/lib/vorla/plugins/vorla_ups_megatec.so"
check="bash $ROOT/tests/abi/check_elf.sh"
$check header "$so" 1 1 8 mips-o32
$check exports mipsel-linux-gnu-nm "$so"
if mipsel-linux-gnu-readelf -S "$so" | grep -q '\.symtab'; then
  echo "the packaged plug-in is not stripped" >&2
  exit 1
fi
cmp -s "$unpacked/$name/share/doc/vorla_ups_megatec/README.md" "$ROOT/README.md" \
  || { echo "the packaged README is not this tree's" >&2; exit 1; }
echo "packaged: $(basename "$archive"), plug-in $(stat -c %s "$so") bytes stripped"
