#!/usr/bin/env bash
# cross-sysroot.sh DIR: prepare the MIPS32 little-endian sysroot of a cross
# build in DIR (the mipsel build configures it as <build>/sysroot).
#
# The sysroot stands for the controller's root file system: the compiler
# takes its headers and libraries from there instead of the build machine's
# /usr/include, and qemu-mipsel takes it as the guest's /.
#
#   lib/                       the cross toolchain's runtime (C library,
#                              libstdc++, libgcc_s, the loader), linked
#   usr/include, usr/lib/mipsel-linux-gnu
#                              jsoncpp (and SQLite for the stand-in host
#                              program) from Debian's own mipsel packages
#   usr/include/boost, CLI     the build machine's headers, linked: both are
#                              headers-only and the same for every target
#
# The packages are fetched with apt-get download and unpacked with dpkg -x.
# apt runs on private state under DIR, so the machine's architectures and
# package lists stay as they are (enabling mipsel machine-wide and installing
# through apt does not work here: the target C library lags the host's by a
# security update). Running it again on a finished sysroot does nothing.
set -euo pipefail

SYSROOT="${1:?usage: cross-sysroot.sh SYSROOT_DIR}"
ARCH=mipsel
PACKAGES=(libjsoncpp-dev libjsoncpp25 libsqlite3-dev libsqlite3-0 libtomlplusplus-dev libtomlplusplus3)
RUNTIME=/usr/mipsel-linux-gnu
STAMP="$SYSROOT/.vorla-sysroot"

# Bump when the content changes, so old sysroots are rebuilt.
LAYOUT=3

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$LAYOUT" ]; then
  exit 0
fi

for tool in apt-get dpkg; do
  command -v "$tool" >/dev/null || { echo "cross-sysroot: $tool not found" >&2; exit 1; }
done
if [ ! -f /usr/include/boost/version.hpp ]; then
  echo "cross-sysroot: no Boost headers in /usr/include/boost (install libboost-dev)" >&2
  exit 1
fi
if [ ! -e "$RUNTIME/lib/ld.so.1" ]; then
  echo "cross-sysroot: no target runtime in $RUNTIME (install g++-mipsel-linux-gnu)" >&2
  exit 1
fi

mkdir -p "$SYSROOT"
APT="$SYSROOT/.apt"
mkdir -p "$APT/lists/partial" "$APT/archives/partial" "$APT/debs"
: >"$APT/status"
apt_private=(
  -q
  -o "Dir::State::Lists=$APT/lists"
  -o "Dir::State::status=$APT/status"
  -o "Dir::Cache=$APT/cache"
  -o "Dir::Cache::archives=$APT/archives"
  -o "APT::Architecture=$ARCH"
  -o "APT::Architectures::=$ARCH"
  -o "APT::Sandbox::User=root"
  -o "Acquire::Retries=3"
)

echo "cross-sysroot: fetching ${PACKAGES[*]} for $ARCH into $SYSROOT" >&2
apt-get "${apt_private[@]}" update >&2
rm -f "$APT/debs/"*.deb
(cd "$APT/debs" && apt-get "${apt_private[@]}" download "${PACKAGES[@]}" >&2)

for deb in "$APT/debs/"*.deb; do
  dpkg -x "$deb" "$SYSROOT"
done

# Headers-only libraries, each alone: a link to its directory, never to
# /usr/include as a whole.
mkdir -p "$SYSROOT/usr/include"
ln -sfn /usr/include/boost "$SYSROOT/usr/include/boost"
if [ -d /usr/include/CLI ]; then
  ln -sfn /usr/include/CLI "$SYSROOT/usr/include/CLI"
fi
ln -sfn "$RUNTIME/lib" "$SYSROOT/lib"

if [ ! -f "$SYSROOT/usr/include/jsoncpp/json/json.h" ] \
   || ! ls "$SYSROOT/usr/lib/mipsel-linux-gnu/"libjsoncpp.so* >/dev/null 2>&1; then
  echo "cross-sysroot: jsoncpp is incomplete in $SYSROOT" >&2
  exit 1
fi

# The package lists are only needed to fetch; keep the sysroot small.
rm -rf "$APT/lists" "$APT/cache" "$APT/archives"
echo "$LAYOUT" >"$STAMP"
echo "cross-sysroot: ready" >&2
