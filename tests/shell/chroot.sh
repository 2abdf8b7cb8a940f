# shellcheck shell=bash
# Shell pieces shared by the scripts that work in Debian chroots (tests/gimp3/run.sh, the GIMP 3
# tests and the Debian 13 packages; tests/packages/run.sh, the packages in pristine roots).
# Source it; it only defines functions. The caller sets R (the chroot's absolute path) and TAG
# (the prefix of every message) and keeps `set -euo pipefail`.
#
# Safety: a chroot gets /dev bind-mounted, and `rm -rf` through that mount would wipe the host's
# /dev. So nothing under a chroot is ever deleted while anything is mounted below it, processes
# whose root is the chroot are killed by id before unmounting, and every long step runs as
# `cmd & wait $!` (run), so that a TERM from CI reaches the caller's teardown trap at once.

# host_archive [APT_DIR]: the URI of the Debian archive this machine's apt uses (a mirror, maybe),
# or nothing. Sources are read in apt's order: sources.list, then sources.list.d/ (its *.list
# and *.sources files, by name). The first enabled "deb" entry with the "main" component of a
# release suite (no "-": not -security, -updates, ...) wins; failing that, the first of a
# -updates, -backports or -proposed-updates suite, which the release's archive carries too.
# A -security suite lives in an archive of its own and is never taken. Prints at most one line
# and always succeeds, so callers need no pipe (a `head` under pipefail can kill the producer).
host_archive() {
  local dir=${1:-/etc/apt} files=() f
  [ -f "$dir/sources.list" ] && files+=("$dir/sources.list")
  for f in "$dir"/sources.list.d/*; do
    case $f in *.list | *.sources) [ -f "$f" ] && files+=("$f") ;; esac
  done
  [ ${#files[@]} -eq 0 ] && return 0
  awk '
    # kind of a suite: 1 a release, 2 a suite of the release archive, 0 anything else
    function kind(s) {
      if (s == "" || s ~ /\/$/) return 0    # nothing, or a flat repository ("./")
      if (s !~ /-/) return 1
      if (s ~ /-(updates|backports|proposed-updates)$/) return 2
      return 0
    }
    function consider(uri, suites, comps,   n, i, a, k, main) {
      if (uri == "" || uri ~ /^cdrom:/) return
      main = 0
      n = split(comps, a, /[ \t]+/)
      for (i = 1; i <= n; i++) if (a[i] == "main") main = 1
      if (!main) return
      n = split(suites, a, /[ \t]+/)
      for (i = 1; i <= n; i++) {
        k = kind(a[i])
        if (k == 1) { print uri; found = 1; exit }
        if (k == 2 && fallback == "") fallback = uri
      }
    }
    # one stanza of a deb822 file
    function flush(   uri) {
      split(field["uris"], u, /[ \t]+/)
      uri = u[1] != "" ? u[1] : u[2]
      if (field["types"] ~ /(^|[ \t])deb([ \t]|$)/ && tolower(field["enabled"]) != "no")
        consider(uri, field["suites"], field["components"])
      delete field
      last = ""
    }
    FNR == 1 { if (deb822) flush(); deb822 = FILENAME ~ /\.sources$/ }
    /^[ \t]*#/ { next }
    !deb822 {
      if ($1 != "deb") next
      i = 2
      if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      comps = ""
      for (j = i + 2; j <= NF; j++) comps = comps " " $j
      consider($i, $(i + 1), comps)
      next
    }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { if (last != "") field[last] = field[last] " " $0; next }   # a folded line
    {
      p = index($0, ":")
      if (p == 0) next
      last = tolower(substr($0, 1, p - 1))
      field[last] = substr($0, p + 1)
      gsub(/^[ \t]+|[ \t]+$/, "", field[last])
    }
    END {
      if (found) exit
      if (deb822) flush()
      if (!found && fallback != "") print fallback
    }' "${files[@]}"
  return 0
}

ms_since() { echo $(((${EPOCHREALTIME/./} - ${1/./}) / 1000)); }
phase_start() {
  PHASE=$1
  PHASE_T=$EPOCHREALTIME
}
phase_end() { printf '== %s: %-10s %6d ms%s\n' "$TAG" "$PHASE" "$(ms_since "$PHASE_T")" "${1:+ ($1)}"; }

# Says which command ended the script, so that `set -e` never ends it without a word.
report_errors() {
  set -o errtrace
  trap 'echo "$TAG: line $LINENO: \"$BASH_COMMAND\" failed (status $?)" >&2' ERR
}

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
    echo "$TAG: still mounted under $R, NOT deleting $path:" >&2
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
    echo "$TAG: could not unmount everything under $R:" >&2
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

# lock_root: one run at a time per chroot (a second would share, and tear down, the first one's
# mounts). Holds the lock on file descriptor 9 until the script ends.
lock_root() {
  mkdir -p "$(dirname "$R")"
  exec 9>"$R.lock"
  if ! flock -w 1800 9; then
    echo "$TAG: another run holds $R.lock" >&2
    return 1
  fi
}

# debootstrap_root SUITE MIRROR LOG: a minimal Debian root at R, made anew. A download that
# breaks off is tried again from scratch, up to three times.
debootstrap_root() {
  local suite=$1 mirror=$2 log=$3 attempt
  if [ -e "$R" ]; then safe_delete "$R"; fi
  for attempt in 1 2 3; do
    mkdir -p "$R"
    if run debootstrap --variant=minbase "$suite" "$R" "$mirror" >"$log" 2>&1; then
      return 0
    fi
    tail -20 "$log" >&2
    safe_delete "$R" || return 1
    if [ "$attempt" = 3 ]; then
      echo "$TAG: debootstrap of $suite from $mirror failed three times (log: $log)" >&2
      return 1
    fi
    echo "$TAG: debootstrap failed, trying again" >&2
    sleep 10
  done
}

# debian_mirror: the archive for debootstrap, SORVANE_DEBIAN_MIRROR or the machine's own.
debian_mirror() {
  local m=${SORVANE_DEBIAN_MIRROR:-$(host_archive)}
  if [ -z "$m" ]; then
    echo "$TAG: no Debian archive found in this machine's apt sources (no enabled deb entry of" \
      "a release suite with main); set SORVANE_DEBIAN_MIRROR=URL." >&2
    return 1
  fi
  echo "$m"
}

# copy_sources ROOT DEST [EXTRA...]: the tracked and the new (not ignored) files of the parts a
# build in a chroot needs, and of the EXTRA folders a caller needs besides (bench).
copy_sources() {
  local root=$1 dest=$2 parts=(CMakeLists.txt engine cli plugin tests examples docs packaging
    README.md "${@:3}")
  mkdir -p "$dest"
  if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$root" ls-files -z -co --exclude-standard -- "${parts[@]}" |
      while IFS= read -r -d '' f; do if [ -f "$root/$f" ]; then printf '%s\0' "$f"; fi; done |
      tar -C "$root" --null -T - -cf - | tar -C "$dest" -xf -
  else
    local present=() p
    for p in "${parts[@]}"; do [ -e "$root/$p" ] && present+=("$p"); done
    tar -C "$root" -cf - "${present[@]}" | tar -C "$dest" -xf -
  fi
}
