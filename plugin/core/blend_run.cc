#include "blend_run.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "run_steps.h"
#include "sample_transfer.h"
#include "sorvane/engine.h"

namespace sorvane::plugin {

uint8_t* blend_host::buffer_try_alloc(std::size_t bytes) {
  return static_cast<uint8_t*>(std::malloc(bytes));
}

void blend_host::buffer_free(uint8_t* buffer) { std::free(buffer); }

// Taken and given back at once, never touched: the address space is reserved, no page is used.
bool blend_host::memory_available(std::size_t bytes) {
  void* block = std::malloc(bytes);
  std::free(block);
  return block != nullptr;
}

uint8_t* engine_blend(int32_t width, int32_t height, int32_t channels, int32_t unused,
                      const uint8_t* image1, const uint8_t* image2, const uint8_t* mask,
                      uint8_t* output, progress_fn progress, const blend_options& options) {
  return pyramid_blend(width, height, channels, unused, image1, image2, mask, output, progress,
                       options);
}

float* engine_blend_float(int32_t width, int32_t height, int32_t channels, const float* image1,
                          const float* image2, const float* mask, float* output,
                          progress_fn progress, const blend_options& options) {
  return pyramid_blend_float(width, height, channels, image1, image2, mask, output, progress,
                             options);
}

// The engine's progress callback carries no context, so the host of the blend in progress is
// kept here for the length of one engine call, on the calling thread only.
thread_local blend_host* progress_host = nullptr;

void report_progress(float fraction) {
  if (progress_host != nullptr) progress_host->progress_update(static_cast<double>(fraction));
}

progress_scope::progress_scope(blend_host& host) : previous_(progress_host) {
  progress_host = &host;
}
progress_scope::~progress_scope() { progress_host = previous_; }

namespace {

constexpr const char* kDuplicateLayerMessage =
    "Each layer can be used only once. Please, select a different layer for each input.";

}  // namespace

std::string format_text(const char* format, ...) {
  // Sized to the text, so that long layer names are never cut off.
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

run_result refuse(std::string text) { return {run_status::execution_error, std::move(text)}; }

namespace {

// The three inputs with the names the messages give them.
struct named_layer {
  int32_t layer;
  const char* name;
};

std::array<named_layer, 3> named_layers(const layer_choice& c) {
  return {{{c.image1, "Image 1"}, {c.image2, "Image 2"}, {c.mask, "Mask"}}};
}

bool distinct(const layer_choice& c) {
  return c.image1 != c.image2 && c.image1 != c.mask && c.image2 != c.mask;
}

// The four pixel buffers of a run, released in the order they were taken.
class run_buffers {
 public:
  explicit run_buffers(blend_host& host) : host_(host) {}
  ~run_buffers() {
    for (uint8_t*& buffer : buffers_) {
      if (buffer != nullptr) host_.buffer_free(buffer);
      buffer = nullptr;
    }
  }
  run_buffers(const run_buffers&) = delete;
  run_buffers& operator=(const run_buffers&) = delete;

  // Two image buffers of `bytes` each, a mask of `mask_bytes` and an output of `output_bytes`.
  bool allocate(std::size_t bytes, std::size_t mask_bytes, std::size_t output_bytes) {
    const std::size_t sizes[4] = {bytes, bytes, mask_bytes, output_bytes};
    for (int i = 0; i < 4; ++i) {
      buffers_[i] = host_.buffer_try_alloc(sizes[i]);
      if (buffers_[i] == nullptr) return false;
    }
    return true;
  }
  uint8_t* image1() const { return buffers_[0]; }
  uint8_t* image2() const { return buffers_[1]; }
  uint8_t* mask() const { return buffers_[2]; }
  uint8_t* output() const { return buffers_[3]; }

 private:
  blend_host& host_;
  uint8_t* buffers_[4] = {nullptr, nullptr, nullptr, nullptr};
};

}  // namespace

std::string no_memory_message(int32_t width, int32_t height) {
  return format_text(
      "Not enough memory to blend a %d x %d selection. Please, select a smaller region.", width,
      height);
}

// The engine's grid side for an image side: the smallest 2^k + 1 not below it, at least 3.
double grid_side(int32_t side) {
  double grid = 3;
  while (grid < side) grid = (grid - 1) * 2 + 1;
  return grid;
}

// What a blend of `rect` takes besides the run's four buffers, in bytes (a double, so that no
// size can wrap): the engine's stored levels (levels 1 and up of the three Gaussian pyramids, a
// third of a grid image each, in floats) and each worker's rows (a few dozen rows of the grid),
// the threads' stacks, the editor library's tile cache (which the hosts cap at
// host_tile_cache_bytes) and room for the libraries' own small allocations.
double working_bytes(const pixel_rect& rect, int32_t channels, int32_t mask_channels,
                     int32_t threads) {
  constexpr double kMiB = 1024.0 * 1024.0;
  const double grid_width = grid_side(rect.width);
  const double grid_samples = grid_width * grid_side(rect.height);
  const double levels = grid_samples * (2.0 * channels + mask_channels) / 3.0 * sizeof(float);
  if (threads <= 0) threads = static_cast<int32_t>(std::thread::hardware_concurrency());
  threads = std::clamp(threads, 1, 256);
  const double rows = threads * 64.0 * grid_width * 4 * sizeof(float);
  const double stacks = threads * 8.0 * kMiB;
  return levels + rows + stacks + static_cast<double>(host_tile_cache_bytes) + 64.0 * kMiB;
}

namespace {

// Bounds on the canvas, in 64 bits so that no offset can make them wrap.
struct canvas_bounds {
  int64_t x1, y1, x2, y2;
};

canvas_bounds on_canvas(const layer_bounds& b, int32_t offset_x, int32_t offset_y) {
  return {int64_t{b.x1} + offset_x, int64_t{b.y1} + offset_y, int64_t{b.x2} + offset_x,
          int64_t{b.y2} + offset_y};
}

bool same_bounds(const canvas_bounds& a, const canvas_bounds& b) {
  return a.x1 == b.x1 && a.x2 == b.x2 && a.y1 == b.y1 && a.y2 == b.y2;
}

// Whether the blend writes every pixel of image 1 at full strength: without a selection, or with
// one that selects the whole layer fully. Selection values are read in bands of rows, so that a
// large layer needs no buffer of its size.
bool blend_covers_layer(blend_host& host, int32_t layer, const layer_bounds& bounds) {
  if (host.selection_is_empty()) return true;
  const int32_t width = host.layer_width(layer);
  const int32_t height = host.layer_height(layer);
  if (bounds.x1 != 0 || bounds.y1 != 0 || bounds.x2 != width || bounds.y2 != height) return false;
  // Bounds of the whole layer under a selection put the layer inside the canvas.
  int32_t offset_x = 0;
  int32_t offset_y = 0;
  host.layer_offsets(layer, offset_x, offset_y);
  constexpr int32_t kBand = 64;
  std::vector<uint8_t> values(static_cast<std::size_t>(width) * std::min(kBand, height));
  for (int32_t y = 0; y < height; y += kBand) {
    const int32_t rows = std::min(kBand, height - y);
    host.read_selection({offset_x, offset_y + y, width, rows}, values.data());
    const auto end = values.begin() + static_cast<std::ptrdiff_t>(width) * rows;
    if (std::any_of(values.begin(), end, [](uint8_t v) { return v != 255; })) return false;
  }
  return true;
}

uint8_t selected_alpha(uint8_t alpha, uint8_t selected) {
  return static_cast<uint8_t>((alpha * selected + 127) / 255);
}
float selected_alpha(float alpha, uint8_t selected) {
  return alpha * (static_cast<float>(selected) / 255.0f);
}

// Weights the last channel (alpha) of the rectangle's pixels by the selection's value at each,
// read in bands of rows from `canvas`, the rectangle's place on the canvas.
template <typename T>
void apply_selection(blend_host& host, const pixel_rect& canvas, T* pixels, int32_t channels) {
  constexpr int32_t kBand = 64;
  const auto width = static_cast<std::size_t>(canvas.width);
  std::vector<uint8_t> values(width * static_cast<std::size_t>(std::min(kBand, canvas.height)));
  for (int32_t y = 0; y < canvas.height; y += kBand) {
    const int32_t rows = std::min(kBand, canvas.height - y);
    host.read_selection({canvas.x, canvas.y + y, canvas.width, rows}, values.data());
    T* band = pixels + static_cast<std::size_t>(y) * width * static_cast<std::size_t>(channels);
    const std::size_t count = width * static_cast<std::size_t>(rows);
    for (std::size_t i = 0; i < count; ++i) {
      T& alpha =
          band[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channels - 1)];
      alpha = selected_alpha(alpha, values[i]);
    }
  }
}

// What a blend of one rectangle reads, makes and writes, fixed before any buffer is taken.
struct blend_plan {
  pixel_rect rect;
  int32_t result_type = 0;
  int32_t result_bpp = 0;
  sample_format formats[3] = {};  // image 1, image 2, mask
  bool float_path = false;
  bool grey = false;
  std::size_t pixels = 0;
  std::size_t samples = 0;
  std::size_t mask_samples = 0;
  std::size_t output_samples = 0;
  std::size_t bytes = 0;
  std::size_t mask_bytes = 0;
  std::size_t output_bytes = 0;
};

pixel_rect blend_rect(const validated_inputs& inputs) {
  return {inputs.bounds.x1, inputs.bounds.y1, inputs.bounds.x2 - inputs.bounds.x1,
          inputs.bounds.y2 - inputs.bounds.y1};
}

// Where the blend does not write, or writes through a partial selection, the result layer must
// show the layers below: a type without alpha gets its alpha variant, opaque inside.
int32_t result_layer_type(blend_host& host, const layer_choice& layers,
                          const validated_inputs& inputs) {
  if ((inputs.type == image_type::rgb || inputs.type == image_type::gray) &&
      !blend_covers_layer(host, layers.image1, inputs.bounds)) {
    return inputs.type == image_type::rgb ? image_type::rgba : image_type::graya;
  }
  return inputs.type;
}

// bpp x w x h samples in the full width of size_t; false when a product does not fit, which the
// run refuses like a failed allocation.
bool size_buffers(const validated_inputs& inputs, blend_plan& plan) {
  const std::size_t sample_bytes = plan.float_path ? sizeof(float) : 1;
  return inputs.bpp > 0 && inputs.mask_bpp > 0 &&
         !__builtin_mul_overflow(static_cast<std::size_t>(plan.rect.width),
                                 static_cast<std::size_t>(plan.rect.height), &plan.pixels) &&
         !__builtin_mul_overflow(plan.pixels, static_cast<std::size_t>(inputs.bpp),
                                 &plan.samples) &&
         !__builtin_mul_overflow(plan.pixels, static_cast<std::size_t>(inputs.mask_bpp),
                                 &plan.mask_samples) &&
         !__builtin_mul_overflow(plan.pixels, static_cast<std::size_t>(plan.result_bpp),
                                 &plan.output_samples) &&
         !__builtin_mul_overflow(plan.samples, sample_bytes, &plan.bytes) &&
         !__builtin_mul_overflow(plan.mask_samples, sample_bytes, &plan.mask_bytes) &&
         !__builtin_mul_overflow(plan.output_samples, sample_bytes, &plan.output_bytes);
}

// The plan of a non-empty rectangle; false when its buffers' sizes do not fit in size_t.
bool plan_blend(blend_host& host, const layer_choice& layers, const validated_inputs& inputs,
                const blend_settings& settings, const pixel_rect& rect, blend_plan& plan) {
  plan.rect = rect;
  plan.result_type = result_layer_type(host, layers, inputs);
  plan.result_bpp = plan.result_type != inputs.type ? inputs.bpp + 1 : inputs.bpp;
  // Layers above 8 bits, any of the three, are blended as float samples.
  plan.formats[0] = host.layer_format(layers.image1);
  plan.formats[1] = host.layer_format(layers.image2);
  plan.formats[2] = host.layer_format(layers.mask);
  plan.float_path = std::any_of(std::begin(plan.formats), std::end(plan.formats),
                                [](sample_format f) { return f != sample_format::u8; });
  plan.grey = settings.mask_mode == mask_mode::grey;
  return size_buffers(inputs, plan);
}

// Takes the four buffers, then asks once, while they are held and before any pixel is read, for
// the rest of the run's memory: a run that cannot have it is refused here, rather than failing
// in the editor's library as the tiles come in (which aborts the plug-in without a word) or in
// the engine after a long read.
bool reserve_memory(blend_host& host, const validated_inputs& inputs, const blend_plan& plan,
                    run_buffers& buffers) {
  if (!buffers.allocate(plan.bytes, plan.mask_bytes, plan.output_bytes)) return false;
  const double working =
      working_bytes(plan.rect, inputs.bpp, plan.grey ? 1 : inputs.bpp, host.worker_threads());
  return working < static_cast<double>(SIZE_MAX) &&
         host.memory_available(static_cast<std::size_t>(working));
}

// Reads the three layers into the buffers in the engine's layout: image 2 with image 1's
// channels, the mask as grey values when the settings ask for them.
void read_inputs(blend_host& host, const layer_choice& layers, const validated_inputs& inputs,
                 const blend_plan& plan, const run_buffers& buffers) {
  const pixel_rect& rect = plan.rect;
  // Each layer's own coordinates of the same canvas pixels.
  const pixel_rect rect2{rect.x + inputs.image2_dx, rect.y + inputs.image2_dy, rect.width,
                         rect.height};
  const pixel_rect rect_mask{rect.x + inputs.mask_dx, rect.y + inputs.mask_dy, rect.width,
                             rect.height};
  // An image 2 without image 1's alpha takes the start of its buffer and is widened in place.
  const bool widen2 = inputs.image2_bpp != 0 && inputs.image2_bpp != inputs.bpp;
  const std::size_t samples2 =
      widen2 ? plan.pixels * static_cast<std::size_t>(inputs.image2_bpp) : plan.samples;
  if (plan.float_path) {
    read_as_samples(host, layers.image1, rect, plan.formats[0], plan.samples, buffers.image1());
    read_as_samples(host, layers.image2, rect2, plan.formats[1], samples2, buffers.image2());
    read_as_samples(host, layers.mask, rect_mask, plan.formats[2], plan.mask_samples,
                    buffers.mask());
    if (widen2) {
      add_opaque_alpha(reinterpret_cast<float*>(buffers.image2()), plan.pixels, inputs.image2_bpp);
    }
  } else {
    host.read_rect(layers.image1, rect, buffers.image1());
    host.read_rect(layers.image2, rect2, buffers.image2());
    host.read_rect(layers.mask, rect_mask, buffers.mask());
    if (widen2) add_opaque_alpha(buffers.image2(), plan.pixels, inputs.image2_bpp);
  }
  // In place: the grey values take the first `pixels` samples of the mask buffer.
  if (plan.grey && plan.float_path) {
    float* mask = reinterpret_cast<float*>(buffers.mask());
    mask_to_grey(static_cast<std::ptrdiff_t>(plan.pixels), inputs.mask_bpp, mask, mask);
  } else if (plan.grey) {
    mask_to_grey(static_cast<std::ptrdiff_t>(plan.pixels), inputs.mask_bpp, buffers.mask(),
                 buffers.mask());
  }
}

// Runs the engine on the buffers; a refusal when it cannot blend them, success otherwise.
run_result blend_buffers(blend_host& host, const validated_inputs& inputs,
                         const blend_settings& settings, const blend_plan& plan,
                         const run_buffers& buffers, blend_fn blend, blend_float_fn blend_float) {
  const pixel_rect& rect = plan.rect;
  try {
    progress_scope scope(host);
    blend_options options;
    options.threads = host.worker_threads();
    options.levels = settings.levels;
    options.mask_channels = plan.grey ? 1 : 0;
    if (plan.float_path) {
      blend_float(rect.width, rect.height, inputs.bpp,
                  reinterpret_cast<const float*>(buffers.image1()),
                  reinterpret_cast<const float*>(buffers.image2()),
                  reinterpret_cast<const float*>(buffers.mask()),
                  reinterpret_cast<float*>(buffers.output()), report_progress, options);
    } else {
      blend(rect.width, rect.height, inputs.bpp, 0, buffers.image1(), buffers.image2(),
            buffers.mask(), buffers.output(), report_progress, options);
    }
  } catch (const std::bad_alloc&) {
    return refuse(no_memory_message(rect.width, rect.height));
  } catch (const std::invalid_argument& e) {
    return refuse(format_text("Cannot blend a %d x %d selection of %d channels: %s", rect.width,
                              rect.height, inputs.bpp, e.what()));
  }
  return {};
}

// Gives the output the result layer's channels and, under a selection, its strength as alpha.
void shape_output(blend_host& host, const validated_inputs& inputs, const blend_plan& plan,
                  int32_t offset_x, int32_t offset_y, uint8_t* output) {
  if (plan.result_bpp != inputs.bpp) {
    if (plan.float_path) {
      add_opaque_alpha(reinterpret_cast<float*>(output), plan.pixels, inputs.bpp);
    } else {
      add_opaque_alpha(output, plan.pixels, inputs.bpp);
    }
  }
  // The layer is filled before it joins the image, so no merge through the selection weights
  // it: its alpha takes the selection's strength here, as that merge would give it, so that a
  // feathered edge fades into the layers below.
  if ((plan.result_type == image_type::rgba || plan.result_type == image_type::graya) &&
      !host.selection_is_empty()) {
    const pixel_rect& rect = plan.rect;
    const pixel_rect canvas{rect.x + offset_x, rect.y + offset_y, rect.width, rect.height};
    if (plan.float_path) {
      apply_selection(host, canvas, reinterpret_cast<float*>(output), plan.result_bpp);
    } else {
      apply_selection(host, canvas, output, plan.result_bpp);
    }
  }
}

// The image changes in one call, and only once the layer holds the complete result: a plug-in
// cancelled or killed at any moment leaves the image as it was (a layer that was never added is
// not part of it) or with the whole result as one undo step. No undo group is opened, so none
// can be left open.
void add_result_layer(blend_host& host, const layer_choice& layers, const validated_inputs& inputs,
                      const blend_plan& plan, int32_t offset_x, int32_t offset_y, int32_t position,
                      uint8_t* output) {
  const int32_t height = host.layer_height(layers.image1);
  const int32_t width = host.layer_width(layers.image1);
  const int32_t result = host.create_layer("Blended", width, height, plan.result_type);
  pending_layer pending(host, result);
  // A new layer starts at the image origin, but the rectangle is in image 1's coordinates.
  host.set_offsets(result, offset_x, offset_y);
  if (plan.float_path) {
    write_from_samples(host, result, plan.rect, plan.formats[0], plan.output_samples, output);
  } else {
    host.write_rect(result, plan.rect, output);
  }
  if (inputs.result_above != 0) {
    pending.insert_above(inputs.result_above);
  } else {
    pending.insert(position);
  }
}

// The steps that hold the run's buffers, which are released before the displays are flushed.
run_result blend_into_result_layer(blend_host& host, const layer_choice& layers,
                                   const validated_inputs& inputs, const blend_settings& settings,
                                   const blend_plan& plan, int32_t position, blend_fn blend,
                                   blend_float_fn blend_float) {
  run_buffers buffers(host);
  if (!reserve_memory(host, inputs, plan, buffers)) {
    return refuse(no_memory_message(plan.rect.width, plan.rect.height));
  }
  read_inputs(host, layers, inputs, plan, buffers);
  run_result blended = blend_buffers(host, inputs, settings, plan, buffers, blend, blend_float);
  if (blended.status != run_status::success) return blended;
  int32_t offset_x = 0;
  int32_t offset_y = 0;
  host.layer_offsets(layers.image1, offset_x, offset_y);
  shape_output(host, inputs, plan, offset_x, offset_y, buffers.output());
  add_result_layer(host, layers, inputs, plan, offset_x, offset_y, position, buffers.output());
  return {};
}

// Blends the rectangle and adds the result layer at stack `position` of the image's top level.
run_result blend_rectangle(blend_host& host, const layer_choice& layers,
                           const validated_inputs& inputs, const blend_settings& settings,
                           int32_t position, blend_fn blend, blend_float_fn blend_float) {
  const pixel_rect rect = blend_rect(inputs);
  if (rect.width <= 0 || rect.height <= 0) {
    return refuse(
        "The selection does not cover any pixel of 'Image 1'. Please, select a region that "
        "overlaps the layers.");
  }
  blend_plan plan;
  if (!plan_blend(host, layers, inputs, settings, rect, plan)) {
    return refuse(no_memory_message(rect.width, rect.height));
  }
  run_result result =
      blend_into_result_layer(host, layers, inputs, settings, plan, position, blend, blend_float);
  if (result.status != run_status::success) return result;
  host.displays_flush();
  return {};
}

}  // namespace

bool validate_inputs(blend_host& host, const layer_choice& layers, validated_inputs& inputs,
                     std::string& error) {
  return validate_inputs(host, layers, mask_mode::per_channel, inputs, error);
}

bool validate_inputs(blend_host& host, const layer_choice& layers, int32_t mode,
                     validated_inputs& inputs, std::string& error) {
  inputs.bounds = host.mask_bounds(layers.image1);
  inputs.bpp = host.layer_bpp(layers.image1);
  inputs.type = host.layer_type(layers.image1);
  // Palette indices are not colours: blending them gives garbage. Image 2 and the mask must
  // have image 1's type, so this check covers all three.
  if (inputs.type == image_type::indexed || inputs.type == image_type::indexeda) {
    error =
        "'Image 1' is a layer of an indexed image, whose palette indices cannot be blended. "
        "Please, convert the image to RGB first (Image > Mode > RGB).";
    return false;
  }
  int32_t offset_x = 0;
  int32_t offset_y = 0;
  host.layer_offsets(layers.image1, offset_x, offset_y);
  const canvas_bounds canvas = on_canvas(inputs.bounds, offset_x, offset_y);

  // Image 2, then the mask (asked only once image 2 has passed).
  // A grey mask gives one value per pixel from any RGB or grey type.
  const bool any_mask_type = mode == mask_mode::grey;
  const struct {
    int32_t layer;
    const char* name;
    int32_t& dx;
    int32_t& dy;
    bool any_type;
  } others[] = {{layers.image2, "Image 2", inputs.image2_dx, inputs.image2_dy, false},
                {layers.mask, "Mask", inputs.mask_dx, inputs.mask_dy, any_mask_type}};
  for (const auto& other : others) {
    const layer_bounds bounds = host.mask_bounds(other.layer);
    const int32_t type = host.layer_type(other.layer);
    int32_t x = 0;
    int32_t y = 0;
    host.layer_offsets(other.layer, x, y);
    if (!same_bounds(on_canvas(bounds, x, y), canvas)) {
      error = format_text(
          "'Image 1' and '%s' layers have different boundaries size. Please, set equal "
          "boundaries size for  both layers or select a common region.",
          other.name);
      return false;
    }
    const bool type_fits =
        other.any_type ? type >= image_type::rgb && type <= image_type::graya : type == inputs.type;
    if (!type_fits) {
      error = format_text(
          "'Image 1' and '%s' layers have different types. Please, change layers types so that "
          "they match.",
          other.name);
      return false;
    }
    // Equal canvas bounds put both rectangles inside their layers, so these differences of
    // offsets stay within the layers' coordinates.
    other.dx = offset_x - x;
    other.dy = offset_y - y;
  }
  inputs.mask_bpp = any_mask_type ? host.layer_bpp(layers.mask) : inputs.bpp;
  return true;
}

run_result blend_validated(blend_host& host, const layer_choice& layers,
                           const validated_inputs& inputs, const blend_settings& settings,
                           blend_fn blend, blend_float_fn blend_float) {
  try {
    const progress_display progress(host, "Blending...");
    return blend_rectangle(host, layers, inputs, settings, 0, blend, blend_float);
  } catch (const std::bad_alloc&) {
    return refuse("Not enough memory to blend the layers.");
  }
}

std::string check_settings(const blend_settings& settings) {
  if (settings.levels < 0) {
    return format_text(
        "The number of levels must be 0 (all levels) or more, not %d. Please, give 0 or a "
        "positive number.",
        settings.levels);
  }
  if (settings.mask_mode != mask_mode::per_channel && settings.mask_mode != mask_mode::grey) {
    return format_text(
        "The mask mode must be 0 (per channel) or 1 (grey value), not %d. Please, give 0 or 1.",
        settings.mask_mode);
  }
  return {};
}

run_result blend_chosen_layers(blend_host& host, const layer_choice& layers,
                               const blend_settings& settings, blend_fn blend,
                               blend_float_fn blend_float) {
  try {
    std::string settings_error = check_settings(settings);
    if (!settings_error.empty()) return refuse(std::move(settings_error));
    // A group's pixels are its children's projection, never what the user meant to blend.
    for (const named_layer& input : named_layers(layers)) {
      if (host.is_group(input.layer)) {
        return refuse(format_text(
            "The layer chosen as '%s' is a layer group. Please, choose a layer that is not a "
            "group, or merge the group first.",
            input.name));
      }
    }
    const progress_display progress(host, "Blending...");
    validated_inputs inputs;
    std::string error;
    if (!validate_inputs(host, layers, settings.mask_mode, inputs, error)) {
      host.displays_flush();
      return refuse(std::move(error));
    }
    return blend_rectangle(host, layers, inputs, settings, 0, blend, blend_float);
  } catch (const std::bad_alloc&) {
    return refuse("Not enough memory to blend the layers.");
  }
}

run_result run_blend(blend_host& host, bool interactive, blend_fn blend,
                     blend_float_fn blend_float) {
  layer_choice layers;
  blend_settings settings;
  try {
    const std::vector<int32_t> all = host.image_layers();
    const auto count = static_cast<int32_t>(all.size());
    if (count < 3) {
      return refuse(format_text(
          "This functionality requires at least three layers. Please, create more %d layer(s).",
          3 - count));
    }
    layers = {all[0], all[1], all[2]};
    if (interactive) {
      host.dialog_open(layers, host.last_settings());
      for (;;) {
        const std::optional<layer_choice> chosen = host.dialog_run();
        if (!chosen) {
          host.dialog_close();
          return {run_status::cancel, {}};
        }
        if (distinct(*chosen)) {
          layers = *chosen;
          settings = host.dialog_settings();
          break;
        }
        host.message(kDuplicateLayerMessage);
      }
      host.dialog_close();
      host.keep_settings(settings);
      // The menus keep a layer that was deleted while the dialog was open.
      for (const named_layer& input : named_layers(layers)) {
        if (!host.is_image_layer(input.layer)) {
          return refuse(format_text(
              "The layer chosen as '%s' no longer exists. Please, run the blend again and "
              "choose three layers of the image.",
              input.name));
        }
      }
    }
  } catch (const std::bad_alloc&) {
    return refuse("Not enough memory to blend the layers.");
  }
  return blend_chosen_layers(host, layers, settings, blend, blend_float);
}

run_result run_blend_layers(blend_host& host, const layer_choice& layers, blend_fn blend,
                            blend_float_fn blend_float) {
  return run_blend_layers(host, layers, blend_settings{}, blend, blend_float);
}

run_result run_blend_layers(blend_host& host, const layer_choice& layers,
                            const blend_settings& settings, blend_fn blend,
                            blend_float_fn blend_float) {
  for (const named_layer& g : named_layers(layers)) {
    if (!host.is_image_layer(g.layer)) {
      return refuse(format_text(
          "The layer given as '%s' is not a layer of this image. Please, give three layers of "
          "the image.",
          g.name));
    }
  }
  if (!distinct(layers)) {
    return refuse(
        "Each layer can be used only once. Please, give a different layer for each input.");
  }
  return blend_chosen_layers(host, layers, settings, blend, blend_float);
}

}  // namespace sorvane::plugin
