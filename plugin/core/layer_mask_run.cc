/*
 * Blends a layer with the one directly below it, the layer's own mask deciding where each shows,
 * and prepares the small preview of that blend. The run and the preview start from the same
 * search, which turns one layer id into three layers, a checked rectangle and its offsets, or into
 * a refusal text. The run hands these to the shared blend, while the preview reads scaled samples
 * itself. After a dialog the search is made a second time, and the blend uses that second result.
 */
#include "layer_mask_run.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <utility>
#include <vector>

#include "run_steps.h"

namespace sorvane::plugin {

namespace {

// opaque_type subtracts 1 from these three types, so each must be numbered one above its opaque
// partner; renumbering image_type would break it.
bool has_alpha(int32_t type) {
  return type == image_type::rgba || type == image_type::graya || type == image_type::indexeda;
}

// The type without its alpha channel.
int32_t opaque_type(int32_t type) { return has_alpha(type) ? type - 1 : type; }

}  // namespace

// The checks go from the layer itself to its mask, its type, the layer below and last the
// geometry, so the text names the first obstacle met. An id of 0 from the host stands for "no
// mask" or "no layer below". `error` is written on a refusal and left alone otherwise.
std::optional<layer_mask_blend> find_layer_mask_blend(blend_host& host, int32_t layer,
                                                      std::string& error) {
  if (!host.is_image_layer(layer)) {
    error =
        "The drawable given is not a layer of this image. Please, select the layer that has the "
        "layer mask and run the blend again.";
    return std::nullopt;
  }
  const std::string name1 = host.layer_name(layer);
  const char* n1 = name1.c_str();
  if (host.is_group(layer)) {
    error = format_text(
        "'%s' is a layer group. Please, select a layer that is not a group and has a layer "
        "mask, or merge the group first.",
        n1);
    return std::nullopt;
  }
  layer_mask_blend found;
  found.layers.image1 = layer;
  found.layers.mask = host.layer_mask(layer);
  if (found.layers.mask == 0) {
    error = format_text(
        "'%s' has no layer mask. Please, add one (Layer > Mask > Add Layer Mask...) and paint "
        "it white where '%s' is to show and black where the layer below is, or select the layer "
        "that has the mask.",
        n1, n1);
    return std::nullopt;
  }
  validated_inputs& in = found.inputs;
  in.type = host.layer_type(layer);
  if (in.type == image_type::indexed || in.type == image_type::indexeda) {
    error =
        "'Image 1' is a layer of an indexed image, whose palette indices cannot be blended. "
        "Please, convert the image to RGB first (Image > Mode > RGB).";
    return std::nullopt;
  }
  found.layers.image2 = host.layer_below(layer);
  if (found.layers.image2 == 0) {
    error = format_text(
        "There is no layer below '%s' to blend it with. Please, put the layer to blend with "
        "directly below '%s' in the Layers dialog.",
        n1, n1);
    return std::nullopt;
  }
  const int32_t below = found.layers.image2;
  const std::string name2 = host.layer_name(below);
  const char* n2 = name2.c_str();
  if (host.is_group(below)) {
    error = format_text(
        "The layer below '%s', '%s', is a layer group. Please, put a layer that is not a group "
        "directly below '%s', or merge the group first.",
        n1, n2, n1);
    return std::nullopt;
  }
  // Both are layers of one image, so only an alpha channel can tell their types apart.
  const int32_t type2 = host.layer_type(below);
  // One difference passes: image 1 has alpha and the layer below has none. For rgba over rgb,
  // opaque_type(rgba) is rgb, which matches, and the blend goes on. For rgb over rgba, opaque_type
  // leaves rgb as it is, which differs from rgba, so the text asks for an alpha channel.
  if (type2 != in.type) {
    if (type2 != opaque_type(in.type)) {
      error = format_text(
          "'%s' has an alpha channel and '%s' has none. Please, add one to '%s' (Layer > "
          "Transparency > Add Alpha Channel).",
          n2, n1, n1);
      return std::nullopt;
    }
    in.image2_bpp = host.layer_bpp(below);
  }
  in.bpp = host.layer_bpp(layer);
  in.mask_bpp = host.layer_bpp(found.layers.mask);
  // The bounds are in image 1's own pixels, not the canvas's, with x2 and y2 one past the last
  // pixel; x1 equal to x2 therefore means an empty rectangle.
  in.bounds = host.mask_bounds(layer);
  in.result_above = layer;
  const layer_bounds& b = in.bounds;
  if (b.x2 <= b.x1 || b.y2 <= b.y1) {
    error = format_text(
        "The selection does not cover any pixel of '%s'. Please, select a region that overlaps "
        "it.",
        n1);
    return std::nullopt;
  }

  // Image 2 must hold every canvas pixel of the rectangle; in 64 bits, so no offset wraps.
  int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0, xm = 0, ym = 0;
  host.layer_offsets(layer, x1, y1);
  host.layer_offsets(below, x2, y2);
  host.layer_offsets(found.layers.mask, xm, ym);
  // Column b.x1 of image 1 is canvas column b.x1 + x1, which is column b.x1 + x1 - x2 of image 2.
  // With image 1 at 10, image 2 at 4 and b.x1 = 0, left is 6.
  const int64_t left = int64_t{b.x1} + x1 - x2;
  const int64_t top = int64_t{b.y1} + y1 - y2;
  const int64_t right = int64_t{b.x2} + x1 - x2;
  const int64_t bottom = int64_t{b.y2} + y1 - y2;
  if (left < 0 || top < 0 || right > host.layer_width(below) || bottom > host.layer_height(below)) {
    const bool selected = !host.selection_is_empty();
    error = format_text(
        "'%s' does not cover all of '%s'%s on the canvas. Please, move '%s' so that it lies "
        "under all of '%s', or select a region inside both layers.",
        n2, n1, selected ? " inside the selection" : "", n2, n1);
    return std::nullopt;
  }
  in.image2_dx = x1 - x2;
  in.image2_dy = y1 - y2;
  // A layer mask lies on its layer; its own offsets are asked all the same.
  in.mask_dx = x1 - xm;
  in.mask_dy = y1 - ym;
  return found;
}

run_result run_blend_layer_mask(blend_host& host, int32_t layer, bool interactive, int32_t levels,
                                blend_fn blend, blend_float_fn blend_float) {
  blend_settings settings{levels, mask_mode::grey};
  std::optional<layer_mask_blend> found;
  try {
    // Settings and layers are checked before the dialog opens, so a layer that cannot be blended
    // is refused at once instead of after the user has chosen levels.
    std::string error = check_settings(settings);
    if (!error.empty()) return refuse(std::move(error));
    found = find_layer_mask_blend(host, layer, error);
    if (!found) return refuse(std::move(error));
    if (interactive) {
      // The levels are the one setting this dialog has; anything else the host remembers is
      // kept as it is.
      blend_settings remembered = host.last_settings();
      host.mask_dialog_open(found->layers, {remembered.levels, mask_mode::grey});
      const bool ok = host.dialog_run().has_value();
      // The answer is taken from the dialog while it is still open. On cancel the remembered
      // settings are not written back.
      if (ok) settings.levels = host.dialog_settings().levels;
      host.dialog_close();
      if (!ok) return {run_status::cancel, {}};
      remembered.levels = settings.levels;
      host.keep_settings(remembered);
      // The stack may have changed while the dialog was open.
      found = find_layer_mask_blend(host, layer, error);
      if (!found) return refuse(std::move(error));
    }
  } catch (const std::bad_alloc&) {
    return refuse("Not enough memory to blend the layers.");
  }
  return blend_validated(host, found->layers, found->inputs, settings, blend, blend_float);
}

std::optional<preview_job> prepare_layer_mask_preview(blend_host& host, int32_t layer,
                                                      int32_t levels, std::string& problem) {
  std::optional<layer_mask_blend> found = find_layer_mask_blend(host, layer, problem);
  if (!found) return std::nullopt;
  const validated_inputs& in = found->inputs;
  // Corners become an origin and a size. The search has already refused empty bounds, so both
  // sides are at least 1 here.
  const pixel_rect rect{in.bounds.x1, in.bounds.y1, in.bounds.x2 - in.bounds.x1,
                        in.bounds.y2 - in.bounds.y1};
  preview_job job;
  preview_size(rect.width, rect.height, preview_side, job.width, job.height);
  job.levels = preview_levels(levels, rect.width, rect.height, job.width, job.height);
  job.mask_mode = mask_mode::grey;
  const int32_t ids[3] = {found->layers.image1, found->layers.image2, found->layers.mask};
  const pixel_rect rects[3] = {
      rect,
      {rect.x + in.image2_dx, rect.y + in.image2_dy, rect.width, rect.height},
      {rect.x + in.mask_dx, rect.y + in.mask_dy, rect.width, rect.height}};
  std::vector<float>* pixels[3] = {&job.image1, &job.image2, &job.mask};
  int32_t bpp[3] = {0, 0, 0};
  const auto size = static_cast<std::size_t>(job.width) * job.height;
  for (int i = 0; i < 3; ++i) {
    // The code below indexes by these sizes, so a failed read, a channel count outside 1 to 4 or a
    // vector of another length ends the preview.
    if (!host.read_scaled(ids[i], rects[i], job.width, job.height, *pixels[i], bpp[i]) ||
        bpp[i] < 1 || bpp[i] > 4 || pixels[i]->size() != size * bpp[i]) {
      problem = "No preview of these layers.";
      return std::nullopt;
    }
  }
  // An image 2 without image 1's alpha is opaque.
  if (bpp[1] + 1 == bpp[0] && in.image2_bpp != 0) {
    // Each pixel's samples are copied and an opaque alpha is put after them: 10, 20, 30 becomes
    // 10, 20, 30, 255.
    std::vector<float> widened;
    widened.reserve(size * bpp[0]);
    for (std::size_t i = 0; i < size; ++i) {
      widened.insert(widened.end(), job.image2.begin() + i * bpp[1],
                     job.image2.begin() + (i + 1) * bpp[1]);
      widened.push_back(255.0f);
    }
    job.image2 = std::move(widened);
    bpp[1] = bpp[0];
  }
  if (bpp[1] != bpp[0]) {
    problem = "No preview of these layers.";
    return std::nullopt;
  }
  job.channels = bpp[0];
  job.mask_channels = bpp[2];
  job.bytes = true;
  // A single layer above 8 bits, the mask included, makes this false, the same condition that
  // sends the real blend through its float entry.
  for (int32_t id : ids) job.bytes = job.bytes && host.layer_format(id) == sample_format::u8;
  job.display = host.preview_display(found->layers.image1);
  return job;
}

}  // namespace sorvane::plugin
