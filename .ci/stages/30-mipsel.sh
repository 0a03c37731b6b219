#!/usr/bin/env bash
# The controller's build: MIPS32 little-endian, cross-compiled with Debian's
# toolchain, the whole test suite run under qemu-mipsel (the packages built
# and checked among it, label package), then the bench kit's host polling
# its simulator.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

# googletest: the sources the cross build compiles its test framework from.
ensure_packages "${BASE_PACKAGES[@]}" googletest g++-mipsel-linux-gnu binutils-mipsel-linux-gnu \
                qemu-user file
cd "$ROOT"

# Configuring fills the sysroot (scripts/cross-sysroot.sh) on first use.
# The packages (archive, .deb, bench kit) are made before the tests, so that
# one run of the suite checks them too (the tests of label package,
# tests/package/). What stays here needs a running simulator: the bench
# kit's host polls the kit's simulator under qemu.
build_preset mipsel
BUILD="$ROOT/build/mipsel"
cmake --build "$BUILD" --target package bench-kit -j "$JOBS"
ctest --preset mipsel -j "$TEST_JOBS"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")"
kit_name="vorla_ups_megatec-bench-$version-mipsel"
kit_archive="$BUILD/package/$kit_name.tar.gz"
unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
tar -xzf "$kit_archive" -C "$unpacked"
kit="$unpacked/$kit_name"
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
