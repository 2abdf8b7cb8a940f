// The GIMP 3 plug-in: registers "plug-in-sorvane-blend" (menu "Filters > Sorvane > Blend..."),
// "plug-in-sorvane-blend-layers" and "plug-in-sorvane-blend-layers2" (for scripts; the same
// procedure under GIMP 2.10's two names), "plug-in-sorvane-blend-layer-mask" (menu "Filters >
// Sorvane > Blend Through Layer Mask...") and "plug-in-sorvane-blend-overlap" (menu "Filters >
// Sorvane > Blend Overlapping Layers..."), and runs them through the shared run logic.
#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "blend_run.h"
#include "gimp3_host.h"
#include "layer_mask_run.h"
#include "overlap_run.h"
#include "procedure_texts.h"
#include "start_gegl.h"

namespace {

using sorvane::plugin::layer_choice;
using sorvane::plugin::run_result;
using sorvane::plugin::run_status;

namespace texts = sorvane::plugin::texts;

GimpValueArray* return_values(GimpProcedure* procedure, const run_result& result) {
  switch (result.status) {
    case run_status::success:
      return gimp_procedure_new_return_values(procedure, GIMP_PDB_SUCCESS, nullptr);
    case run_status::cancel:
      return gimp_procedure_new_return_values(procedure, GIMP_PDB_CANCEL, nullptr);
    case run_status::execution_error:
      break;
  }
  return gimp_procedure_new_return_values(
      procedure, GIMP_PDB_EXECUTION_ERROR,
      g_error_new_literal(GIMP_PLUG_IN_ERROR, 0, result.message.c_str()));
}

GimpValueArray* unexpected_failure(GimpProcedure* procedure) {
  return return_values(procedure, {run_status::execution_error, texts::unexpected_failure});
}

// No C++ exception may cross into libgimp's C frames.
GimpValueArray* run_blend_procedure(GimpProcedure* procedure, GimpRunMode run_mode,
                                    GimpImage* image, GimpDrawable** /*drawables*/,
                                    GimpProcedureConfig* config, gpointer /*run_data*/) {
  sorvane::plugin::start_gegl();
  try {
    sorvane::plugin::gimp3_host host(image, config);
    // Only the dialog's settings are kept between runs, in the config; with-last-values shows
    // the dialog like interactive.
    const run_result result = sorvane::plugin::run_blend(host, run_mode != GIMP_RUN_NONINTERACTIVE);
    host.save_unsaved_settings(run_mode, result.status);
    return return_values(procedure, result);
  } catch (...) {
    return unexpected_failure(procedure);
  }
}

// "plug-in-sorvane-blend-layer-mask": the one selected layer (or layer mask) is image 1.
GimpValueArray* run_layer_mask_procedure(GimpProcedure* procedure, GimpRunMode run_mode,
                                         GimpImage* image, GimpDrawable** drawables,
                                         GimpProcedureConfig* config, gpointer /*run_data*/) {
  sorvane::plugin::start_gegl();
  try {
    int count = 0;
    while (drawables != nullptr && drawables[count] != nullptr) ++count;
    if (count != 1) {
      return return_values(procedure, {run_status::execution_error,
                                       count == 0 ? texts::layer_mask_none_selected
                                                  : texts::layer_mask_several_selected});
    }
    GimpItem* item = GIMP_ITEM(drawables[0]);
    // While the user paints the mask, the mask is the selected drawable: it stands for its
    // layer.
    if (gimp_item_is_layer_mask(item)) {
      GimpLayer* layer = gimp_layer_from_mask(GIMP_LAYER_MASK(item));
      if (layer != nullptr) item = GIMP_ITEM(layer);
    }
    gint levels = 0;
    g_object_get(config, "levels", &levels, nullptr);
    sorvane::plugin::gimp3_host host(image, config);
    // With-last-values shows the dialog like interactive, on the levels the config kept.
    const run_result result = sorvane::plugin::run_blend_layer_mask(
        host, gimp_item_get_id(item), run_mode != GIMP_RUN_NONINTERACTIVE, levels);
    host.save_unsaved_settings(run_mode, result.status);
    return return_values(procedure, result);
  } catch (...) {
    return unexpected_failure(procedure);
  }
}

GimpValueArray* run_blend_layers_procedure(GimpProcedure* procedure, GimpProcedureConfig* config,
                                           gpointer /*run_data*/) {
  sorvane::plugin::start_gegl();
  GimpImage* image = nullptr;
  GimpLayer* layers[3] = {nullptr, nullptr, nullptr};
  sorvane::plugin::blend_settings settings;
  g_object_get(config, "image", &image, "image-1", &layers[0], "image-2", &layers[1], "mask",
               &layers[2], "levels", &settings.levels, "mask-mode", &settings.mask_mode, nullptr);
  GimpValueArray* values = nullptr;
  try {
    if (image == nullptr || layers[0] == nullptr || layers[1] == nullptr || layers[2] == nullptr) {
      values = return_values(procedure, {run_status::execution_error, texts::missing_layers});
    } else {
      sorvane::plugin::gimp3_host host(image);
      const layer_choice chosen{gimp_item_get_id(GIMP_ITEM(layers[0])),
                                gimp_item_get_id(GIMP_ITEM(layers[1])),
                                gimp_item_get_id(GIMP_ITEM(layers[2]))};
      values = return_values(procedure, sorvane::plugin::run_blend_layers(host, chosen, settings));
    }
  } catch (...) {
    values = unexpected_failure(procedure);
  }
  // g_object_get hands out references.
  for (GimpLayer* layer : layers) {
    if (layer != nullptr) g_object_unref(layer);
  }
  if (image != nullptr) g_object_unref(image);
  return values;
}

GimpProcedure* make_blend_procedure(GimpPlugIn* plug_in) {
  GimpProcedure* procedure =
      gimp_image_procedure_new(plug_in, texts::blend_procedure, GIMP_PDB_PROC_TYPE_PLUGIN,
                               run_blend_procedure, nullptr, nullptr);
  gimp_procedure_set_image_types(procedure, texts::image_types);
  // The run picks its layers itself: whichever drawables are selected makes no difference.
  gimp_procedure_set_sensitivity_mask(procedure, GIMP_PROCEDURE_SENSITIVE_DRAWABLE |
                                                     GIMP_PROCEDURE_SENSITIVE_DRAWABLES |
                                                     GIMP_PROCEDURE_SENSITIVE_NO_DRAWABLES);
  gimp_procedure_set_menu_label(procedure, texts::menu_label);
  gimp_procedure_add_menu_path(procedure, texts::menu_path);
  gimp_procedure_set_documentation(procedure, texts::blurb, texts::help, texts::blend_procedure);
  gimp_procedure_set_attribution(procedure, texts::author, texts::copyright, texts::date);
  // Not arguments: the dialog's settings, which the config keeps from one run to the next.
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE);
  gimp_procedure_add_int_aux_argument(procedure, "levels", "Levels", texts::layers_levels, 0,
                                      G_MAXINT, 0, flags);
  gimp_procedure_add_int_aux_argument(procedure, "mask-mode", "Mask mode", texts::layers_mask_mode,
                                      0, 1, 0, flags);
  return procedure;
}

// "plug-in-sorvane-blend-layers" and "plug-in-sorvane-blend-layers2": GIMP 3 gives a call that
// leaves out the last arguments their defaults, so both take all seven.
GimpProcedure* make_blend_layers_procedure(GimpPlugIn* plug_in, const char* name) {
  const bool widened = std::strcmp(name, texts::blend_layers2_procedure) == 0;
  GimpProcedure* procedure = gimp_procedure_new(plug_in, name, GIMP_PDB_PROC_TYPE_PLUGIN,
                                                run_blend_layers_procedure, nullptr, nullptr);
  gimp_procedure_set_image_types(procedure, texts::image_types);
  // Both take the mask mode, so both describe the mask as the widened procedure does.
  gimp_procedure_set_documentation(procedure, widened ? texts::layers2_blurb : texts::layers_blurb,
                                   texts::layers2_help, name);
  gimp_procedure_set_attribution(procedure, texts::author, texts::copyright, texts::date);
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE);
  gimp_procedure_add_enum_argument(procedure, "run-mode", "Run mode", texts::layers_run_mode,
                                   GIMP_TYPE_RUN_MODE, GIMP_RUN_NONINTERACTIVE, flags);
  gimp_procedure_add_image_argument(procedure, "image", "Image", texts::layers_image, FALSE, flags);
  gimp_procedure_add_layer_argument(procedure, "image-1", "Image 1", texts::layers_image_1, FALSE,
                                    flags);
  gimp_procedure_add_layer_argument(procedure, "image-2", "Image 2", texts::layers_image_2, FALSE,
                                    flags);
  gimp_procedure_add_layer_argument(procedure, "mask", "Mask", texts::layers2_mask, FALSE, flags);
  gimp_procedure_add_int_argument(procedure, "levels", "Levels", texts::layers_levels, 0, G_MAXINT,
                                  0, flags);
  gimp_procedure_add_int_argument(procedure, "mask-mode", "Mask mode", texts::layers_mask_mode, 0,
                                  1, 0, flags);
  return procedure;
}

GimpProcedure* make_layer_mask_procedure(GimpPlugIn* plug_in) {
  GimpProcedure* procedure =
      gimp_image_procedure_new(plug_in, texts::layer_mask_procedure, GIMP_PDB_PROC_TYPE_PLUGIN,
                               run_layer_mask_procedure, nullptr, nullptr);
  gimp_procedure_set_image_types(procedure, texts::image_types);
  // Several selected layers, or none, get a message that says what to select.
  gimp_procedure_set_sensitivity_mask(procedure, GIMP_PROCEDURE_SENSITIVE_DRAWABLE |
                                                     GIMP_PROCEDURE_SENSITIVE_DRAWABLES |
                                                     GIMP_PROCEDURE_SENSITIVE_NO_DRAWABLES);
  gimp_procedure_set_menu_label(procedure, texts::layer_mask_menu_label);
  gimp_procedure_add_menu_path(procedure, texts::menu_path);
  gimp_procedure_set_documentation(procedure, texts::layer_mask_blurb, texts::layer_mask_help,
                                   texts::layer_mask_procedure);
  gimp_procedure_set_attribution(procedure, texts::author, texts::copyright, texts::date);
  gimp_procedure_add_int_argument(procedure, "levels", "Levels", texts::layers_levels, 0, G_MAXINT,
                                  0, static_cast<GParamFlags>(G_PARAM_READWRITE));
  return procedure;
}

// The dialog starts on the two selected layers when exactly two are, upper one first.
std::vector<int32_t> selected_pair(GimpImage* image) {
  std::vector<int32_t> ids;
  GimpLayer** selected = gimp_image_get_selected_layers(image);
  for (GimpLayer** layer = selected; layer != nullptr && *layer != nullptr; ++layer) {
    ids.push_back(gimp_item_get_id(GIMP_ITEM(*layer)));
  }
  g_free(selected);
  if (ids.size() != 2) return {};
  GimpItem* first = GIMP_ITEM(gimp_layer_get_by_id(ids[0]));
  GimpItem* second = GIMP_ITEM(gimp_layer_get_by_id(ids[1]));
  if (gimp_item_get_parent(first) == gimp_item_get_parent(second) &&
      gimp_image_get_item_position(image, second) < gimp_image_get_item_position(image, first)) {
    std::swap(ids[0], ids[1]);
  }
  return ids;
}

GimpValueArray* run_overlap_procedure(GimpProcedure* procedure, GimpProcedureConfig* config,
                                      gpointer /*run_data*/) {
  sorvane::plugin::start_gegl();
  GimpRunMode run_mode = GIMP_RUN_NONINTERACTIVE;
  GimpImage* image = nullptr;
  GimpLayer* layers[3] = {nullptr, nullptr, nullptr};
  sorvane::plugin::overlap_settings settings;
  g_object_get(config, "run-mode", &run_mode, "image", &image, "image-1", &layers[0], "image-2",
               &layers[1], "seam", &layers[2], "levels", &settings.levels, nullptr);
  GimpValueArray* values = nullptr;
  try {
    if (image != nullptr && run_mode != GIMP_RUN_NONINTERACTIVE) {
      // The menu passes the run mode, the image and perhaps a selected layer as image-1; the
      // dialog picks the layers (from the selection), and the config holds the last run's levels
      // and check box.
      sorvane::plugin::gimp3_host host(image, config);
      const run_result result =
          sorvane::plugin::run_blend_overlap_dialog(host, selected_pair(image));
      host.save_unsaved_settings(run_mode, result.status);
      values = return_values(procedure, result);
    } else if (image == nullptr || layers[0] == nullptr || layers[1] == nullptr) {
      values = return_values(procedure, {run_status::execution_error, texts::missing_overlap});
    } else {
      sorvane::plugin::gimp3_host host(image);
      const sorvane::plugin::overlap_choice chosen{
          gimp_item_get_id(GIMP_ITEM(layers[0])), gimp_item_get_id(GIMP_ITEM(layers[1])),
          layers[2] != nullptr ? gimp_item_get_id(GIMP_ITEM(layers[2]))
                               : sorvane::plugin::automatic_seam};
      values = return_values(procedure, sorvane::plugin::run_blend_overlap(host, chosen, settings));
    }
  } catch (...) {
    values = unexpected_failure(procedure);
  }
  // g_object_get hands out references.
  for (GimpLayer* layer : layers) {
    if (layer != nullptr) g_object_unref(layer);
  }
  if (image != nullptr) g_object_unref(image);
  return values;
}

// "plug-in-sorvane-blend-overlap": GIMP 2.10's arguments, with the seam a layer that may be none.
GimpProcedure* make_overlap_procedure(GimpPlugIn* plug_in) {
  GimpProcedure* procedure =
      gimp_procedure_new(plug_in, texts::overlap_procedure, GIMP_PDB_PROC_TYPE_PLUGIN,
                         run_overlap_procedure, nullptr, nullptr);
  gimp_procedure_set_image_types(procedure, texts::image_types);
  // The dialog picks the layers: whatever is selected, the menu entry works.
  gimp_procedure_set_sensitivity_mask(procedure, GIMP_PROCEDURE_SENSITIVE_DRAWABLE |
                                                     GIMP_PROCEDURE_SENSITIVE_DRAWABLES |
                                                     GIMP_PROCEDURE_SENSITIVE_NO_DRAWABLES);
  gimp_procedure_set_menu_label(procedure, texts::overlap_menu_label);
  gimp_procedure_add_menu_path(procedure, texts::menu_path);
  gimp_procedure_set_documentation(procedure, texts::overlap_blurb, texts::overlap_help,
                                   texts::overlap_procedure);
  gimp_procedure_set_attribution(procedure, texts::author, texts::copyright, texts::date);
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE);
  // After an interactive run libgimp saves the config, every argument included, and has no way
  // to write an image or a layer: each one set would be logged as "couldn't serialize". They are
  // the run's own, never the next run's, so they are left out of the saved settings.
  const auto object_flags = static_cast<GParamFlags>(flags | GIMP_PARAM_DONT_SERIALIZE);
  gimp_procedure_add_enum_argument(procedure, "run-mode", "Run mode", texts::layers_run_mode,
                                   GIMP_TYPE_RUN_MODE, GIMP_RUN_NONINTERACTIVE, flags);
  gimp_procedure_add_image_argument(procedure, "image", "Image", texts::overlap_image, FALSE,
                                    object_flags);
  // A plain procedure (not an image procedure, whose third argument is the selected drawables)
  // keeps the scripts' arguments. From the menu GIMP fills in the run mode, the image and, as a
  // procedure "expecting a single drawable" (its console calls that deprecated), a selected
  // layer as image-1; every other argument keeps its default, and GIMP checks them all before
  // the plug-in starts. So the layers may be none (image-2 always is, from the menu); a script
  // call without them is refused with a message.
  gimp_procedure_add_layer_argument(procedure, "image-1", "Image 1", texts::overlap_image_1, TRUE,
                                    object_flags);
  gimp_procedure_add_layer_argument(procedure, "image-2", "Image 2", texts::overlap_image_2, TRUE,
                                    object_flags);
  gimp_procedure_add_int_argument(procedure, "levels", "Levels", texts::layers_levels, 0, G_MAXINT,
                                  0, flags);
  gimp_procedure_add_layer_argument(procedure, "seam", "Seam", texts::overlap_seam_layer, TRUE,
                                    object_flags);
  // Not an argument: the dialog's check box, which the config keeps from one run to the next.
  gimp_procedure_add_boolean_aux_argument(procedure, "add-seam-layer", "Add the seam as a layer",
                                          texts::overlap_add_seam_layer, FALSE, flags);
  return procedure;
}

}  // namespace

// The plug-in object GIMP 3 asks for its procedures.
G_DECLARE_FINAL_TYPE(SorvanePlugIn, sorvane_plug_in, SORVANE, PLUG_IN, GimpPlugIn)

struct _SorvanePlugIn {
  GimpPlugIn parent_instance;
};

G_DEFINE_TYPE(SorvanePlugIn, sorvane_plug_in, GIMP_TYPE_PLUG_IN)

static GList* sorvane_query_procedures(GimpPlugIn* /*plug_in*/) {
  GList* names = g_list_append(nullptr, g_strdup(texts::blend_procedure));
  names = g_list_append(names, g_strdup(texts::blend_layers_procedure));
  names = g_list_append(names, g_strdup(texts::blend_layers2_procedure));
  names = g_list_append(names, g_strdup(texts::layer_mask_procedure));
  return g_list_append(names, g_strdup(texts::overlap_procedure));
}

static GimpProcedure* sorvane_create_procedure(GimpPlugIn* plug_in, const gchar* name) {
  if (std::strcmp(name, texts::blend_procedure) == 0) return make_blend_procedure(plug_in);
  if (std::strcmp(name, texts::layer_mask_procedure) == 0) {
    return make_layer_mask_procedure(plug_in);
  }
  if (std::strcmp(name, texts::blend_layers_procedure) == 0 ||
      std::strcmp(name, texts::blend_layers2_procedure) == 0)
    return make_blend_layers_procedure(plug_in, name);
  if (std::strcmp(name, texts::overlap_procedure) == 0) return make_overlap_procedure(plug_in);
  return nullptr;
}

// No translated texts: the names and messages are the same in every locale.
static gboolean sorvane_set_i18n(GimpPlugIn* /*plug_in*/, const gchar* /*procedure_name*/,
                                 gchar** /*gettext_domain*/, gchar** /*catalog_dir*/) {
  return FALSE;
}

static void sorvane_plug_in_class_init(SorvanePlugInClass* klass) {
  GimpPlugInClass* plug_in_class = GIMP_PLUG_IN_CLASS(klass);
  plug_in_class->query_procedures = sorvane_query_procedures;
  plug_in_class->create_procedure = sorvane_create_procedure;
  plug_in_class->set_i18n = sorvane_set_i18n;
}

static void sorvane_plug_in_init(SorvanePlugIn* /*self*/) {}

GIMP_MAIN(sorvane_plug_in_get_type())
