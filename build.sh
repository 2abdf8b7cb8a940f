#!/usr/bin/env bash
# Sorvane build driver.
#   ./build.sh demo   install what is missing, build, blend the bundled example into out/
#   ./build.sh test   install what is missing, build, run every test pass: release (GCC), ASan +
#                     UBSan, GIMP 3, Debian packages, clang with warnings as errors,
#                     ThreadSanitizer, fuzzing
#   ./build.sh package  install what is missing, build the Debian packages into build/packages/:
#                     Debian 12's here, Debian 13's in the GIMP 3 tests' chroot (needs root)
# Every build folder is configured with every option it depends on, so a folder that another
# command (or an earlier run) configured differently cannot make a pass build or run less.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
ROOT=$PWD

PKGS=(
  cmake make g++ pkg-config clang-format python3
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev zlib1g-dev libdeflate-dev libhwy-dev
  gimp libgimp2.0-dev xvfb xauth xdotool imagemagick
  debootstrap dpkg-dev lintian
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

# Options of this project's own that every build sets, so that none is left to the cache.
# RELEASE is the GCC build of the demo and of the first test pass (the plug-ins, the blender,
# every test); the others change only what they name.
RELEASE=(
  -DSORVANE_BUILD_TESTS=ON -DSORVANE_BUILD_CLI=ON -DSORVANE_BUILD_PLUGIN=ON
  -DSORVANE_BUILD_BENCH=ON -DSORVANE_SANITIZE=OFF -DSORVANE_SANITIZE_THREAD=OFF
  -DSORVANE_FUZZ=OFF -DSORVANE_WARNINGS_AS_ERRORS=ON
)
CLANG=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

# configure DIR [cmake args...]: later arguments override earlier ones.
configure() {
  local dir=$1
  shift
  mkdir -p "$(dirname "$dir")"
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
}

# configure_and_build DIR [cmake args...]
configure_and_build() {
  configure "$@"
  cmake --build "$1" -j "$JOBS"
}

# ctest that fails when it finds no test to run: a pass that runs nothing is an error.
run_ctest() { ctest --no-tests=error --output-on-failure -j "$JOBS" "$@"; }

check_format() {
  local files
  mapfile -t files < <(git ls-files '*.h' '*.cc' '*.cpp' '*.c' 2>/dev/null || true)
  [ ${#files[@]} -eq 0 ] && return 0
  clang-format --dry-run --Werror "${files[@]}"
}

pass_release() {
  configure_and_build build/release "${RELEASE[@]}"
  # The GIMP tests belong to this pass (the other builds leave them out): without them the
  # pass fails instead of passing with less.
  ctest --test-dir build/release -N -L gimp | grep -q '^Total Tests: [1-9]' ||
    { echo "no GIMP 2.10 tests are registered in build/release" >&2; return 1; }
  run_ctest --test-dir build/release -LE xserver
  # The dialog tests type into a real X server on a timetable: a failed one runs once more
  # before it counts (ctest reports both runs). No other test is retried, so that a race
  # anywhere else fails the pass.
  run_ctest --test-dir build/release -L xserver --repeat until-pass:2
}

pass_sanitizers() {
  configure_and_build build/asan "${RELEASE[@]}" -DSORVANE_SANITIZE=ON -DSORVANE_BUILD_BENCH=OFF
  # Tests that run inside a real GIMP use the release plug-in; they run in the release pass.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest --test-dir build/asan -LE gimp
}

pass_gimp3() { tests/gimp3/run.sh; }

# The Debian packages: gimp-sorvane and sorvane-blend for Debian 12 (built here) and Debian 13
# (built in the GIMP 3 tests' chroot), each checked by lintian as it is made.
build_packages() {
  rm -f build/packages/*.deb
  local sde
  sde=$(git log -1 --format=%ct 2>/dev/null || date +%s)
  SOURCE_DATE_EPOCH=$sde JOBS=$JOBS packaging/build_debs.sh gimp2 . build/package-bookworm \
    build/packages
  SOURCE_DATE_EPOCH=$sde tests/gimp3/run.sh package build/packages build/package-trixie
  log "packages in $ROOT/build/packages:"
  ls -1 build/packages/*.deb
}

# The packages installed into pristine Debian 12 and 13 roots, used and removed again.
pass_packages() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "package tests skipped: the Debian 13 packages and the pristine roots need root."
    return 0
  fi
  build_packages
  tests/packages/run.sh build/packages build
}

pass_clang() {
  # Debian 12's clang warns where GCC does not; the GIMP tests ran in the release pass.
  configure_and_build build/clang "${RELEASE[@]}" "${CLANG[@]}"
  run_ctest --test-dir build/clang -LE gimp
}

pass_threads() {
  # The worker pool and the fast engine's tests (their light sizes), the run logic's with the
  # dialog's preview thread, and the command line's (concurrent reads, compressing threads)
  # under ThreadSanitizer.
  configure_and_build build/tsan "${RELEASE[@]}" "${CLANG[@]}" -DSORVANE_SANITIZE_THREAD=ON \
    -DSORVANE_BUILD_CLI=ON -DSORVANE_BUILD_PLUGIN=ON -DSORVANE_BUILD_BENCH=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest --test-dir build/tsan
}

pass_fuzz() {
  # Each fuzz target replays its corpus (every input that once failed) and fuzzes briefly.
  configure build/fuzz "${RELEASE[@]}" "${CLANG[@]}" -DSORVANE_FUZZ=ON \
    -DSORVANE_BUILD_PLUGIN=OFF -DSORVANE_BUILD_BENCH=OFF
  cmake --build build/fuzz -j "$JOBS" --target sorvane-fuzz
  run_ctest --test-dir build/fuzz -L fuzz
}

# Every pass runs even when one before it failed; the command fails if any did. Each pass's
# output is also kept in build/logs/NAME.log, and the summary shows why a pass failed: the
# last lines of its log, which end with the command that stopped it.
PASS_RESULTS=()
PASS_REASONS=()
run_pass() {
  local name=$1 t0=$SECONDS rc=0 log=$ROOT/build/logs/$1.log
  log "$name"
  mkdir -p "$(dirname "$log")"
  set +e
  (
    set -eE
    trap 'echo "$name: \"$BASH_COMMAND\" failed (status $?)" >&2' ERR
    "$2"
  ) 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  set -e
  PASS_RESULTS+=("$(printf '%-12s %s  %4d s' "$name" "$([ $rc -eq 0 ] && echo ok || echo FAILED)" \
    $((SECONDS - t0)))")
  if [ $rc -ne 0 ]; then
    PASS_REASONS+=("$name failed (status $rc); the last lines of $log:")
    if [ -s "$log" ]; then
      PASS_REASONS+=("$(tail -n 15 "$log" | sed 's/^/    /')")
    else
      PASS_REASONS+=("    (the pass printed nothing)")
    fi
  fi
  return 0
}

print_summary() {
  log "summary"
  printf '%s\n' "${PASS_RESULTS[@]}"
  if [ ${#PASS_REASONS[@]} -gt 0 ]; then
    echo
    printf '%s\n' "${PASS_REASONS[@]}"
    return 1
  fi
}

run_tests() {
  run_pass format check_format
  run_pass release pass_release
  run_pass sanitizers pass_sanitizers
  if [ -x tests/gimp3/run.sh ]; then run_pass gimp3 pass_gimp3; fi
  run_pass packages pass_packages
  run_pass clang pass_clang
  run_pass tsan pass_threads
  run_pass fuzz pass_fuzz
  print_summary
}

run_demo() {
  mkdir -p out
  # The same configuration as the test command's release pass; only what the demo runs is built.
  configure build/release "${RELEASE[@]}"
  # plugin/gimp2 is configured only where GIMP 2.10's libraries are found.
  if [ -x tests/gimp/demo.sh ] && [ -d build/release/plugin/gimp2 ]; then
    cmake --build build/release -j "$JOBS" --target sorvane sorvane-blend
    tests/gimp/demo.sh build/release examples out/blended.png
  else
    cmake --build build/release -j "$JOBS" --target sorvane-blend
    build/release/cli/sorvane-blend examples/image1.png examples/image2.png examples/mask.png \
      -o out/blended.png
  fi
  log "blended example written to $ROOT/out/blended.png"
}

# Sourced (by tests/shell/build_summary_test.sh), it only defines its functions.
if [ "${BASH_SOURCE[0]}" != "$0" ]; then return 0; fi

case "${1:-}" in
  demo) install_deps && run_demo ;;
  test) install_deps && run_tests ;;
  package) install_deps && build_packages ;;
  *)
    echo "usage: $0 demo|test|package" >&2
    exit 2
    ;;
esac
