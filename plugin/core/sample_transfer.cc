#include "sample_transfer.h"

#include <cstring>

#include "sorvane/engine.h"

namespace sorvane::plugin {

// Reads a layer's rectangle as `count` samples on the byte scale into `buffer`, which holds
// count floats. Narrower samples are read into the start of the buffer and widened in place
// from the last one down, so a sample's float never lands on one not yet widened; memcpy keeps
// every access within the types the buffer holds at that moment.
void read_as_samples(blend_host& host, int32_t layer, const pixel_rect& rect, sample_format format,
                     std::size_t count, uint8_t* buffer) {
  auto* samples = reinterpret_cast<float*>(buffer);
  switch (format) {
    case sample_format::unit_float:
      host.read_samples(layer, rect, format, buffer);
      unit_to_samples(samples, static_cast<std::ptrdiff_t>(count), samples);
      return;
    case sample_format::u16:
      host.read_samples(layer, rect, format, buffer);
      for (std::size_t i = count; i-- > 0;) {
        uint16_t v;
        std::memcpy(&v, buffer + i * sizeof v, sizeof v);
        const float x = u16_to_sample(v);
        std::memcpy(buffer + i * sizeof x, &x, sizeof x);
      }
      return;
    case sample_format::u8:
      host.read_rect(layer, rect, buffer);
      for (std::size_t i = count; i-- > 0;) {
        const float x = buffer[i];
        std::memcpy(buffer + i * sizeof x, &x, sizeof x);
      }
      return;
  }
}

// Turns `count` output samples in `buffer` into the result layer's format and writes them,
// narrowing in place from the first one up: a narrower sample never lands past its float.
void write_from_samples(blend_host& host, int32_t layer, const pixel_rect& rect,
                        sample_format format, std::size_t count, uint8_t* buffer) {
  auto* samples = reinterpret_cast<float*>(buffer);
  switch (format) {
    case sample_format::unit_float:
      samples_to_unit(samples, static_cast<std::ptrdiff_t>(count), samples);
      host.write_samples(layer, rect, format, buffer);
      return;
    case sample_format::u16:
      for (std::size_t i = 0; i < count; ++i) {
        float x;
        std::memcpy(&x, buffer + i * sizeof x, sizeof x);
        const uint16_t v = sample_to_u16(x);
        std::memcpy(buffer + i * sizeof v, &v, sizeof v);
      }
      host.write_samples(layer, rect, format, buffer);
      return;
    case sample_format::u8:
      for (std::size_t i = 0; i < count; ++i) {
        float x;
        std::memcpy(&x, buffer + i * sizeof x, sizeof x);
        buffer[i] = sample_to_byte(x);
      }
      host.write_rect(layer, rect, buffer);
      return;
  }
}

}  // namespace sorvane::plugin
