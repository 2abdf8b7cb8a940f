#!/usr/bin/env bash
# host_archive (tests/shell/chroot.sh) on a table of apt source layouts: each case writes its
# files into a fresh APT_DIR and names the archive the lookup must give (nothing for "-").
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
TAG=apt-sources
# shellcheck source=chroot.sh
. "$here/chroot.sh"

# "=== NAME" starts a case, "expect URI" its result, "--- PATH" a file of it (relative to
# APT_DIR); the lines after it up to the next marker are the file.
CASES=$(
  cat <<'EOF'
=== deb822 only: the release suite, not the security stanza after it
expect file:/srv/mirror/debian
--- sources.list.d/debian.sources
Types: deb
URIs: file:/srv/mirror/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: file:/srv/mirror/debian-security
Suites: bookworm-security
Components: main
=== deb822: security stanza first, comments and a blank line of spaces between stanzas
expect file:/srv/mirror/debian
--- sources.list.d/debian.sources
# the security archive
Types: deb
URIs: file:/srv/mirror/debian-security
Suites: bookworm-security
Components: main
   
Types: deb deb-src
URIs: file:/srv/mirror/debian
Suites: bookworm
Components: main contrib
=== sources.list only
expect file:/srv/mirror/debian/
--- sources.list
deb file:/srv/mirror/debian-security bookworm-security main
deb file:/srv/mirror/debian/ bookworm main non-free-firmware
deb file:/srv/mirror/debian/ bookworm-updates main
=== both kinds: sources.list comes first, as apt reads it
expect http://list.example/debian
--- sources.list
deb http://list.example/debian bookworm main
--- sources.list.d/debian.sources
Types: deb
URIs: http://deb822.example/debian
Suites: bookworm
Components: main
=== both kinds: an empty sources.list, the deb822 file
expect http://deb822.example/debian
--- sources.list
# See sources.list(5)
--- sources.list.d/debian.sources
Types: deb
URIs: http://deb822.example/debian
Suites: bookworm
Components: main
=== several files: a third-party repository without main, the archive in a later file
expect file:/srv/mirror/debian
--- sources.list.d/a-tools.list
deb [signed-by=/usr/share/keyrings/tools.gpg] https://tools.example/apt bookworm stable
--- sources.list.d/b-security.sources
Types: deb
URIs: file:/srv/mirror/debian-security
Suites: bookworm-security
Components: main
--- sources.list.d/debian.sources
Types: deb
URIs: file:/srv/mirror/debian
Suites: bookworm
Components: main
=== disabled entries: a comment line, Enabled: no, a renamed file and deb-src
expect http://live.example/debian
--- sources.list
# deb http://old.example/debian bookworm main
deb-src http://src.example/debian bookworm main
--- sources.list.d/a-old.sources.disabled
Types: deb
URIs: http://renamed.example/debian
Suites: bookworm
Components: main
--- sources.list.d/debian.sources
Types: deb
URIs: http://off.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb
URIs: http://live.example/debian
Suites: bookworm
Components: main
=== [options] in a line, one word and spaced out
expect file:/srv/mirror/debian
--- sources.list
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] file:/srv/mirror/debian-security bookworm-security main
deb [ arch=amd64 ] file:/srv/mirror/debian bookworm main
=== only -security and -updates: the archive of -updates
expect file:/srv/mirror/debian
--- sources.list.d/debian.sources
Types: deb
URIs: file:/srv/mirror/debian-security
Suites: bookworm-security
Components: main

Types: deb
URIs: file:/srv/mirror/debian
Suites: bookworm-updates
Components: main
=== only -security: nothing
expect -
--- sources.list
deb file:/srv/mirror/debian-security bookworm-security main
=== no source files at all: nothing
expect -
=== deb822 folded fields, several URIs and an inline key block
expect http://first.example/debian
--- sources.list.d/debian.sources
Types: deb
URIs: http://first.example/debian http://second.example/debian
Suites:
 bookworm-security
 bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 Suites: bookworm-fake
 -----END PGP PUBLIC KEY BLOCK-----
=== a cdrom entry and a flat repository are passed over
expect file:/srv/mirror/debian
--- sources.list
deb cdrom:[Debian GNU/Linux 12]/ bookworm main
deb file:/srv/repo ./ main
deb file:/srv/mirror/debian bookworm main
EOF
)

work=$(mktemp -d "${TMPDIR:-/tmp}/apt-sources-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0 count=0
check() { # NAME DIR EXPECTED
  local got rc=0
  count=$((count + 1))
  got=$(host_archive "$2") || rc=$?
  [ -n "$got" ] || got=-
  if [ $rc -ne 0 ] || [ "$got" != "$3" ]; then
    echo "FAIL: $1: got '$got' (status $rc), expected '$3'"
    failures=$((failures + 1))
  else
    echo "ok: $1"
  fi
}

name= expect= dir= file= n=0
while IFS= read -r line; do
  case $line in
    '=== '*)
      [ -z "$name" ] || check "$name" "$dir" "$expect"
      name=${line#=== } expect= file= n=$((n + 1)) dir=$work/case$n
      mkdir -p "$dir/sources.list.d"
      ;;
    'expect '*) expect=${line#expect } ;;
    '--- '*)
      file=$dir/${line#--- }
      : >"$file"
      ;;
    *)
      if [ -z "$file" ]; then
        echo "bad table line outside a file: $line"
        exit 1
      fi
      printf '%s\n' "$line" >>"$file"
      ;;
  esac
done <<<"$CASES"
check "$name" "$dir" "$expect"

# The lookup's caller runs under pipefail: nothing in it may end with a broken pipe.
count=$((count + 1))
if ! (set -o pipefail && out=$(host_archive "$work/case1") && [ -n "$out" ]); then
  echo "FAIL: host_archive under pipefail"
  failures=$((failures + 1))
fi

echo "$((count - failures)) of $count cases passed"
[ $failures -eq 0 ]
