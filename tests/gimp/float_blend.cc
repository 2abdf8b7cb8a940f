// float_blend: the engine's float path on raw files of GIMP's high bit depth samples, converted
// at the edges exactly as the plug-in converts them: the reference of the GIMP depth tests.
//
//   float_blend WIDTH HEIGHT CHANNELS u16|float IMAGE1 IMAGE2 MASK OUTPUT
//
// Each file holds WIDTH x HEIGHT x CHANNELS samples in this machine's byte order: 16-bit
// integers, or floats of the 0 to 1 scale. OUTPUT gets the blend in the same format.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sorvane/engine.h"

namespace {

bool read_file(const char* path, std::vector<char>& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: float_blend WIDTH HEIGHT CHANNELS u16|float IMAGE1 IMAGE2 MASK OUTPUT\n");
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const int channels = std::atoi(argv[3]);
  const bool u16 = std::strcmp(argv[4], "u16") == 0;
  if (!u16 && std::strcmp(argv[4], "float") != 0) {
    std::fprintf(stderr, "float_blend: format must be u16 or float\n");
    return 2;
  }
  const std::size_t count = std::size_t(width) * height * channels;
  const std::size_t bytes = count * (u16 ? sizeof(uint16_t) : sizeof(float));
  std::vector<float> samples[3];
  for (int i = 0; i < 3; ++i) {
    std::vector<char> data;
    if (!read_file(argv[5 + i], data) || data.size() != bytes) {
      std::fprintf(stderr, "float_blend: %s is not %zu bytes\n", argv[5 + i], bytes);
      return 1;
    }
    samples[i].resize(count);
    if (u16) {
      std::vector<uint16_t> values(count);
      std::memcpy(values.data(), data.data(), bytes);
      sorvane::u16_to_samples(values.data(), std::ptrdiff_t(count), samples[i].data());
    } else {
      std::vector<float> values(count);
      std::memcpy(values.data(), data.data(), bytes);
      sorvane::unit_to_samples(values.data(), std::ptrdiff_t(count), samples[i].data());
    }
  }
  std::vector<float> output(count);
  try {
    sorvane::pyramid_blend_float(width, height, channels, samples[0].data(), samples[1].data(),
                                 samples[2].data(), output.data(), nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "float_blend: %s\n", e.what());
    return 1;
  }
  std::vector<char> data(bytes);
  if (u16) {
    std::vector<uint16_t> values(count);
    sorvane::samples_to_u16(output.data(), std::ptrdiff_t(count), values.data());
    std::memcpy(data.data(), values.data(), bytes);
  } else {
    sorvane::samples_to_unit(output.data(), std::ptrdiff_t(count), output.data());
    std::memcpy(data.data(), output.data(), bytes);
  }
  std::ofstream out(argv[8], std::ios::binary);
  out.write(data.data(), std::streamsize(bytes));
  return out ? 0 : 1;
}
