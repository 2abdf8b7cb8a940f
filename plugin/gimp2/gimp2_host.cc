#include "gimp2_host.h"

#include <cstdlib>

#include "procedure_texts.h"

namespace sorvane::plugin {

namespace {

// The layer menus list the layers of the image being processed and no others.
gboolean same_image_constraint(gint32 image, gint32 /*layer*/, gpointer data) {
  return image == *static_cast<const gint32*>(data);
}

}  // namespace

gimp2_host::~gimp2_host() { dialog_close(); }

std::vector<int32_t> gimp2_host::image_layers() {
  gint count = 0;
  gint32* ids = gimp_image_get_layers(image_, &count);
  std::vector<int32_t> layers;
  try {
    layers.assign(ids, ids + count);
  } catch (...) {
    g_free(ids);
    throw;
  }
  g_free(ids);
  return layers;
}

bool gimp2_host::is_image_layer(int32_t layer) {
  return gimp_item_is_valid(layer) && gimp_item_is_layer(layer) &&
         gimp_item_get_image(layer) == image_;
}

layer_bounds gimp2_host::mask_bounds(int32_t layer) {
  gint x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  gimp_drawable_mask_bounds(layer, &x1, &y1, &x2, &y2);
  return {x1, y1, x2, y2};
}

int32_t gimp2_host::layer_bpp(int32_t layer) { return gimp_drawable_bpp(layer); }

int32_t gimp2_host::layer_type(int32_t layer) { return gimp_drawable_type(layer); }

int32_t gimp2_host::layer_width(int32_t layer) { return gimp_drawable_width(layer); }

int32_t gimp2_host::layer_height(int32_t layer) { return gimp_drawable_height(layer); }

void gimp2_host::layer_offsets(int32_t layer, int32_t& x, int32_t& y) {
  gint ox = 0, oy = 0;
  gimp_drawable_offsets(layer, &ox, &oy);
  x = ox;
  y = oy;
}

void gimp2_host::read_rect(int32_t layer, const pixel_rect& rect, uint8_t* pixels) {
  GimpDrawable* drawable = gimp_drawable_get(layer);
  GimpPixelRgn region;
  gimp_pixel_rgn_init(&region, drawable, rect.x, rect.y, rect.width, rect.height, FALSE, FALSE);
  gimp_pixel_rgn_get_rect(&region, pixels, rect.x, rect.y, rect.width, rect.height);
  gimp_drawable_detach(drawable);
}

void gimp2_host::undo_group_start() { gimp_image_undo_group_start(image_); }

void gimp2_host::undo_group_end() { gimp_image_undo_group_end(image_); }

int32_t gimp2_host::create_layer(const char* name, int32_t width, int32_t height, int32_t type) {
  return gimp_layer_new(image_, name, width, height, static_cast<GimpImageType>(type), 100.0,
                        GIMP_NORMAL_MODE);
}

void gimp2_host::set_offsets(int32_t layer, int32_t x, int32_t y) {
  gimp_layer_set_offsets(layer, x, y);
}

void gimp2_host::insert_layer(int32_t layer, int32_t position) {
  gimp_image_insert_layer(image_, layer, -1, position);
}

void gimp2_host::write_rect(int32_t layer, const pixel_rect& rect, const uint8_t* pixels) {
  GimpDrawable* drawable = gimp_drawable_get(layer);
  GimpPixelRgn region;
  gimp_pixel_rgn_init(&region, drawable, rect.x, rect.y, rect.width, rect.height, TRUE, TRUE);
  gimp_pixel_rgn_set_rect(&region, pixels, rect.x, rect.y, rect.width, rect.height);
  gimp_drawable_flush(drawable);
  gimp_drawable_merge_shadow(layer, TRUE);
  gimp_drawable_update(layer, rect.x, rect.y, rect.width, rect.height);
  gimp_drawable_detach(drawable);
}

void gimp2_host::progress_init(const char* text) { gimp_progress_init(text); }

void gimp2_host::progress_update(double fraction) { gimp_progress_update(fraction); }

void gimp2_host::message(const char* text) { gimp_message(text); }

void gimp2_host::displays_flush() { gimp_displays_flush(); }

void gimp2_host::dialog_open(const layer_choice& initial) {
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
  } entries[] = {{texts::image_1_label, initial.image1},
                 {texts::image_2_label, initial.image2},
                 {texts::mask_label, initial.mask}};
  int index = 0;
  for (const auto& entry : entries) {
    GtkWidget* label = gtk_label_new_with_mnemonic(entry.label);
    gtk_widget_show(label);
    gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 6);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_RIGHT);

    GtkWidget* menu = gimp_layer_combo_box_new(same_image_constraint, &image_);
    gimp_int_combo_box_set_active(GIMP_INT_COMBO_BOX(menu), entry.layer);
    gtk_widget_show(menu);
    gtk_box_pack_start(GTK_BOX(row), menu, FALSE, FALSE, 6);
    menus_[index++] = menu;
  }
}

std::optional<layer_choice> gimp2_host::dialog_run() {
  for (;;) {
    gtk_widget_show(dialog_);
    const gint response = gimp_dialog_run(GIMP_DIALOG(dialog_));
    if (dialog_ == nullptr) return std::nullopt;  // destroyed from outside while running
    if (response == GTK_RESPONSE_OK) {
      gint chosen[3] = {0, 0, 0};
      for (int i = 0; i < 3; ++i)
        gimp_int_combo_box_get_active(GIMP_INT_COMBO_BOX(menus_[i]), &chosen[i]);
      return layer_choice{chosen[0], chosen[1], chosen[2]};
    }
    if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) {
      return std::nullopt;
    }
  }
}

void gimp2_host::dialog_close() {
  if (dialog_ == nullptr) return;
  gtk_widget_destroy(dialog_);
  dialog_ = nullptr;
  menus_[0] = menus_[1] = menus_[2] = nullptr;
}

uint8_t* gimp2_host::buffer_try_alloc(std::size_t bytes) {
  return static_cast<uint8_t*>(g_try_malloc(bytes));
}

void gimp2_host::buffer_free(uint8_t* buffer) { g_free(buffer); }

// The user's "Number of threads to use" preference, which plug-ins read from gimprc.
int32_t gimp2_host::worker_threads() {
  gchar* value = gimp_gimprc_query("num-processors");
  const long threads = value != nullptr ? std::strtol(value, nullptr, 10) : 0;
  g_free(value);
  return threads > 0 && threads <= 256 ? static_cast<int32_t>(threads) : 0;
}

}  // namespace sorvane::plugin
