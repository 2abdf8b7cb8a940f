/*
 * Blends two partly overlapping layers over the union of their rectangles, along a seam that is
 * either found automatically or read from a third layer. Layer ids are checked first, then types
 * and places, which also yields the union; both images are then laid out on union-sized canvases,
 * blended, and written to a new layer. If any input is above 8 bits, all samples are floats on the
 * byte scale, otherwise bytes. The dialog variant collects its choices and then calls the plain
 * run, and the preview repeats the same checks on a scaled-down canvas.
 */
#include "overlap_run.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "blend_preview.h"
#include "run_steps.h"
#include "sorvane/engine.h"
#include "sorvane/seam.h"

namespace sorvane::plugin {
namespace {

// A layer's rectangle on the canvas, in 64 bits so that no offset can make it wrap.
struct canvas_rect {
  int64_t x1, y1, x2, y2;
};

// The far edges are one past the last pixel: a layer at -5 that is 20 wide spans -5 to 15.
canvas_rect rect_of(blend_host& host, int32_t layer) {
  int32_t x = 0;
  int32_t y = 0;
  host.layer_offsets(layer, x, y);
  return {x, y, int64_t{x} + host.layer_width(layer), int64_t{y} + host.layer_height(layer)};
}

bool is_rgb(int32_t type) { return type == image_type::rgb || type == image_type::rgba; }

// The pixel buffers of a run, each freed by the host that gave it.
class host_buffers {
 public:
  // Keeps the host by reference, so it must not outlive it. Copying is deleted because two owners
  // would free the same buffers twice.
  explicit host_buffers(blend_host& host) : host_(host) {}
  ~host_buffers() {
    for (uint8_t* buffer : buffers_) host_.buffer_free(buffer);
  }
  host_buffers(const host_buffers&) = delete;
  host_buffers& operator=(const host_buffers&) = delete;

  // Null when the memory cannot be had.
  uint8_t* take(std::size_t bytes) {
    // A null result is not recorded, so the destructor frees just the buffers that were really
    // given.
    uint8_t* buffer = host_.buffer_try_alloc(bytes);
    if (buffer != nullptr) buffers_.push_back(buffer);
    return buffer;
  }

 private:
  blend_host& host_;
  std::vector<uint8_t*> buffers_;
};

// Rows handled per read. The band buffer's size is computed from it, so both change together.
constexpr int32_t kBand = 64;

// Copies `layer` into `canvas` (the union, `width` pixels wide, `channels` samples per pixel
// with alpha last, zero everywhere else) at (dx, dy), a band of rows at a time through `band`,
// which holds kBand rows of the layer. A layer without alpha gets an opaque one.
template <typename T>
void place_layer(blend_host& host, int32_t layer, sample_format format, bool float_path, int32_t dx,
                 int32_t dy, int32_t width, int32_t channels, uint8_t* band, T* canvas) {
  const int32_t w = host.layer_width(layer);
  const int32_t h = host.layer_height(layer);
  const int32_t bpp = host.layer_bpp(layer);
  // The last band may be shorter: a layer of 150 rows is read as 64, 64 and 22.
  for (int32_t y = 0; y < h; y += kBand) {
    const int32_t rows = std::min(kBand, h - y);
    const pixel_rect rect{0, y, w, rows};
    // Samples in the band, not bytes; on the float path each takes four bytes, which is why the
    // band is sized for floats.
    const std::size_t count = static_cast<std::size_t>(w) * rows * bpp;
    if (float_path) {
      read_as_samples(host, layer, rect, format, count, band);
    } else {
      host.read_rect(layer, rect, band);
    }
    const T* from = reinterpret_cast<const T*>(band);
    for (int32_t r = 0; r < rows; ++r) {
      // The row start is found in size_t, before the product can exceed 32 bits. With width 100, 4
      // channels, dx 10, dy 5, y 64 and r 2, it is (71 * 100 + 10) * 4 = 28440.
      T* to = canvas + ((static_cast<std::size_t>(dy) + y + r) * width + dx) * channels;
      for (int32_t x = 0; x < w; ++x, from += bpp, to += channels) {
        std::copy(from, from + bpp, to);
        // 255 is opaque for both sample types, since float samples are on the byte scale too. When
        // bpp equals channels, the layer's own alpha has just been copied.
        if (bpp < channels) to[channels - 1] = T{255};
      }
    }
  }
}

// The grey value of the seam layer's pixels over the union into `mask`, one sample per pixel.
template <typename T>
void read_seam(blend_host& host, int32_t layer, sample_format format, int32_t x0, int32_t y0,
               int32_t width, int32_t height, uint8_t* band, T* mask) {
  // (x0, y0) is the union's corner in the seam layer's own pixels. shape_refusal has made sure
  // that the layer covers the union, so no read leaves it.
  const int32_t bpp = host.layer_bpp(layer);
  for (int32_t y = 0; y < height; y += kBand) {
    const int32_t rows = std::min(kBand, height - y);
    const pixel_rect rect{x0, y0 + y, width, rows};
    const std::size_t pixels = static_cast<std::size_t>(width) * rows;
    T* to = mask + static_cast<std::size_t>(y) * width;
    if (format == sample_format::u8) {
      // An 8-bit layer's grey value is taken on its bytes, whichever path blends.
      host.read_rect(layer, rect, band);
      // The grey values are written over the band they are read from, one per pixel, so the first
      // `pixels` entries are the result.
      mask_to_grey(static_cast<std::ptrdiff_t>(pixels), bpp, band, band);
      std::copy(band, band + pixels, to);
    } else {
      read_as_samples(host, layer, rect, format, pixels * bpp, band);
      auto* samples = reinterpret_cast<float*>(band);
      mask_to_grey(static_cast<std::ptrdiff_t>(pixels), bpp, samples, samples);
      std::copy(samples, samples + pixels, to);
    }
  }
}

// False when the product does not fit in size_t, so a chain of calls joined by || stops at the
// first overflow.
bool multiply(std::size_t a, std::size_t b, std::size_t& product) {
  return !__builtin_mul_overflow(a, b, &product);
}

// The refusals of the layers' types and places, in the order the run gives them; empty when
// the blend can go ahead on the union `u`.
std::string shape_refusal(blend_host& host, const overlap_choice& layers, canvas_rect& u) {
  // With an automatic seam there is no third layer to ask, so plain rgb takes its place in the
  // list below and passes the indexed check.
  const bool automatic = layers.seam == automatic_seam;
  const int32_t type1 = host.layer_type(layers.image1);
  const int32_t type2 = host.layer_type(layers.image2);
  // Palette indices are not colours; in one image all layers share its mode.
  for (const auto& [type, name] :
       {std::pair{type1, "Image 1"}, std::pair{type2, "Image 2"},
        std::pair{automatic ? int32_t{image_type::rgb} : host.layer_type(layers.seam), "Seam"}}) {
    if (type == image_type::indexed || type == image_type::indexeda) {
      return format_text(
          "'%s' is a layer of an indexed image, whose palette indices cannot be blended. "
          "Please, convert the image to RGB first (Image > Mode > RGB).",
          name);
    }
  }
  // Only the colour family must match. A difference in alpha is accepted, because place_layer
  // gives a layer without alpha an opaque one.
  if (is_rgb(type1) != is_rgb(type2)) {
    return "'Image 1' and 'Image 2' layers have different types. Please, change layers types so "
           "that they match.";
  }
  const canvas_rect r1 = rect_of(host, layers.image1);
  const canvas_rect r2 = rect_of(host, layers.image2);
  // Layers that merely touch do not overlap: with one ending at x = 100 and the other starting
  // there, the test is 100 >= 100 and the blend is refused.
  if (std::max(r1.x1, r2.x1) >= std::min(r1.x2, r2.x2) ||
      std::max(r1.y1, r2.y1) >= std::min(r1.y2, r2.y2)) {
    return "'Image 1' and 'Image 2' do not overlap. Please, move the layers so that they overlap "
           "where the seam should pass.";
  }
  // `u` is filled in only once types and overlap are accepted, so callers read it after an empty
  // refusal.
  u = {std::min(r1.x1, r2.x1), std::min(r1.y1, r2.y1), std::max(r1.x2, r2.x2),
       std::max(r1.y2, r2.y2)};
  const int64_t union_width = u.x2 - u.x1;
  const int64_t union_height = u.y2 - u.y1;
  // The sides are compared as 64-bit values, before the callers narrow them to int32_t.
  if (union_width > MAX_SIDE || union_height > MAX_SIDE) {
    return format_text(
        "The union of 'Image 1' and 'Image 2' is %lld x %lld pixels, more than the blend can "
        "take. Please, move the layers closer together.",
        static_cast<long long>(union_width), static_cast<long long>(union_height));
  }
  if (!automatic) {
    const canvas_rect s = rect_of(host, layers.seam);
    // The seam must contain the union; larger is fine, as read_seam takes just the union's part of
    // it.
    if (s.x1 > u.x1 || s.y1 > u.y1 || s.x2 < u.x2 || s.y2 < u.y2) {
      return format_text(
          "The layer chosen as 'Seam' does not cover both images. Please, give a seam layer that "
          "covers the %lld x %lld union of 'Image 1' and 'Image 2' at %lld, %lld (as the one "
          "that \"Add the seam as a layer\" makes).",
          static_cast<long long>(union_width), static_cast<long long>(union_height),
          static_cast<long long>(u.x1), static_cast<long long>(u.y1));
    }
  }
  return {};
}

// The refusals of the layers themselves: of another image, one used twice, a group.
std::string layer_refusal(blend_host& host, const overlap_choice& layers) {
  // With an automatic seam, `given` is 2, so the special value in layers.seam is not passed to the
  // host as a layer id. All ids are confirmed to be layers of the image before any is asked
  // whether it is a group.
  const bool automatic = layers.seam == automatic_seam;
  const std::pair<int32_t, const char*> inputs[] = {
      {layers.image1, "Image 1"}, {layers.image2, "Image 2"}, {layers.seam, "Seam"}};
  const int given = automatic ? 2 : 3;
  for (int i = 0; i < given; ++i) {
    if (!host.is_image_layer(inputs[i].first)) {
      return format_text(
          "The layer given as '%s' is not a layer of this image. Please, give layers of the "
          "image.",
          inputs[i].second);
    }
  }
  if (layers.image1 == layers.image2 ||
      (!automatic && (layers.seam == layers.image1 || layers.seam == layers.image2))) {
    return "Each layer can be used only once. Please, give a different layer for each input.";
  }
  for (int i = 0; i < given; ++i) {
    if (host.is_group(inputs[i].first)) {
      return format_text(
          "The layer chosen as '%s' is a layer group. Please, choose a layer that is not a "
          "group, or merge the group first.",
          inputs[i].second);
    }
  }
  return {};
}

// Expects ids that layer_refusal has accepted. Both new layers are created after the blend has
// succeeded, so a refusal for shape, memory or engine arguments comes before the image is touched.
run_result blend_overlap(blend_host& host, const overlap_choice& layers,
                         const overlap_settings& settings) {
  const bool automatic = layers.seam == automatic_seam;
  canvas_rect u{};
  std::string refusal = shape_refusal(host, layers, u);
  if (!refusal.empty()) return refuse(std::move(refusal));
  const int32_t type1 = host.layer_type(layers.image1);
  const canvas_rect r1 = rect_of(host, layers.image1);
  const canvas_rect r2 = rect_of(host, layers.image2);
  const auto width = static_cast<int32_t>(u.x2 - u.x1);
  const auto height = static_cast<int32_t>(u.y2 - u.y1);

  // The canvases and the result have alpha even when neither input does, because the union can
  // have corners that no layer covers, and these must stay transparent.
  const int32_t channels = is_rgb(type1) ? 4 : 2;
  const int32_t result_type = is_rgb(type1) ? image_type::rgba : image_type::graya;
  const sample_format format1 = host.layer_format(layers.image1);
  const sample_format format2 = host.layer_format(layers.image2);
  const sample_format format_seam = automatic ? sample_format::u8 : host.layer_format(layers.seam);
  // One input above 8 bits moves all three to floats, so the engine gets a single sample type.
  const bool float_path = format1 != sample_format::u8 || format2 != sample_format::u8 ||
                          format_seam != sample_format::u8;
  const std::size_t sample_bytes = float_path ? sizeof(float) : 1;

  // The union's samples, and one band of rows of the widest layer, in the full width of size_t.
  const int32_t widest =
      std::max({host.layer_width(layers.image1), host.layer_width(layers.image2), width});
  std::size_t pixels = 0;
  std::size_t image_bytes = 0;
  std::size_t mask_bytes = 0;
  std::size_t band_bytes = 0;
  // For a 4000 x 3000 RGBA union, pixels is 12,000,000 and image_bytes 48,000,000, or 192,000,000
  // as floats. The band is sized for four float channels whatever the layers have: 4000 * 64 * 16
  // = 4,096,000 bytes.
  if (!multiply(static_cast<std::size_t>(width), static_cast<std::size_t>(height), pixels) ||
      !multiply(pixels, static_cast<std::size_t>(channels) * sample_bytes, image_bytes) ||
      !multiply(pixels, sample_bytes, mask_bytes) ||
      !multiply(static_cast<std::size_t>(widest), std::size_t{kBand} * 4 * sizeof(float),
                band_bytes)) {
    return refuse(no_memory_message(width, height));
  }
  host_buffers buffers(host);
  // Each buffer is asked for only if the one before it was given, so a null `band` at the end
  // means that some allocation failed. `buffers` frees what was taken on every return.
  uint8_t* image1 = buffers.take(image_bytes);
  uint8_t* image2 = image1 != nullptr ? buffers.take(image_bytes) : nullptr;
  uint8_t* mask = image2 != nullptr ? buffers.take(mask_bytes) : nullptr;
  // The float path keeps the seam's bytes for the "Seam" layer beside its samples.
  uint8_t* seam = mask == nullptr ? nullptr : float_path ? buffers.take(pixels) : mask;
  uint8_t* output = seam != nullptr ? buffers.take(image_bytes) : nullptr;
  uint8_t* band = output != nullptr ? buffers.take(band_bytes) : nullptr;
  const pixel_rect union_rect{0, 0, width, height};
  // Besides the blend's own working memory, the fill keeps a completed copy of each image and
  // the seam takes about 20 bytes per pixel of the overlap (the union bounds it).
  const double working = working_bytes(union_rect, channels, 1, host.worker_threads()) +
                         static_cast<double>(pixels) * (2.0 * channels * sample_bytes + 20.0);
  // For RGBA the added part is 2 * 4 + 20 = 28 bytes per pixel with bytes and 2 * 16 + 20 = 52
  // with floats. The sum is a double, so it is capped before the cast back to size_t.
  if (band == nullptr || !host.memory_available(static_cast<std::size_t>(
                             std::min(working, static_cast<double>(SIZE_MAX / 2))))) {
    return refuse(no_memory_message(width, height));
  }
  // Zero is transparent black for both sample types, since an all-zero float is 0.0. place_layer
  // writes just the layer's own rectangle and relies on this around it.
  std::memset(image1, 0, image_bytes);
  std::memset(image2, 0, image_bytes);

  // The union starts at the smaller of both origins, so these offsets are zero or more.
  const auto dx1 = static_cast<int32_t>(r1.x1 - u.x1);
  const auto dy1 = static_cast<int32_t>(r1.y1 - u.y1);
  const auto dx2 = static_cast<int32_t>(r2.x1 - u.x1);
  const auto dy2 = static_cast<int32_t>(r2.y1 - u.y1);
  int32_t seam_x = 0;
  int32_t seam_y = 0;
  if (!automatic) {
    host.layer_offsets(layers.seam, seam_x, seam_y);
    // The union's corner moves into the seam layer's coordinates: with the union at -20 and the
    // seam layer at -50, reading starts at column 30.
    seam_x = static_cast<int32_t>(u.x1 - seam_x);
    seam_y = static_cast<int32_t>(u.y1 - seam_y);
  }
  if (float_path) {
    auto* f1 = reinterpret_cast<float*>(image1);
    auto* f2 = reinterpret_cast<float*>(image2);
    place_layer(host, layers.image1, format1, true, dx1, dy1, width, channels, band, f1);
    place_layer(host, layers.image2, format2, true, dx2, dy2, width, channels, band, f2);
    if (!automatic) {
      read_seam(host, layers.seam, format_seam, seam_x, seam_y, width, height, band,
                reinterpret_cast<float*>(mask));
    }
  } else {
    place_layer(host, layers.image1, format1, false, dx1, dy1, width, channels, band, image1);
    place_layer(host, layers.image2, format2, false, dx2, dy2, width, channels, band, image2);
    if (!automatic) {
      read_seam(host, layers.seam, format_seam, seam_x, seam_y, width, height, band, mask);
    }
  }

  try {
    progress_scope scope(host);
    blend_options options;
    options.threads = host.worker_threads();
    options.levels = settings.levels;
    options.mask_channels = 1;
    if (float_path) {
      const auto* f1 = reinterpret_cast<const float*>(image1);
      const auto* f2 = reinterpret_cast<const float*>(image2);
      auto* fmask = reinterpret_cast<float*>(mask);
      if (automatic) {
        // The seam is found as bytes even for float images, then copied into the float mask; the
        // bytes are kept for the "Seam" layer.
        find_seam(width, height, channels, f1, f2, seam);
        // A byte b of the seam is the sample b.
        std::copy(seam, seam + pixels, fmask);
      }
      union_blend_float(width, height, channels, f1, f2, fmask, reinterpret_cast<float*>(output),
                        report_progress, options);
    } else {
      // Here `seam` and `mask` are the same buffer, so the seam found is already the mask of the
      // next call.
      if (automatic) find_seam(width, height, channels, image1, image2, seam);
      union_blend(width, height, channels, image1, image2, mask, output, report_progress, options);
    }
  } catch (const std::bad_alloc&) {
    return refuse(no_memory_message(width, height));
  } catch (const std::invalid_argument& e) {
    return refuse(format_text("Cannot blend 'Image 1' and 'Image 2': %s", e.what()));
  }

  // Both layers are filled before either joins the image; the "Seam" layer's samples go into
  // image 2's buffer, no longer needed.
  const auto x = static_cast<int32_t>(u.x1);
  const auto y = static_cast<int32_t>(u.y1);
  // A seam given by the user is already a layer, so the setting counts for an automatic seam
  // alone.
  const bool seam_layer = automatic && settings.add_seam_layer;
  const int32_t result = host.create_layer("Blended", width, height, result_type);
  pending_layer pending_result(host, result);
  host.set_offsets(result, x, y);
  if (float_path) {
    // The samples are written in image 1's format, even when image 2 or the seam has another one.
    write_from_samples(host, result, union_rect, format1, pixels * channels, output);
  } else {
    host.write_rect(result, union_rect, output);
  }
  if (!seam_layer) {
    pending_result.insert(0);
  } else {
    // The seam layer has no alpha. Its 3 or 1 samples per pixel fit in image 2's buffer, which was
    // sized for 4 or 2 of the same sample type.
    const int32_t seam_type = is_rgb(type1) ? image_type::rgb : image_type::gray;
    const int32_t seam_channels = is_rgb(type1) ? 3 : 1;
    const int32_t made = host.create_layer("Seam", width, height, seam_type);
    pending_layer pending_seam(host, made);
    host.set_offsets(made, x, y);
    if (float_path) {
      auto* samples = reinterpret_cast<float*>(image2);
      for (std::size_t i = 0; i < pixels; ++i) {
        // The seam's value is repeated in each colour channel to make grey: with three channels,
        // pixel 2 fills samples 6 to 8.
        std::fill_n(samples + i * seam_channels, seam_channels, static_cast<float>(seam[i]));
      }
      write_from_samples(host, made, union_rect, format1, pixels * seam_channels, image2);
    } else {
      for (std::size_t i = 0; i < pixels; ++i) {
        std::fill_n(image2 + i * seam_channels, seam_channels, seam[i]);
      }
      host.write_rect(made, union_rect, image2);
    }
    // The group turns the two insertions into one undo step.
    host.undo_group_start();
    pending_seam.insert(0);
    pending_result.insert(0);
    host.undo_group_end();
  }
  host.displays_flush();
  return {};
}

}  // namespace

// Levels and layer ids are checked before the progress display appears; types and places are
// checked inside blend_overlap, with the display already up. Returning destroys the display, on
// refusals too.
run_result run_blend_overlap(blend_host& host, const overlap_choice& layers,
                             const overlap_settings& settings) {
  try {
    if (settings.levels < 0) return refuse(check_settings({settings.levels, 0}));
    std::string refusal = layer_refusal(host, layers);
    if (!refusal.empty()) return refuse(std::move(refusal));
    const progress_display progress(host, "Blending...");
    return blend_overlap(host, layers, settings);
  } catch (const std::bad_alloc&) {
    return refuse("Not enough memory to blend the layers.");
  }
}

run_result run_blend_overlap_dialog(blend_host& host, const std::vector<int32_t>& preferred) {
  overlap_choice chosen;
  blend_settings settings;
  try {
    const std::vector<int32_t> all = host.image_layers();
    const auto count = static_cast<int32_t>(all.size());
    // The text gives the number still lacking: 2 for an empty image, 1 when there is a single
    // layer. Past this point all[0] and all[1] exist.
    if (count < 2) {
      return refuse(format_text(
          "This functionality requires at least two layers. Please, create more %d layer(s).",
          2 - count));
    }
    layer_choice layers{all[0], all[1], automatic_seam};
    // The caller's pair is used as a whole or not at all: exactly two different layers of this
    // image. Otherwise the first two layers stay selected.
    if (preferred.size() == 2 && preferred[0] != preferred[1] &&
        host.is_image_layer(preferred[0]) && host.is_image_layer(preferred[1])) {
      layers.image1 = preferred[0];
      layers.image2 = preferred[1];
    }
    settings = host.last_settings();
    host.overlap_dialog_open(layers, settings);
    // A wrong choice is reported and the same dialog runs again, without being closed. The loop
    // ends with a cancel or with layers that all differ.
    for (;;) {
      const std::optional<layer_choice> answer = host.dialog_run();
      if (!answer) {
        host.dialog_close();
        return {run_status::cancel, {}};
      }
      // The seam travels in the dialog's `mask` field. The automatic value is no layer, so it is
      // not compared with the two images.
      const bool automatic = answer->mask == automatic_seam;
      if (answer->image1 != answer->image2 &&
          (automatic || (answer->mask != answer->image1 && answer->mask != answer->image2))) {
        chosen = {answer->image1, answer->image2, answer->mask};
        // Read while the dialog is open; it is closed after the loop and the settings are then
        // remembered for the next run.
        settings = host.dialog_settings();
        break;
      }
      host.message(
          "Each layer can be used only once. Please, select a different layer for each input.");
    }
    host.dialog_close();
    host.keep_settings(settings);
  } catch (const std::bad_alloc&) {
    return refuse("Not enough memory to blend the layers.");
  }
  // Stands outside the try block because the run catches its own memory failures. It also checks
  // the layers anew, after the dialog has closed.
  return run_blend_overlap(host, chosen, {settings.levels, settings.add_seam_layer});
}

std::optional<preview_job> prepare_overlap_preview(blend_host& host, const overlap_choice& layers,
                                                   int32_t levels, std::string& problem) {
  // The same checks in the same order as the run, so the preview reports the text that the blend
  // itself would give.
  problem = layer_refusal(host, layers);
  if (!problem.empty()) return std::nullopt;
  canvas_rect u{};
  problem = shape_refusal(host, layers, u);
  if (!problem.empty()) return std::nullopt;
  const auto width = static_cast<int32_t>(u.x2 - u.x1);
  const auto height = static_cast<int32_t>(u.y2 - u.y1);
  preview_job job;
  preview_size(width, height, preview_side, job.width, job.height);
  job.levels = preview_levels(levels, width, height, job.width, job.height);
  job.union_seam = true;
  job.channels = is_rgb(host.layer_type(layers.image1)) ? 4 : 2;
  const auto size = static_cast<std::size_t>(job.width) * job.height;
  // Each layer scaled by the union's factor onto its place on the preview's canvas, transparent
  // around it; the places are rounded to whole preview pixels.
  const auto scale = [&](int64_t v, int32_t full, int32_t scaled) {
    // Adds half a unit before dividing, which rounds to nearest for values of zero or more: 333 of
    // 1000 on a side of 300 is (199800 + 1000) / 2000 = 100.
    return static_cast<int32_t>((v * scaled * 2 + full) / (int64_t{full} * 2));
  };
  std::vector<float>* canvases[2] = {&job.image1, &job.image2};
  const int32_t ids[2] = {layers.image1, layers.image2};
  for (int i = 0; i < 2; ++i) {
    const canvas_rect r = rect_of(host, ids[i]);
    // A layer within half a preview pixel of the union's far edge keeps one pixel.
    const int32_t x1 = std::min(scale(r.x1 - u.x1, width, job.width), job.width - 1);
    const int32_t y1 = std::min(scale(r.y1 - u.y1, height, job.height), job.height - 1);
    // At least one pixel past x1, so a thin layer does not vanish. A layer that ends at the
    // union's edge scales to exactly job.width, so the copy below stays on the canvas.
    const int32_t x2 = std::max(x1 + 1, scale(r.x2 - u.x1, width, job.width));
    const int32_t y2 = std::max(y1 + 1, scale(r.y2 - u.y1, height, job.height));
    std::vector<float> scaled;
    int32_t bpp = 0;
    const pixel_rect whole{0, 0, host.layer_width(ids[i]), host.layer_height(ids[i])};
    // Rounding bpp up to an even number gives the channel count with alpha: 1 and 2 become 2, 3
    // and 4 become 4. A layer of the other colour family fails here, before its samples are
    // copied.
    if (!host.read_scaled(ids[i], whole, x2 - x1, y2 - y1, scaled, bpp) || bpp < 1 || bpp > 4 ||
        scaled.size() != static_cast<std::size_t>(x2 - x1) * (y2 - y1) * bpp ||
        (bpp + 1) / 2 * 2 != job.channels) {
      problem = "No preview of these layers.";
      return std::nullopt;
    }
    canvases[i]->assign(size * job.channels, 0.0f);
    const float* from = scaled.data();
    for (int32_t y = y1; y < y2; ++y) {
      float* to =
          canvases[i]->data() + (static_cast<std::size_t>(y) * job.width + x1) * job.channels;
      for (int32_t x = x1; x < x2; ++x, from += bpp, to += job.channels) {
        std::copy(from, from + bpp, to);
        if (bpp < job.channels) to[job.channels - 1] = 255.0f;
      }
    }
  }
  // With an automatic seam the job's mask is not filled in here; union_seam is set in either case.
  if (layers.seam != automatic_seam) {
    int32_t sx = 0;
    int32_t sy = 0;
    host.layer_offsets(layers.seam, sx, sy);
    const pixel_rect rect{static_cast<int32_t>(u.x1 - sx), static_cast<int32_t>(u.y1 - sy), width,
                          height};
    int32_t bpp = 0;
    std::vector<float> scaled;
    if (!host.read_scaled(layers.seam, rect, job.width, job.height, scaled, bpp) || bpp < 1 ||
        bpp > 4 || scaled.size() != size * bpp) {
      problem = "No preview of these layers.";
      return std::nullopt;
    }
    job.mask.resize(size);
    // The preview's mask gets one grey sample per pixel, as in the full run, whatever number of
    // channels the seam layer has.
    mask_to_grey(static_cast<std::ptrdiff_t>(size), bpp, scaled.data(), job.mask.data());
    job.mask_channels = 1;
  }
  // The host's display conversion is that of image 1's own channels.
  if (host.layer_bpp(layers.image1) == job.channels)
    job.display = host.preview_display(layers.image1);
  return job;
}

}  // namespace sorvane::plugin
