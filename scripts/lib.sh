# Shared helpers of the project's scripts. Sourced, not run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="$(nproc 2>/dev/null || echo 2)"

# The Debian packages every build needs.
BASE_PACKAGES=(g++ cmake make pkg-config libboost-dev libjsoncpp-dev libgtest-dev libgmock-dev
               libsqlite3-dev libcli11-dev abigail-tools python3 strace librsvg2-bin)

# ensure_packages PKG...: install what is missing, as root; otherwise print
# the exact command to run and stop.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages; install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  if [ -z "${VORLA_APT_UPDATED:-}" ]; then
    apt-get update -qq >&2
    export VORLA_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
}

# build_preset NAME [TARGET...]: configure one CMake preset and build it, or
# only the given targets.
build_preset() {
  local preset="$1"
  shift
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  (cd "$ROOT" && cmake --preset "$preset" >/dev/null &&
    cmake --build --preset "$preset" -j "$JOBS" "${targets[@]}")
}
