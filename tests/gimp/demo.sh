#!/usr/bin/env bash
# demo.sh BUILD_DIR EXAMPLES_DIR OUT_PNG
# Runs the built GIMP 2.10 plug-in the way a script would: a private, temporary GIMP set-up
# (profile, caches and a plug-in folder holding the built plug-in) in a headless GIMP, which
# opens EXAMPLES_DIR/image1.png, image2.png and mask.png as one three-layer image (image1.png on
# top, so that it is image 1), runs "plug-in-sorvane-blend" non-interactively and exports the
# "Blended" layer to OUT_PNG. The user's own GIMP profile is neither read nor changed.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 BUILD_DIR EXAMPLES_DIR OUT_PNG" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
plugin=$1/plugin/gimp2/plug-ins/sorvane/sorvane
examples=$(cd "$2" && pwd)
out=$(realpath -m "$3")
# shellcheck source=gimp_env.sh
. "$here/gimp_env.sh"

if [ ! -x "$plugin" ]; then
  echo "demo: no built plug-in at $plugin" >&2
  exit 1
fi
for f in image1.png image2.png mask.png; do
  [ -f "$examples/$f" ] || { echo "demo: $examples/$f is missing" >&2; exit 1; }
done
mkdir -p "$(dirname "$out")"

work=$(mktemp -d "${TMPDIR:-/tmp}/sorvane-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
# GIMP finds a plug-in as FOLDER/NAME/NAME, with its run bit set.
install -D -m 755 "$plugin" "$work/plug-ins/sorvane/sorvane"
gimp_workspace "$work/gimp" "$work/plug-ins"
done_file=$work/done.txt

script="
(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE \"$examples/image1.png\" \"image1.png\")))
       (image2 (car (gimp-file-load-layer RUN-NONINTERACTIVE img \"$examples/image2.png\")))
       (mask (car (gimp-file-load-layer RUN-NONINTERACTIVE img \"$examples/mask.png\"))))
  (gimp-image-insert-layer img image2 0 1)
  (gimp-image-insert-layer img mask 0 2)
  (plug-in-sorvane-blend RUN-NONINTERACTIVE img image2)
  (let ((blended (vector-ref (cadr (gimp-image-get-layers img)) 0))
        (port (open-output-file \"$done_file\")))
    (file-png-save2 RUN-NONINTERACTIVE img blended \"$out\" \"$out\" 0 9 0 0 0 0 0 0 1)
    (display (car (gimp-item-get-name blended)) port)
    (newline port)
    (close-output-port port))
  (gimp-image-delete img))"

echo "demo: blending $examples/{image1,image2,mask}.png in a headless GIMP 2.10"
gimp_batch "$work/gimp" "$script"
if [ "$(head -n 1 "$done_file" 2>/dev/null)" != Blended ] || [ ! -s "$out" ] ||
  grep -E 'batch command experienced|Plug-in crashed' "$work/gimp/gimp.err" >&2; then
  echo "demo: GIMP did not blend the example; its messages:" >&2
  cat "$work/gimp/gimp.err" >&2
  exit 1
fi
echo "demo: the \"Blended\" layer is in $out"
