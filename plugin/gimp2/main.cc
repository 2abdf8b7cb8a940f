// Entry point and registration of the GIMP 2.10 plug-in, and the run procedure that hands both
// procedures to the shared blend run.
#include <libgimp/gimp.h>

#include <cstring>
#include <string>

#include "blend_run.h"
#include "gimp2_host.h"
#include "layer_mask_run.h"
#include "overlap_run.h"
#include "procedure_texts.h"
#include "start_gegl.h"

namespace {

namespace texts = sorvane::plugin::texts;

// GimpParamDef holds mutable strings; the tables are never written.
gchar* text(const char* s) { return const_cast<gchar*>(s); }

void query() {
  static const GimpParamDef blend_args[] = {
      {GIMP_PDB_INT32, text("run-mode"), text("Run mode")},
      {GIMP_PDB_IMAGE, text("image"), text("Input image")},
      {GIMP_PDB_DRAWABLE, text("drawable"), text("Input drawable")},
  };
  gimp_install_procedure(texts::blend_procedure, texts::blurb, texts::help, texts::author,
                         texts::copyright, texts::date, texts::menu_label, texts::image_types,
                         GIMP_PLUGIN, G_N_ELEMENTS(blend_args), 0, blend_args, nullptr);
  gimp_plugin_menu_register(texts::blend_procedure, texts::menu_path);

  static const GimpParamDef blend_layers_args[] = {
      {GIMP_PDB_INT32, text("run-mode"), text(texts::layers_run_mode)},
      {GIMP_PDB_IMAGE, text("image"), text(texts::layers_image)},
      {GIMP_PDB_DRAWABLE, text("image-1"), text(texts::layers_image_1)},
      {GIMP_PDB_DRAWABLE, text("image-2"), text(texts::layers_image_2)},
      {GIMP_PDB_DRAWABLE, text("mask"), text(texts::layers_mask)},
  };
  gimp_install_procedure(texts::blend_layers_procedure, texts::layers_blurb, texts::layers_help,
                         texts::author, texts::copyright, texts::date, nullptr, texts::image_types,
                         GIMP_PLUGIN, G_N_ELEMENTS(blend_layers_args), 0, blend_layers_args,
                         nullptr);

  static const GimpParamDef blend_layers2_args[] = {
      {GIMP_PDB_INT32, text("run-mode"), text(texts::layers_run_mode)},
      {GIMP_PDB_IMAGE, text("image"), text(texts::layers_image)},
      {GIMP_PDB_DRAWABLE, text("image-1"), text(texts::layers_image_1)},
      {GIMP_PDB_DRAWABLE, text("image-2"), text(texts::layers_image_2)},
      {GIMP_PDB_DRAWABLE, text("mask"), text(texts::layers2_mask)},
      {GIMP_PDB_INT32, text("levels"), text(texts::layers_levels)},
      {GIMP_PDB_INT32, text("mask-mode"), text(texts::layers_mask_mode)},
  };
  gimp_install_procedure(texts::blend_layers2_procedure, texts::layers2_blurb, texts::layers2_help,
                         texts::author, texts::copyright, texts::date, nullptr, texts::image_types,
                         GIMP_PLUGIN, G_N_ELEMENTS(blend_layers2_args), 0, blend_layers2_args,
                         nullptr);

  static const GimpParamDef layer_mask_args[] = {
      {GIMP_PDB_INT32, text("run-mode"), text("Run mode")},
      {GIMP_PDB_IMAGE, text("image"), text("Input image")},
      {GIMP_PDB_DRAWABLE, text("drawable"), text(texts::layer_mask_drawable)},
      {GIMP_PDB_INT32, text("levels"), text(texts::layers_levels)},
  };
  gimp_install_procedure(texts::layer_mask_procedure, texts::layer_mask_blurb,
                         texts::layer_mask_help, texts::author, texts::copyright, texts::date,
                         texts::layer_mask_menu_label, texts::image_types, GIMP_PLUGIN,
                         G_N_ELEMENTS(layer_mask_args), 0, layer_mask_args, nullptr);
  gimp_plugin_menu_register(texts::layer_mask_procedure, texts::menu_path);

  static const GimpParamDef overlap_args[] = {
      {GIMP_PDB_INT32, text("run-mode"), text(texts::layers_run_mode)},
      {GIMP_PDB_IMAGE, text("image"), text(texts::overlap_image)},
      {GIMP_PDB_LAYER, text("image-1"), text(texts::overlap_image_1)},
      {GIMP_PDB_LAYER, text("image-2"), text(texts::overlap_image_2)},
      {GIMP_PDB_INT32, text("levels"), text(texts::layers_levels)},
      {GIMP_PDB_INT32, text("seam"), text(texts::overlap_seam_id)},
  };
  // The scripts' arguments, and a menu entry as well: GIMP 2.10 takes a LAYER third argument in
  // an "<Image>" menu procedure, but its menus and Repeat fill in only a DRAWABLE there, so they
  // pass the run mode and the image alone. An interactive run therefore reads nothing else and
  // lets the dialog choose the layers.
  gimp_install_procedure(texts::overlap_procedure, texts::overlap_blurb, texts::overlap_help,
                         texts::author, texts::copyright, texts::date, texts::overlap_menu_label,
                         texts::image_types, GIMP_PLUGIN, G_N_ELEMENTS(overlap_args), 0,
                         overlap_args, nullptr);
  gimp_plugin_menu_register(texts::overlap_procedure, texts::menu_path);
}

// Must outlive run(): GIMP reads them after it returns.
GimpParam return_values[2];
std::string return_text;

sorvane::plugin::run_result run_procedure(const gchar* name, gint nparams, const GimpParam* param) {
  using namespace sorvane::plugin;
  const auto run_mode = static_cast<GimpRunMode>(param[0].data.d_int32);
  sorvane::plugin::start_gegl();
  gimp2_host host(param[1].data.d_image);
  if (std::strcmp(name, texts::blend_layers_procedure) == 0) {
    if (nparams < 5) return {run_status::execution_error, texts::missing_layers};
    return run_blend_layers(
        host, {param[2].data.d_drawable, param[3].data.d_drawable, param[4].data.d_drawable});
  }
  if (std::strcmp(name, texts::blend_layers2_procedure) == 0) {
    if (nparams < 7) return {run_status::execution_error, texts::missing_layers};
    return run_blend_layers(
        host, {param[2].data.d_drawable, param[3].data.d_drawable, param[4].data.d_drawable},
        blend_settings{param[5].data.d_int32, param[6].data.d_int32});
  }
  if (std::strcmp(name, texts::layer_mask_procedure) == 0) {
    // The menu, Repeat and Re-Show pass only run-mode, image and drawable; the dialog then
    // starts on the remembered levels, so only a script must give them.
    const bool interactive = run_mode != GIMP_RUN_NONINTERACTIVE;
    if (nparams < 3 || (nparams < 4 && !interactive)) {
      return {run_status::execution_error, texts::missing_layer};
    }
    const int32_t levels = nparams >= 4 ? param[3].data.d_int32 : 0;
    gimp2_host mask_host(param[1].data.d_image, texts::layer_mask_procedure);
    // While the user paints the mask, the mask is the active drawable: it stands for its layer.
    gint32 layer = param[2].data.d_drawable;
    if (gimp_item_is_valid(layer) && gimp_item_is_layer_mask(layer)) {
      layer = gimp_layer_from_mask(layer);
    }
    return run_blend_layer_mask(mask_host, layer, interactive, levels);
  }
  if (std::strcmp(name, texts::overlap_procedure) == 0) {
    if (run_mode != GIMP_RUN_NONINTERACTIVE) {
      gimp2_host dialog_host(param[1].data.d_image, texts::overlap_procedure);
      return run_blend_overlap_dialog(dialog_host, {});
    }
    if (nparams < 6) return {run_status::execution_error, texts::missing_overlap};
    return run_blend_overlap(host,
                             {param[2].data.d_layer, param[3].data.d_layer, param[5].data.d_int32},
                             overlap_settings{param[4].data.d_int32, false});
  }
  return run_blend(host, run_mode != GIMP_RUN_NONINTERACTIVE);
}

void run(const gchar* name, gint nparams, const GimpParam* param, gint* nreturn_vals,
         GimpParam** return_vals) {
  sorvane::plugin::run_result result;
  // No exception may unwind into libgimp's C frames.
  try {
    result = run_procedure(name, nparams, param);
  } catch (...) {
    result = {sorvane::plugin::run_status::execution_error, texts::unexpected_failure};
  }

  *return_vals = return_values;
  return_values[0].type = GIMP_PDB_STATUS;
  *nreturn_vals = 1;
  switch (result.status) {
    case sorvane::plugin::run_status::success:
      return_values[0].data.d_status = GIMP_PDB_SUCCESS;
      break;
    case sorvane::plugin::run_status::cancel:
      return_values[0].data.d_status = GIMP_PDB_CANCEL;
      break;
    case sorvane::plugin::run_status::execution_error:
      return_values[0].data.d_status = GIMP_PDB_EXECUTION_ERROR;
      try {
        return_text = result.message;
      } catch (...) {
        return_text.clear();
      }
      return_values[1].type = GIMP_PDB_STRING;
      return_values[1].data.d_string = const_cast<gchar*>(return_text.c_str());
      *nreturn_vals = 2;
      break;
  }
}

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

}  // namespace

MAIN()
