#!/bin/bash
# inside.sh gimp2|gimp3 VERSION W: runs as root inside a fresh copy of a pristine Debian root
# (started by run.sh). W holds debs/ (the two packages), examples/ (the bundled example),
# reference/sorvane (the build tree's plug-in), pngio.py and gimp_env.sh; results go to W/out.
#
# Installs both packages with apt-get as a user would (only their Depends, no Recommends, so
# that the Depends alone are shown to suffice), checks the blender, its manual page and that GIMP
# lists and runs the installed plug-in, removes both packages and checks that none of their files
# is left, then blends the example once more with the build tree's plug-in in the same GIMP.
set -euo pipefail
FLAVOUR=$1 VERSION=$2 W=$3
OUT=$W/out
TAG="packages ($(. /etc/os-release && echo "Debian $VERSION_ID"))"
trap 'echo "$TAG: line $LINENO: \"$BASH_COMMAND\" failed (status $?)" >&2' ERR
mkdir -p "$OUT"
export DEBIAN_FRONTEND=noninteractive
note() { echo "== $TAG: $*"; }
fail() {
  echo "$TAG: FAIL: $*" >&2
  exit 1
}
PROCEDURES="plug-in-sorvane-blend plug-in-sorvane-blend-layers plug-in-sorvane-blend-layers2 plug-in-sorvane-blend-layer-mask"

apt_log() { # LOG apt-get ARGS...: the command's output in LOG, its last lines shown on failure
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 25 "$log" >&2
    fail "$* failed (log: $log)"
  fi
}
t=$SECONDS
apt_log "$OUT/apt-update.log" apt-get -q -o Acquire::Retries=5 update
# man-db is the user's own tool for reading the manual page.
apt_log "$OUT/apt-install.log" apt-get -q -o Acquire::Retries=5 install -y \
  --no-install-recommends "$W"/debs/*.deb man-db
note "installed with their dependencies, $(grep -c '^Setting up' "$OUT/apt-install.log") packages set up ($((SECONDS - t)) s)"

got=$(sorvane-blend --version)
[ "$got" = "sorvane-blend $VERSION" ] || fail "sorvane-blend --version printed '$got'"
page=$(man -w sorvane-blend)
[ "$page" = /usr/share/man/man1/sorvane-blend.1.gz ] || fail "man -w sorvane-blend gave '$page'"
# The page renders without a groff warning and carries its sections.
MANWIDTH=80 man sorvane-blend >"$OUT/man.txt" 2>"$OUT/man.err" || fail "man sorvane-blend failed"
[ ! -s "$OUT/man.err" ] || fail "man sorvane-blend warned: $(cat "$OUT/man.err")"
for section in SYNOPSIS OPTIONS "EXIT STATUS" EXAMPLES; do
  grep -q "^$section" "$OUT/man.txt" || fail "the manual page has no $section section"
done
# Every option of the usage text is in the page: an option added to one alone is caught.
zcat "$page" | sed 's/\\-/-/g' >"$OUT/man.roff"
for option in $(sorvane-blend --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
  grep -q -- "$option" "$OUT/man.roff" || fail "the manual page does not describe $option"
done
sorvane-blend "$W/examples/image1.png" "$W/examples/image2.png" "$W/examples/mask.png" \
  -o "$OUT/cli.png" --quiet || fail "the installed sorvane-blend did not blend the example"
note "sorvane-blend --version, man -w sorvane-blend and a blend of the example work"

# A private GIMP set-up in DIR whose plug-in path adds EXTRA to the system folder.
gimp_env() { # DIR EXTRA
  rm -rf "$1"
  mkdir -p "$1/home" "$1/cache" "$1/config" "$1/data" "$1/runtime" "$2"
  chmod 700 "$1/runtime"
  # shellcheck disable=SC2016
  printf '(plug-in-path "${gimp_dir}/plug-ins:${gimp_plug_in_dir}/plug-ins:%s")\n' "$2" \
    >"$1/gimprc"
  export HOME=$1/home XDG_CACHE_HOME=$1/cache XDG_CONFIG_HOME=$1/config XDG_DATA_HOME=$1/data
  export XDG_RUNTIME_DIR=$1/runtime LANG=C.UTF-8 LC_ALL=C.UTF-8 NO_AT_BRIDGE=1
  export GIMP2_DIRECTORY=$1/profile GIMP3_DIRECTORY=$1/profile
  unset LANGUAGE DISPLAY
}

# gimp_blend NAME EXTRA: GIMP lists its Sorvane procedures into OUT/NAME-procedures.txt and
# blends the example, image1.png on top, with "plug-in-sorvane-blend" into OUT/NAME.png.
gimp_blend() {
  local name=$1 dir=$W/gimp-$1 status=0
  local names=$OUT/$name-procedures.txt png=$OUT/$name.png ex=$W/examples
  gimp_env "$dir" "$2"
  rm -f "$names" "$png"
  if [ "$FLAVOUR" = gimp2 ]; then
    timeout --kill-after=10 300 gimp-console-2.10 -i -d -f -g "$dir/gimprc" -b "
(let* ((port (open-output-file \"$names\"))
       (found (cadr (gimp-procedural-db-query \"^plug-in-sorvane\" \"\" \"\" \"\" \"\" \"\" \"\")))
       (img (car (gimp-file-load RUN-NONINTERACTIVE \"$ex/image1.png\" \"image1.png\")))
       (image2 (car (gimp-file-load-layer RUN-NONINTERACTIVE img \"$ex/image2.png\")))
       (mask (car (gimp-file-load-layer RUN-NONINTERACTIVE img \"$ex/mask.png\"))))
  (for-each (lambda (n) (display n port) (newline port))
            (if (vector? found) (vector->list found) found))
  (close-output-port port)
  (gimp-image-insert-layer img image2 0 1)
  (gimp-image-insert-layer img mask 0 2)
  (plug-in-sorvane-blend RUN-NONINTERACTIVE img image2)
  (let ((blended (vector-ref (cadr (gimp-image-get-layers img)) 0)))
    (if (equal? (car (gimp-item-get-name blended)) \"Blended\")
        (file-png-save2 RUN-NONINTERACTIVE img blended \"$png\" \"$png\" 0 9 0 0 0 0 0 0 1)))
  (gimp-image-delete img))" -b '(gimp-quit 0)' >"$dir/gimp.out" 2>"$dir/gimp.err" || status=$?
  else
    timeout --kill-after=10 300 gimp-console-3.0 -i -d -f -g "$dir/gimprc" \
      --batch-interpreter=python-fu-eval -b - --quit >"$dir/gimp.out" 2>"$dir/gimp.err" <<EOF || status=$?
import sys
sys.path.insert(0, "$W")
import gi
gi.require_version("Gimp", "3.0")
gi.require_version("Gegl", "0.4")
from gi.repository import Gegl, Gimp, Gio
import pngio
pdb = Gimp.get_pdb()
with open("$names", "w") as f:
    for n in "$PROCEDURES".split():
        if pdb.procedure_exists(n):
            print(n, file=f)
mode = Gimp.RunMode.NONINTERACTIVE
img = Gimp.file_load(mode, Gio.File.new_for_path("$ex/image1.png"))
for i, f in ((1, "image2.png"), (2, "mask.png")):
    img.insert_layer(Gimp.file_load_layer(mode, img, Gio.File.new_for_path("$ex/" + f)), None, i)
proc = pdb.lookup_procedure("plug-in-sorvane-blend")
if proc is not None:
    config = proc.create_config()
    config.set_property("run-mode", mode)
    config.set_property("image", img)
    config.set_core_object_array("drawables", img.get_layers()[1:2])
    proc.run(config)
    blended = img.get_layers()[0]
    if blended.get_name() == "Blended":
        w, h = blended.get_width(), blended.get_height()
        channels, fmt = (4, "R'G'B'A u8") if blended.has_alpha() else (3, "R'G'B' u8")
        data = blended.get_buffer().get(Gegl.Rectangle.new(0, 0, w, h), 1.0, fmt,
                                        Gegl.AbyssPolicy.NONE)
        pngio.write_png("$png", w, h, channels, bytes(data))
img.delete()
EOF
  fi
  if [ "$status" -ne 0 ] || [ ! -s "$png" ]; then
    tail -n 30 "$dir/gimp.err" >&2
    fail "GIMP ($name plug-in) did not blend the example (status $status, log $dir/gimp.err)"
  fi
  for p in $PROCEDURES; do
    grep -qx "$p" "$names" || fail "GIMP does not list $p with the $name plug-in"
  done
}

t=$SECONDS
gimp_blend installed "$W/no-plug-ins"
note "GIMP lists the installed plug-in's procedures and blends the example ($((SECONDS - t)) s)"

dpkg -L gimp-sorvane sorvane-blend | grep -v '^/\.$' | sort -u >"$OUT/files.txt"
apt_log "$OUT/apt-remove.log" apt-get -q remove -y gimp-sorvane sorvane-blend
left=0
while IFS= read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  # A folder stays when another package has files in it (/usr/bin, /usr/share/doc ...).
  if [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then continue; fi
  echo "left behind: $path" >&2
  left=1
done <"$OUT/files.txt"
[ $left -eq 0 ] || fail "apt-get remove left files of the packages behind"
for p in gimp-sorvane sorvane-blend; do
  case $(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true) in
    i* | r*) fail "$p is still known to dpkg after apt-get remove" ;;
  esac
done
note "apt-get remove leaves none of the $(wc -l <"$OUT/files.txt") paths behind"

install -D -m 755 "$W/reference/sorvane" "$W/build-plug-ins/sorvane/sorvane"
gimp_blend build-tree "$W/build-plug-ins"
note "the build tree's plug-in blended the example in the same GIMP"
