#include "gimp2_host.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "blend_run.h"
#include "procedure_texts.h"
#include "process_buffers.h"

namespace sorvane::plugin {

// The run logic names the editor's pixel types by their values.
static_assert(GIMP_RGB_IMAGE == int{image_type::rgb} && GIMP_RGBA_IMAGE == int{image_type::rgba} &&
              GIMP_GRAY_IMAGE == int{image_type::gray} &&
              GIMP_GRAYA_IMAGE == int{image_type::graya} &&
              GIMP_INDEXED_IMAGE == int{image_type::indexed} &&
              GIMP_INDEXEDA_IMAGE == int{image_type::indexeda});

namespace {

// Every pixel goes through GEGL buffers, none through pixel regions: the first GEGL call turns
// the plug-in to the drawables' real precision, after which pixel regions of a layer above 8
// bits no longer match the tiles GIMP sends, and the plug-in dies.

// The bytes of `read_rect` and `write_rect`: the drawable's components, 8-bit with the colour
// space's curve. These are the bytes pixel regions give at every precision, so an 8-bit image
// (linear ones too) blends exactly as it always has.
bool is_mask(gint32 drawable) {
  return gimp_item_is_layer_mask(drawable) || gimp_item_is_channel(drawable);
}

// A layer mask's own samples are the opacity GIMP composites its layer with, linear at every
// precision ("Y u8" of an 8-bit image's mask holds its stored bytes, which a perceptual export
// would change).
const Babl* byte_format(gint32 drawable) {
  if (is_mask(drawable)) {
    return babl_format_with_space("Y u8", gimp_drawable_get_format(drawable));
  }
  const bool alpha = gimp_drawable_has_alpha(drawable);
  const char* name = gimp_drawable_is_gray(drawable) ? (alpha ? "Y'A u8" : "Y' u8")
                                                     : (alpha ? "R'G'B'A u8" : "R'G'B' u8");
  return babl_format_with_space(name, gimp_drawable_get_format(drawable));
}

// A layer above 8 bits in its own components, curve (linear or the space's) and colour space,
// with samples of `format`.
const Babl* sample_babl_format(gint32 drawable, sample_format format) {
  const Babl* own = gimp_drawable_get_format(drawable);
  if (is_mask(drawable)) {
    return babl_format_with_space(format == sample_format::u16 ? "Y u16" : "Y float", own);
  }
  const BablModelFlag flags = babl_get_model_flags(babl_format_get_model(own));
  const bool gray = gimp_drawable_is_gray(drawable);
  const char* components =
      (flags & BABL_MODEL_FLAG_LINEAR) != 0 ? (gray ? "Y" : "RGB") : (gray ? "Y'" : "R'G'B'");
  char name[32];
  std::snprintf(name, sizeof name, "%s%s %s", components,
                gimp_drawable_has_alpha(drawable) ? "A" : "",
                format == sample_format::u16 ? "u16" : "float");
  return babl_format_with_space(name, own);
}

void buffer_get(gint32 drawable, const pixel_rect& rect, const Babl* format, void* data) {
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  const GeglRectangle area{rect.x, rect.y, rect.width, rect.height};
  gegl_buffer_get(buffer, &area, 1.0, format, data, GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
  g_object_unref(buffer);
}

// Straight into the layer's own buffer: the layer is not in the image yet, so there is no undo
// to record and nothing to redraw (a shadow merge would need an attached layer). The flush sends
// every tile before the layer is added.
void buffer_set(gint32 drawable, const pixel_rect& rect, const Babl* format, const void* data) {
  GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
  const GeglRectangle area{rect.x, rect.y, rect.width, rect.height};
  gegl_buffer_set(buffer, &area, 0, format, data, GEGL_AUTO_ROWSTRIDE);
  gegl_buffer_flush(buffer);
  g_object_unref(buffer);
}

}  // namespace

gimp2_host::~gimp2_host() = default;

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

bool gimp2_host::is_group(int32_t layer) {
  return gimp_item_is_valid(layer) && gimp_item_is_group(layer);
}

layer_bounds gimp2_host::mask_bounds(int32_t layer) {
  gint x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  gimp_drawable_mask_bounds(layer, &x1, &y1, &x2, &y2);
  return {x1, y1, x2, y2};
}

// Channels, as the 8-bit bytes have them: gimp_drawable_bpp gives the real bytes per pixel once
// a GEGL call has switched the plug-in to real precision.
int32_t gimp2_host::layer_bpp(int32_t layer) {
  if (is_mask(layer)) return 1;
  switch (gimp_drawable_type(layer)) {
    case GIMP_RGB_IMAGE:
      return 3;
    case GIMP_RGBA_IMAGE:
      return 4;
    case GIMP_GRAY_IMAGE:
    case GIMP_INDEXED_IMAGE:
      return 1;
    case GIMP_GRAYA_IMAGE:
    case GIMP_INDEXEDA_IMAGE:
      return 2;
  }
  return 0;
}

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
  buffer_get(layer, rect, byte_format(layer), pixels);
}

sample_format gimp2_host::layer_format(int32_t layer) {
  const Babl* type = babl_format_get_type(gimp_drawable_get_format(layer), 0);
  if (type == babl_type("u8")) return sample_format::u8;
  if (type == babl_type("u16")) return sample_format::u16;
  // Half, 32-bit integer and double samples: float holds what the blend can use of them.
  return sample_format::unit_float;
}

void gimp2_host::read_samples(int32_t layer, const pixel_rect& rect, sample_format format,
                              void* samples) {
  buffer_get(layer, rect, sample_babl_format(layer, format), samples);
}

bool gimp2_host::selection_is_empty() { return gimp_selection_is_empty(image_); }

void gimp2_host::read_selection(const pixel_rect& canvas_rect, uint8_t* values) {
  buffer_get(gimp_image_get_selection(image_), canvas_rect, babl_format("Y u8"), values);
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

void gimp2_host::delete_layer(int32_t layer) { gimp_item_delete(layer); }

void gimp2_host::write_rect(int32_t layer, const pixel_rect& rect, const uint8_t* pixels) {
  buffer_set(layer, rect, byte_format(layer), pixels);
}

void gimp2_host::write_samples(int32_t layer, const pixel_rect& rect, sample_format format,
                               const void* samples) {
  buffer_set(layer, rect, sample_babl_format(layer, format), samples);
}

int32_t gimp2_host::layer_mask(int32_t layer) {
  const gint32 mask = gimp_layer_get_mask(layer);
  return mask > 0 ? mask : 0;
}

namespace {

// The layer's siblings, top first: its group's children, or the image's top-level layers.
std::vector<gint32> siblings(gint32 image, gint32 layer) {
  const gint32 parent = gimp_item_get_parent(layer);
  gint count = 0;
  gint32* ids =
      parent > 0 ? gimp_item_get_children(parent, &count) : gimp_image_get_layers(image, &count);
  std::vector<gint32> items;
  try {
    items.assign(ids, ids + count);
  } catch (...) {
    g_free(ids);
    throw;
  }
  g_free(ids);
  return items;
}

}  // namespace

int32_t gimp2_host::layer_below(int32_t layer) {
  const std::vector<gint32> items = siblings(image_, layer);
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (items[i] == layer) return items[i + 1];
  }
  return 0;
}

std::string gimp2_host::layer_name(int32_t layer) {
  gchar* name = gimp_item_get_name(layer);
  std::string text = name != nullptr ? name : "";
  g_free(name);
  return text;
}

void gimp2_host::insert_layer_above(int32_t layer, int32_t reference) {
  const gint32 parent = gimp_item_get_parent(reference);
  gimp_image_insert_layer(image_, layer, parent > 0 ? parent : -1,
                          gimp_image_get_item_position(image_, reference));
}

void gimp2_host::progress_init(const char* text) { gimp_progress_init(text); }

void gimp2_host::progress_update(double fraction) { gimp_progress_update(fraction); }

void gimp2_host::progress_end() { gimp_progress_end(); }

void gimp2_host::message(const char* text) { gimp_message(text); }

void gimp2_host::displays_flush() { gimp_displays_flush(); }

void gimp2_host::dialog_open(const layer_choice& initial, const blend_settings& settings) {
  dialog_ = std::make_unique<layer_dialog>(*this, image_, initial, settings);
}

void gimp2_host::mask_dialog_open(const layer_choice& layers, const blend_settings& settings) {
  dialog_ =
      std::make_unique<layer_dialog>(*this, image_, layers, settings, dialog_kind::layer_mask);
}

void gimp2_host::overlap_dialog_open(const layer_choice& initial, const blend_settings& settings) {
  dialog_ = std::make_unique<layer_dialog>(*this, image_, initial, settings, dialog_kind::overlap);
}

std::optional<layer_choice> gimp2_host::dialog_run() {
  if (!dialog_) return std::nullopt;
  return dialog_->run();
}

blend_settings gimp2_host::dialog_settings() {
  return dialog_ ? dialog_->settings() : blend_settings{};
}

namespace {

// The dialog's settings as the editor keeps them for the plug-in until it quits.
struct stored_settings {
  gint32 levels;
  gint32 mask_mode;
  gint32 add_seam_layer;
};

}  // namespace

blend_settings gimp2_host::last_settings() {
  stored_settings stored{0, 0, 0};
  if (gimp_get_data_size(settings_key_) != sizeof stored) return {};
  gimp_get_data(settings_key_, &stored);
  blend_settings settings{stored.levels, stored.mask_mode, stored.add_seam_layer != 0};
  return check_settings(settings).empty() ? settings : blend_settings{};
}

void gimp2_host::keep_settings(const blend_settings& settings) {
  const stored_settings stored{settings.levels, settings.mask_mode, settings.add_seam_layer};
  gimp_set_data(settings_key_, &stored, sizeof stored);
}

namespace {

// The format of the editor's previews of a layer with `bpp` bytes per pixel: 8-bit, with the
// layer's components and its curve (so linear for a linear layer, which shown as they are
// look far too dark); an indexed layer's are RGB(A) with the curve.
const Babl* thumbnail_format(gint32 drawable, gint bpp) {
  const Babl* own = gimp_drawable_get_format(drawable);
  const bool linear =
      !gimp_drawable_is_indexed(drawable) &&
      (babl_get_model_flags(babl_format_get_model(own)) & BABL_MODEL_FLAG_LINEAR) != 0;
  static const char* const names[2][4] = {{"Y' u8", "Y'A u8", "R'G'B' u8", "R'G'B'A u8"},
                                          {"Y u8", "YA u8", "RGB u8", "RGBA u8"}};
  return babl_format_with_space(names[linear ? 1 : 0][bpp - 1], own);
}

// The numbers the blend reads from a layer, as floats of the 0 to 1 scale: the 8-bit bytes'
// components and curve for an 8-bit layer, the layer's own above.
const Babl* working_float_format(gint32 drawable) {
  if (babl_format_get_type(gimp_drawable_get_format(drawable), 0) == babl_type("u8")) {
    const bool alpha = gimp_drawable_has_alpha(drawable);
    const char* name = gimp_drawable_is_gray(drawable) ? (alpha ? "Y'A float" : "Y' float")
                                                       : (alpha ? "R'G'B'A float" : "R'G'B' float");
    return babl_format_with_space(name, gimp_drawable_get_format(drawable));
  }
  return sample_babl_format(drawable, sample_format::unit_float);
}

}  // namespace

// The editor's own preview scaling of the rectangle (at most 1024 pixels a side), converted
// from the editor's preview format to the numbers the blend reads.
bool gimp2_host::read_scaled(int32_t layer, const pixel_rect& rect, int32_t width, int32_t height,
                             std::vector<float>& samples, int32_t& channels) {
  if (!gimp_item_is_valid(layer)) return false;
  gint out_width = width;
  gint out_height = height;
  gint out_bpp = 0;
  guchar* data = gimp_drawable_get_sub_thumbnail_data(
      layer, rect.x, rect.y, rect.width, rect.height, &out_width, &out_height, &out_bpp);
  if (data == nullptr) return false;
  const bool fits = out_width == width && out_height == height && out_bpp >= 1 && out_bpp <= 4;
  try {
    if (fits) {
      const long pixels = static_cast<long>(width) * height;
      const Babl* from = thumbnail_format(layer, out_bpp);
      if (layer_format(layer) == sample_format::u8) {
        // Whole bytes, as the blend reads them.
        const Babl* to = byte_format(layer);
        channels = babl_format_get_n_components(to);
        std::vector<uint8_t> bytes(static_cast<std::size_t>(pixels) * channels);
        babl_process(babl_fish(from, to), data, bytes.data(), pixels);
        samples.assign(bytes.begin(), bytes.end());
      } else {
        const Babl* to = sample_babl_format(layer, sample_format::unit_float);
        channels = babl_format_get_n_components(to);
        samples.resize(static_cast<std::size_t>(pixels) * channels);
        babl_process(babl_fish(from, to), data, samples.data(), pixels);
        unit_to_samples(samples.data(), pixels * channels, samples.data());
      }
    }
  } catch (...) {
    g_free(data);
    throw;
  }
  g_free(data);
  return fits;
}

// The blend's numbers of image 1 to 8-bit sRGB with its curve, the preview area's pixels.
preview_display_fn gimp2_host::preview_display(int32_t layer) {
  if (!gimp_item_is_valid(layer)) return {};
  const bool alpha = gimp_drawable_has_alpha(layer);
  const char* name = gimp_drawable_is_gray(layer) ? (alpha ? "Y'A u8" : "Y' u8")
                                                  : (alpha ? "R'G'B'A u8" : "R'G'B' u8");
  const Babl* fish = babl_fish(working_float_format(layer), babl_format(name));
  return [fish](const float* samples, std::ptrdiff_t pixels, int32_t channels, uint8_t* bytes) {
    std::vector<float> unit(static_cast<std::size_t>(pixels) * channels);
    samples_to_unit(samples, pixels * channels, unit.data());
    babl_process(fish, unit.data(), bytes, pixels);
  };
}

void gimp2_host::dialog_close() { dialog_.reset(); }

// The plug-in process makes one run: its buffers stay mapped until it exits.
uint8_t* gimp2_host::buffer_try_alloc(std::size_t bytes) { return process_buffer_alloc(bytes); }

void gimp2_host::buffer_free(uint8_t* buffer) { process_buffer_release(buffer); }

// The user's "Number of threads to use" preference, which plug-ins read from gimprc.
int32_t gimp2_host::worker_threads() {
  gchar* value = gimp_gimprc_query("num-processors");
  const long threads = value != nullptr ? std::strtol(value, nullptr, 10) : 0;
  g_free(value);
  return threads > 0 && threads <= INT32_MAX ? static_cast<int32_t>(threads) : 0;
}

}  // namespace sorvane::plugin
