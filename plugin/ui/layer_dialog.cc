#include "layer_dialog.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "overlap_run.h"
#include "procedure_texts.h"
#include "sorvane/engine.h"

#define SORVANE_GTK3 GTK_CHECK_VERSION(3, 0, 0)

namespace sorvane::plugin {

namespace {

// 8-bit non-linear pixels of 1 to 4 channels (grey, grey and alpha, RGB, RGBA) as an RGBA
// pixbuf, by hand: babl has no direct conversion from most of these to RGBA, and the first
// search for one costs a plug-in process hundreds of milliseconds.
// Linear 8-bit pixels take the sRGB curve first (`linear`), good enough for a menu's thumbnail.
GdkPixbuf* pixbuf_from_bytes(const guchar* data, gint width, gint height, gint channels,
                             bool linear = false) {
  guchar curve[256];
  for (int v = 0; v < 256; ++v) {
    const double x = v / 255.0;
    const double y = !linear          ? x
                     : x <= 0.0031308 ? 12.92 * x
                                      : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
    curve[v] = static_cast<guchar>(y * 255.0 + 0.5);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  for (gint y = 0; y < height; ++y) {
    guchar* to = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* from = data + static_cast<gsize>(y) * width * channels;
    for (gint x = 0; x < width; ++x, from += channels, to += 4) {
      const bool grey = channels <= 2;
      to[0] = curve[from[0]];
      to[1] = curve[grey ? from[0] : from[1]];
      to[2] = curve[grey ? from[0] : from[2]];
      to[3] = channels == 2 || channels == 4 ? from[channels - 1] : 255;
    }
  }
  return pixbuf;
}

#if SORVANE_GTK3
// A layer's thumbnail for the menu: GIMP 3's own layer menus hand the editor's thumbnails of a
// layer above 8 bits, which keep its precision, to a conversion that takes only 8-bit ones (it
// logs a critical warning for each), so the menus are made here, with babl converting.
GdkPixbuf* menu_thumbnail(GimpDrawable* drawable) {
  constexpr int kSide = 24;
  const Babl* from = gimp_drawable_get_thumbnail_format(drawable);
  if (from == nullptr) return nullptr;
  gint width = 0, height = 0, bpp = 0;
  GBytes* data = gimp_drawable_get_thumbnail_data(drawable, kSide, kSide, &width, &height, &bpp);
  if (data == nullptr) return nullptr;
  gsize size = 0;
  const auto* bytes = static_cast<const guchar*>(g_bytes_get_data(data, &size));
  GdkPixbuf* pixbuf = nullptr;
  const gint channels = babl_format_get_n_components(from);
  if (width > 0 && height > 0 && channels >= 1 && channels <= 4 &&
      bpp == babl_format_get_bytes_per_pixel(from) &&
      size >= static_cast<gsize>(width) * height * bpp) {
    // 8-bit thumbnails by hand (the perceptual curve is sRGB's); above 8 bits through babl.
    const BablModelFlag flags = babl_get_model_flags(babl_format_get_model(from));
    if (babl_format_get_type(from, 0) == babl_type("u8")) {
      pixbuf =
          pixbuf_from_bytes(bytes, width, height, channels, (flags & BABL_MODEL_FLAG_LINEAR) != 0);
    } else {
      std::vector<guchar> converted(static_cast<std::size_t>(width) * height * 4);
      babl_process(babl_fish(from, babl_format_with_space("R'G'B'A u8", from)), bytes,
                   converted.data(), static_cast<long>(width) * height);
      pixbuf = pixbuf_from_bytes(converted.data(), width, height, 4);
    }
  }
  g_bytes_unref(data);
  return pixbuf;
}

// The layers of a stack, top first, each group followed by its own, indented.
void add_menu_layers(GtkListStore* store, GimpImage* image, GimpItem** items, int depth) {
  gchar* image_name = gimp_image_get_name(image);
  for (GimpItem** item = items; item != nullptr && *item != nullptr; ++item) {
    gchar* name = gimp_item_get_name(*item);
    gchar* label = g_strdup_printf("%*s%s-%d / %s-%d", depth * 2, "", image_name,
                                   gimp_image_get_id(image), name, gimp_item_get_id(*item));
    GdkPixbuf* thumbnail = menu_thumbnail(GIMP_DRAWABLE(*item));
    GtkTreeIter iter;
    gtk_list_store_append(store, &iter);
    gtk_list_store_set(store, &iter, GIMP_INT_STORE_VALUE, gimp_item_get_id(*item),
                       GIMP_INT_STORE_LABEL, label, GIMP_INT_STORE_PIXBUF, thumbnail, -1);
    if (thumbnail != nullptr) g_object_unref(thumbnail);
    g_free(label);
    g_free(name);
    if (gimp_item_is_group(*item)) {
      GimpItem** children = gimp_item_get_children(*item);
      add_menu_layers(store, image, children, depth + 1);
      g_free(children);
    }
  }
  g_free(image_name);
}

// The layers of the image being processed and no others, for the three menus to share: each
// thumbnail is asked of GIMP once.
GtkListStore* layer_list(int32_t image_id) {
  GtkListStore* store = gimp_int_store_new(nullptr, 0, nullptr);
  GimpImage* image = gimp_image_get_by_id(image_id);
  if (image != nullptr) {
    GimpLayer** layers = gimp_image_get_layers(image);
    add_menu_layers(store, image, reinterpret_cast<GimpItem**>(layers), 0);
    g_free(layers);
  }
  return store;
}

#else
// A layer's thumbnail for the menu, with the sRGB curve: GIMP 2.10's own layer menus show the
// editor's 8-bit thumbnail of a linear layer, which is linear too, as it is, far too dark.
// They also ask for each layer's thumbnail once per menu.
GdkPixbuf* menu_thumbnail(gint32 drawable) {
  gint width = 24, height = 24, bpp = 0;
  guchar* data = gimp_drawable_get_thumbnail_data(drawable, &width, &height, &bpp);
  if (data == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (width > 0 && height > 0 && bpp >= 1 && bpp <= 4) {
    const Babl* own = gimp_drawable_get_format(drawable);
    const bool linear =
        !gimp_drawable_is_indexed(drawable) &&
        (babl_get_model_flags(babl_format_get_model(own)) & BABL_MODEL_FLAG_LINEAR) != 0;
    pixbuf = pixbuf_from_bytes(data, width, height, bpp, linear);
  }
  g_free(data);
  return pixbuf;
}

// The layers of a stack, top first, each group followed by its own, indented.
void add_menu_layers(GtkListStore* store, gint32 image, const gint* items, gint count, int depth) {
  gchar* image_name = gimp_image_get_name(image);
  for (gint i = 0; i < count; ++i) {
    gchar* name = gimp_item_get_name(items[i]);
    gchar* label =
        g_strdup_printf("%*s%s-%d / %s-%d", depth * 2, "", image_name, image, name, items[i]);
    GdkPixbuf* thumbnail = menu_thumbnail(items[i]);
    GtkTreeIter iter;
    gtk_list_store_append(store, &iter);
    gtk_list_store_set(store, &iter, GIMP_INT_STORE_VALUE, items[i], GIMP_INT_STORE_LABEL, label,
                       GIMP_INT_STORE_PIXBUF, thumbnail, -1);
    if (thumbnail != nullptr) g_object_unref(thumbnail);
    g_free(label);
    g_free(name);
    if (gimp_item_is_group(items[i])) {
      gint children_count = 0;
      gint* children = gimp_item_get_children(items[i], &children_count);
      add_menu_layers(store, image, children, children_count, depth + 1);
      g_free(children);
    }
  }
  g_free(image_name);
}

GtkListStore* layer_list(int32_t image_id) {
  GtkListStore* store = gimp_int_store_new();
  if (gimp_image_is_valid(image_id)) {
    gint count = 0;
    gint* layers = gimp_image_get_layers(image_id, &count);
    add_menu_layers(store, image_id, layers, count, 0);
    g_free(layers);
  }
  return store;
}
#endif

// The seam menu's list: "Automatic", then the layers.
GtkListStore* seam_list(GtkListStore* layers) {
#if SORVANE_GTK3
  GtkListStore* store = gimp_int_store_new(nullptr, 0, nullptr);
#else
  GtkListStore* store = gimp_int_store_new();
#endif
  GtkTreeIter iter;
  gtk_list_store_append(store, &iter);
  gtk_list_store_set(store, &iter, GIMP_INT_STORE_VALUE, automatic_seam, GIMP_INT_STORE_LABEL,
                     texts::seam_automatic, -1);
  GtkTreeModel* model = GTK_TREE_MODEL(layers);
  GtkTreeIter from;
  for (gboolean more = gtk_tree_model_get_iter_first(model, &from); more;
       more = gtk_tree_model_iter_next(model, &from)) {
    gint value = 0;
    gchar* label = nullptr;
    GdkPixbuf* thumbnail = nullptr;
    gtk_tree_model_get(model, &from, GIMP_INT_STORE_VALUE, &value, GIMP_INT_STORE_LABEL, &label,
                       GIMP_INT_STORE_PIXBUF, &thumbnail, -1);
    gtk_list_store_append(store, &iter);
    gtk_list_store_set(store, &iter, GIMP_INT_STORE_VALUE, value, GIMP_INT_STORE_LABEL, label,
                       GIMP_INT_STORE_PIXBUF, thumbnail, -1);
    if (thumbnail != nullptr) g_object_unref(thumbnail);
    g_free(label);
  }
  return store;
}

// Names too long for the menu lose their middle, as in GIMP's own layer menus.
GtkWidget* layer_menu(GtkListStore* layers) {
  GtkWidget* menu = GTK_WIDGET(
      g_object_new(GIMP_TYPE_INT_COMBO_BOX, "ellipsize", PANGO_ELLIPSIZE_MIDDLE, nullptr));
  gtk_combo_box_set_model(GTK_COMBO_BOX(menu), GTK_TREE_MODEL(layers));
  return menu;
}

// Room for names of texts::menu_name_chars characters: two photos of one camera differ only
// near the end of their names, which the menus shorten in the middle.
void show_whole_names(GtkWidget* menu) {
#if SORVANE_GTK3
  // The menu's own fixed width request is dropped, so that the text cell's width decides.
  gtk_widget_set_size_request(menu, -1, -1);
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(menu));
  for (GList* cell = cells; cell != nullptr; cell = cell->next) {
    if (GTK_IS_CELL_RENDERER_TEXT(cell->data)) {
      g_object_set(cell->data, "width-chars", texts::menu_name_chars, nullptr);
    }
  }
  g_list_free(cells);
#else
  // GIMP 2.10's fixed width request on its layer menus decides over the text cell's size in
  // GTK+ 2; so the request becomes that many average characters of the menu's font, plus the
  // room of the arrow and the frame.
  constexpr int kArrowAndFrame = 40;
  PangoContext* context = gtk_widget_get_pango_context(menu);
  PangoFontMetrics* metrics = pango_context_get_metrics(context, menu->style->font_desc,
                                                        pango_context_get_language(context));
  const int char_width = pango_font_metrics_get_approximate_char_width(metrics);
  pango_font_metrics_unref(metrics);
  gtk_widget_set_size_request(
      menu, PANGO_PIXELS(char_width * texts::menu_name_chars) + kArrowAndFrame, -1);
#endif
}

// A horizontal box with `spacing` pixels between its children.
GtkWidget* row_box(int spacing) {
#if SORVANE_GTK3
  return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, spacing);
#else
  return gtk_hbox_new(FALSE, spacing);
#endif
}

int32_t active_layer(GtkWidget* menu) {
  gint id = 0;
  if (!gimp_int_combo_box_get_active(GIMP_INT_COMBO_BOX(menu), &id)) return 0;
  return id;
}

// The level spin button shows 0 as "All" and reads "All" back as 0.
gboolean show_all_levels(GtkSpinButton* spin, gpointer /*data*/) {
  if (gtk_spin_button_get_value_as_int(spin) != 0) return FALSE;
  if (std::strcmp(gtk_entry_get_text(GTK_ENTRY(spin)), texts::levels_all) != 0) {
    gtk_entry_set_text(GTK_ENTRY(spin), texts::levels_all);
  }
  return TRUE;
}

gint read_all_levels(GtkSpinButton* spin, gdouble* value, gpointer /*data*/) {
  if (g_ascii_strcasecmp(gtk_entry_get_text(GTK_ENTRY(spin)), texts::levels_all) != 0) {
    return FALSE;
  }
  *value = 0;
  return TRUE;
}

GtkWidget* settings_label(const char* text, GtkWidget* box, GtkWidget* control) {
  GtkWidget* label = gtk_label_new_with_mnemonic(text);
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), control);
  gtk_widget_show(label);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 6);
  return label;
}

// A main-loop source that the preview worker makes ready, from its own thread, when a frame is
// done: the frame is shown at once, with no polling delay on top of the work.
gboolean dispatch_frame(GSource* source, GSourceFunc callback, gpointer data) {
  g_source_set_ready_time(source, -1);
  return callback != nullptr ? callback(data) : G_SOURCE_CONTINUE;
}

GSourceFuncs frame_source_funcs = {nullptr, nullptr, dispatch_frame, nullptr, nullptr, nullptr};

// When SORVANE_PREVIEW_LOG names a file, the dialog appends to it one line per event that the
// preview latency benchmark (bench/preview_latency.sh) times: "open" (the dialog is being
// built), "built" (its widgets are), "shown", "change" (a setting or layer changed), "read" (the
// scaled layers are in) and "frame" (a preview drawn), each with the monotonic clock in
// microseconds.
void log_event(const char* event) {
  static const char* const path = g_getenv("SORVANE_PREVIEW_LOG");
  if (path == nullptr || *path == '\0') return;
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s %" G_GINT64_FORMAT "\n", event, g_get_monotonic_time());
    std::fclose(file);
  }
}

}  // namespace

layer_dialog::layer_dialog(blend_host& host, int32_t image_id, const layer_choice& initial,
                           const blend_settings& settings, dialog_kind kind, settings_store* config)
    : host_(host), image_id_(image_id), kind_(kind), config_(config) {
  log_event("open");
  if (kind_ == dialog_kind::layer_mask) fixed_ = initial;
  const bool overlap = kind_ == dialog_kind::overlap;
#if SORVANE_GTK3
  gimp_ui_init(texts::program_name);
  const char* cancel = "_Cancel";
  const char* ok = "_OK";
#else
  gimp_ui_init(texts::program_name, FALSE);
  const char* cancel = "gtk-cancel";
  const char* ok = "gtk-ok";
#endif
  // Not GIMP 3's GimpProcedureDialog, although the settings live in the procedure's config: that
  // dialog adds its own buttons (Reset, Load Saved Settings, Save Settings, which would not reach
  // the layer menus: layer choices are not in the config and are never remembered), puts Help on
  // a row of its own, pads its content wider and moves the first focus off the first layer menu.
  // Hiding all that would rebuild the dialog GIMP 2.10 shows; a plain GimpDialog is that dialog.
  // The settings controls are bound to the config below, as the procedure dialog binds them.
  const char* title = fixed_    ? texts::layer_mask_dialog_title
                      : overlap ? texts::overlap_dialog_title
                                : texts::dialog_title;
  const char* help_id = fixed_    ? texts::layer_mask_procedure
                        : overlap ? texts::overlap_procedure
                                  : texts::blend_procedure;
  dialog_ = gimp_dialog_new(title, title, nullptr, static_cast<GtkDialogFlags>(0), nullptr, help_id,
                            cancel, GTK_RESPONSE_CANCEL, ok, GTK_RESPONSE_OK, nullptr);
  // Clears dialog_ however the dialog is destroyed, the window system's way included.
  g_signal_connect(dialog_, "destroy", G_CALLBACK(gtk_widget_destroyed), &dialog_);
  gimp_window_set_transient(GTK_WINDOW(dialog_));
  gtk_window_set_resizable(GTK_WINDOW(dialog_), FALSE);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog_));

  GtkWidget* row = row_box(6);
  gtk_container_add(GTK_CONTAINER(content), row);
  gtk_widget_show(row);

  const struct {
    const char* label;
    int32_t layer;
  } entries[3] = {{texts::image_1_label, initial.image1},
                  {texts::image_2_label, initial.image2},
                  {overlap ? texts::seam_label : texts::mask_label, initial.mask}};
  // The layer menus share one list; the layer-mask blend has none.
  GtkListStore* layers = fixed_ ? nullptr : layer_list(image_id_);
  // The layer-mask blend's layers are given: named, not chosen.
  const std::string names[2] = {
      fixed_ ? "Image 1: " + host_.layer_name(initial.image1) + " and its layer mask" : "",
      fixed_ ? "Image 2: " + host_.layer_name(initial.image2) : ""};
  for (int i = 0; fixed_ && i < 2; ++i) {
    GtkWidget* label = gtk_label_new(names[i].c_str());
    gtk_widget_show(label);
    gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 6);
  }
  for (int i = 0; !fixed_ && i < 3; ++i) {
    GtkWidget* label = gtk_label_new_with_mnemonic(entries[i].label);
    gtk_widget_show(label);
    gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 6);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_RIGHT);

    GtkListStore* seams = overlap && i == 2 ? seam_list(layers) : nullptr;
    menus_[i] = layer_menu(seams != nullptr ? seams : layers);
    if (seams != nullptr) g_object_unref(seams);
    show_whole_names(menus_[i]);
    gimp_int_combo_box_set_active(GIMP_INT_COMBO_BOX(menus_[i]), entries[i].layer);
    // The overlap dialog's labels lead to their menus ("_Seam:" above all, to pick a seam layer
    // from the keyboard).
    if (overlap) gtk_label_set_mnemonic_widget(GTK_LABEL(label), menus_[i]);
    gtk_widget_show(menus_[i]);
    gtk_box_pack_start(GTK_BOX(row), menus_[i], FALSE, FALSE, 6);
  }
  if (layers != nullptr) g_object_unref(layers);

  GtkWidget* hint = gtk_label_new(overlap ? texts::seam_hint : texts::mask_hint);
#if SORVANE_GTK3
  gtk_label_set_xalign(GTK_LABEL(hint), 0.0f);
  gtk_widget_set_margin_start(hint, 6);
#else
  gtk_misc_set_alignment(GTK_MISC(hint), 0.0f, 0.5f);
  gtk_misc_set_padding(GTK_MISC(hint), 6, 0);
#endif
  gtk_widget_show(hint);
  gtk_box_pack_start(GTK_BOX(content), hint, FALSE, FALSE, 6);

  GtkWidget* controls = row_box(6);
  gtk_box_pack_start(GTK_BOX(content), controls, FALSE, FALSE, 0);
  gtk_widget_show(controls);
#if SORVANE_GTK3
  // Bound to the config both ways; the range of the selection is set below, as it changes.
  levels_ = gimp_prop_spin_button_new(G_OBJECT(config_), "levels", 1, 10, 0);
#else
  levels_ = gtk_spin_button_new_with_range(0, 2, 1);
#endif
  gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(levels_), FALSE);
  gtk_entry_set_width_chars(GTK_ENTRY(levels_), 4);
  g_signal_connect(levels_, "output", G_CALLBACK(show_all_levels), nullptr);
  g_signal_connect(levels_, "input", G_CALLBACK(read_all_levels), nullptr);
  settings_label(texts::levels_label, controls, levels_);
  gtk_box_pack_start(GTK_BOX(controls), levels_, FALSE, FALSE, 6);
  gtk_widget_show(levels_);
  levels_range_ = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(controls), levels_range_, FALSE, FALSE, 0);
  gtk_widget_show(levels_range_);
  // A layer mask has one value per pixel, the grey mode's; a seam layer's grey value is its mask.
  if (kind_ == dialog_kind::blend) {
#if SORVANE_GTK3
    GtkListStore* modes = gimp_int_store_new(texts::mask_per_channel, mask_mode::per_channel,
                                             texts::mask_grey, mask_mode::grey, nullptr);
    mask_mode_ = gimp_prop_int_combo_box_new(G_OBJECT(config_), "mask-mode", GIMP_INT_STORE(modes));
    g_object_unref(modes);
    // The binding gives the menu the argument's description as tooltip; the menu has none.
    gtk_widget_set_tooltip_text(mask_mode_, nullptr);
#else
    mask_mode_ = gimp_int_combo_box_new(texts::mask_per_channel, mask_mode::per_channel,
                                        texts::mask_grey, mask_mode::grey, nullptr);
#endif
    settings_label(texts::mask_mode_label, controls, mask_mode_);
    gtk_box_pack_start(GTK_BOX(controls), mask_mode_, FALSE, FALSE, 6);
    gtk_widget_show(mask_mode_);
  }

  if (overlap) {
#if SORVANE_GTK3
    add_seam_ =
        gimp_prop_check_button_new(G_OBJECT(config_), "add-seam-layer", texts::add_seam_label);
#else
    add_seam_ = gtk_check_button_new_with_mnemonic(texts::add_seam_label);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(add_seam_), settings.add_seam_layer);
#endif
    gtk_widget_set_tooltip_text(add_seam_, texts::add_seam_tooltip);
    gtk_box_pack_start(GTK_BOX(controls), add_seam_, FALSE, FALSE, 6);
    gtk_widget_show(add_seam_);
    update_add_seam();
  }

  preview_toggle_ = gtk_check_button_new_with_mnemonic(texts::preview_label);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(preview_toggle_), TRUE);
  gtk_box_pack_start(GTK_BOX(content), preview_toggle_, FALSE, FALSE, 6);
  gtk_widget_show(preview_toggle_);
  // A fixed area, so that the dialog keeps its size whatever the selection's shape.
  GtkWidget* frame = gtk_frame_new(nullptr);
  gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
#if SORVANE_GTK3
  gtk_widget_set_halign(frame, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(content), frame, FALSE, FALSE, 6);
#else
  GtkWidget* align = gtk_alignment_new(0.5f, 0.5f, 0.0f, 0.0f);
  gtk_container_add(GTK_CONTAINER(align), frame);
  gtk_box_pack_start(GTK_BOX(content), align, FALSE, FALSE, 6);
  gtk_widget_show(align);
#endif
  // A preview area of our own, not GimpAspectPreview: that previews one drawable, its own
  // pixels handed to a filter callback that renders them on the GTK thread whenever the view
  // changes. This preview is the blend of three layers chosen in the menus (they change while the
  // dialog is open), read scaled from the editor and blended by a worker thread off the GTK
  // thread, with a note below saying why when there is none: neither its source nor its thread
  // is the aspect preview's.
  preview_ = gimp_preview_area_new();
  gtk_widget_set_size_request(preview_, preview_side, preview_side);
  gtk_container_add(GTK_CONTAINER(frame), preview_);
  gtk_widget_show(preview_);
  gtk_widget_show(frame);
  preview_note_ = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(preview_note_), TRUE);
  // Two lines of room for the longest reason, so that a reason coming or going does not
  // change the dialog's size.
  gtk_widget_set_size_request(preview_note_, preview_side * 3, 40);
  gtk_widget_show(preview_note_);
  gtk_box_pack_start(GTK_BOX(content), preview_note_, FALSE, FALSE, 0);

  // GIMP 3's controls show the config's settings already; a range below its levels brings them
  // down to the range's top, as GIMP 2.10's spin button does with its own.
  update_level_range();
#if SORVANE_GTK3
  static_cast<void>(settings);
#else
  gtk_spin_button_set_value(GTK_SPIN_BUTTON(levels_), settings.levels);
  if (mask_mode_ != nullptr) {
    gimp_int_combo_box_set_active(
        GIMP_INT_COMBO_BOX(mask_mode_),
        settings.mask_mode == mask_mode::grey ? mask_mode::grey : mask_mode::per_channel);
  }
#endif

  frame_source_ = g_source_new(&frame_source_funcs, sizeof(GSource));
  g_source_set_callback(frame_source_, on_frame_ready, this, nullptr);
  g_source_attach(frame_source_, nullptr);
  // Safe from the worker's thread: it only sets the source's ready time and wakes the loop.
  worker_ = std::make_unique<preview_worker>(
      [source = frame_source_] { g_source_set_ready_time(source, 0); });
  for (GtkWidget* menu : menus_) {
    if (menu != nullptr) g_signal_connect(menu, "changed", G_CALLBACK(on_layers_changed), this);
  }
#if SORVANE_GTK3
  // The preview follows the config, not the controls: a control's own signal can come before
  // its binding has set the config.
  g_signal_connect(config_, "notify::levels", G_CALLBACK(on_config_changed), this);
  if (mask_mode_ != nullptr) {
    g_signal_connect(config_, "notify::mask-mode", G_CALLBACK(on_config_changed), this);
  }
#else
  g_signal_connect(levels_, "value-changed", G_CALLBACK(on_setting_changed), this);
  if (mask_mode_ != nullptr) {
    g_signal_connect(mask_mode_, "changed", G_CALLBACK(on_setting_changed), this);
  }
#endif
  g_signal_connect(preview_toggle_, "toggled", G_CALLBACK(on_setting_changed), this);
  g_signal_connect_after(preview_, "size-allocate", G_CALLBACK(on_preview_allocated), this);
  g_signal_connect(dialog_, "map", G_CALLBACK(on_dialog_mapped), nullptr);
  log_event("built");
  update_preview();
}

layer_dialog::~layer_dialog() {
#if SORVANE_GTK3
  g_signal_handlers_disconnect_by_data(config_, this);  // the config outlives the dialog
#endif
  worker_.reset();  // first: its thread touches the frame source
  if (frame_source_ != nullptr) {
    g_source_destroy(frame_source_);
    g_source_unref(frame_source_);
  }
  if (dialog_ == nullptr) return;
  gtk_widget_destroy(dialog_);
#if SORVANE_GTK3
  // Send the destruction to the X server now: otherwise the dead dialog stays on the screen
  // while the blend runs, until the plug-in process ends.
  gdk_display_flush(gdk_display_get_default());
#endif
}

std::optional<layer_choice> layer_dialog::run() {
  if (dialog_ == nullptr) return std::nullopt;
  for (;;) {
    gtk_widget_show(dialog_);
    const gint response = gimp_dialog_run(GIMP_DIALOG(dialog_));
    if (dialog_ == nullptr) return std::nullopt;  // destroyed from outside while running
    if (response == GTK_RESPONSE_OK) return chosen();
    if (response == GTK_RESPONSE_CANCEL || response == GTK_RESPONSE_DELETE_EVENT) {
      return std::nullopt;
    }
  }
}

blend_settings layer_dialog::settings() const {
  blend_settings settings;
#if SORVANE_GTK3
  g_object_get(config_, "levels", &settings.levels, nullptr);
  settings.mask_mode = mask_mode::grey;
  if (mask_mode_ != nullptr) g_object_get(config_, "mask-mode", &settings.mask_mode, nullptr);
  if (add_seam_ != nullptr) {
    gboolean add = FALSE;
    g_object_get(config_, "add-seam-layer", &add, nullptr);
    settings.add_seam_layer = add != FALSE;
  }
  return settings;
#else
  if (dialog_ == nullptr) return settings;
  settings.levels = gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(levels_));
  if (add_seam_ != nullptr) {
    settings.add_seam_layer = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(add_seam_));
  }
  if (mask_mode_ == nullptr) {
    settings.mask_mode = mask_mode::grey;
    return settings;
  }
  gint mode = mask_mode::per_channel;
  if (gimp_int_combo_box_get_active(GIMP_INT_COMBO_BOX(mask_mode_), &mode)) {
    settings.mask_mode = mode;
  }
  return settings;
#endif
}

layer_choice layer_dialog::chosen() const {
  if (fixed_) return *fixed_;
  return {active_layer(menus_[0]), active_layer(menus_[1]), active_layer(menus_[2])};
}

void layer_dialog::on_layers_changed(GtkWidget* /*widget*/, gpointer self) {
  auto* dialog = static_cast<layer_dialog*>(self);
  dialog->update_level_range();
  dialog->update_add_seam();
  dialog->update_preview();
}

// Only the automatic seam can be added: a chosen seam layer is already one. The check box keeps
// its state, so that choosing "Automatic" again brings it back.
void layer_dialog::update_add_seam() {
  if (add_seam_ == nullptr) return;
  gtk_widget_set_sensitive(add_seam_, chosen().mask == automatic_seam);
}

void layer_dialog::on_setting_changed(GtkWidget* /*widget*/, gpointer self) {
  static_cast<layer_dialog*>(self)->update_preview();
}

#if SORVANE_GTK3
void layer_dialog::on_config_changed(GObject* /*config*/, GParamSpec* /*property*/, gpointer self) {
  static_cast<layer_dialog*>(self)->update_preview();
}
#endif

// Users choose from 1 to the level count of image 1's selection (of the union of both layers for
// the overlap blend); "All" is 0.
void layer_dialog::update_level_range() {
  int32_t count = 2;
  const layer_choice layers = chosen();
  const int32_t image1 = layers.image1;
  const bool overlap = kind_ == dialog_kind::overlap;
  try {
    if (overlap && host_.is_image_layer(image1) && host_.is_image_layer(layers.image2)) {
      int64_t x1 = INT64_MAX, y1 = INT64_MAX, x2 = INT64_MIN, y2 = INT64_MIN;
      for (const int32_t layer : {image1, layers.image2}) {
        int32_t x = 0, y = 0;
        host_.layer_offsets(layer, x, y);
        x1 = std::min<int64_t>(x1, x);
        y1 = std::min<int64_t>(y1, y);
        x2 = std::max<int64_t>(x2, int64_t{x} + host_.layer_width(layer));
        y2 = std::max<int64_t>(y2, int64_t{y} + host_.layer_height(layer));
      }
      if (x2 - x1 <= MAX_SIDE && y2 - y1 <= MAX_SIDE) {
        count = blend_level_count(static_cast<int32_t>(x2 - x1), static_cast<int32_t>(y2 - y1));
      }
    } else if (!overlap && host_.is_image_layer(image1)) {
      const layer_bounds b = host_.mask_bounds(image1);
      if (b.x2 > b.x1 && b.y2 > b.y1) count = blend_level_count(b.x2 - b.x1, b.y2 - b.y1);
    }
  } catch (const std::exception&) {
    // A selection the blend refuses keeps the last range; OK then gives the reason.
  }
  gtk_spin_button_set_range(GTK_SPIN_BUTTON(levels_), 0, count);
  gchar* range = g_strdup_printf("1 to %d or %s (%d levels)", count, texts::levels_all, count);
  gtk_label_set_text(GTK_LABEL(levels_range_), range);
  g_free(range);
  gchar* tip = g_strdup_printf(
      "How many pyramid levels the blend uses: 1 to %d for this %s, or %s (%d levels), "
      "the classic blend, whose lowest frequencies wash colours across the whole picture. "
      "Fewer levels keep each side's colours on its own side (5 to 7 suit most photos); "
      "too few show the seam.",
      count, overlap ? "union of the layers" : "selection", texts::levels_all, count);
  gtk_widget_set_tooltip_text(levels_, tip);
  gtk_widget_set_tooltip_text(levels_range_, tip);
  g_free(tip);
}

void layer_dialog::update_preview() {
  log_event("change");
  worker_->clear();
  if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(preview_toggle_))) {
    frame_.reset();
    gtk_label_set_text(GTK_LABEL(preview_note_), "");
    draw_frame();
    return;
  }
  std::string problem;
  try {
    std::optional<preview_job> job =
        fixed_ ? prepare_layer_mask_preview(host_, fixed_->image1, settings().levels, problem)
        : kind_ == dialog_kind::overlap
            ? prepare_overlap_preview(host_, {chosen().image1, chosen().image2, chosen().mask},
                                      settings().levels, problem)
            : prepare_preview(host_, chosen(), settings(), problem);
    if (job) {
      log_event("read");
      worker_->submit(std::move(*job));
      problem.clear();
    }
  } catch (const std::exception&) {
    problem = "No preview of these layers.";
  }
  gtk_label_set_text(GTK_LABEL(preview_note_), problem.c_str());
  if (!problem.empty()) {
    frame_.reset();
    draw_frame();
  }
}

gboolean layer_dialog::on_frame_ready(gpointer self) {
  auto* dialog = static_cast<layer_dialog*>(self);
  std::optional<preview_frame> frame = dialog->worker_->take();
  if (frame) {
    gtk_label_set_text(GTK_LABEL(dialog->preview_note_), frame->problem.c_str());
    dialog->frame_ = std::move(frame);
    dialog->draw_frame();
    log_event("frame");
  }
  return G_SOURCE_CONTINUE;
}

void layer_dialog::on_dialog_mapped(GtkWidget* /*widget*/, gpointer /*self*/) {
  log_event("shown");
}

void layer_dialog::on_preview_allocated(GtkWidget* /*widget*/, GdkRectangle* /*allocation*/,
                                        gpointer self) {
  static_cast<layer_dialog*>(self)->draw_frame();
}

// The frame centred in the area on the dialog's background (GTK+ 2) or a neutral grey (GTK 3,
// whose themes paint no plain colour to read); nothing but that when there is none.
void layer_dialog::draw_frame() {
  GimpPreviewArea* area = GIMP_PREVIEW_AREA(preview_);
#if SORVANE_GTK3
  constexpr guchar kGrey = 0x80;
  gimp_preview_area_fill(area, 0, 0, preview_side, preview_side, kGrey, kGrey, kGrey);
#else
  const GdkColor background = preview_->style->bg[GTK_STATE_NORMAL];
  gimp_preview_area_fill(area, 0, 0, preview_side, preview_side, background.red >> 8,
                         background.green >> 8, background.blue >> 8);
#endif
  if (frame_ && frame_->problem.empty() && !frame_->pixels.empty()) {
    static const GimpImageType types[] = {GIMP_GRAY_IMAGE, GIMP_GRAYA_IMAGE, GIMP_RGB_IMAGE,
                                          GIMP_RGBA_IMAGE};
    gimp_preview_area_draw(area, (preview_side - frame_->width) / 2,
                           (preview_side - frame_->height) / 2, frame_->width, frame_->height,
                           types[frame_->channels - 1], frame_->pixels.data(),
                           frame_->width * frame_->channels);
  }
}

}  // namespace sorvane::plugin
