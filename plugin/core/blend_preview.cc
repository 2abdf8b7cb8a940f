/*
 * Computes a small version of the blend for the dialog in the background. prepare_preview checks
 * the choice and copies scaled samples of the layers from the host into a preview_job;
 * compute_preview blends such a job without a host, so it can run on another thread.
 * preview_worker owns that thread and keeps at most one waiting job and one finished frame, both
 * guarded by mutex_. A generation counter, raised by submit and clear, marks results that have
 * become out of date. The caller hands in a job with submit, is told through the ready callback,
 * and fetches the frame with take.
 */
#include "blend_preview.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "blend_run.h"
#include "sorvane/engine.h"
#include "sorvane/seam.h"

namespace sorvane::plugin {

// Scales the longer side to `longest` and the other in proportion; a size that already fits is
// kept, never enlarged. With longest = 400, 3000 x 2000 becomes 400 x 267.
void preview_size(int32_t width, int32_t height, int32_t longest, int32_t& preview_width,
                  int32_t& preview_height) {
  const int32_t side = std::max(width, height);
  if (side <= longest) {
    preview_width = width;
    preview_height = height;
    return;
  }
  // Rounded to the nearest pixel, in 64 bits so that no side can wrap.
  const auto scaled = [&](int32_t n) {
    // Adding half the divisor before dividing rounds to nearest. The minimum of 1 keeps a very
    // thin image from vanishing: 10000 x 3 at 400 would otherwise get height 0.
    return static_cast<int32_t>(
        std::max<int64_t>(1, (int64_t{n} * longest * 2 + side) / (int64_t{side} * 2)));
  };
  preview_width = scaled(width);
  preview_height = scaled(height);
}

// Converts a level limit for the full-size image to one for the preview, whose pyramid has fewer
// levels. The difference is taken off the limit: with 10 levels in full, 7 in the preview and a
// limit of 5, the result is 2. A limit that does not restrict the full blend gives 0, all levels.
int32_t preview_levels(int32_t levels, int32_t width, int32_t height, int32_t preview_width,
                       int32_t preview_height) {
  const int32_t full = blend_level_count(width, height);
  if (levels <= 0 || levels >= full) return 0;
  const int32_t coarser = full - blend_level_count(preview_width, preview_height);
  // Without the lower bound a small limit could reach 0, which means all levels, the opposite of a
  // strong restriction.
  return std::max(1, levels - coarser);
}

// Returns nothing and puts the reason in `problem` when the choice cannot be previewed.
std::optional<preview_job> prepare_preview(blend_host& host, const layer_choice& layers,
                                           const blend_settings& settings, std::string& problem) {
  const int32_t chosen[3] = {layers.image1, layers.image2, layers.mask};
  if (layers.image1 == layers.image2 || layers.image1 == layers.mask ||
      layers.image2 == layers.mask) {
    problem = "Each layer can be used only once.";
    return std::nullopt;
  }
  for (int32_t layer : chosen) {
    if (!host.is_image_layer(layer) || host.is_group(layer)) {
      problem = "Choose three layers that are not groups.";
      return std::nullopt;
    }
  }
  problem = check_settings(settings);
  if (!problem.empty()) return std::nullopt;
  validated_inputs inputs;
  if (!validate_inputs(host, layers, settings.mask_mode, inputs, problem)) {
    // A second try in grey mode only finds out whether the mask mode is what stands in the way; if
    // so, the hint is added to the first problem, and the second problem text is dropped.
    validated_inputs grey_inputs;
    std::string grey_problem;
    if (settings.mask_mode == mask_mode::per_channel &&
        validate_inputs(host, layers, mask_mode::grey, grey_inputs, grey_problem)) {
      problem += ' ';
      problem += mask_any_type_hint;
    }
    return std::nullopt;
  }
  const pixel_rect rect{inputs.bounds.x1, inputs.bounds.y1, inputs.bounds.x2 - inputs.bounds.x1,
                        inputs.bounds.y2 - inputs.bounds.y1};
  if (rect.width <= 0 || rect.height <= 0) {
    problem = "The selection does not cover any pixel of 'Image 1'.";
    return std::nullopt;
  }

  preview_job job;
  preview_size(rect.width, rect.height, preview_side, job.width, job.height);
  job.levels = preview_levels(settings.levels, rect.width, rect.height, job.width, job.height);
  job.mask_mode = settings.mask_mode;
  // One area of the canvas, in each layer's own coordinates: the offsets shift image 1's rectangle
  // into the other two layers.
  const pixel_rect rects[3] = {
      rect,
      {rect.x + inputs.image2_dx, rect.y + inputs.image2_dy, rect.width, rect.height},
      {rect.x + inputs.mask_dx, rect.y + inputs.mask_dy, rect.width, rect.height}};
  std::vector<float>* pixels[3] = {&job.image1, &job.image2, &job.mask};
  int32_t bpp[3] = {0, 0, 0};
  const auto size = static_cast<std::size_t>(job.width) * job.height;
  for (int i = 0; i < 3; ++i) {
    // compute_preview passes bare pointers with the job's dimensions, so the sample count must
    // match exactly. The channel range is tested before the count is multiplied by it.
    if (!host.read_scaled(chosen[i], rects[i], job.width, job.height, *pixels[i], bpp[i]) ||
        bpp[i] < 1 || bpp[i] > 4 || pixels[i]->size() != size * bpp[i]) {
      problem = "No preview of these layers.";
      return std::nullopt;
    }
  }
  // The editor's previews of two layers of one type have one layout; a per-channel mask must
  // have it too.
  if (bpp[1] != bpp[0] || (settings.mask_mode != mask_mode::grey && bpp[2] != bpp[0])) {
    problem = "No preview of these layers.";
    return std::nullopt;
  }
  job.channels = bpp[0];
  job.mask_channels = bpp[2];
  // One layer above 8 bits is enough to send the whole job down the float path.
  job.bytes = true;
  for (int32_t layer : chosen)
    job.bytes = job.bytes && host.layer_format(layer) == sample_format::u8;
  job.display = host.preview_display(layers.image1);
  return job;
}

preview_frame compute_preview(const preview_job& job) {
  preview_frame frame;
  frame.width = job.width;
  frame.height = job.height;
  frame.channels = job.channels;
  const auto pixels = static_cast<std::ptrdiff_t>(job.width) * job.height;
  const auto samples = static_cast<std::size_t>(pixels) * job.channels;
  blend_options options;
  options.threads = 1;
  options.levels = job.levels;
  std::vector<float> blended(samples);
  if (job.union_seam) {
    options.mask_channels = 1;
    std::vector<float> mask = job.mask;
    // An empty mask asks for the automatic seam, found here on the scaled images; its byte values
    // become floats unchanged, on the same 0 to 255 scale.
    if (mask.empty()) {
      std::vector<uint8_t> seam(static_cast<std::size_t>(pixels));
      find_seam(job.width, job.height, job.channels, job.image1.data(), job.image2.data(),
                seam.data());
      mask.assign(seam.begin(), seam.end());
    }
    union_blend_float(job.width, job.height, job.channels, job.image1.data(), job.image2.data(),
                      mask.data(), blended.data(), nullptr, options);
  } else if (job.bytes) {
    // Exact: the samples are whole byte values.
    const auto to_bytes = [](const std::vector<float>& from) {
      std::vector<uint8_t> to(from.size());
      std::transform(from.begin(), from.end(), to.begin(), sample_to_byte);
      return to;
    };
    const std::vector<uint8_t> image1 = to_bytes(job.image1);
    const std::vector<uint8_t> image2 = to_bytes(job.image2);
    std::vector<uint8_t> mask = to_bytes(job.mask);
    if (job.mask_mode == mask_mode::grey) {
      // Converted in place: the grey values take the first `pixels` bytes, and mask_channels = 1
      // makes the blend read just those.
      mask_to_grey(pixels, job.mask_channels, mask.data(), mask.data());
      options.mask_channels = 1;
    }
    std::vector<uint8_t> output(samples);
    pyramid_blend(job.width, job.height, job.channels, 0, image1.data(), image2.data(), mask.data(),
                  output.data(), nullptr, options);
    std::copy(output.begin(), output.end(), blended.begin());
  } else {
    const float* mask = job.mask.data();
    // Declared outside the branch because `mask` may point into it until the blend has finished.
    std::vector<float> grey;
    if (job.mask_mode == mask_mode::grey) {
      grey.resize(static_cast<std::size_t>(pixels));
      mask = mask_to_grey(pixels, job.mask_channels, job.mask.data(), grey.data());
      options.mask_channels = 1;
    }
    pyramid_blend_float(job.width, job.height, job.channels, job.image1.data(), job.image2.data(),
                        mask, blended.data(), nullptr, options);
  }
  frame.pixels.resize(samples);
  if (job.display) {
    job.display(blended.data(), pixels, job.channels, frame.pixels.data());
  } else {
    std::transform(blended.begin(), blended.end(), frame.pixels.begin(), sample_to_byte);
  }
  return frame;
}

// The empty function makes compute_preview fall back to sample_to_byte.
preview_display_fn blend_host::preview_display(int32_t /*layer*/) { return {}; }

// The thread starts inside the initialiser list and uses the other members at once, so thread_
// must be declared after them in the class.
preview_worker::preview_worker(std::function<void()> ready)
    : ready_(std::move(ready)), thread_([this] { loop(); }) {}

// Waits for a computation in progress, but a job still waiting is dropped. The ready callback can
// still be called during the join, so what it uses must outlive the worker.
preview_worker::~preview_worker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

// Replaces a job that has not started, so only the latest is computed. A running one finishes, but
// its result is discarded; a frame already finished stays available to take.
void preview_worker::submit(preview_job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ = std::move(job);
    ++generation_;
  }
  wake_.notify_one();
}

// Cannot interrupt a running computation, so busy may stay true for a while afterwards.
void preview_worker::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.reset();
  done_.reset();
  ++generation_;
}

std::optional<preview_frame> preview_worker::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<preview_frame> frame = std::move(done_);
  // Moving from an optional leaves it engaged, so without the reset the next call would return an
  // emptied frame.
  done_.reset();
  return frame;
}

bool preview_worker::busy() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ || waiting_.has_value();
}

void preview_worker::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The condition is tested before sleeping, so a job submitted during the last computation is
    // picked up even though its notification found nobody waiting.
    wake_.wait(lock, [this] { return stop_ || waiting_.has_value(); });
    if (stop_) return;
    preview_job job = std::move(*waiting_);
    waiting_.reset();
    // Read under the same lock that took the job. If job A starts at generation 1 and B is
    // submitted meanwhile, the counter is 2 when A ends, and A's frame is dropped.
    const uint64_t generation = generation_;
    running_ = true;
    // Unlocked while computing, so that submit, clear, take and busy do not block for the length
    // of a blend.
    lock.unlock();
    preview_frame frame;
    // An exception leaving the thread function would end the whole process; a failure such as
    // std::bad_alloc travels as the frame's problem text instead.
    try {
      frame = compute_preview(job);
    } catch (const std::exception& e) {
      frame = preview_frame{};
      frame.problem = e.what();
    }
    lock.lock();
    running_ = false;
    if (generation == generation_) {
      done_ = std::move(frame);
      // Called on the worker thread with mutex_ held: the callback must not call this worker's
      // methods itself, which would deadlock, but pass the news on to another thread.
      if (ready_) ready_();
    }
  }
}

}  // namespace sorvane::plugin
