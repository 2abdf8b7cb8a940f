#include "layer_dialog.h"

#include "procedure_texts.h"

namespace sorvane::plugin {

namespace {

// The menus list the layers of the image being processed and no others; the layer itself is
// not looked at.
gboolean same_image_constraint(GimpImage* image, GimpItem* /*item*/, gpointer data) {
  return gimp_image_get_id(image) == *static_cast<const int32_t*>(data);
}

// Room for names of texts::menu_name_chars characters: two photos of one camera differ only
// near the end of their names, which the menus shorten in the middle. The menu's own fixed
// width request is dropped, so that the text cell's width decides.
void show_whole_names(GtkWidget* menu) {
  gtk_widget_set_size_request(menu, -1, -1);
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(menu));
  for (GList* cell = cells; cell != nullptr; cell = cell->next) {
    if (GTK_IS_CELL_RENDERER_TEXT(cell->data)) {
      g_object_set(cell->data, "width-chars", texts::menu_name_chars, nullptr);
    }
  }
  g_list_free(cells);
}

int32_t active_layer(GtkWidget* menu) {
  gint id = 0;
  if (!gimp_int_combo_box_get_active(GIMP_INT_COMBO_BOX(menu), &id)) return 0;
  return id;
}

}  // namespace

layer_dialog::layer_dialog(int32_t image_id, const layer_choice& initial) : image_id_(image_id) {
  gimp_ui_init(texts::program_name);
  dialog_ = gimp_dialog_new(texts::dialog_title, texts::dialog_title, nullptr,
                            static_cast<GtkDialogFlags>(0), nullptr, texts::blend_procedure,
                            "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
  // Should anything destroy the window behind our back, the pointer becomes null, not dangling.
  g_signal_connect(dialog_, "destroy", G_CALLBACK(gtk_widget_destroyed), &dialog_);
  gimp_window_set_transient(GTK_WINDOW(dialog_));
  gtk_window_set_resizable(GTK_WINDOW(dialog_), FALSE);

  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog_))), row);
  gtk_widget_show(row);

  const struct {
    const char* label;
    int32_t layer;
  } entries[3] = {{texts::image_1_label, initial.image1},
                  {texts::image_2_label, initial.image2},
                  {texts::mask_label, initial.mask}};
  for (int i = 0; i < 3; ++i) {
    GtkWidget* label = gtk_label_new_with_mnemonic(entries[i].label);
    gtk_widget_show(label);
    gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 6);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_RIGHT);

    menus_[i] = gimp_layer_combo_box_new(same_image_constraint, &image_id_, nullptr);
    show_whole_names(menus_[i]);
    gimp_int_combo_box_set_active(GIMP_INT_COMBO_BOX(menus_[i]), entries[i].layer);
    gtk_widget_show(menus_[i]);
    gtk_box_pack_start(GTK_BOX(row), menus_[i], FALSE, FALSE, 6);
  }
}

layer_dialog::~layer_dialog() {
  if (dialog_ == nullptr) return;
  gtk_widget_destroy(dialog_);
  // Send the destruction to the X server now: otherwise the dead dialog stays on the screen
  // while the blend runs, until the plug-in process ends.
  gdk_display_flush(gdk_display_get_default());
}

std::optional<layer_choice> layer_dialog::run() {
  if (dialog_ == nullptr) return std::nullopt;
  gtk_widget_show(dialog_);
  for (;;) {
    const gint response = gimp_dialog_run(GIMP_DIALOG(dialog_));
    if (dialog_ == nullptr) return std::nullopt;
    if (response == GTK_RESPONSE_OK) {
      return layer_choice{active_layer(menus_[0]), active_layer(menus_[1]),
                          active_layer(menus_[2])};
    }
    if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) {
      return std::nullopt;
    }
  }
}

}  // namespace sorvane::plugin
