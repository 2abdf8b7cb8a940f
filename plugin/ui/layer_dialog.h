// The layer dialog of "plug-in-sorvane-blend": one row of three labelled layer menus that list
// only the layers of the image being processed, the blend's settings below them, a live
// preview, Cancel and OK, not resizable. Its variants serve "Blend Through Layer Mask" (the
// layers named, not chosen) and "Blend Overlapping Layers" (image 1, image 2 and the seam). One
// source for both editors: GIMP 2.10 builds it with GTK+ 2, GIMP 3 with GTK 3, and the few calls
// that differ are chosen by the GTK version.
#ifndef SORVANE_PLUGIN_UI_LAYER_DIALOG_H_
#define SORVANE_PLUGIN_UI_LAYER_DIALOG_H_

#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "blend_host.h"
#include "blend_preview.h"
#include "layer_mask_run.h"

namespace sorvane::plugin {

enum class dialog_kind {
  blend,       // three layer menus, levels and mask mode
  layer_mask,  // image 1 and image 2 named, levels only
  overlap,     // image 1, image 2 and a "Seam:" menu ("Automatic" or a layer), levels and the
               // check box that adds the seam as a layer
};

// Where the dialog's settings live while it is open. GIMP 3: the run's procedure config, whose
// "levels" (and "mask-mode" or "add-seam-layer", when the procedure has it) the settings
// controls are bound to.
// GIMP 2.10 has no such object: the controls hold them.
#if GTK_CHECK_VERSION(3, 0, 0)
using settings_store = GimpProcedureConfig;
#else
using settings_store = void;
#endif

class layer_dialog {
 public:
  // Builds the dialog (not yet shown) with the menus on the initial layers and the settings
  // controls on `settings` (GIMP 2.10) or bound to `config` (GIMP 3, which must give one: the
  // settings are the config's); the preview reads the layers through `host`.
  // The layer-mask variant names image 1 and image 2 instead of offering menus, has only the
  // levels as setting, and always returns `initial`. The overlap variant's `mask` is the seam:
  // a layer, or automatic_seam; its check box is bound to the config's "add-seam-layer".
  layer_dialog(blend_host& host, int32_t image_id, const layer_choice& initial,
               const blend_settings& settings, dialog_kind kind = dialog_kind::blend,
               settings_store* config = nullptr);
  ~layer_dialog();
  layer_dialog(const layer_dialog&) = delete;
  layer_dialog& operator=(const layer_dialog&) = delete;

  // Shows the dialog and blocks until OK (the menus' layers) or Cancel / closing (nothing).
  // The dialog stays built, so a second call shows the user's previous choices.
  std::optional<layer_choice> run();
  // The settings the controls show (GIMP 3: the config's, which the controls are bound to).
  blend_settings settings() const;

 private:
  static void on_layers_changed(GtkWidget* widget, gpointer self);
  static void on_setting_changed(GtkWidget* widget, gpointer self);
  static void on_config_changed(GObject* config, GParamSpec* property, gpointer self);
  static gboolean on_frame_ready(gpointer self);
  static void on_dialog_mapped(GtkWidget* widget, gpointer self);
  static void on_preview_allocated(GtkWidget* widget, GdkRectangle* allocation, gpointer self);
  layer_choice chosen() const;
  void update_level_range();
  void update_add_seam();
  void update_preview();
  void draw_frame();

  blend_host& host_;
  int32_t image_id_;
  dialog_kind kind_;
  settings_store* config_ = nullptr;  // the run's, outlives the dialog
  GtkWidget* dialog_ = nullptr;
  GtkWidget* menus_[3] = {nullptr, nullptr, nullptr};
  std::optional<layer_choice> fixed_;
  GtkWidget* levels_ = nullptr;
  GtkWidget* levels_range_ = nullptr;  // the range of the current selection, beside levels_
  GtkWidget* mask_mode_ = nullptr;
  GtkWidget* add_seam_ = nullptr;
  GtkWidget* preview_toggle_ = nullptr;
  GtkWidget* preview_ = nullptr;
  GtkWidget* preview_note_ = nullptr;
  GSource* frame_source_ = nullptr;     // made ready by the worker when a frame is done
  std::optional<preview_frame> frame_;  // the last one shown, drawn again when the area resizes
  std::unique_ptr<preview_worker> worker_;
};

}  // namespace sorvane::plugin

#endif  // SORVANE_PLUGIN_UI_LAYER_DIALOG_H_
