// Samples between the editor's layer formats and the engine's float samples on the byte scale,
// converted in place in the run's own buffers.
#ifndef SORVANE_PLUGIN_SAMPLE_TRANSFER_H_
#define SORVANE_PLUGIN_SAMPLE_TRANSFER_H_

#include <cstddef>
#include <cstdint>

#include "blend_host.h"

namespace sorvane::plugin {

// Reads a layer's rectangle as `count` samples on the byte scale into `buffer` (count floats).
void read_as_samples(blend_host& host, int32_t layer, const pixel_rect& rect, sample_format format,
                     std::size_t count, uint8_t* buffer);

// Turns `count` output samples in `buffer` into `format` in place and writes them to `layer`.
void write_from_samples(blend_host& host, int32_t layer, const pixel_rect& rect,
                        sample_format format, std::size_t count, uint8_t* buffer);

// Widens `count` pixels of `channels` samples at the start of `pixels` to channels + 1 samples
// with an opaque alpha (255, on the byte scale of both paths), in place: from the last pixel
// down, every sample lands at or above where it was read.
template <typename T>
void add_opaque_alpha(T* pixels, std::size_t count, int32_t channels) {
  const auto in = static_cast<std::size_t>(channels);
  for (std::size_t i = count; i-- > 0;) {
    T* to = pixels + i * (in + 1);
    const T* from = pixels + i * in;
    to[in] = T{255};
    for (std::size_t c = in; c-- > 0;) to[c] = from[c];
  }
}

}  // namespace sorvane::plugin

#endif  // SORVANE_PLUGIN_SAMPLE_TRANSFER_H_
