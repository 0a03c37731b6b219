# Shared helpers of the project's scripts. Sourced, not run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# VORLA_JOBS overrides the number of parallel jobs (on a shared machine).
JOBS="${VORLA_JOBS:-$(nproc 2>/dev/null || echo 2)}"
# Tests spend much of their time waiting on a serial line or a child program,
# so two more run at once than there are jobs (on two cores the suite took
# 206 s four at a time, 277 s two at a time). VORLA_TEST_JOBS overrides it.
TEST_JOBS="${VORLA_TEST_JOBS:-$((JOBS + 2))}"

# The Debian packages every build needs (ninja-build: the presets' build tool,
# whose build with nothing to do takes a tenth of a second where make's took
# one to two; e2fsprogs and util-linux: the store's test of an ext4 image
# turned read-only under a running host; librsvg2-bin: rsvg-convert, which
# renders the bench report's charts in its test; libtomlplusplus-dev: the
# TOML reader of ups-host's acceptance plans).
BASE_PACKAGES=(g++ cmake make ninja-build pkg-config libboost-dev libjsoncpp-dev libgtest-dev libgmock-dev
               libsqlite3-dev libcli11-dev abigail-tools python3 strace help2man man-db
               e2fsprogs util-linux librsvg2-bin libtomlplusplus-dev)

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
  # The package lists are fetched once: once per script, or once per CI run
  # where VORLA_APT_STAMP names a file that says it was done.
  if [ -z "${VORLA_APT_UPDATED:-}" ] && [ ! -e "${VORLA_APT_STAMP:-/nonexistent}" ]; then
    apt-get update -qq >&2
    export VORLA_APT_UPDATED=1
    [ -z "${VORLA_APT_STAMP:-}" ] || : >"$VORLA_APT_STAMP"
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >&2
}

# configure_preset NAME: configure CMake preset NAME where its build folder
# has no configuration yet, one of another build tool (a folder made before
# the presets used Ninja: its cache and CMake's own files go, the objects are
# built again), one whose configure did not finish, or one older than the
# presets. Otherwise nothing: the build
# tool runs CMake again by itself when a CMakeLists.txt changed, so that a
# second build with nothing changed costs no configure.
configure_preset() {
  local preset="$1"
  local dir="$ROOT/build/$preset"
  local cache="$dir/CMakeCache.txt"
  if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
    echo "build/$preset was made for another build tool: configuring it afresh for Ninja" >&2
    rm -rf "$cache" "$dir/CMakeFiles"
  fi
  if [ ! -f "$cache" ] || [ ! -f "$dir/build.ninja" ] || [ "$ROOT/CMakePresets.json" -nt "$cache" ]; then
    (cd "$ROOT" && cmake --preset "$preset" >/dev/null)
  fi
}

# build_preset NAME [TARGET...]: configure one CMake preset where needed and
# build it, or only the given targets.
build_preset() {
  local preset="$1"
  shift
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  configure_preset "$preset" && (cd "$ROOT" && cmake --build --preset "$preset" -j "$JOBS" "${targets[@]}")
}

# quiet_build NAME [TARGET...]: build_preset with its output kept in
# build/NAME/build.log. Prints nothing when nothing was out of date; while it
# compiles, one progress line on standard error (updated in place on a
# terminal, and gone when done); when it fails, the log's name and its last
# lines.
quiet_build() {
  local preset="$1"
  local log="$ROOT/build/$preset/build.log"
  mkdir -p "$ROOT/build/$preset"
  local status=0 shown=""
  local line percent
  : >"$log"
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\]\ (Building|Linking) ]] || continue
    percent=$((BASH_REMATCH[1] * 100 / BASH_REMATCH[2]))
    if [ -t 2 ]; then
      printf '\rbuilding %s: %3s%%\033[K' "$preset" "$percent" >&2
      shown=tty
    elif [ -z "$shown" ]; then
      echo "building $preset (log: $log)" >&2
      shown=plain
    fi
  done < <(build_preset "$@" 2>&1; echo "build status $?")
  status="$(tail -n 1 "$log" | sed -n 's/^build status //p')"
  [ "$shown" = tty ] && printf '\r\033[K' >&2
  if [ "${status:-1}" -ne 0 ]; then
    echo "building $preset failed; the whole log: $log" >&2
    grep -v '^build status ' "$log" | tail -n 30 >&2
    return 1
  fi
}
