// The texts both GIMP plug-ins register: one copy, so the GIMP 2.10 and GIMP 3 builds cannot
// drift apart.
#ifndef SORVANE_PLUGIN_CORE_PROCEDURE_TEXTS_H_
#define SORVANE_PLUGIN_CORE_PROCEDURE_TEXTS_H_

namespace sorvane::plugin::texts {

inline constexpr const char* blend_procedure = "plug-in-sorvane-blend";
inline constexpr const char* blend_layers_procedure = "plug-in-sorvane-blend-layers";

inline constexpr const char* blurb = "Implements a sorvane technique";
inline constexpr const char* help = "Implements a sorvane technique...<write more>";
inline constexpr const char* author = "Sorvane developers";
inline constexpr const char* copyright = "Sorvane developers";
inline constexpr const char* date = "2013";
inline constexpr const char* image_types = "RGB*, GRAY*";
inline constexpr const char* menu_label = "Blend...";
inline constexpr const char* menu_path = "<Image>/Filters/Sorvane";

inline constexpr const char* layers_blurb = "Blends two given layers through a mask layer";
inline constexpr const char* layers_help =
    "Blends image-1 and image-2 through mask by Laplacian-pyramid blending inside image-1's "
    "selection bounds, and adds the result as a new top layer \"Blended\" of image-1's type, "
    "size and offsets, as one undo step. The three must be different layers of image with "
    "equal selection bounds and image-1's type; otherwise the call fails with the reason.";
inline constexpr const char* layers_run_mode = "Run mode (no mode shows a dialog)";
inline constexpr const char* layers_image = "Image holding the three layers";
inline constexpr const char* layers_image_1 =
    "Layer that the result follows where the mask is white; its selection bounds are the "
    "blended rectangle";
inline constexpr const char* layers_image_2 =
    "Layer that the result follows where the mask is black; same selection bounds and type as "
    "image-1";
inline constexpr const char* layers_mask =
    "Mask layer, each channel weighting the same channel of image-1 against image-2; same "
    "selection bounds and type as image-1";

// The layer dialog.
inline constexpr const char* program_name = "sorvane";
inline constexpr const char* dialog_title = "Sorvane - Blend";
inline constexpr const char* image_1_label = "_Image 1:";
inline constexpr const char* image_2_label = "_Image 2:";
inline constexpr const char* mask_label = "_Mask:";
// Layer names up to this many characters show whole in the menus.
inline constexpr int menu_name_chars = 30;

inline constexpr const char* unexpected_failure = "The blend failed unexpectedly.";
inline constexpr const char* missing_layers = "Expected image-1, image-2 and mask.";

}  // namespace sorvane::plugin::texts

#endif  // SORVANE_PLUGIN_CORE_PROCEDURE_TEXTS_H_
