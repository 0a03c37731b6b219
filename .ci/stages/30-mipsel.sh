#!/usr/bin/env bash
# The controller's build: MIPS32 little-endian, cross-compiled with Debian's
# toolchain, the whole test suite run under qemu-mipsel, then the package
# built and its content checked.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

# googletest: the sources the cross build compiles its test framework from.
ensure_packages "${BASE_PACKAGES[@]}" googletest g++-mipsel-linux-gnu binutils-mipsel-linux-gnu \
                qemu-user file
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

# The README and its docs/ folder (the pages, and the images and examples
# they link to) travel in every package, each file as it is in the tree.
pages="$(cd "$ROOT" && find docs -type f | sort)"
under() { sed "s|^|$1|" <<<"$pages"; }
expected="$( (echo "$name/lib/vorla/plugins/vorla_ups_megatec.so
$name/share/doc/vorla_ups_megatec/LICENSE
$name/share/doc/vorla_ups_megatec/README.md
$name/share/man/man1/megatec-sim.1
$name/share/man/man1/ups-host.1"; under "$name/share/doc/vorla_ups_megatec/"; echo "$name/share/vorla_ups_megatec/check-host
$name/share/vorla_ups_megatec/layout-facts
$name/share/vorla_ups_megatec/plugin-dir
$name/share/vorla_ups_megatec/probe/plugin/layout_note.cpp
$name/share/vorla_ups_megatec/probe/plugin/megatec_provider.h
$name/share/vorla_ups_megatec/probe/unidata/diagnostic_line.h
$name/share/vorla_ups_megatec/probe/unidata/uni_data_device.h
$name/share/vorla_ups_megatec/probe/ups_megatec/megatec_device.h
$name/share/vorla_ups_megatec/probe/ups_megatec/megatec_record.h") | sort)"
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
check="bash $ROOT/tests/plugin/abi/check_elf.sh"
$check header "$so" 1 1 8 mips-o32
$check exports mipsel-linux-gnu-nm "$so"
if mipsel-linux-gnu-readelf -S "$so" | grep -q '\.symtab'; then
  echo "the packaged plug-in is not stripped" >&2
  exit 1
fi
for page in README.md $pages; do
  cmp -s "$unpacked/$name/share/doc/vorla_ups_megatec/$page" "$ROOT/$page" \
    || { echo "the packaged $page is not this tree's" >&2; exit 1; }
done
echo "packaged: $(basename "$archive"), plug-in $(stat -c %s "$so") bytes stripped"

echo "== Debian package"
deb="$BUILD/package/vorla-ups-megatec_${version}_mipsel.deb"
[ -f "$deb" ] || { echo "no Debian package $deb" >&2; exit 1; }
dpkg-deb -f "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vorla-ups-megatec ] || { echo "wrong package name" >&2; exit 1; }
[ "$(field Architecture)" = mipsel ] || { echo "wrong Architecture" >&2; exit 1; }
[ "$(field Version)" = "$version" ] || { echo "wrong Version" >&2; exit 1; }
expected_deb="$( (echo "./usr/lib/vorla/plugins/vorla_ups_megatec.so
./usr/share/doc/vorla_ups_megatec/LICENSE
./usr/share/doc/vorla_ups_megatec/README.md
./usr/share/man/man1/megatec-sim.1
./usr/share/man/man1/ups-host.1"; under ./usr/share/doc/vorla_ups_megatec/; echo "./usr/share/vorla_ups_megatec/check-host
./usr/share/vorla_ups_megatec/layout-facts
./usr/share/vorla_ups_megatec/plugin-dir
./usr/share/vorla_ups_megatec/probe/plugin/layout_note.cpp
./usr/share/vorla_ups_megatec/probe/plugin/megatec_provider.h
./usr/share/vorla_ups_megatec/probe/unidata/diagnostic_line.h
./usr/share/vorla_ups_megatec/probe/unidata/uni_data_device.h
./usr/share/vorla_ups_megatec/probe/ups_megatec/megatec_device.h
./usr/share/vorla_ups_megatec/probe/ups_megatec/megatec_record.h") | sort)"
actual_deb="$(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v '/$' | sort)"
[ "$actual_deb" = "$expected_deb" ] || {
  echo "Debian package content differs; expected:" >&2; echo "$expected_deb" >&2
  echo "found:" >&2; echo "$actual_deb" >&2; exit 1; }
dpkg-deb -x "$deb" "$unpacked/deb"
deb_so="$unpacked/deb/usr/lib/vorla/plugins/vorla_ups_megatec.so"
file -b "$deb_so"
file -b "$deb_so" | grep -q '^ELF 32-bit LSB shared object, MIPS, MIPS32 rel2' \
  || { echo "the packaged plug-in is not a MIPS32 little-endian shared object" >&2; exit 1; }
$check header "$deb_so" 1 1 8 mips-o32
$check exports mipsel-linux-gnu-nm "$deb_so"
cmp -s "$deb_so" "$so" || { echo "the .deb and the archive hold different plug-ins" >&2; exit 1; }
# The packaged kit reads the packaged plug-in's facts and finds it by itself.
"$unpacked/deb/usr/share/vorla_ups_megatec/layout-facts" "$deb_so" | grep -q '^ident vorla_ups_megatec ' \
  || { echo "the packaged layout-facts does not read the packaged plug-in" >&2; exit 1; }
# Depends must state the floors of the binary inside: its newest GLIBC version.
glibc_floor="$(mipsel-linux-gnu-readelf -V -W "$deb_so" | grep -o 'Name: GLIBC_[0-9.]*' |
               sed 's/Name: GLIBC_//' | sort -V | tail -n 1)"
depends="$(field Depends)"
case "$depends" in
  *"libc6 (>= $glibc_floor)"*"libstdc++6 (>= "*) ;;
  *) echo "Depends '$depends' does not state glibc $glibc_floor and libstdc++6" >&2; exit 1 ;;
esac

echo "== bench kit"
cmake --build "$BUILD" --target bench-kit -j "$JOBS"
kit_name="vorla_ups_megatec-bench-$version-mipsel"
kit_archive="$BUILD/package/$kit_name.tar.gz"
expected_kit="$( (echo "$kit_name/LICENSE
$kit_name/README.md
$kit_name/check-host
$kit_name/layout-facts
$kit_name/lib/libjsoncpp.so.25
$kit_name/lib/libsqlite3.so.0
$kit_name/man/man1/megatec-sim.1
$kit_name/man/man1/ups-host.1
$kit_name/megatec-sim
$kit_name/probe/plugin/layout_note.cpp
$kit_name/probe/plugin/megatec_provider.h
$kit_name/probe/unidata/diagnostic_line.h
$kit_name/probe/unidata/uni_data_device.h
$kit_name/probe/ups_megatec/megatec_device.h
$kit_name/probe/ups_megatec/megatec_record.h
$kit_name/ups-host
$kit_name/ups-host.sh
$kit_name/vorla_ups_megatec.so"; under "$kit_name/") | sort)"
actual_kit="$(tar -tzf "$kit_archive" | grep -v '/$' | sort)"
[ "$actual_kit" = "$expected_kit" ] || {
  echo "bench kit content differs; expected:" >&2; echo "$expected_kit" >&2
  echo "found:" >&2; echo "$actual_kit" >&2; exit 1; }
tar -xzf "$kit_archive" -C "$unpacked"
kit="$unpacked/$kit_name"
for binary in ups-host megatec-sim vorla_ups_megatec.so lib/libjsoncpp.so.25 lib/libsqlite3.so.0; do
  echo "$binary: $(file -b "$kit/$binary" | cut -d, -f1-3)"
  $check header "$kit/$binary" 1 1 8 mips-o32 >/dev/null
  if mipsel-linux-gnu-readelf -S "$kit/$binary" | grep -q '\.symtab'; then
    echo "$binary in the bench kit is not stripped" >&2
    exit 1
  fi
done
for page in README.md $pages; do
  cmp -s "$kit/$page" "$ROOT/$page" || { echo "the kit's $page is not this tree's" >&2; exit 1; }
done
grep -q '^## Benching a real UPS' "$kit/docs/bench.md" || { echo "the kit has no bench page" >&2; exit 1; }
# Its manual pages, made by help2man from the target programs run under qemu.
sh "$ROOT/tests/ups_host/program/man_pages_check.sh" "$kit"/man/man1/*.1
# The kit's own check-host, from the kit alone: the kit's host takes the kit's
# plug-in on the controller's root file system, symbols and layout (the host
# is stripped: the layout from the framework headers, compiled by the cross
# compiler)...
"$kit/check-host" "$kit/ups-host" "$BUILD/sysroot" --headers "$ROOT/framework" \
  --cxx mipsel-linux-gnu-g++ --cxxflags "--sysroot=$BUILD/sysroot -isystem $BUILD/sysroot/usr/include/jsoncpp"
# ...and without the headers it says the layout went unchecked (exit 3).
status=0
"$kit/check-host" "$kit/ups-host" "$BUILD/sysroot" >"$unpacked/unchecked.out" || status=$?
[ "$status" = 3 ] && grep -q '^LAYOUT NOT CHECKED: ' "$unpacked/unchecked.out" \
  || { echo "check-host on a stripped host: exit $status, expected 3" >&2; cat "$unpacked/unchecked.out" >&2; exit 1; }
# ...and polls the kit's simulator through it, with the kit's own libraries.
link="$unpacked/ups"
qemu-mipsel -L "$BUILD/sysroot" "$kit/megatec-sim" --fast --link "$link" >/dev/null 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; rm -rf "$unpacked"' EXIT
for _ in $(seq 100); do [ -e "$link" ] && break; sleep 0.1; done
qemu-mipsel -L "$BUILD/sysroot" -E LD_LIBRARY_PATH="$kit/lib" "$kit/ups-host" --port "$link" \
  --json --polls 2 --db "$unpacked/kit.db" --log "$unpacked/kit.log" >"$unpacked/kit.out"
kill "$sim" 2>/dev/null || true
wait "$sim" 2>/dev/null || true
records="$(grep -c '"type":5035' "$unpacked/kit.out" || true)"
[ "$records" = 2 ] || { echo "the kit's host published $records records, expected 2" >&2;
                        cat "$unpacked/kit.out" >&2; exit 1; }
echo "bench kit: $(basename "$kit_archive"), $(stat -c %s "$kit_archive") bytes; its host polled its simulator"
