#include "blend_run.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "sorvane/engine.h"

namespace sorvane::plugin {

uint8_t* blend_host::buffer_try_alloc(std::size_t bytes) {
  return static_cast<uint8_t*>(std::malloc(bytes));
}

void blend_host::buffer_free(uint8_t* buffer) { std::free(buffer); }

uint8_t* engine_blend(int32_t width, int32_t height, int32_t channels, int32_t unused,
                      const uint8_t* image1, const uint8_t* image2, const uint8_t* mask,
                      uint8_t* output, progress_fn progress, const blend_options& options) {
  return pyramid_blend(width, height, channels, unused, image1, image2, mask, output, progress,
                       options);
}

namespace {

constexpr const char* kDuplicateLayerMessage =
    "Each layer can be used only once. Please, select a different layer for each input.";

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string format_text(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

run_result refuse(std::string text) { return {run_status::execution_error, std::move(text)}; }

bool distinct(const layer_choice& c) {
  return c.image1 != c.image2 && c.image1 != c.mask && c.image2 != c.mask;
}

// The engine's progress callback carries no context, so the host of the blend in progress is
// kept here for the length of one engine call, on the calling thread only.
thread_local blend_host* progress_host = nullptr;

void report_progress(float fraction) {
  if (progress_host != nullptr) progress_host->progress_update(static_cast<double>(fraction));
}

class progress_scope {
 public:
  explicit progress_scope(blend_host& host) : previous_(progress_host) { progress_host = &host; }
  ~progress_scope() { progress_host = previous_; }
  progress_scope(const progress_scope&) = delete;
  progress_scope& operator=(const progress_scope&) = delete;

 private:
  blend_host* previous_;
};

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

  bool allocate(std::size_t bytes) {
    for (uint8_t*& buffer : buffers_) {
      buffer = host_.buffer_try_alloc(bytes);
      if (buffer == nullptr) return false;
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

// Ends the undo group however the steps inside it end.
class undo_group {
 public:
  explicit undo_group(blend_host& host) : host_(host) { host_.undo_group_start(); }
  ~undo_group() { host_.undo_group_end(); }
  undo_group(const undo_group&) = delete;
  undo_group& operator=(const undo_group&) = delete;

 private:
  blend_host& host_;
};

std::string no_memory_message(int32_t width, int32_t height) {
  return format_text(
      "Not enough memory to blend a %d x %d selection. Please, select a smaller region.", width,
      height);
}

bool same_bounds(const layer_bounds& a, const layer_bounds& b) {
  return a.x1 == b.x1 && a.x2 == b.x2 && a.y1 == b.y1 && a.y2 == b.y2;
}

run_result blend_rectangle(blend_host& host, const layer_choice& layers,
                           const validated_inputs& inputs, blend_fn blend) {
  const pixel_rect rect{inputs.bounds.x1, inputs.bounds.y1, inputs.bounds.x2 - inputs.bounds.x1,
                        inputs.bounds.y2 - inputs.bounds.y1};
  if (rect.width <= 0 || rect.height <= 0) {
    return refuse(
        "The selection does not cover any pixel of 'Image 1'. Please, select a region that "
        "overlaps the layers.");
  }
  // bpp x w x h in the full width of size_t; a product that does not fit is refused like a
  // failed allocation.
  std::size_t bytes = 0;
  if (inputs.bpp <= 0 ||
      __builtin_mul_overflow(static_cast<std::size_t>(inputs.bpp),
                             static_cast<std::size_t>(rect.width), &bytes) ||
      __builtin_mul_overflow(bytes, static_cast<std::size_t>(rect.height), &bytes)) {
    return refuse(no_memory_message(rect.width, rect.height));
  }

  {
    run_buffers buffers(host);
    if (!buffers.allocate(bytes)) return refuse(no_memory_message(rect.width, rect.height));
    host.read_rect(layers.image1, rect, buffers.image1());
    host.read_rect(layers.image2, rect, buffers.image2());
    host.read_rect(layers.mask, rect, buffers.mask());
    try {
      progress_scope scope(host);
      blend_options options;
      options.threads = host.worker_threads();
      blend(rect.width, rect.height, inputs.bpp, 0, buffers.image1(), buffers.image2(),
            buffers.mask(), buffers.output(), report_progress, options);
    } catch (const std::bad_alloc&) {
      return refuse(no_memory_message(rect.width, rect.height));
    } catch (const std::invalid_argument& e) {
      return refuse(format_text("Cannot blend a %d x %d selection of %d channels: %s", rect.width,
                                rect.height, inputs.bpp, e.what()));
    }

    undo_group group(host);
    const int32_t height = host.layer_height(layers.image1);
    const int32_t width = host.layer_width(layers.image1);
    const int32_t result = host.create_layer("Blended", width, height, inputs.type);
    // A new layer starts at the image origin, but the rectangle is in image 1's coordinates.
    int32_t offset_x = 0;
    int32_t offset_y = 0;
    host.layer_offsets(layers.image1, offset_x, offset_y);
    host.set_offsets(result, offset_x, offset_y);
    host.insert_layer(result, 0);
    host.write_rect(result, rect, buffers.output());
  }
  host.displays_flush();
  return {};
}

}  // namespace

bool validate_inputs(blend_host& host, const layer_choice& layers, validated_inputs& inputs,
                     std::string& error) {
  inputs.bounds = host.mask_bounds(layers.image1);
  inputs.bpp = host.layer_bpp(layers.image1);
  inputs.type = host.layer_type(layers.image1);

  const layer_bounds bounds2 = host.mask_bounds(layers.image2);
  const int32_t type2 = host.layer_type(layers.image2);
  if (!same_bounds(bounds2, inputs.bounds)) {
    error =
        "'Image 1' and 'Image 2' layers have different boundaries size. Please, set equal "
        "boundaries size for  both layers or select a common region.";
    return false;
  }
  if (type2 != inputs.type) {
    error =
        "'Image 1' and 'Image 2' layers have different types. Please, change layers types so "
        "that they match.";
    return false;
  }

  const layer_bounds bounds_mask = host.mask_bounds(layers.mask);
  const int32_t type_mask = host.layer_type(layers.mask);
  if (!same_bounds(bounds_mask, inputs.bounds)) {
    error =
        "'Image 1' and 'Mask' layers have different boundaries size. Please, set equal "
        "boundaries size for  both layers or select a common region.";
    return false;
  }
  if (type_mask != inputs.type) {
    error =
        "'Image 1' and 'Mask' layers have different types. Please, change layers types so that "
        "they match.";
    return false;
  }
  return true;
}

run_result blend_chosen_layers(blend_host& host, const layer_choice& layers, blend_fn blend) {
  try {
    host.progress_init("Blending...");
    validated_inputs inputs;
    std::string error;
    if (!validate_inputs(host, layers, inputs, error)) {
      host.displays_flush();
      return refuse(std::move(error));
    }
    return blend_rectangle(host, layers, inputs, blend);
  } catch (const std::bad_alloc&) {
    return refuse("Not enough memory to blend the layers.");
  }
}

run_result run_blend(blend_host& host, bool interactive, blend_fn blend) {
  layer_choice layers;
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
      host.dialog_open(layers);
      for (;;) {
        const std::optional<layer_choice> chosen = host.dialog_run();
        if (!chosen) {
          host.dialog_close();
          return {run_status::cancel, {}};
        }
        if (distinct(*chosen)) {
          layers = *chosen;
          break;
        }
        host.message(kDuplicateLayerMessage);
      }
      host.dialog_close();
    }
  } catch (const std::bad_alloc&) {
    return refuse("Not enough memory to blend the layers.");
  }
  return blend_chosen_layers(host, layers, blend);
}

run_result run_blend_layers(blend_host& host, const layer_choice& layers, blend_fn blend) {
  const struct {
    int32_t layer;
    const char* name;
  } given[] = {{layers.image1, "Image 1"}, {layers.image2, "Image 2"}, {layers.mask, "Mask"}};
  for (const auto& g : given) {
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
  return blend_chosen_layers(host, layers, blend);
}

}  // namespace sorvane::plugin
