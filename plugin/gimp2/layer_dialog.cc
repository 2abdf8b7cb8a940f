#include "layer_dialog.h"

#include "procedure_texts.h"

namespace sorvane::plugin {

namespace {

// The menus list the layers of the image being processed and no others; the layer itself is
// not looked at.
gboolean same_image_constraint(gint32 image, gint32 /*layer*/, gpointer data) {
  return image == *static_cast<const gint32*>(data);
}

// Room for names of texts::menu_name_chars characters: two photos of one camera differ only
// near the end of their names, which the menus shorten in the middle. GIMP 2.10 gives its layer
// menus a fixed width request of a few names' width, which decides over the text cell's size in
// GTK+ 2; so the request becomes that many average characters of the menu's font, plus the room
// of the arrow and the frame.
void show_whole_names(GtkWidget* menu) {
  constexpr int kArrowAndFrame = 40;
  PangoContext* context = gtk_widget_get_pango_context(menu);
  PangoFontMetrics* metrics = pango_context_get_metrics(context, menu->style->font_desc,
                                                        pango_context_get_language(context));
  const int char_width = pango_font_metrics_get_approximate_char_width(metrics);
  pango_font_metrics_unref(metrics);
  gtk_widget_set_size_request(
      menu, PANGO_PIXELS(char_width * texts::menu_name_chars) + kArrowAndFrame, -1);
}

int32_t active_layer(GtkWidget* menu) {
  gint id = 0;
  if (!gimp_int_combo_box_get_active(GIMP_INT_COMBO_BOX(menu), &id)) return 0;
  return id;
}

}  // namespace

layer_dialog::layer_dialog(int32_t image_id, const layer_choice& initial) : image_id_(image_id) {
  gimp_ui_init(texts::program_name, FALSE);
  dialog_ = gimp_dialog_new(texts::dialog_title, texts::dialog_title, nullptr,
                            static_cast<GtkDialogFlags>(0), nullptr, texts::blend_procedure,
                            "gtk-cancel", GTK_RESPONSE_CANCEL, "gtk-ok", GTK_RESPONSE_OK, nullptr);
  // Clears dialog_ however the dialog is destroyed, the window system's way included.
  g_signal_connect(dialog_, "destroy", G_CALLBACK(gtk_widget_destroyed), &dialog_);
  gimp_window_set_transient(GTK_WINDOW(dialog_));
  gtk_window_set_resizable(GTK_WINDOW(dialog_), FALSE);

  GtkWidget* row = gtk_hbox_new(FALSE, 6);
  gtk_container_add(GTK_CONTAINER(GTK_DIALOG(dialog_)->vbox), row);
  gtk_widget_show(row);

  const struct {
    const char* label;
    gint32 layer;
  } entries[3] = {{texts::image_1_label, initial.image1},
                  {texts::image_2_label, initial.image2},
                  {texts::mask_label, initial.mask}};
  for (int i = 0; i < 3; ++i) {
    GtkWidget* label = gtk_label_new_with_mnemonic(entries[i].label);
    gtk_widget_show(label);
    gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 6);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_RIGHT);

    menus_[i] = gimp_layer_combo_box_new(same_image_constraint, &image_id_);
    show_whole_names(menus_[i]);
    gimp_int_combo_box_set_active(GIMP_INT_COMBO_BOX(menus_[i]), entries[i].layer);
    gtk_widget_show(menus_[i]);
    gtk_box_pack_start(GTK_BOX(row), menus_[i], FALSE, FALSE, 6);
  }
}

layer_dialog::~layer_dialog() {
  if (dialog_ != nullptr) gtk_widget_destroy(dialog_);
}

std::optional<layer_choice> layer_dialog::run() {
  if (dialog_ == nullptr) return std::nullopt;
  for (;;) {
    gtk_widget_show(dialog_);
    const gint response = gimp_dialog_run(GIMP_DIALOG(dialog_));
    if (dialog_ == nullptr) return std::nullopt;  // destroyed from outside while running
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
