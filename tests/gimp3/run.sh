#!/usr/bin/env bash
# run.sh: builds the project inside a Debian 13 chroot and runs the GIMP 3 plug-in tests there,
# in the chroot's real GIMP 3 and a real Xvfb. Needs root and debootstrap; as any other user it
# skips.
# run.sh package OUT TREE: builds the Debian 13 packages there instead (packaging/build_debs.sh)
# into the folder OUT, and copies the plug-in and the blender of that build tree into TREE.
#
# The chroot, with its packages installed, is kept in a cache folder between runs of the same
# machine (SORVANE_GIMP3_CACHE, default /var/cache/sorvane/gimp3-chroot) and made anew when it is
# missing or broken. Mounts are made and removed on every run. Logs and screenshots go to
# build/gimp3-artifacts (SORVANE_GIMP3_ARTIFACTS).
#
# The chroot's packages come from the Debian archive this machine's apt uses, unless
# SORVANE_DEBIAN_MIRROR names one. The chroot machinery and its safety rules are in
# tests/shell/chroot.sh.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TAG=gimp3
# shellcheck source=../shell/chroot.sh
. "$ROOT/tests/shell/chroot.sh"
report_errors

MODE=test
if [ "${1:-}" = package ]; then
  if [ $# -ne 3 ]; then
    echo "usage: $0 [package OUT TREE]" >&2
    exit 2
  fi
  MODE=package PKG_OUT=$(realpath -m "$2") PKG_TREE=$(realpath -m "$3")
  if [ "$(id -u)" -ne 0 ] || [ ! -f /etc/debian_version ]; then
    echo "gimp3: the Debian 13 packages are built in a Debian 13 chroot, which needs root on a" \
      "Debian host." >&2
    exit 1
  fi
elif [ $# -ne 0 ]; then
  echo "usage: $0 [package OUT TREE]" >&2
  exit 2
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "GIMP 3 tests skipped: they build a Debian 13 chroot, which needs root (CI runs as root)."
  exit 0
fi
if [ ! -f /etc/debian_version ]; then
  echo "GIMP 3 tests skipped: they need a Debian host (debootstrap, chroot)."
  exit 0
fi
if ! command -v debootstrap >/dev/null; then
  echo "GIMP 3 tests: debootstrap is missing (apt-get install debootstrap)." >&2
  exit 1
fi

R=$(realpath -m "${SORVANE_GIMP3_CACHE:-/var/cache/sorvane/gimp3-chroot}")
ART=$(realpath -m "${SORVANE_GIMP3_ARTIFACTS:-$ROOT/build/gimp3-artifacts}")
HOST_CLI=${SORVANE_HOST_CLI:-$ROOT/build/release/cli/sorvane-blend}
SUITE=trixie
# python3-gi and gir1.2-gimp-3.0 come with gimp; named here since the batch tests need them.
# dpkg-dev and lintian make and check the Debian 13 packages.
PKGS="gimp libgimp-3.0-dev python3-gi gir1.2-gimp-3.0 g++ cmake make pkg-config libpng-dev libdeflate-dev libhwy-dev
  xvfb xauth xdotool x11-utils imagemagick dpkg-dev lintian"
PKGS=$(echo $PKGS)
BASE_MARK=.sorvane-base     # written after debootstrap succeeded
PKGS_MARK=.sorvane-packages # holds the package list once it is installed
WORK=sorvane                # per-run folder inside the chroot: src, build, out

LOG_DIR=$(dirname "$R")
T_ALL=$EPOCHREALTIME
mkdir -p "$LOG_DIR"
phase_start lock+clean
lock_root

finish() {
  local rc=$1
  set +e
  trap - EXIT INT TERM HUP ERR
  phase_start teardown
  teardown || rc=1
  phase_end
  echo "== $TAG: total $(ms_since "$T_ALL") ms, exit $rc"
  exit "$rc"
}
trap 'finish $?' EXIT
trap 'exit 130' INT HUP
trap 'exit 143' TERM

# Leftovers of a run that was killed hard (SIGKILL gives no teardown), and the previous run's
# sources, build and outputs; nothing is mounted once teardown has succeeded.
teardown
if [ -e "$R/$WORK" ]; then safe_delete "$R/$WORK"; fi
phase_end

phase_start chroot
reason=
if [ ! -e "$R/$BASE_MARK" ] || [ ! -x "$R/usr/bin/apt-get" ]; then
  reason="made anew"
  MIRROR=$(debian_mirror)
  debootstrap_root "$SUITE" "$MIRROR" "$LOG_DIR/debootstrap.log"
  touch "$R/$BASE_MARK"
else
  reason="cached"
fi
phase_end "$reason"

mount_chroot

phase_start packages
if [ "$(cat "$R/$PKGS_MARK" 2>/dev/null)" != "$PKGS" ] || [ ! -x "$R/usr/bin/gimp-console-3.0" ]; then
  rm -f "$R/$PKGS_MARK"
  if ! { run in_chroot apt-get -q -o Acquire::Retries=5 update &&
    run in_chroot apt-get -q -o Acquire::Retries=5 install -y \
      --no-install-recommends $PKGS; } >"$LOG_DIR/apt.log" 2>&1; then
    tail -30 "$LOG_DIR/apt.log" >&2
    echo "$TAG: package installation failed; the chroot is made anew on the next run." >&2
    rm -f "$R/$BASE_MARK"
    exit 1
  fi
  in_chroot apt-get clean
  echo "$PKGS" >"$R/$PKGS_MARK"
  phase_end "installed, $(du -sh --one-file-system "$R" | cut -f1)"
else
  phase_end "cached"
fi

phase_start copy
mkdir -p "$R/$WORK/out"
copy_sources "$ROOT" "$R/$WORK/src"
phase_end

if [ $MODE = package ]; then
  phase_start packaging
  SDE=${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || date +%s)}
  if ! run in_chroot env SOURCE_DATE_EPOCH="$SDE" ${SORVANE_DEB_MAINTAINER:+SORVANE_DEB_MAINTAINER="$SORVANE_DEB_MAINTAINER"} \
    /bin/bash "/$WORK/src/packaging/build_debs.sh" gimp3 "/$WORK/src" "/$WORK/build" \
    "/$WORK/packages" >"$LOG_DIR/packaging.log" 2>&1; then
    tail -40 "$LOG_DIR/packaging.log" >&2
    echo "$TAG: the Debian 13 packages were not built (log: $LOG_DIR/packaging.log)" >&2
    exit 1
  fi
  grep '^build_debs: ' "$LOG_DIR/packaging.log"
  mkdir -p "$PKG_OUT" "$PKG_TREE"
  cp "$R/$WORK/packages"/*.deb "$PKG_OUT/"
  cp "$R/$WORK/build/plugin/gimp3/sorvane-gimp3" "$R/$WORK/build/cli/sorvane-blend" "$PKG_TREE/"
  phase_end "into $PKG_OUT"
  exit 0
fi

phase_start inputs
run in_chroot python3 "/$WORK/src/tests/gimp3/make_cases.py" "/$WORK/out/cases"
host_note="no host CLI at $HOST_CLI"
if [ -x "$HOST_CLI" ]; then
  # The host's compiler (GCC 12 on Debian 12) against the chroot's: the bytes must not differ.
  for c in "$R/$WORK/out/cases"/*/; do
    settings=()
    if [ -f "$c/settings.txt" ]; then
      read -r levels mode <"$c/settings.txt"
      modes=(per-channel grey)
      settings=(--levels "$levels" --mask-mode "${modes[$mode]}")
    fi
    "$HOST_CLI" "$c/cli-image1.png" "$c/cli-image2.png" "$c/cli-mask.png" -o "$c/host-cli.png" \
      "${settings[@]}" >"$c/host-cli.log" 2>&1 || { cat "$c/host-cli.log" >&2; exit 1; }
  done
  host_note="host CLI outputs made"
fi
phase_end "$host_note"

phase_start tests
rc=0
run in_chroot /bin/bash "/$WORK/src/tests/gimp3/inside.sh" "/$WORK" || rc=$?
phase_end "exit $rc"

phase_start artifacts
rm -rf "$ART"
mkdir -p "$ART"
cp -a "$R/$WORK/out/." "$ART/" 2>/dev/null || true
phase_end "logs and screenshots in $ART"
exit $rc
