// The run of the two blend procedures, independent of the editor's library.
//
// Every refusal comes back as an execution error with its text, never as a message box and a
// success: the editor then shows the text once and a calling script stops. The image is left
// unchanged and every buffer freed on every path that does not succeed.
#ifndef SORVANE_PLUGIN_BLEND_RUN_H_
#define SORVANE_PLUGIN_BLEND_RUN_H_

#include <cstdint>
#include <string>

#include "blend_host.h"

namespace sorvane::plugin {

enum class run_status { success, cancel, execution_error };

struct run_result {
  run_status status = run_status::success;
  std::string message;  // the refusal's text; empty unless execution_error
};

// The engine entry the run calls; tests put a fake in its place.
using blend_fn = uint8_t* (*)(int32_t width, int32_t height, int32_t channels, int32_t unused,
                              const uint8_t* image1, const uint8_t* image2, const uint8_t* mask,
                              uint8_t* output, progress_fn progress, const blend_options& options);

// sorvane::pyramid_blend.
uint8_t* engine_blend(int32_t width, int32_t height, int32_t channels, int32_t unused,
                      const uint8_t* image1, const uint8_t* image2, const uint8_t* mask,
                      uint8_t* output, progress_fn progress, const blend_options& options);

// The engine's float entry, for layers above 8 bits; tests put a fake in its place too.
using blend_float_fn = float* (*)(int32_t width, int32_t height, int32_t channels,
                                  const float* image1, const float* image2, const float* mask,
                                  float* output, progress_fn progress,
                                  const blend_options& options);

// sorvane::pyramid_blend_float.
float* engine_blend_float(int32_t width, int32_t height, int32_t channels, const float* image1,
                          const float* image2, const float* mask, float* output,
                          progress_fn progress, const blend_options& options);

// "plug-in-sorvane-blend": the image's first three layers in stack order, offered in the layer
// dialog first when `interactive`.
run_result run_blend(blend_host& host, bool interactive, blend_fn blend = engine_blend,
                     blend_float_fn blend_float = engine_blend_float);

// "plug-in-sorvane-blend-layers": exactly the three layers given, never a dialog; the default
// settings, or those given (the procedures' "levels" and "mask-mode").
run_result run_blend_layers(blend_host& host, const layer_choice& layers,
                            blend_fn blend = engine_blend,
                            blend_float_fn blend_float = engine_blend_float);
run_result run_blend_layers(blend_host& host, const layer_choice& layers,
                            const blend_settings& settings, blend_fn blend = engine_blend,
                            blend_float_fn blend_float = engine_blend_float);

// The part both share once the layers are known: progress, checks, pixels, blend, result layer.
// Three layers of bytes go through `blend`; when any of them is above 8 bits, all three are
// read as samples on the byte scale (16-bit v as v / 257, float x as x * 255) and go through
// `blend_float`, and the result is written in image 1's format.
run_result blend_chosen_layers(blend_host& host, const layer_choice& layers,
                               const blend_settings& settings, blend_fn blend = engine_blend,
                               blend_float_fn blend_float = engine_blend_float);

// The refusal of settings outside their ranges (levels below 0, an unknown mask mode); empty
// when they are valid.
std::string check_settings(const blend_settings& settings);

// Image 1's selection as the checks accept it, and where the same canvas pixels lie in the
// other two layers: image 1's (x, y) is image 2's (x + image2_dx, y + image2_dy).
struct validated_inputs {
  layer_bounds bounds;
  int32_t bpp = 0;
  int32_t type = 0;
  int32_t image2_dx = 0;
  int32_t image2_dy = 0;
  int32_t mask_dx = 0;
  int32_t mask_dy = 0;
  int32_t mask_bpp = 0;  // the mask's own bytes per pixel: bpp, or any in grey mode
  // Image 2's own bytes per pixel when it lacks image 1's alpha channel (read as opaque); 0 when
  // it has image 1's layout.
  int32_t image2_bpp = 0;
  // The layer the result goes directly above; 0 puts it at the top of the image.
  int32_t result_above = 0;
};

// Refuses an indexed image 1, then compares image 2's and then the mask's bounds (on the
// canvas) and type with image 1's; the first difference ends the check with its message in
// `error`. In grey mask mode the mask may have any RGB or grey type.
bool validate_inputs(blend_host& host, const layer_choice& layers, validated_inputs& inputs,
                     std::string& error);
bool validate_inputs(blend_host& host, const layer_choice& layers, int32_t mask_mode,
                     validated_inputs& inputs, std::string& error);

// The blend of inputs that passed their checks, from the rectangle of `inputs.bounds` to the
// result layer, with its progress display, as blend_chosen_layers does it after validate_inputs.
run_result blend_validated(blend_host& host, const layer_choice& layers,
                           const validated_inputs& inputs, const blend_settings& settings,
                           blend_fn blend = engine_blend,
                           blend_float_fn blend_float = engine_blend_float);

}  // namespace sorvane::plugin

#endif  // SORVANE_PLUGIN_BLEND_RUN_H_
