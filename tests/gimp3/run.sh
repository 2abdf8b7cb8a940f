#!/usr/bin/env bash
# Builds the project inside a Debian 13 chroot and runs the GIMP 3 plug-in tests there, in the
# chroot's real GIMP 3 and a real Xvfb. Needs root and debootstrap; as any other user it skips.
#
# The chroot, with its packages installed, is kept in a cache folder between runs of the same
# machine (SORVANE_GIMP3_CACHE, default /var/cache/sorvane/gimp3-chroot) and made anew when it is
# missing or broken. Mounts are made and removed on every run. Logs and screenshots go to
# build/gimp3-artifacts (SORVANE_GIMP3_ARTIFACTS).
#
# Safety: the chroot gets /dev bind-mounted, and `rm -rf` through that mount would wipe the
# host's /dev. So nothing under the chroot is ever deleted while anything is mounted below it,
# processes whose root is the chroot are killed by id before unmounting, and every long step
# runs as `cmd & wait $!`, so that a TERM from CI reaches the teardown trap at once.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)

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
# The Debian archive this machine's own apt uses (a mirror, maybe), unless SORVANE_DEBIAN_MIRROR
# names one: the first enabled "deb" source of a release suite (not -security, -updates, ...),
# from the deb822 files first, then sources.list.
host_archive() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() {
        if (deb && enabled && release && uri != "") { print uri; found = 1; exit }
        deb = 0; enabled = 1; release = 0; uri = ""
      }
      BEGIN { enabled = 1 }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($1)
        if (key == "types:") { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
        else if (key == "enabled:") { enabled = tolower($2) != "no" }
        else if (key == "uris:") { uri = $2 }
        else if (key == "suites:") { for (i = 2; i <= NF; i++) if ($i !~ /-/) release = 1 }
      }
      END { if (!found) flush() }' "$f"
  done
  if [ -f /etc/apt/sources.list ]; then
    awk '$1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) !~ /-/) { print $i; exit }
      }' /etc/apt/sources.list
  fi
}
MIRROR=${SORVANE_DEBIAN_MIRROR:-$(host_archive | head -1)}
if [ -z "$MIRROR" ]; then
  echo "gimp3: no Debian archive found in this machine's apt sources; set SORVANE_DEBIAN_MIRROR." >&2
  exit 1
fi
SUITE=trixie
# python3-gi and gir1.2-gimp-3.0 come with gimp; named here since the batch tests need them.
PKGS="gimp libgimp-3.0-dev python3-gi gir1.2-gimp-3.0 g++ cmake make pkg-config libpng-dev libdeflate-dev libhwy-dev
  xvfb xauth xdotool x11-utils imagemagick"
PKGS=$(echo $PKGS)
BASE_MARK=.sorvane-base     # written after debootstrap succeeded
PKGS_MARK=.sorvane-packages # holds the package list once it is installed
WORK=sorvane                # per-run folder inside the chroot: src, build, out

ms_since() { echo $(((${EPOCHREALTIME/./} - ${1/./}) / 1000)); }
phase_start() {
  PHASE=$1
  PHASE_T=$EPOCHREALTIME
}
phase_end() { printf '== gimp3: %-10s %6d ms%s\n' "$PHASE" "$(ms_since "$PHASE_T")" "${1:+ ($1)}"; }

mounts_under() {
  awk -v r="$R" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/self/mounts | sort -ru
}

kill_chroot_processes() {
  local p killed=0
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$R" ]; then
      kill -9 "${p#/proc/}" 2>/dev/null && killed=1
    fi
  done
  if [ $killed = 1 ]; then sleep 0.5; fi
  return 0
}

unmount_all() {
  local i m
  for i in 1 2 3 4 5; do
    [ -z "$(mounts_under)" ] && return 0
    for m in $(mounts_under); do # deepest first
      umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
  done
  [ -z "$(mounts_under)" ]
}

# Deletes a path inside (or being) the chroot, but only when nothing at all is mounted under it.
safe_delete() {
  local path=$1
  kill_chroot_processes
  if ! unmount_all; then
    echo "gimp3: still mounted under $R, NOT deleting $path:" >&2
    mounts_under >&2
    return 1
  fi
  rm -rf --one-file-system "$path"
}

CHILD=
run() {
  "$@" &
  CHILD=$!
  local rc=0
  wait "$CHILD" || rc=$?
  CHILD=
  return $rc
}

teardown() {
  if [ -n "$CHILD" ]; then
    kill "$CHILD" 2>/dev/null || true
    wait "$CHILD" 2>/dev/null || true
  fi
  kill_chroot_processes
  if ! unmount_all; then
    echo "gimp3: could not unmount everything under $R:" >&2
    mounts_under >&2
    return 1
  fi
}

in_chroot() {
  env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    chroot "$R" "$@"
}

mount_chroot() {
  mountpoint -q "$R/proc" || mount -t proc proc "$R/proc"
  mountpoint -q "$R/sys" || mount -t sysfs sysfs "$R/sys"
  if ! mountpoint -q "$R/dev"; then
    mount --rbind /dev "$R/dev"
    mount --make-rslave "$R/dev"
  fi
  cp -L /etc/resolv.conf "$R/etc/resolv.conf"
  printf '#!/bin/sh\nexit 101\n' >"$R/usr/sbin/policy-rc.d"
  chmod 755 "$R/usr/sbin/policy-rc.d"
}

LOG_DIR=$(dirname "$R")
T_ALL=$EPOCHREALTIME
mkdir -p "$LOG_DIR"
phase_start lock+clean
# One run at a time per cache: a second run would share (and tear down) the first one's mounts.
exec 9>"$R.lock"
if ! flock -w 1800 9; then
  echo "gimp3: another run holds $R.lock" >&2
  exit 1
fi

finish() {
  local rc=$1
  set +e
  trap - EXIT INT TERM HUP
  phase_start teardown
  teardown || rc=1
  phase_end
  echo "== gimp3: total $(ms_since "$T_ALL") ms, exit $rc"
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
  if [ -e "$R" ]; then safe_delete "$R"; fi
  # A download that breaks off is tried again from scratch, up to three times.
  for attempt in 1 2 3; do
    mkdir -p "$R"
    if run debootstrap --variant=minbase "$SUITE" "$R" "$MIRROR" >"$LOG_DIR/debootstrap.log" 2>&1; then
      break
    fi
    tail -20 "$LOG_DIR/debootstrap.log" >&2
    safe_delete "$R" || exit 1
    if [ "$attempt" = 3 ]; then exit 1; fi
    echo "gimp3: debootstrap failed, trying again" >&2
    sleep 10
  done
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
    echo "gimp3: package installation failed; the chroot is made anew on the next run." >&2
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
mkdir -p "$R/$WORK/src" "$R/$WORK/out"
# The tracked and the new (not ignored) files of the parts the chroot build needs.
if git -C "$ROOT" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$ROOT" ls-files -z -co --exclude-standard -- CMakeLists.txt engine cli plugin tests examples |
    while IFS= read -r -d '' f; do if [ -f "$ROOT/$f" ]; then printf '%s\0' "$f"; fi; done |
    tar -C "$ROOT" --null -T - -cf - | tar -C "$R/$WORK/src" -xf -
else
  tar -C "$ROOT" -cf - CMakeLists.txt engine cli plugin tests examples | tar -C "$R/$WORK/src" -xf -
fi
phase_end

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
