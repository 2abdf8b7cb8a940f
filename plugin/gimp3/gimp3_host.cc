#include "gimp3_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "process_buffers.h"

namespace sorvane::plugin {

// The run logic names the editor's pixel types by their values.
static_assert(GIMP_RGB_IMAGE == int{image_type::rgb} && GIMP_RGBA_IMAGE == int{image_type::rgba} &&
              GIMP_GRAY_IMAGE == int{image_type::gray} &&
              GIMP_GRAYA_IMAGE == int{image_type::graya} &&
              GIMP_INDEXED_IMAGE == int{image_type::indexed} &&
              GIMP_INDEXEDA_IMAGE == int{image_type::indexeda});

namespace {

// A layer of any image by its item ID, or null when there is none. Every query below accepts
// null, so a layer deleted while the dialog is open ends in a refusal, not a crash.
GimpDrawable* layer_drawable(int32_t id) {
  GimpLayer* layer = gimp_layer_get_by_id(id);
  return layer != nullptr ? GIMP_DRAWABLE(layer) : nullptr;
}

// A layer or a layer mask by its item ID, for the queries and reads that take both.
GimpDrawable* any_drawable(int32_t id) {
  GimpDrawable* drawable = layer_drawable(id);
  if (drawable != nullptr) return drawable;
  GimpItem* item = gimp_item_get_by_id(id);
  return item != nullptr && gimp_item_is_layer_mask(item) ? GIMP_DRAWABLE(item) : nullptr;
}

bool is_mask(GimpDrawable* drawable) { return gimp_item_is_layer_mask(GIMP_ITEM(drawable)); }

// A layer mask's samples as the opacity GIMP composites its layer with: linear grey at every
// precision.
const Babl* mask_format(GimpDrawable* drawable, const char* type) {
  char name[16];
  std::snprintf(name, sizeof name, "Y %s", type);
  return babl_format_with_space(name, gimp_drawable_get_format(drawable));
}

// The bytes of `read_rect` and `write_rect`. An 8-bit drawable's own format, linear or not, so
// that the stored bytes go in and come out unchanged; higher precisions (which the blend reads
// as samples) through the 8-bit non-linear format in the drawable's colour space.
const Babl* byte_format(GimpDrawable* drawable) {
  if (is_mask(drawable)) return mask_format(drawable, "u8");
  const Babl* own = gimp_drawable_get_format(drawable);
  if (babl_format_get_type(own, 0) == babl_type("u8")) return own;
  const bool alpha = gimp_drawable_has_alpha(drawable);
  const char* name = gimp_drawable_is_gray(drawable) ? (alpha ? "Y'A u8" : "Y' u8")
                                                     : (alpha ? "R'G'B'A u8" : "R'G'B' u8");
  return babl_format_with_space(name, own);
}

// A layer above 8 bits in its own components and colour curve (linear, the space's curve, or
// the perceptual one) and its own colour space, with samples of `format`: the image's own
// numbers, as GIMP's filters see them, only widened to float where they are not 16-bit.
const Babl* sample_babl_format(GimpDrawable* drawable, sample_format format) {
  if (is_mask(drawable))
    return mask_format(drawable, format == sample_format::u16 ? "u16" : "float");
  const Babl* own = gimp_drawable_get_format(drawable);
  const BablModelFlag flags = babl_get_model_flags(babl_format_get_model(own));
  const bool gray = gimp_drawable_is_gray(drawable);
  const char* components = (flags & BABL_MODEL_FLAG_LINEAR) != 0       ? (gray ? "Y" : "RGB")
                           : (flags & BABL_MODEL_FLAG_PERCEPTUAL) != 0 ? (gray ? "Y~" : "R~G~B~")
                                                                       : (gray ? "Y'" : "R'G'B'");
  char name[32];
  std::snprintf(name, sizeof name, "%s%s %s", components,
                gimp_drawable_has_alpha(drawable) ? "A" : "",
                format == sample_format::u16 ? "u16" : "float");
  return babl_format_with_space(name, own);
}

GeglRectangle gegl_rect(const pixel_rect& rect) {
  return GeglRectangle{rect.x, rect.y, rect.width, rect.height};
}

}  // namespace

gimp3_host::gimp3_host(GimpImage* image, GimpProcedureConfig* config)
    : image_(image), config_(config) {}

gimp3_host::~gimp3_host() = default;

std::vector<int32_t> gimp3_host::image_layers() {
  std::vector<int32_t> ids;
  GimpLayer** layers = gimp_image_get_layers(image_);
  for (GimpLayer** layer = layers; layer != nullptr && *layer != nullptr; ++layer) {
    ids.push_back(gimp_item_get_id(GIMP_ITEM(*layer)));
  }
  g_free(layers);
  return ids;
}

bool gimp3_host::is_image_layer(int32_t layer) {
  GimpDrawable* drawable = layer_drawable(layer);
  // A deleted layer lives on in the undo history: its ID still finds it, but it is not valid.
  if (drawable == nullptr || !gimp_item_is_valid(GIMP_ITEM(drawable))) return false;
  GimpImage* owner = gimp_item_get_image(GIMP_ITEM(drawable));
  return owner != nullptr && gimp_image_get_id(owner) == gimp_image_get_id(image_);
}

bool gimp3_host::is_group(int32_t layer) {
  GimpDrawable* drawable = layer_drawable(layer);
  return drawable != nullptr && gimp_item_is_group(GIMP_ITEM(drawable));
}

layer_bounds gimp3_host::mask_bounds(int32_t layer) {
  layer_bounds bounds;
  GimpDrawable* drawable = layer_drawable(layer);
  if (drawable != nullptr) {
    gimp_drawable_mask_bounds(drawable, &bounds.x1, &bounds.y1, &bounds.x2, &bounds.y2);
  }
  return bounds;
}

int32_t gimp3_host::layer_bpp(int32_t layer) {
  GimpDrawable* drawable = any_drawable(layer);
  if (drawable == nullptr) return 0;
  return babl_format_get_bytes_per_pixel(byte_format(drawable));
}

int32_t gimp3_host::layer_type(int32_t layer) {
  GimpDrawable* drawable = layer_drawable(layer);
  return drawable != nullptr ? static_cast<int32_t>(gimp_drawable_type(drawable)) : -1;
}

int32_t gimp3_host::layer_width(int32_t layer) {
  GimpDrawable* drawable = any_drawable(layer);
  return drawable != nullptr ? gimp_drawable_get_width(drawable) : 0;
}

int32_t gimp3_host::layer_height(int32_t layer) {
  GimpDrawable* drawable = any_drawable(layer);
  return drawable != nullptr ? gimp_drawable_get_height(drawable) : 0;
}

void gimp3_host::layer_offsets(int32_t layer, int32_t& x, int32_t& y) {
  x = 0;
  y = 0;
  GimpDrawable* drawable = any_drawable(layer);
  if (drawable != nullptr) gimp_drawable_get_offsets(drawable, &x, &y);
}

void gimp3_host::read_rect(int32_t layer, const pixel_rect& rect, uint8_t* pixels) {
  GimpDrawable* drawable = any_drawable(layer);
  if (drawable == nullptr) return;
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  const GeglRectangle area = gegl_rect(rect);
  gegl_buffer_get(buffer, &area, 1.0, byte_format(drawable), pixels, GEGL_AUTO_ROWSTRIDE,
                  GEGL_ABYSS_NONE);
  g_object_unref(buffer);
}

sample_format gimp3_host::layer_format(int32_t layer) {
  GimpDrawable* drawable = any_drawable(layer);
  if (drawable == nullptr) return sample_format::u8;
  const Babl* type = babl_format_get_type(gimp_drawable_get_format(drawable), 0);
  if (type == babl_type("u8")) return sample_format::u8;
  if (type == babl_type("u16")) return sample_format::u16;
  // Half, 32-bit integer and double samples: float holds what the blend can use of them.
  return sample_format::unit_float;
}

void gimp3_host::read_samples(int32_t layer, const pixel_rect& rect, sample_format format,
                              void* samples) {
  GimpDrawable* drawable = any_drawable(layer);
  if (drawable == nullptr) return;
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  const GeglRectangle area = gegl_rect(rect);
  gegl_buffer_get(buffer, &area, 1.0, sample_babl_format(drawable, format), samples,
                  GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref(buffer);
}

bool gimp3_host::selection_is_empty() { return gimp_selection_is_empty(image_); }

void gimp3_host::read_selection(const pixel_rect& canvas_rect, uint8_t* values) {
  GimpSelection* selection = gimp_image_get_selection(image_);
  if (selection == nullptr) return;
  GeglBuffer* buffer = gimp_drawable_get_buffer(GIMP_DRAWABLE(selection));
  const GeglRectangle area = gegl_rect(canvas_rect);
  gegl_buffer_get(buffer, &area, 1.0, babl_format("Y u8"), values, GEGL_AUTO_ROWSTRIDE,
                  GEGL_ABYSS_NONE);
  g_object_unref(buffer);
}

void gimp3_host::undo_group_start() { gimp_image_undo_group_start(image_); }

void gimp3_host::undo_group_end() { gimp_image_undo_group_end(image_); }

int32_t gimp3_host::create_layer(const char* name, int32_t width, int32_t height, int32_t type) {
  GimpLayer* layer = gimp_layer_new(image_, name, width, height, static_cast<GimpImageType>(type),
                                    100.0, GIMP_LAYER_MODE_NORMAL);
  return layer != nullptr ? gimp_item_get_id(GIMP_ITEM(layer)) : 0;
}

void gimp3_host::set_offsets(int32_t layer, int32_t x, int32_t y) {
  GimpLayer* result = gimp_layer_get_by_id(layer);
  if (result != nullptr) gimp_layer_set_offsets(result, x, y);
}

void gimp3_host::insert_layer(int32_t layer, int32_t position) {
  GimpLayer* result = gimp_layer_get_by_id(layer);
  if (result != nullptr) gimp_image_insert_layer(image_, result, nullptr, position);
}

namespace {

// Straight into the layer's own buffer: the layer is not in the image yet, so there is no undo
// to record and nothing to redraw (a shadow merge would need an attached layer). The flush sends
// every tile before the layer is added.
void write_buffer(GimpDrawable* drawable, const pixel_rect& rect, const Babl* format,
                  const void* data) {
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  const GeglRectangle area = gegl_rect(rect);
  gegl_buffer_set(buffer, &area, 0, format, data, GEGL_AUTO_ROWSTRIDE);
  gegl_buffer_flush(buffer);
  g_object_unref(buffer);
}

}  // namespace

void gimp3_host::write_rect(int32_t layer, const pixel_rect& rect, const uint8_t* pixels) {
  GimpDrawable* drawable = layer_drawable(layer);
  if (drawable != nullptr) write_buffer(drawable, rect, byte_format(drawable), pixels);
}

void gimp3_host::write_samples(int32_t layer, const pixel_rect& rect, sample_format format,
                               const void* samples) {
  GimpDrawable* drawable = layer_drawable(layer);
  if (drawable != nullptr) {
    write_buffer(drawable, rect, sample_babl_format(drawable, format), samples);
  }
}

void gimp3_host::delete_layer(int32_t layer) {
  GimpLayer* result = gimp_layer_get_by_id(layer);
  if (result != nullptr) gimp_item_delete(GIMP_ITEM(result));
}

int32_t gimp3_host::layer_mask(int32_t layer) {
  GimpLayer* item = gimp_layer_get_by_id(layer);
  GimpLayerMask* mask = item != nullptr ? gimp_layer_get_mask(item) : nullptr;
  return mask != nullptr ? gimp_item_get_id(GIMP_ITEM(mask)) : 0;
}

int32_t gimp3_host::layer_below(int32_t layer) {
  GimpLayer* item = gimp_layer_get_by_id(layer);
  if (item == nullptr) return 0;
  // The layer's siblings, top first: its group's children or the image's top-level layers.
  GimpItem* parent = gimp_item_get_parent(GIMP_ITEM(item));
  std::vector<int32_t> ids;
  if (parent != nullptr) {
    GimpItem** children = gimp_item_get_children(parent);
    for (GimpItem** child = children; child != nullptr && *child != nullptr; ++child) {
      ids.push_back(gimp_item_get_id(*child));
    }
    g_free(children);
  } else {
    ids = image_layers();
  }
  for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
    if (ids[i] == layer) return ids[i + 1];
  }
  return 0;
}

std::string gimp3_host::layer_name(int32_t layer) {
  GimpDrawable* drawable = layer_drawable(layer);
  if (drawable == nullptr) return {};
  gchar* name = gimp_item_get_name(GIMP_ITEM(drawable));
  std::string text = name != nullptr ? name : "";
  g_free(name);
  return text;
}

void gimp3_host::insert_layer_above(int32_t layer, int32_t reference) {
  GimpLayer* result = gimp_layer_get_by_id(layer);
  GimpLayer* above = gimp_layer_get_by_id(reference);
  if (result == nullptr || above == nullptr) return;
  GimpItem* parent = gimp_item_get_parent(GIMP_ITEM(above));
  gimp_image_insert_layer(image_, result, parent != nullptr ? GIMP_LAYER(parent) : nullptr,
                          gimp_image_get_item_position(image_, GIMP_ITEM(above)));
}

void gimp3_host::progress_init(const char* text) { gimp_progress_init(text); }

void gimp3_host::progress_update(double fraction) { gimp_progress_update(fraction); }

void gimp3_host::progress_end() { gimp_progress_end(); }

void gimp3_host::message(const char* text) { gimp_message(text); }

void gimp3_host::displays_flush() { gimp_displays_flush(); }

// The dialog's controls are bound to the config: it starts on the config's settings and leaves
// the chosen ones there.
void gimp3_host::dialog_open(const layer_choice& initial, const blend_settings& settings) {
  dialog_ = std::make_unique<layer_dialog>(*this, gimp_image_get_id(image_), initial, settings,
                                           dialog_kind::blend, config_);
}

void gimp3_host::mask_dialog_open(const layer_choice& layers, const blend_settings& settings) {
  dialog_ = std::make_unique<layer_dialog>(*this, gimp_image_get_id(image_), layers, settings,
                                           dialog_kind::layer_mask, config_);
}

void gimp3_host::overlap_dialog_open(const layer_choice& initial, const blend_settings& settings) {
  dialog_ = std::make_unique<layer_dialog>(*this, gimp_image_get_id(image_), initial, settings,
                                           dialog_kind::overlap, config_);
}

std::optional<layer_choice> gimp3_host::dialog_run() {
  if (!dialog_) return std::nullopt;
  return dialog_->run();
}

// The config's, which the dialog's controls are bound to.
blend_settings gimp3_host::dialog_settings() {
  return dialog_ ? dialog_->settings() : blend_settings{};
}

// GIMP loads the config with the last run's values before an interactive run and a run with last
// values.
blend_settings gimp3_host::last_settings() {
  blend_settings settings;
  if (config_ == nullptr) return settings;
  g_object_get(config_, "levels", &settings.levels, nullptr);
  if (has_mask_mode()) g_object_get(config_, "mask-mode", &settings.mask_mode, nullptr);
  if (has_property("add-seam-layer")) {
    gboolean add = FALSE;
    g_object_get(config_, "add-seam-layer", &add, nullptr);
    settings.add_seam_layer = add != FALSE;
  }
  return settings;
}

// The dialog left them in the config; whether GIMP saves it is known once the run has ended.
void gimp3_host::keep_settings(const blend_settings& /*settings*/) { settings_chosen_ = true; }

// GIMP saves a run's config for the next run in two places: a parasite of the image, which an
// interactive run on that image loads first, and a file of the profile for every other run. It
// saves them only after an interactive run that succeeds, so settings chosen in a dialog that
// Filters > Repeat showed (a run with last values), or in one whose blend was then refused,
// would be lost. Those runs save them here, in both places, as GIMP saves them (libgimp has no
// public call for it).
void gimp3_host::save_unsaved_settings(GimpRunMode run_mode, run_status status) {
  if (config_ == nullptr || !settings_chosen_) return;
  if (run_mode == GIMP_RUN_INTERACTIVE && status == run_status::success) return;  // GIMP's own
  const char* type = G_OBJECT_TYPE_NAME(config_);

  gchar* values = gimp_config_serialize_to_string(GIMP_CONFIG(config_), nullptr);
  gchar* parasite_name = g_strconcat(type, "-last", nullptr);
  GimpParasite* parasite = gimp_parasite_new(parasite_name, GIMP_PARASITE_PERSISTENT,
                                             static_cast<guint32>(std::strlen(values) + 1), values);
  gimp_image_attach_parasite(image_, parasite);
  gimp_parasite_free(parasite);
  g_free(parasite_name);
  g_free(values);

  gchar* name = g_strconcat(type, ".last", nullptr);
  GFile* folder = gimp_directory_file("plug-in-settings", nullptr);
  GFile* file = g_file_get_child(folder, name);
  g_free(name);
  g_file_make_directory_with_parents(folder, nullptr, nullptr);  // fails when it exists
  GError* error = nullptr;
  if (!gimp_config_serialize_to_file(GIMP_CONFIG(config_), file, "settings", "end of settings",
                                     nullptr, &error)) {
    g_printerr("sorvane: the settings were not kept: %s\n", error->message);
    g_error_free(error);
  }
  g_object_unref(file);
  g_object_unref(folder);
}

// The layer-mask procedure's config keeps the levels only; the overlap blend's, the levels and
// "add-seam-layer".
bool gimp3_host::has_mask_mode() const { return has_property("mask-mode"); }

bool gimp3_host::has_property(const char* name) const {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(config_), name) != nullptr;
}

// The editor's own preview scaling of the rectangle, in the format the editor names (its
// previews keep a layer's precision), converted to the numbers the blend reads.
bool gimp3_host::read_scaled(int32_t layer, const pixel_rect& rect, int32_t width, int32_t height,
                             std::vector<float>& samples, int32_t& channels) {
  GimpDrawable* drawable = any_drawable(layer);
  if (drawable == nullptr || !gimp_item_is_valid(GIMP_ITEM(drawable))) return false;
  const Babl* from = gimp_drawable_get_thumbnail_format(drawable);
  if (from == nullptr) return false;
  gint out_width = 0;
  gint out_height = 0;
  gint out_bpp = 0;
  GBytes* data =
      gimp_drawable_get_sub_thumbnail_data(drawable, rect.x, rect.y, rect.width, rect.height, width,
                                           height, &out_width, &out_height, &out_bpp);
  if (data == nullptr) return false;
  gsize size = 0;
  const auto* bytes = static_cast<const uint8_t*>(g_bytes_get_data(data, &size));
  const long pixels = static_cast<long>(width) * height;
  const bool fits = out_width == width && out_height == height &&
                    out_bpp == babl_format_get_bytes_per_pixel(from) &&
                    size >= static_cast<gsize>(pixels) * out_bpp;
  try {
    if (fits) {
      if (layer_format(layer) == sample_format::u8) {
        // Whole bytes, as the blend reads them.
        const Babl* to = byte_format(drawable);
        channels = babl_format_get_n_components(to);
        std::vector<uint8_t> converted(static_cast<std::size_t>(pixels) * channels);
        babl_process(babl_fish(from, to), bytes, converted.data(), pixels);
        samples.assign(converted.begin(), converted.end());
      } else {
        const Babl* to = sample_babl_format(drawable, sample_format::unit_float);
        channels = babl_format_get_n_components(to);
        samples.resize(static_cast<std::size_t>(pixels) * channels);
        babl_process(babl_fish(from, to), bytes, samples.data(), pixels);
        unit_to_samples(samples.data(), pixels * channels, samples.data());
      }
    }
  } catch (...) {
    g_bytes_unref(data);
    throw;
  }
  g_bytes_unref(data);
  return fits;
}

// The blend's numbers of image 1 (its own components and curve, as floats of the 0 to 1
// scale) to 8-bit sRGB with its curve, the preview area's pixels.
preview_display_fn gimp3_host::preview_display(int32_t layer) {
  GimpDrawable* drawable = layer_drawable(layer);
  if (drawable == nullptr) return {};
  const bool alpha = gimp_drawable_has_alpha(drawable);
  const char* name = gimp_drawable_is_gray(drawable) ? (alpha ? "Y'A u8" : "Y' u8")
                                                     : (alpha ? "R'G'B'A u8" : "R'G'B' u8");
  const Babl* fish =
      babl_fish(sample_babl_format(drawable, sample_format::unit_float), babl_format(name));
  return [fish](const float* samples, std::ptrdiff_t pixels, int32_t channels, uint8_t* out) {
    std::vector<float> unit(static_cast<std::size_t>(pixels) * channels);
    samples_to_unit(samples, pixels * channels, unit.data());
    babl_process(fish, unit.data(), out, pixels);
  };
}

void gimp3_host::dialog_close() { dialog_.reset(); }

// GLib's g_try_malloc: null on failure instead of g_malloc's abort.
// The plug-in process makes one run: its buffers stay mapped until it exits.
uint8_t* gimp3_host::buffer_try_alloc(std::size_t bytes) { return process_buffer_alloc(bytes); }

void gimp3_host::buffer_free(uint8_t* buffer) { process_buffer_release(buffer); }

// The user's "Number of threads to use" preference, handed to every plug-in.
int32_t gimp3_host::worker_threads() {
  const gint threads = gimp_get_num_processors();
  return threads > 0 ? threads : 0;
}

}  // namespace sorvane::plugin
