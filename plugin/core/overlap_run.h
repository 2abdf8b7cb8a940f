// The run of "plug-in-sorvane-blend-overlap": two layers of any sizes and offsets blended over
// the union of their rectangles, through a seam found in their overlap or a given seam layer.
#ifndef SORVANE_PLUGIN_OVERLAP_RUN_H_
#define SORVANE_PLUGIN_OVERLAP_RUN_H_

#include <cstdint>

#include "blend_host.h"
#include "blend_run.h"

namespace sorvane::plugin {

// The seam argument that asks for the seam found in the overlap.
inline constexpr int32_t automatic_seam = -1;

struct overlap_choice {
  int32_t image1 = 0;
  int32_t image2 = 0;
  int32_t seam = automatic_seam;  // or a layer whose grey value is the mask over the union
};

struct overlap_settings {
  int32_t levels = 0;           // 0: all pyramid levels
  bool add_seam_layer = false;  // also add the found seam as a layer "Seam"
};

// Each layer's content is its pixels with alpha above 0 inside its bounds (all of them for a
// layer without alpha), placed on the union of both rectangles, transparent elsewhere; the result
// is a new top layer "Blended" of that union, image 1's type with alpha. With add_seam_layer and
// the automatic seam, a layer "Seam" of the union (white on image 1's side) goes just below it;
// both are inserted in one undo group. Refusals come back as execution errors and leave the image
// unchanged. Layers above 8 bits (any of the three) go through the engine's float path and the
// result is written in image 1's format.
run_result run_blend_overlap(blend_host& host, const overlap_choice& layers,
                             const overlap_settings& settings);

}  // namespace sorvane::plugin

#endif  // SORVANE_PLUGIN_OVERLAP_RUN_H_
