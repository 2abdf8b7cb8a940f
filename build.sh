#!/usr/bin/env bash
# Sorvane build driver.
#   ./build.sh demo   install what is missing, build, blend the bundled example into out/
#   ./build.sh test   install what is missing, build, run every test (normal and sanitizer builds)
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD

PKGS=(
  cmake make g++ pkg-config clang-format python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev zlib1g-dev libdeflate-dev libhwy-dev
  gimp libgimp2.0-dev xvfb xauth xdotool imagemagick
  debootstrap
)

JOBS=$(nproc)
log() { printf '\n== %s\n' "$*"; }

install_deps() {
  local missing=() p
  for p in "${PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing: ${missing[*]}"
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
}

# configure_and_build DIR [cmake args...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$JOBS"
}

check_format() {
  log "format check"
  local files
  mapfile -t files < <(git ls-files '*.h' '*.cc' '*.cpp' '*.c' 2>/dev/null || true)
  [ ${#files[@]} -eq 0 ] && return 0
  clang-format --dry-run --Werror "${files[@]}"
}

run_tests() {
  check_format

  log "release build"
  mkdir -p build
  configure_and_build build/release
  log "tests (release)"
  # The GIMP dialog tests type into a real X server on a timetable: a test that fails is run
  # once more before it counts as failed (ctest reports both runs).
  ctest --test-dir build/release --output-on-failure -j "$JOBS" --repeat until-pass:2

  log "sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
  configure_and_build build/asan -DSORVANE_SANITIZE=ON -DSORVANE_BUILD_BENCH=OFF
  log "tests (sanitizers)"
  # Tests that run inside a real GIMP use the release plug-in; they run in the release pass.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build/asan --output-on-failure -j "$JOBS" -LE gimp

  if [ -x tests/gimp3/run.sh ]; then
    log "GIMP 3 tests"
    tests/gimp3/run.sh
  fi
}

run_demo() {
  mkdir -p build out
  configure_and_build build/release -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_BENCH=OFF
  if [ -x tests/gimp/demo.sh ] && [ -x build/release/plugin/gimp2/plug-ins/sorvane/sorvane ]; then
    tests/gimp/demo.sh build/release examples out/blended.png
  else
    build/release/cli/sorvane-blend examples/image1.png examples/image2.png examples/mask.png \
      -o out/blended.png
  fi
  log "blended example written to $ROOT/out/blended.png"
}

case "${1:-}" in
  demo) install_deps && run_demo ;;
  test) install_deps && run_tests ;;
  *)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac
