// The run of "plug-in-sorvane-blend-layer-mask": a layer blended with the layer directly below it
// through its own layer mask, the way a layer-mask composite is built in the editor.
#ifndef SORVANE_PLUGIN_CORE_LAYER_MASK_RUN_H_
#define SORVANE_PLUGIN_CORE_LAYER_MASK_RUN_H_

#include <cstdint>
#include <optional>
#include <string>

#include "blend_host.h"
#include "blend_preview.h"
#include "blend_run.h"

namespace sorvane::plugin {

// The three inputs of a layer-mask blend: image 1 the given layer, image 2 the layer directly
// below it, the mask image 1's layer mask. `inputs` holds the checked rectangle (image 1's
// bounds, narrowed to the selection's) and where it lies in image 2.
struct layer_mask_blend {
  layer_choice layers;
  validated_inputs inputs;
};

// Finds and checks the inputs for `layer`; nothing, with the refusal in `error`, when the
// layer cannot be blended this way.
std::optional<layer_mask_blend> find_layer_mask_blend(blend_host& host, int32_t layer,
                                                      std::string& error);

// The whole run: with `interactive`, the dialog first (its levels start on the remembered
// ones and are remembered after OK); otherwise `levels` as given (0 all).
run_result run_blend_layer_mask(blend_host& host, int32_t layer, bool interactive, int32_t levels,
                                blend_fn blend = engine_blend,
                                blend_float_fn blend_float = engine_blend_float);

// The dialog's preview job for the inputs found for `layer`, or nothing with the reason.
std::optional<preview_job> prepare_layer_mask_preview(blend_host& host, int32_t layer,
                                                      int32_t levels, std::string& problem);

}  // namespace sorvane::plugin

#endif  // SORVANE_PLUGIN_CORE_LAYER_MASK_RUN_H_
