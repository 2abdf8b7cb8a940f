#!/usr/bin/env bash
# gimp3_call_bench.sh [WIDTHxHEIGHT [ROUNDS]]: the GIMP call benchmark of gimp_call_bench.sh in
# GIMP 3, inside the Debian 13 chroot of the GIMP 3 tests (tests/gimp3/run.sh makes it; this
# script only uses it, under the same lock and with the same mounts, tests/shell/chroot.sh).
# The plug-in and the command-line blender are built there by the chroot's compiler; the work
# (build, inputs, outputs) stays in the chroot's sorvane-bench folder between runs, so a second
# run rebuilds only what changed. Needs root. Run by hand, never a test. Defaults: 6000x4000,
# 5 rounds; the chroot is SORVANE_GIMP3_CACHE (default /var/cache/sorvane/gimp3-chroot).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TAG=gimp3-bench
size=${1:-6000x4000}
rounds=${2:-5}
if ! [[ $size =~ ^[1-9][0-9]*x[1-9][0-9]*$ ]] || ! [[ $rounds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [WIDTHxHEIGHT [ROUNDS]] (for example 6000x4000 5)" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ] || [ ! -f /etc/debian_version ]; then
  echo "$TAG: GIMP 3 runs in a Debian 13 chroot, which needs root on a Debian host." >&2
  exit 1
fi
R=$(realpath -m "${SORVANE_GIMP3_CACHE:-/var/cache/sorvane/gimp3-chroot}")
# shellcheck source=../tests/shell/chroot.sh
. "$ROOT/tests/shell/chroot.sh"
report_errors
WORK=sorvane-bench

lock_root
finish() {
  local rc=$1
  set +e
  trap - EXIT INT TERM HUP ERR
  teardown || rc=1
  exit "$rc"
}
trap 'finish $?' EXIT
trap 'exit 130' INT HUP
trap 'exit 143' TERM

teardown
if [ ! -e "$R/.sorvane-packages" ] || [ ! -x "$R/usr/bin/gimp-console-3.0" ]; then
  echo "$TAG: no ready GIMP 3 chroot at $R: run tests/gimp3/run.sh once (as root, with the same" \
    "SORVANE_GIMP3_CACHE) to make it." >&2
  exit 1
fi
# Fresh sources each run; the build folder and the inputs are kept.
if [ -e "$R/$WORK/src" ]; then safe_delete "$R/$WORK/src"; fi
mount_chroot
copy_sources "$ROOT" "$R/$WORK/src" bench
echo "$TAG: chroot $R; its work, logs and outputs in $R/$WORK"
run in_chroot /bin/bash "/$WORK/src/bench/gimp3_call_inside.sh" "/$WORK" "$size" "$rounds"
