// The layer dialog of "plug-in-sorvane-blend": one row of three labelled layer menus that list
// only the layers of the image being processed, Cancel and OK, not resizable.
#ifndef SORVANE_PLUGIN_GIMP2_LAYER_DIALOG_H_
#define SORVANE_PLUGIN_GIMP2_LAYER_DIALOG_H_

#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <cstdint>
#include <optional>

#include "blend_host.h"

namespace sorvane::plugin {

class layer_dialog {
 public:
  // Builds the dialog (not yet shown) with the menus on the initial layers.
  layer_dialog(int32_t image_id, const layer_choice& initial);
  ~layer_dialog();
  layer_dialog(const layer_dialog&) = delete;
  layer_dialog& operator=(const layer_dialog&) = delete;

  // Shows the dialog and blocks until OK (the menus' layers) or Cancel / closing (nothing).
  // The dialog stays built, so a second call shows the user's previous choices.
  std::optional<layer_choice> run();

 private:
  // The address of this cell is the menus' constraint data: it must outlive the menus.
  gint32 image_id_;
  GtkWidget* dialog_ = nullptr;
  GtkWidget* menus_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace sorvane::plugin

#endif  // SORVANE_PLUGIN_GIMP2_LAYER_DIALOG_H_
