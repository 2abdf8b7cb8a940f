#!/usr/bin/env bash
# make_test_images.sh EXAMPLES DIR
# Test images for the GIMP tests, 192 x 128 (some larger or smaller), made from the bundled
# example in each layer type the procedure takes: RGB, RGBA, grey and grey+alpha.
set -euo pipefail
examples=$1 data=$2
mkdir -p "$data"
png() { convert "$@"; }
crop=(-crop 192x128+96+64 +repage -strip)
png "$examples/image1.png" "${crop[@]}" -define png:color-type=2 "$data/rgb1.png"
png "$examples/image2.png" "${crop[@]}" -define png:color-type=2 "$data/rgb2.png"
png "$examples/mask.png" "${crop[@]}" -define png:color-type=2 "$data/rgbm.png"
png "$data/rgb2.png" -background '#3060a0' -gravity center -extent 240x170 -strip \
  -define png:color-type=2 "$data/rgb2-big.png"
png "$data/rgbm.png" -crop 150x100+0+0 +repage -strip -define png:color-type=2 \
  "$data/rgbm-small.png"
png "$data/rgb1.png" -crop 100x80+0+0 +repage -strip -define png:color-type=2 \
  "$data/rgb-small.png"
for n in 1 2 m; do
  png "$data/rgb$n.png" -colorspace Gray -strip -define png:color-type=0 "$data/gray$n.png"
done
# Alpha that varies across the image, fully transparent in parts.
png -size 128x192 gradient:white-black -rotate 90 -level 0%,80% "$data/alpha-h.png"
png -size 192x128 gradient:black-white -level 20%,100% "$data/alpha-v.png"
for n in 1 2 m; do
  alpha=$data/alpha-h.png
  [ "$n" = m ] && alpha=$data/alpha-v.png
  png "$data/rgb$n.png" "$alpha" -alpha off -compose CopyOpacity -composite -strip \
    -define png:color-type=6 "$data/rgba$n.png"
  png "$data/gray$n.png" "$alpha" -alpha off -compose CopyOpacity -composite -strip \
    -define png:color-type=4 "$data/graya$n.png"
done
