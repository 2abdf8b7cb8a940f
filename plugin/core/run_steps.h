// The steps every blend run shares, whichever procedure it serves: messages, progress, the
// memory estimate, sample conversions at the editor's edges and the result layer's insertion.
#ifndef SORVANE_PLUGIN_RUN_STEPS_H_
#define SORVANE_PLUGIN_RUN_STEPS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "blend_host.h"
#include "blend_run.h"

namespace sorvane::plugin {

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An execution error with its text.
run_result refuse(std::string text);

// "Not enough memory to blend a W x H selection. ..."
std::string no_memory_message(int32_t width, int32_t height);

// What a blend of `rect` takes besides the run's own pixel buffers, in bytes.
double working_bytes(const pixel_rect& rect, int32_t channels, int32_t mask_channels,
                     int32_t threads);

// Reads a layer's rectangle as `count` samples on the byte scale into `buffer` (count floats).
void read_as_samples(blend_host& host, int32_t layer, const pixel_rect& rect, sample_format format,
                     std::size_t count, uint8_t* buffer);

// Turns `count` output samples in `buffer` into `format` in place and writes them to `layer`.
void write_from_samples(blend_host& host, int32_t layer, const pixel_rect& rect,
                        sample_format format, std::size_t count, uint8_t* buffer);

// The engine's progress callback: the host of the innermost progress_scope on this thread.
void report_progress(float fraction);

class progress_scope {
 public:
  explicit progress_scope(blend_host& host);
  ~progress_scope();
  progress_scope(const progress_scope&) = delete;
  progress_scope& operator=(const progress_scope&) = delete;

 private:
  blend_host* previous_;
};

// The result layer between its creation and its insertion: a run that ends before the insertion
// (an exception) deletes it, so that no layer made by the run outlives it.
class pending_layer {
 public:
  pending_layer(blend_host& host, int32_t layer) : host_(host), layer_(layer) {}
  ~pending_layer() {
    if (layer_ != 0) host_.delete_layer(layer_);
  }
  pending_layer(const pending_layer&) = delete;
  pending_layer& operator=(const pending_layer&) = delete;

  void insert(int32_t position) {
    host_.insert_layer(layer_, position);
    layer_ = 0;
  }
  void insert_above(int32_t reference) {
    host_.insert_layer_above(layer_, reference);
    layer_ = 0;
  }

 private:
  blend_host& host_;
  int32_t layer_;
};

// Ends the progress display however the run ends, so that a calling script's progress bar does
// not stay behind.
class progress_display {
 public:
  progress_display(blend_host& host, const char* text) : host_(host) { host_.progress_init(text); }
  ~progress_display() { host_.progress_end(); }
  progress_display(const progress_display&) = delete;
  progress_display& operator=(const progress_display&) = delete;

 private:
  blend_host& host_;
};

}  // namespace sorvane::plugin

#endif  // SORVANE_PLUGIN_RUN_STEPS_H_
