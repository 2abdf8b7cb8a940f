// The editor as the blend run sees it.
//
// The run logic (blend_run.h) knows no plug-in library: everything it needs from the editor goes
// through `blend_host`, one object per run, bound to the image being processed. A host adapter
// (the GIMP 2 plug-in, the GIMP 3 plug-in, a fake in the unit tests) implements it like this:
//
//   - Layers are named by the editor's integer item IDs (GIMP 3: `gimp_item_get_id` and
//     `gimp_layer_get_by_id`). `image_layers` lists the image's top-level layers in stack order,
//     top first. `is_image_layer` is true only for a layer that belongs to this image.
//   - `is_group` is true for a layer group, whose pixels are only its children's projection.
//   - `mask_bounds` gives the selection bounds in the layer's own coordinates, x1/y1 inclusive,
//     x2/y2 exclusive, as the editor gives them whether or not a selection exists.
//     `layer_offsets` places the layer's own coordinates on the canvas.
//   - `layer_type` is the editor's pixel type code (GimpImageType, `image_type` below);
//     `layer_bpp` is the bytes per pixel of the byte pixels that `read_rect` delivers (1 to 4),
//     which is also the layer's number of channels.
//   - `layer_format` tells how a layer stores its samples. A layer above 8 bits is read and
//     written by `read_samples` and `write_samples` in that format (`sample_format` below), in
//     the layer's own components and colour curve, rows of width x channels samples; a layer
//     made by `create_layer` has image 1's format. A host whose layers are all `u8` leaves the
//     three defaults alone.
//   - `selection_is_empty` tells whether the image has a selection at all; `read_selection`
//     copies its 8-bit values (255 fully selected) for a rectangle of canvas coordinates that
//     lies inside the canvas, rows of width bytes.
//   - `read_rect` copies a rectangle of 8-bit pixels, rows of width x bpp bytes without gaps, top
//     row first; `write_rect` writes such a rectangle straight into the pixels of a layer made
//     by `create_layer` that is not yet in the image (no shadow buffer, no undo: the layer is
//     not part of the image until it is inserted).
//   - `create_layer` makes a layer of opacity 100 in normal mode that is not yet in the stack;
//     `insert_layer` puts it at the given stack position (0 is the top) of the image's top level,
//     in one call that is one undo step; `delete_layer` deletes such a layer that was never
//     inserted.
//   - Everything between `undo_group_start` and `undo_group_end` is one undo step.
//   - `progress_end` ends the progress display that `progress_init` started.
//   - `dialog_open` builds the layer dialog on the three initial layers and settings;
//     `dialog_run` shows it and blocks until OK (returns the three chosen layers) or Cancel /
//     closing (returns nothing); any other response is the adapter's to swallow. After OK,
//     `dialog_settings` gives the settings the dialog shows. After a refused choice the logic
//     calls `dialog_run` again: the menus must keep the user's choices. `dialog_close` destroys
//     it. `last_settings` gives the settings of the last dialog run (defaults at first) and
//     `keep_settings` remembers them for the next one; layer choices are never remembered.
//   - `read_scaled` copies a rectangle of a layer scaled to width x height pixels, as the
//     editor scales its own previews, as samples on the byte scale 0 to 255 in the numbers the
//     blend reads from that layer (its bytes for an 8-bit layer, else its own components and
//     curve), and tells their channels (1 to 4); false when it cannot. `preview_display` gives
//     the conversion of such samples of a layer, after the blend, to the 8-bit pixels of the
//     same channels that show them as the canvas does; it may run on another thread.
//   - `message` shows a text to the user and returns (used only inside the dialog loop; refusals
//     are handed back as the run's result instead).
//   - `worker_threads` is the number of threads the editor lets plug-ins use (its processor
//     preference); 0 leaves the choice to the engine.
//   - For "Blend Through Layer Mask": `layer_mask` gives a layer's layer mask (0 when it has
//     none), whose ID `layer_bpp`, `layer_format`, `layer_offsets`, `read_rect` and
//     `read_samples` accept too; the mask's samples are the opacity the editor composites the
//     layer with (one channel, 255 or 1.0 opaque). `layer_below` gives the layer directly below
//     among the layer's siblings (0 when there is none), `layer_name` a layer's name, and
//     `insert_layer_above` puts a layer made by `create_layer` directly above another, in the
//     same group, in one call that is one undo step, as `insert_layer` does.
//     `mask_dialog_open` builds the dialog that names image 1 and image 2 and offers the levels.
//     `overlap_dialog_open` builds the overlap blend's dialog, whose `dialog_run` gives the seam
//     layer (or -1, automatic) as `mask` and whose settings carry `add_seam_layer`.
//   - `buffer_try_alloc` returns null when memory runs out and must never throw or abort; the
//     defaults use malloc and free. `memory_available` tells whether a block of that many bytes
//     could be had now (the default takes one with malloc and frees it at once).
//   - A host caps the tile cache of the editor's library in the plug-in at
//     `host_tile_cache_bytes`: the run reads each tile once, and counts that much for the cache
//     when it checks that its memory can be had.
// No method may throw except with std::bad_alloc, which the logic turns into a refusal.
#ifndef SORVANE_PLUGIN_BLEND_HOST_H_
#define SORVANE_PLUGIN_BLEND_HOST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sorvane/engine.h"

namespace sorvane::plugin {

// The most memory the editor library's tile cache may hold in the plug-in.
constexpr std::size_t host_tile_cache_bytes = std::size_t{64} << 20;

// The editor's pixel types; GimpImageType has these values in GIMP 2.10 and GIMP 3 alike.
enum image_type : int32_t { rgb = 0, rgba = 1, gray = 2, graya = 3, indexed = 4, indexeda = 5 };

// How a layer stores its samples: bytes, 16-bit integers, or floats of the 0 to 1 scale (which
// also stands for every other precision the editor converts to and from float).
enum class sample_format : int32_t { u8, u16, unit_float };

// How the mask weights the images.
enum mask_mode : int32_t {
  per_channel = 0,  // each mask channel weights the same channel of the images
  grey = 1,         // the mask's grey value (engine's mask_to_grey) weights every channel
};

// The settings of one blend; the defaults give the blend of the three-layer procedures.
struct blend_settings {
  int32_t levels = 0;  // 0: all pyramid levels; N >= 1: at most N
  int32_t mask_mode = mask_mode::per_channel;
  bool add_seam_layer = false;  // the overlap blend's: also add the found seam as a layer
};

// Selection bounds: x1, y1 inclusive, x2, y2 exclusive.
struct layer_bounds {
  int32_t x1 = 0;
  int32_t y1 = 0;
  int32_t x2 = 0;
  int32_t y2 = 0;
};

// A rectangle in a layer's own coordinates.
struct pixel_rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The three layers of one blend, as item IDs.
struct layer_choice {
  int32_t image1 = 0;
  int32_t image2 = 0;
  int32_t mask = 0;
};

// Converts `pixels` pixels of `channels` samples (byte scale) to as many 8-bit pixels.
using preview_display_fn = std::function<void(const float* samples, std::ptrdiff_t pixels,
                                              int32_t channels, uint8_t* bytes)>;

class blend_host {
 public:
  virtual ~blend_host() = default;

  // Queries on the image and its layers.
  virtual std::vector<int32_t> image_layers() = 0;
  virtual bool is_image_layer(int32_t layer) = 0;
  virtual bool is_group(int32_t layer) = 0;
  virtual layer_bounds mask_bounds(int32_t layer) = 0;
  virtual int32_t layer_bpp(int32_t layer) = 0;
  virtual int32_t layer_type(int32_t layer) = 0;
  virtual int32_t layer_width(int32_t layer) = 0;
  virtual int32_t layer_height(int32_t layer) = 0;
  virtual void layer_offsets(int32_t layer, int32_t& x, int32_t& y) = 0;
  virtual void read_rect(int32_t layer, const pixel_rect& rect, uint8_t* pixels) = 0;
  virtual sample_format layer_format(int32_t /*layer*/) { return sample_format::u8; }
  // `samples` holds uint16_t for u16 and float for unit_float; never called for u8.
  virtual void read_samples(int32_t /*layer*/, const pixel_rect& /*rect*/, sample_format /*format*/,
                            void* /*samples*/) {}
  virtual bool selection_is_empty() = 0;
  virtual void read_selection(const pixel_rect& canvas_rect, uint8_t* values) = 0;

  // The result layer.
  virtual void undo_group_start() = 0;
  virtual void undo_group_end() = 0;
  virtual int32_t create_layer(const char* name, int32_t width, int32_t height, int32_t type) = 0;
  virtual void set_offsets(int32_t layer, int32_t x, int32_t y) = 0;
  virtual void insert_layer(int32_t layer, int32_t position) = 0;
  virtual void write_rect(int32_t layer, const pixel_rect& rect, const uint8_t* pixels) = 0;
  virtual void write_samples(int32_t /*layer*/, const pixel_rect& /*rect*/,
                             sample_format /*format*/, const void* /*samples*/) {}
  virtual void delete_layer(int32_t /*layer*/) {}

  // Feedback to the user.
  virtual void progress_init(const char* text) = 0;
  virtual void progress_update(double fraction) = 0;
  virtual void progress_end() {}
  virtual void message(const char* text) = 0;
  virtual void displays_flush() = 0;

  // The layer dialog.
  virtual void dialog_open(const layer_choice& initial, const blend_settings& settings) = 0;
  virtual std::optional<layer_choice> dialog_run() = 0;
  virtual blend_settings dialog_settings() = 0;
  virtual void dialog_close() = 0;

  // Settings remembered between dialog runs.
  virtual blend_settings last_settings() { return {}; }
  virtual void keep_settings(const blend_settings& /*settings*/) {}

  // Scaled pixels for the dialog's preview, and how to show them.
  virtual bool read_scaled(int32_t /*layer*/, const pixel_rect& /*rect*/, int32_t /*width*/,
                           int32_t /*height*/, std::vector<float>& /*samples*/,
                           int32_t& /*channels*/) {
    return false;
  }
  virtual preview_display_fn preview_display(int32_t layer);

  // Layer masks and the stack around a layer; a host without them has no layer masks.
  virtual int32_t layer_mask(int32_t /*layer*/) { return 0; }
  virtual int32_t layer_below(int32_t /*layer*/) { return 0; }
  virtual std::string layer_name(int32_t /*layer*/) { return {}; }
  virtual void insert_layer_above(int32_t layer, int32_t /*reference*/) { insert_layer(layer, 0); }
  virtual void mask_dialog_open(const layer_choice& /*layers*/,
                                const blend_settings& /*settings*/) {}
  // The overlap blend's dialog: image 1, image 2 and, as `mask`, the seam layer or -1 for the
  // automatic seam.
  virtual void overlap_dialog_open(const layer_choice& /*initial*/,
                                   const blend_settings& /*settings*/) {}

  // Threads the engine may use; 0 for its own default.
  virtual int32_t worker_threads() { return 0; }

  // Pixel buffers of the run.
  virtual uint8_t* buffer_try_alloc(std::size_t bytes);
  virtual void buffer_free(uint8_t* buffer);
  virtual bool memory_available(std::size_t bytes);
};

}  // namespace sorvane::plugin

#endif  // SORVANE_PLUGIN_BLEND_HOST_H_
