// The run of "plug-in-sorvane-blend-overlap": two layers of any sizes and offsets blended over
// the union of their rectangles, through a seam found in their overlap or a given seam layer.
#ifndef SORVANE_PLUGIN_OVERLAP_RUN_H_
#define SORVANE_PLUGIN_OVERLAP_RUN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blend_host.h"
#include "blend_preview.h"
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

// The menu's run: the dialog on image 1 and image 2 (the two `preferred` layers when they are two
// different layers of the image, else the image's first two), the automatic seam and the last
// settings; OK blends with the dialog's choice, which must use each layer once, and keeps its
// settings; Cancel or closing is a cancellation that leaves the image as it was.
run_result run_blend_overlap_dialog(blend_host& host, const std::vector<int32_t>& preferred);

// The dialog's preview: the layers scaled onto a preview of their union, refused with the run's
// own message where the run would refuse. The seam is found on the scaled layers, so the preview
// is a picture of the result, not its bytes.
std::optional<preview_job> prepare_overlap_preview(blend_host& host, const overlap_choice& layers,
                                                   int32_t levels, std::string& problem);

}  // namespace sorvane::plugin

#endif  // SORVANE_PLUGIN_OVERLAP_RUN_H_
