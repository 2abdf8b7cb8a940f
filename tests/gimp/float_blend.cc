// float_blend: the engine's float path on raw files of GIMP's float samples, converted at the
// edges exactly as the plug-in converts them: the reference of the GIMP depth tests for float
// layers, whose samples (outside 0 to 1 too) no PNG file can carry to the command-line blender.
//
//   float_blend WIDTH HEIGHT CHANNELS IMAGE1 IMAGE2 MASK OUTPUT [LEVELS MODE]
//
// Each file holds WIDTH x HEIGHT x CHANNELS floats of the 0 to 1 scale in this machine's byte
// order. OUTPUT gets the blend in the same format. LEVELS is the level count (0 for all), MODE
// 0 the mask's own channels, 1 its grey value taken on the samples.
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
  if (argc != 8 && argc != 10) {
    std::fprintf(stderr,
                 "usage: float_blend WIDTH HEIGHT CHANNELS IMAGE1 IMAGE2 MASK OUTPUT\n"
                 "                   [LEVELS MODE]\n");
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  const int channels = std::atoi(argv[3]);
  const std::size_t count = std::size_t(width) * height * channels;
  const std::size_t bytes = count * sizeof(float);
  std::vector<float> samples[3];
  for (int i = 0; i < 3; ++i) {
    std::vector<char> data;
    if (!read_file(argv[4 + i], data) || data.size() != bytes) {
      std::fprintf(stderr, "float_blend: %s is not %zu bytes\n", argv[4 + i], bytes);
      return 1;
    }
    std::vector<float> values(count);
    std::memcpy(values.data(), data.data(), bytes);
    samples[i].resize(count);
    sorvane::unit_to_samples(values.data(), std::ptrdiff_t(count), samples[i].data());
  }
  sorvane::blend_options options;
  if (argc == 10) {
    options.levels = std::atoi(argv[8]);
    if (std::atoi(argv[9]) == 1) {
      sorvane::mask_to_grey(std::ptrdiff_t(width) * height, channels, samples[2].data(),
                            samples[2].data());
      options.mask_channels = 1;
    }
  }
  std::vector<float> output(count);
  try {
    sorvane::pyramid_blend_float(width, height, channels, samples[0].data(), samples[1].data(),
                                 samples[2].data(), output.data(), nullptr, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "float_blend: %s\n", e.what());
    return 1;
  }
  sorvane::samples_to_unit(output.data(), std::ptrdiff_t(count), output.data());
  std::ofstream out(argv[7], std::ios::binary);
  out.write(reinterpret_cast<const char*>(output.data()), std::streamsize(bytes));
  return out ? 0 : 1;
}
