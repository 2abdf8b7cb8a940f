#!/usr/bin/env bash
# build_debs.sh gimp2|gimp3 SRC BUILD OUT
# Builds the Debian packages of this machine's Debian release from the sources in SRC, in the
# build folder BUILD, into OUT: the GIMP plug-in (gimp2 on Debian 12, gimp3 on Debian 13) as
# gimp-sorvane, and the command-line blender with its manual page as sorvane-blend. Each package
# is checked with lintian, which must report no error. Runs on the machine itself for Debian 12
# and inside the Debian 13 chroot of tests/gimp3/run.sh for Debian 13.
#
# The packages are made with Debian's own low-level tools (dpkg-shlibdeps for the library
# dependencies, dpkg-gencontrol for the control file, dpkg-deb), from what the project's
# `cmake --install` rules stage, with the compiler flags of dpkg-buildflags.
#
# Environment: SOURCE_DATE_EPOCH (the changelog's date and every file's time; default: now),
# SORVANE_DEB_MAINTAINER ("Name <address>", default the control file's), JOBS (build jobs).
set -euo pipefail
trap 'echo "build_debs: line $LINENO: \"$BASH_COMMAND\" failed (status $?)" >&2' ERR

if [ $# -ne 4 ] || { [ "$1" != gimp2 ] && [ "$1" != gimp3 ]; }; then
  echo "usage: $0 gimp2|gimp3 SRC BUILD OUT" >&2
  exit 2
fi
FLAVOUR=$1
SRC=$(realpath "$2")
BUILD=$(realpath -m "$3")
OUT=$(realpath -m "$4")
JOBS=${JOBS:-$(nproc)}
HERE=$SRC/packaging
for tool in dpkg-shlibdeps dpkg-gencontrol dpkg-deb lintian cmake; do
  command -v "$tool" >/dev/null ||
    { echo "build_debs: $tool is missing (apt-get install dpkg-dev lintian cmake)" >&2; exit 1; }
done

. /etc/os-release
case $FLAVOUR in
  gimp2)
    GIMP="GIMP 2.10" GIMP_DEPENDS="gimp (>= 2.10), gimp (<< 2.99)" TARGET=sorvane
    COMPONENT=gimp2 ;;
  gimp3)
    GIMP="GIMP 3" GIMP_DEPENDS="gimp (>= 3.0), gimp (<< 4)" TARGET=sorvane-gimp3
    COMPONENT=gimp3 ;;
esac
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date +%s)}

# Debian's build flags (hardening included). The engine adds -ffp-contract=off itself, and none
# of these flags changes a result byte (the tests of the package pass compare them).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
echo "build_debs: configuring $BUILD for $GIMP on Debian $VERSION_ID"
mkdir -p "$BUILD"
if ! cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_CLI=ON -DSORVANE_BUILD_PLUGIN=ON \
  -DSORVANE_BUILD_BENCH=OFF -DSORVANE_SANITIZE=OFF -DSORVANE_SANITIZE_THREAD=OFF \
  -DSORVANE_FUZZ=OFF -DSORVANE_WARNINGS_AS_ERRORS=ON >"$BUILD.configure.log" 2>&1; then
  cat "$BUILD.configure.log" >&2
  echo "build_debs: cmake could not configure $BUILD" >&2
  exit 1
fi
cmake --build "$BUILD" -j "$JOBS" --target "$TARGET" sorvane-blend
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
[ -n "$VERSION" ] || { echo "build_debs: no project version in $BUILD/CMakeCache.txt" >&2; exit 1; }
# One version per Debian release, the later release's the higher.
DEB_VERSION=$VERSION+deb$VERSION_ID

# dpkg-gencontrol and dpkg-shlibdeps work on a source folder: debian/control and
# debian/changelog, and a staging tree debian/PACKAGE for each package.
D=$BUILD/deb
rm -rf "$D"
mkdir -p "$D/debian" "$OUT"
cp "$HERE/control" "$D/debian/control"
{
  echo "sorvane ($DEB_VERSION) $VERSION_CODENAME; urgency=medium"
  echo
  echo "  * Sorvane $VERSION for Debian $VERSION_ID: the $GIMP plug-in and sorvane-blend."
  echo
  echo " -- ${SORVANE_DEB_MAINTAINER:-$(sed -n 's/^Maintainer: //p' "$HERE/control")}" \
    " $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} >"$D/debian/changelog"

stage() { # PACKAGE COMPONENT
  local pkg=$1 dest=$D/debian/$1 doc
  DESTDIR=$dest cmake --install "$BUILD" --component "$2" >/dev/null
  doc=$dest/usr/share/doc/$pkg
  mkdir -p "$doc"
  {
    cat "$HERE/copyright"
    echo
    if [ -f "$SRC/LICENSE" ]; then
      cat "$SRC/LICENSE"
    else
      echo "License: the Sorvane developers have not published a licence yet."
    fi
  } >"$doc/copyright"
  gzip -9n <"$D/debian/changelog" >"$doc/changelog.gz"
  gzip -9n <"$SRC/README.md" >"$doc/README.md.gz"
  # As dh_strip does for executables; the build tree keeps the symbols.
  find "$dest" -type f -perm -u+x -exec strip --remove-section=.comment --remove-section=.note {} +
  find "$dest/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} + 2>/dev/null || true
  find "$dest" -type d -exec chmod 755 {} +
  find "$dest" -type f -exec chmod go-w,a+r {} +
}

build_package() { # PACKAGE (staged)
  local pkg=$1 dest=$D/debian/$1 bins
  mapfile -t bins < <(find "$dest" -type f -perm -u+x)
  [ ${#bins[@]} -gt 0 ] || { echo "build_debs: $pkg has no executable" >&2; exit 1; }
  # dpkg-shlibdeps finds a binary's package by the DEBIAN folder above it.
  mkdir -p "$dest/DEBIAN"
  (cd "$D" && dpkg-shlibdeps -T"debian/$pkg.substvars" "${bins[@]#"$D/"}")
  (cd "$D" && dpkg-gencontrol -p"$pkg" -P"debian/$pkg" -T"debian/$pkg.substvars" \
    -V"sorvane:Gimp=$GIMP" -V"sorvane:Gimp-Depends=$GIMP_DEPENDS" \
    ${SORVANE_DEB_MAINTAINER:+-DMaintainer="$SORVANE_DEB_MAINTAINER"})
  (cd "$dest" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
  chmod 644 "$dest/DEBIAN/control" "$dest/DEBIAN/md5sums"
  find "$dest" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  local deb
  deb=$OUT/${pkg}_${DEB_VERSION}_$(dpkg-architecture -qDEB_HOST_ARCH).deb
  dpkg-deb --root-owner-group -Zxz --build "$dest" "$deb" >/dev/null
  # lintian prints every tag; the package fails on an error only.
  local tags=$BUILD/$pkg.lintian
  if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$tags" 2>&1; then
    cat "$tags" >&2
    echo "build_debs: lintian reports errors in $deb" >&2
    exit 1
  fi
  echo "build_debs: $deb (lintian: no error, $(grep -c '^[WIPX]: ' "$tags" || true) other tags)"
  grep '^[WIPX]: ' "$tags" | sed 's/^/    /' || true
}

# Both staged first: dpkg-shlibdeps looks for each binary in the staging trees of the packages.
stage gimp-sorvane "$COMPONENT"
stage sorvane-blend cli
build_package gimp-sorvane
build_package sorvane-blend
