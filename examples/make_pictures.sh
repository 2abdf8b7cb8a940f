#!/usr/bin/env bash
# Makes the README's pictures in examples/pictures/ with the project's own blender, and prints
# the figures the README quotes.
#   examples/make_pictures.sh [BUILD_FOLDER]   (default build/release, as ./build.sh makes it)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
BLEND=$BUILD/cli/sorvane-blend
MAKE=$(realpath -m "$BUILD/examples/sorvane-make-examples")
OUT=examples/pictures
PICTURES=$PWD/$OUT
for tool in "$BLEND" "$MAKE"; do
  [ -x "$tool" ] || { echo "$tool is missing: build the project first" >&2; exit 1; }
done
INPUTS=$(mktemp -d)
trap 'rm -r "$INPUTS"' EXIT
mkdir -p "$OUT"
"$MAKE" --pictures "$INPUTS"
blend() { "$BLEND" --quiet "$@"; }

echo "== levels: the bundled example with all levels (pictured), 7, 6 (pictured) and 5"
E=examples
for n in 0 7 6 5; do
  blend $E/image1.png $E/image2.png $E/mask.png -o "$INPUTS/levels-$n.png" --levels $n
  echo "-- --levels $n"
  "$MAKE" --shift $E/image1.png $E/image2.png "$INPUTS/levels-$n.png" $E/mask.png
done
cp "$INPUTS/levels-0.png" $OUT/levels-all.png
cp "$INPUTS/levels-6.png" $OUT/levels-6.png
# The hard cut that the README shows beside the blend: one level is the plain mix.
blend $E/image1.png $E/image2.png $E/mask.png -o $OUT/hard-cut.png --levels 1

echo "== mask mode: a cut-out image 1 over an opaque image 2, an opaque RGBA mask, 6 levels"
cp "$INPUTS/cutout1.png" $OUT/cutout-image1.png
blend "$INPUTS"/cutout{1,2,_mask}.png -o $OUT/cutout-per-channel.png --levels 6
blend "$INPUTS"/cutout{1,2,_mask}.png -o $OUT/cutout-grey.png --levels 6 --mask-mode grey

echo "== layer mask: the dunes through a soft-edged layer mask over the meadow, mixed and blended"
blend $E/image1.png $E/image2.png "$INPUTS/layer_mask.png" -o $OUT/layer-mask-composite.png \
  --levels 1 --mask-mode grey
blend $E/image1.png $E/image2.png "$INPUTS/layer_mask.png" -o $OUT/layer-mask-blend.png \
  --levels 6 --mask-mode grey

echo "== depth: 16-bit ramps written at 8 and at 16 bits, 16-bit values 19900 to 22500 shown"
blend "$INPUTS"/gradient{1,2,_mask}.png -o "$INPUTS/gradient-8bit.png" --depth 8
blend "$INPUTS"/gradient{1,2,_mask}.png -o "$INPUTS/gradient-16bit.png"
for bits in 8 16; do
  # From the inputs' folder, so that the figures name the blend, not the temporary folder.
  (cd "$INPUTS" && "$MAKE" --view gradient-${bits}bit.png "$PICTURES/gradient-${bits}bit.png" 19900 22500)
done

echo "== seam: two overlapping crops of the meadow, a walker in the second only, 6 levels"
"$MAKE" --seam-pictures "$INPUTS"
cp "$INPUTS/seam1.png" $OUT/seam-image1.png
cp "$INPUTS/seam2.png" $OUT/seam-image2.png
blend "$INPUTS"/seam{1,2}.png --seam --save-mask $OUT/seam-mask.png -o $OUT/seam-blend.png --levels 6
blend "$INPUTS"/seam{1,2}.png --seam-from $OUT/seam-mask.png -o $OUT/seam-hard-cut.png --levels 1
blend "$INPUTS"/seam{1,2}.png --seam-from "$INPUTS/seam_straight.png" -o $OUT/seam-straight.png \
  --levels 6
