#!/usr/bin/env bash
# run.sh [PACKAGES [TREES]]: installs the Debian packages of PACKAGES (default build/packages)
# into pristine Debian 12 and Debian 13 roots and checks them there (tests/packages/inside.sh):
# apt-get install pulls in what they need, GIMP lists the plug-in's procedures and blends the
# bundled example to the same pixels as the build tree's plug-in, which the installed
# sorvane-blend gives too (and build/release's, when it is built), `sorvane-blend --version`
# and `man -w sorvane-blend` work, and apt-get remove leaves none of their files behind. The
# build trees' plug-ins are taken from TREES (default build): package-bookworm/ (a cmake build
# folder) and package-trixie/ (the binaries copied out of the Debian 13 chroot);
# ./build.sh package makes all of them.
#
# Each pristine root is made once by debootstrap and kept in SORVANE_PACKAGES_CACHE (default
# /var/cache/sorvane/pristine), with the downloaded packages beside it; every run works in a
# fresh copy, deleted afterwards, so the pristine root never changes. Needs root; as any other
# user it skips. Results go to build/packages-artifacts (SORVANE_PACKAGES_ARTIFACTS).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TAG=packages
# shellcheck source=../shell/chroot.sh
. "$ROOT/tests/shell/chroot.sh"
report_errors

if [ "$(id -u)" -ne 0 ]; then
  echo "package tests skipped: they install into Debian roots made by debootstrap, which needs root."
  exit 0
fi
if ! command -v debootstrap >/dev/null || [ ! -f /etc/debian_version ]; then
  echo "$TAG: these tests need a Debian host with debootstrap (apt-get install debootstrap)." >&2
  exit 1
fi
PKG_DIR=$(realpath -m "${1:-$ROOT/build/packages}")
TREES=$(realpath -m "${2:-$ROOT/build}")
CACHE=$(realpath -m "${SORVANE_PACKAGES_CACHE:-/var/cache/sorvane/pristine}")
ART=$(realpath -m "${SORVANE_PACKAGES_ARTIFACTS:-$ROOT/build/packages-artifacts}")
RELEASE_CLI=$ROOT/build/release/cli/sorvane-blend
VERSION=$(sed -n 's/^project(sorvane VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
BASE_MARK=.sorvane-pristine # written after debootstrap succeeded
WORK=root/sorvane-packages  # inside the copy
R=
T_ALL=$EPOCHREALTIME
mkdir -p "$CACHE"

finish() {
  local rc=$1
  set +e
  trap - EXIT INT TERM HUP ERR
  if [ -n "$R" ]; then
    teardown || rc=1
  fi
  echo "== $TAG: total $(ms_since "$T_ALL") ms, exit $rc"
  exit "$rc"
}
trap 'finish $?' EXIT
trap 'exit 130' INT HUP
trap 'exit 143' TERM

# Same pixels: both PNG files decode to the same width, height, channels and bytes.
same_pixels() {
  python3 - "$ROOT/tests/gimp3" "$1" "$2" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import pngio
a, b = pngio.read_png(sys.argv[2]), pngio.read_png(sys.argv[3])
if a != b:
    diff = sum(x != y for x, y in zip(a[3], b[3]))
    sys.exit("%s and %s differ: %r against %r, %d bytes" % (sys.argv[2], sys.argv[3], a[:3], b[:3],
                                                               diff))
EOF
}

# check_suite SUITE FLAVOUR DEBIAN_VERSION REFERENCE_PLUGIN
check_suite() {
  local suite=$1 flavour=$2 debian=$3 reference=$4 debs=() d
  local pristine=$CACHE/$suite archives=$CACHE/$suite-archives art=$ART/$suite
  for d in gimp-sorvane sorvane-blend; do
    debs+=("$PKG_DIR/${d}_$VERSION+deb${debian}_amd64.deb")
    [ -f "${debs[-1]}" ] || { echo "$TAG: no package ${debs[-1]} (./build.sh package)" >&2; return 1; }
  done
  [ -x "$reference" ] || { echo "$TAG: no build tree plug-in $reference (./build.sh package)" >&2; return 1; }

  phase_start "$suite"
  R=$pristine
  lock_root
  if [ ! -e "$pristine/$BASE_MARK" ]; then
    debootstrap_root "$suite" "$(debian_mirror)" "$CACHE/$suite-debootstrap.log"
    touch "$pristine/$BASE_MARK"
    phase_end "pristine root made"
  else
    phase_end "pristine root cached"
  fi

  phase_start copy
  R=$CACHE/$suite-run
  teardown
  if [ -e "$R" ]; then safe_delete "$R"; fi
  cp -a "$pristine" "$R"
  mount_chroot
  mkdir -p "$archives/partial"
  mount --bind "$archives" "$R/var/cache/apt/archives"
  local w=$R/$WORK
  mkdir -p "$w/debs" "$w/examples" "$w/reference"
  cp "${debs[@]}" "$w/debs/"
  cp "$ROOT"/examples/{image1,image2,mask}.png "$w/examples/"
  cp "$ROOT/tests/gimp3/pngio.py" "$w/"
  cp "$ROOT/tests/packages/inside.sh" "$w/"
  install -m 755 "$reference" "$w/reference/sorvane"
  phase_end "$(du -sh --one-file-system "$pristine" | cut -f1) copied"

  phase_start tests
  local rc=0
  run in_chroot /bin/bash "/$WORK/inside.sh" "$flavour" "$VERSION" "/$WORK" || rc=$?
  rm -rf "$art"
  mkdir -p "$art"
  cp -a "$w/out/." "$art/" 2>/dev/null || true
  if [ $rc -eq 0 ]; then
    same_pixels "$art/installed.png" "$art/build-tree.png" || rc=1
    same_pixels "$art/installed.png" "$art/cli.png" || rc=1
    # The packages' build flags are Debian's: the test command's own build gives the same bytes.
    if [ "$flavour" = gimp2 ] && [ -x "$RELEASE_CLI" ]; then
      "$RELEASE_CLI" "$ROOT"/examples/{image1,image2,mask}.png -o "$art/release-cli.png" --quiet &&
        same_pixels "$art/installed.png" "$art/release-cli.png" || rc=1
    fi
  fi
  phase_end "exit $rc, results in $art"

  phase_start delete
  safe_delete "$R"
  R=
  phase_end
  if [ $rc -ne 0 ]; then
    echo "$TAG: the Debian $debian packages failed (see above)" >&2
    return 1
  fi
  echo "== $TAG: Debian $debian: the packages install, work in GIMP and remove cleanly;" \
    "the installed plug-in's blend is the build tree's"
}

# Not in an `||` list: set -e (and the report of a failed command) stays on inside.
check_suite bookworm gimp2 12 "$TREES/package-bookworm/plugin/gimp2/plug-ins/sorvane/sorvane"
check_suite trixie gimp3 13 "$TREES/package-trixie/sorvane-gimp3"
