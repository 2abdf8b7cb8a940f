// Sorvane: two overlapping images on one canvas, cut apart by a seam and blended over their union.
//
// Both images have one size and channel count. Where an image has alpha (2 or 4 channels) its
// content is its pixels with alpha above 0; an image without alpha covers the whole canvas.
// Each image's own pixels are those of its content that the other image lacks; the overlap is
// where both have content.
#ifndef SORVANE_SEAM_H_
#define SORVANE_SEAM_H_

#include <cstdint>

#include "sorvane/engine.h"

namespace sorvane {

// The seam mask, width x height bytes: 255 on image 1's own pixels, 0 on image 2's and where
// neither image has content, and in the overlap 255 or 0 by a minimum cut between the overlap
// pixels next to image 1's own pixels and those next to image 2's. The cost of a cut is, over
// every pair of 4-neighbours p, q of the overlap on opposite sides, d(p) + d(q), with d the sum
// over the colour channels (alpha left out) of |image 1 - image 2|, plus 1/16 of a level per
// pair so that the shorter of two cuts of equal cost wins. An overlap of more than 65536 pixels
// is cut coarse to fine (exactly on a halved level, then again in a band around that cut), a
// near-minimal cut. Overlap pixels that no cut has to separate from image 2 (a part of the
// overlap that touches none of image 2's own pixels) take 255. The same bytes for any thread
// count and SIMD target: the cut runs on one thread in a fixed order, on integer costs.
// Throws std::invalid_argument with a message for a size outside 1 to MAX_SIDE, a channel count
// outside 1 to 4, a null buffer, images that do not overlap, and an image without pixels of its
// own (one inside the other, or both covering the whole canvas), where no seam is meaningful.
uint8_t* find_seam(int32_t width, int32_t height, int32_t channels, const uint8_t* image1,
                   const uint8_t* image2, uint8_t* mask);
// The same for samples on the byte scale (the float path); d is taken to 1/16 of a level, so
// samples of whole byte values give the byte overload's mask.
uint8_t* find_seam(int32_t width, int32_t height, int32_t channels, const float* image1,
                   const float* image2, uint8_t* mask);

// The cost of the cut that `mask` makes (sides: mask at or above 128, and below), as find_seam
// defines it, in levels: the sum over every pair of 4-neighbours in the overlap on opposite
// sides of d(p) + d(q). For comparing seams; checks nothing beyond what find_seam checks.
double seam_cost(int32_t width, int32_t height, int32_t channels, const uint8_t* image1,
                 const uint8_t* image2, const uint8_t* mask);

// The pyramid blend of the two images through a one-channel mask (255 follows image 1) over the
// union of their content. First each image's missing pixels are filled so that they add no edge
// to its pyramid: where the other image has content, by the other image plus a smooth
// (push-pull) estimate of the difference between the two, taken over the overlap; where neither
// has, by a push-pull fill of what the image has then. Every channel, alpha included, is filled
// the same way. After the blend (pyramid_blend with `options`, whose mask_channels is taken as
// 1) every channel is 0 where neither image has content. The mask may be any, a seam from
// find_seam or an edited one. Throws as pyramid_blend does; nothing is leaked either way.
uint8_t* union_blend(int32_t width, int32_t height, int32_t channels, const uint8_t* image1,
                     const uint8_t* image2, const uint8_t* mask, uint8_t* output,
                     progress_fn progress, const blend_options& options = {});
// The float path of the same: samples on the byte scale, a mask of samples (255 white), the
// fill kept in single precision and the blend by pyramid_blend_float.
float* union_blend_float(int32_t width, int32_t height, int32_t channels, const float* image1,
                         const float* image2, const float* mask, float* output,
                         progress_fn progress, const blend_options& options = {});

}  // namespace sorvane

#endif  // SORVANE_SEAM_H_
