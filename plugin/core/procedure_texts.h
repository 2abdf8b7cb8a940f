// The texts both GIMP plug-ins register: one copy, so the GIMP 2.10 and GIMP 3 builds cannot
// drift apart.
#ifndef SORVANE_PLUGIN_CORE_PROCEDURE_TEXTS_H_
#define SORVANE_PLUGIN_CORE_PROCEDURE_TEXTS_H_

namespace sorvane::plugin::texts {

// GIMP's procedure database finds a procedure by this exact string, and scripts call it that way,
// so editing one of these names breaks the scripts that use it. The layers2 help also spells out
// the name of the plain layers procedure, which has to be kept in step by hand.
inline constexpr const char* blend_procedure = "plug-in-sorvane-blend";
inline constexpr const char* blend_layers_procedure = "plug-in-sorvane-blend-layers";
// The same with the blend's settings; GIMP 2.10 procedures cannot gain arguments.
inline constexpr const char* blend_layers2_procedure = "plug-in-sorvane-blend-layers2";
// Two overlapping layers blended over their union through a seam.
inline constexpr const char* overlap_procedure = "plug-in-sorvane-blend-overlap";

inline constexpr const char* layer_mask_procedure = "plug-in-sorvane-blend-layer-mask";

inline constexpr const char* blurb = "Implements a sorvane technique";
inline constexpr const char* help = "Implements a sorvane technique...<write more>";
inline constexpr const char* author = "Sorvane developers";
inline constexpr const char* copyright = "Sorvane developers";
inline constexpr const char* date = "2013";
// In GIMP's type patterns the star covers the type with and without alpha. Indexed images match
// neither pattern, so the menu entries registered with this string are greyed out for them.
inline constexpr const char* image_types = "RGB*, GRAY*";
inline constexpr const char* menu_label = "Blend...";
inline constexpr const char* menu_path = "<Image>/Filters/Sorvane";

inline constexpr const char* layers_blurb = "Blends two given layers through a mask layer";
// Selection bounds are relative to their layer, so the condition compares them after adding the
// offsets. A layer at x offset 10 with bounds 0 to 50 covers canvas columns 10 to 60; a second
// layer at offset 0 then needs bounds 10 to 60 to be accepted.
inline constexpr const char* layers_help =
    "Blends image-1 and image-2 through mask by Laplacian-pyramid blending inside image-1's "
    "selection bounds, and adds the result as a new top layer \"Blended\" of image-1's type, "
    "size and offsets, as one undo step. The three must be different layers of image whose "
    "selection bounds lie on the same canvas pixels (each layer's bounds plus its offsets), of "
    "image-1's type; otherwise the call fails with the reason.";
inline constexpr const char* layers2_blurb =
    "Blends two given layers through a mask layer, with a level count and a mask mode";
// Differs from the older text in the type rule for the mask: grey mode reduces it to one value per
// pixel, so its channels need not match those of image-1. The last sentence is a promise to
// scripts that both defaults reproduce the older procedure.
inline constexpr const char* layers2_help =
    "Blends image-1 and image-2 through mask by Laplacian-pyramid blending inside image-1's "
    "selection bounds, and adds the result as a new top layer \"Blended\" of image-1's type, "
    "size and offsets, as one undo step. The three must be different layers of image whose "
    "selection bounds lie on the same canvas pixels (each layer's bounds plus its offsets); "
    "image-2 must have image-1's type, and so must mask in per-channel mode, while in grey "
    "mode it may be any RGB or grey layer; otherwise the call fails with the reason. levels 0 "
    "and mask-mode 0 give exactly the blend of plug-in-sorvane-blend-layers.";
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
inline constexpr const char* layers2_mask =
    "Mask layer: white keeps image-1, black keeps image-2; same selection bounds as image-1, "
    "and in per-channel mode image-1's type";
// Worked example for the limit: S = 1000 gives 999, which needs 10 bits, so N = 10 or more equals
// 0. S = 1024 still gives 10, while S = 1025 gives 11.
inline constexpr const char* layers_levels =
    "Pyramid levels: 0 for all; N >= 1 stops the pyramids at N levels, so that the lowest "
    "frequencies of each image stay on its own side of the seam (fewer levels keep colours "
    "apart, too few show the seam). N at or above the selection's level count (the bit length "
    "of S - 1, S the smaller side of the selection's pyramid grid) is the same as 0";
// The weights add up to 10000 and the 5000 rounds to nearest in whole-number division: on bytes,
// pure red 255 gives (542130 + 5000) / 10000 = 54, and white stays 255. The numbers 0 and 1 are
// part of the scripting interface, so their meanings must not be swapped.
inline constexpr const char* layers_mask_mode =
    "Mask mode: 0 per channel (each mask channel weights the same channel of the images); 1 grey "
    "value (one grey per pixel, (2126 R + 7152 G + 722 B + 5000) / 10000 for RGB on the stored "
    "values, the value for grey, the mask's alpha ignored, weights every channel of the images, "
    "alpha included)";

inline constexpr const char* layer_mask_menu_label = "Blend Through Layer Mask...";
inline constexpr const char* layer_mask_blurb =
    "Blends a layer with the layer below it through its layer mask";
// "Directly below" is meant among siblings: the GIMP 2.10 host's layer_below searches the layer's
// own group or the top level, and returns 0 for the lowest item there even if more layers lie
// under the group. insert_layer_above likewise puts the result into the group of image 1.
inline constexpr const char* layer_mask_help =
    "Blends the layer (image 1) with the layer directly below it (image 2) by Laplacian-pyramid "
    "blending, weighted at each pixel by the opacity image 1's layer mask gives it there, inside "
    "image 1's selection bounds. The result is a new layer \"Blended\" directly above image 1, "
    "of its type, size and offsets, as one undo step; image 1, its mask and image 2 stay as "
    "they are. Image 1 must have a layer mask and image 2 must be a layer, not a group, that "
    "lies under every blended pixel; otherwise the call fails with the reason.";
inline constexpr const char* layer_mask_none_selected =
    "No layer is selected. Please, select the layer that has the layer mask.";
inline constexpr const char* layer_mask_several_selected =
    "More than one layer is selected. Please, select only the layer that has the layer mask.";
// While a layer mask is being edited, GIMP 2.10 passes the mask as the active drawable, hence the
// note that it stands for its layer.
inline constexpr const char* layer_mask_drawable =
    "The layer to blend, which has the layer mask (its layer mask stands for it)";
inline constexpr const char* overlap_blurb =
    "Blends two overlapping layers over their union through a seam found where they differ least";
// For example, a 100 x 100 layer at (0, 0) and a 100 x 80 layer at (60, 20) have a 160 x 100 union
// and a 40 x 80 overlap. The corner at x 100 to 160, y 0 to 20 belongs to neither, which is why
// the result needs alpha even when image-1 has none.
inline constexpr const char* overlap_help =
    "Places image-1 and image-2 (any sizes and offsets; each one's content is its pixels with "
    "alpha above 0) on the union of their rectangles, finds a seam through their overlap that "
    "passes where they differ least, or takes the grey value of a seam layer covering that union "
    "(white keeps image-1), and adds the Laplacian-pyramid blend over the union as a new top "
    "layer \"Blended\" of image-1's type with alpha, transparent where neither layer has "
    "content, as one undo step. Layers that do not overlap, a layer group, an indexed image or a "
    "seam layer that does not cover the union are refused with the reason.";
inline constexpr const char* overlap_menu_label = "Blend Overlapping Layers...";
inline constexpr const char* overlap_image = "Image holding the layers";
inline constexpr const char* overlap_image_1 =
    "Layer that the result follows on its side of the seam (white in a seam layer)";
inline constexpr const char* overlap_image_2 =
    "Layer that the result follows on its side of the seam (black in a seam layer)";
// The -1 here must agree with automatic_seam in overlap_run.h.
inline constexpr const char* overlap_seam_id =
    "-1 for the seam found in the overlap, or the ID of a layer covering the union of both "
    "layers whose grey value is the mask";
// The same choice for an interface that passes a layer rather than an ID, where None takes the
// place of -1.
inline constexpr const char* overlap_seam_layer =
    "None for the seam found in the overlap, or a layer covering the union of both layers whose "
    "grey value is the mask";

// The layer dialog.
inline constexpr const char* program_name = "sorvane";
inline constexpr const char* dialog_title = "Sorvane - Blend";
inline constexpr const char* layer_mask_dialog_title = "Sorvane - Blend Through Layer Mask";
inline constexpr const char* overlap_dialog_title = "Sorvane - Blend Overlapping Layers";
// In GTK labels the underscore marks the next letter as the keyboard mnemonic; it shows as a plain
// underscore if the widget is not told to use mnemonics.
inline constexpr const char* image_1_label = "_Image 1:";
inline constexpr const char* image_2_label = "_Image 2:";
inline constexpr const char* mask_label = "_Mask:";
inline constexpr const char* levels_label = "_Levels:";
inline constexpr const char* levels_all = "All";
// Uses K, since M already belongs to the mask label.
inline constexpr const char* mask_mode_label = "Mas_k:";
inline constexpr const char* mask_per_channel = "Per channel";
inline constexpr const char* mask_grey = "Grey value";
inline constexpr const char* mask_hint = "White in the mask keeps Image 1, black keeps Image 2.";
inline constexpr const char* preview_label = "_Preview";
inline constexpr const char* seam_label = "_Seam:";
inline constexpr const char* seam_automatic = "Automatic";
inline constexpr const char* seam_hint =
    "\"Automatic\" cuts the overlap where the layers differ least; a seam layer's white keeps "
    "Image 1, its black Image 2.";
// Has an effect only with the automatic seam: a run given a seam layer adds no second one.
inline constexpr const char* add_seam_label = "_Add the seam as a layer";
// Rerunning works because the added layer has exactly the union's rectangle, which meets the rule
// that a seam layer must cover the union. Moving or cropping it, or moving either image, can break
// that.
inline constexpr const char* add_seam_tooltip =
    "Also adds the automatic seam as a grey layer \"Seam\" of the union's size and offsets: "
    "paint on it and run again with it as the seam.";
// Layer names up to this many characters show whole in the menus.
inline constexpr int menu_name_chars = 30;

inline constexpr const char* unexpected_failure = "The blend failed unexpectedly.";
// These messages name procedure arguments, so a renamed argument needs its message changed too.
inline constexpr const char* missing_layers = "Expected image-1, image-2 and mask.";
inline constexpr const char* missing_layer = "Expected the layer to blend and the levels.";
inline constexpr const char* missing_overlap = "Expected image-1, image-2, levels and seam.";
inline constexpr const char* overlap_add_seam_layer =
    "Whether the run also adds the automatic seam as a layer \"Seam\" (the dialog's check box)";

}  // namespace sorvane::plugin::texts

#endif  // SORVANE_PLUGIN_CORE_PROCEDURE_TEXTS_H_
