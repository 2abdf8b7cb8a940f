// The layer dialog's preview: the blend of the chosen layers over image 1's selection, computed
// by the engine on pixels the editor scaled to preview size, on a thread of its own so that the
// dialog never waits for it.
//
// The preview is close to the full blend scaled down, not equal to it: the pyramid of a smaller
// grid has fewer levels, so a level count is mapped onto the preview's own (preview_levels).
#ifndef SORVANE_PLUGIN_CORE_BLEND_PREVIEW_H_
#define SORVANE_PLUGIN_CORE_BLEND_PREVIEW_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blend_host.h"

namespace sorvane::plugin {

// The preview's longer side in pixels.
inline constexpr int32_t preview_side = 300;

// The size of the preview of a width x height selection: the longer side `longest`, the other in
// proportion (at least 1); a smaller selection keeps its size.
void preview_size(int32_t width, int32_t height, int32_t longest, int32_t& preview_width,
                  int32_t& preview_height);

// The level count for a preview that stands for a blend of `levels` levels (0: all) of a
// width x height selection: a pyramid level of the full blend is the preview's level that many
// halvings coarser, so the preview keeps as many of the coarsest levels out of its mix. 0 stays
// 0, and so does any count at or above the full blend's.
int32_t preview_levels(int32_t levels, int32_t width, int32_t height, int32_t preview_width,
                       int32_t preview_height);

inline constexpr const char* mask_any_type_hint = "\"Grey value\" takes a mask of any type.";

// The scaled pixels of one preview (samples on the byte scale, in the numbers the blend reads),
// how to blend them and how to show the result.
struct preview_job {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;  // of the two images
  int32_t mask_channels = 0;
  int32_t levels = 0;  // already mapped onto the preview's pyramid
  int32_t mask_mode = mask_mode::per_channel;
  // The three layers are 8-bit, so that the blend, like the final one, runs on their bytes.
  bool bytes = false;
  // The overlap blend's: image 1 and image 2 are placed on their union with alpha, blended by
  // union_blend through `mask` (one channel), or through the seam found on them when it is empty.
  bool union_seam = false;
  std::vector<float> image1, image2, mask;
  preview_display_fn display;  // image 1's; sample_to_byte when empty
};

// A finished preview: width x height pixels of `channels` bytes (1 grey, 2 grey and alpha,
// 3 RGB, 4 RGBA), or a text that says why there is none.
struct preview_frame {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  std::vector<uint8_t> pixels;
  std::string problem;
};

// Checks the choice as the blend will and reads the three layers scaled to preview size: a job,
// or nothing with the reason in `problem`. A mask refused for its type in per-channel mode gets
// the refusal followed by mask_any_type_hint when the grey mode would take it.
std::optional<preview_job> prepare_preview(blend_host& host, const layer_choice& layers,
                                           const blend_settings& settings, std::string& problem);

// The engine's blend of a job on one thread. Throws what the engine throws.
preview_frame compute_preview(const preview_job& job);

// Runs one job at a time on its own thread. A job submitted while another runs replaces any job
// still waiting, so the preview always ends on the latest settings. `ready` is called on the
// worker thread when a frame is done, with the worker's lock held (so it must not call the
// worker); `take` hands the frame over on the caller's thread.
class preview_worker {
 public:
  explicit preview_worker(std::function<void()> ready = {});
  ~preview_worker();  // waits for the job in progress
  preview_worker(const preview_worker&) = delete;
  preview_worker& operator=(const preview_worker&) = delete;

  void submit(preview_job job);
  // Forgets the waiting job and any finished frame; a job in progress is dropped when done.
  void clear();
  std::optional<preview_frame> take();
  // Whether a job waits or runs.
  bool busy();

 private:
  void loop();

  std::function<void()> ready_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<preview_job> waiting_;
  std::optional<preview_frame> done_;
  bool running_ = false;
  bool stop_ = false;
  uint64_t generation_ = 0;  // raised by clear(), so that a frame of older settings is dropped
  std::thread thread_;
};

}  // namespace sorvane::plugin

#endif  // SORVANE_PLUGIN_CORE_BLEND_PREVIEW_H_
