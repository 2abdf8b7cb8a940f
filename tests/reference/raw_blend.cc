// sorvane-raw-blend: runs the engine on raw byte files, so that an independent model can be
// compared with it byte for byte.
//
//   sorvane-raw-blend WIDTH HEIGHT CHANNELS IMAGE1 IMAGE2 MASK OUTPUT [SCHEDULE] [levels=N]
//
// SCHEDULE is "default" (pyramid_blend as the plug-in calls it), "literal", or "threads=N";
// levels=N stops the pyramids after N levels.
#include <sorvane/engine.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Succeeds only if the whole text is one decimal number that fits: "12x" stops at the x, so ptr
// falls short of end, while empty text or an overflow sets ec. A minus sign passes, so callers
// check the range themselves.
bool parse_int(std::string_view text, int32_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

bool read_file(const char* path, std::vector<uint8_t>& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int usage() {
  std::fprintf(stderr,
               "usage: sorvane-raw-blend WIDTH HEIGHT CHANNELS IMAGE1 IMAGE2 MASK OUTPUT "
               "[default|literal|threads=N] [levels=N]\n");
  // Status 2 means bad arguments; failures while reading, blending or writing give 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // argc includes the program name, so seven required arguments make 8 and the two optional ones
  // make at most 10.
  if (argc < 8 || argc > 10) return usage();
  int32_t width = 0, height = 0, channels = 0;
  if (!parse_int(argv[1], width) || !parse_int(argv[2], height) || !parse_int(argv[3], channels)) {
    return usage();
  }
  // The optional arguments go by position: to give levels=3, the schedule must be spelled out
  // before it, as in "default levels=3".
  const std::string_view schedule = argc >= 9 ? argv[8] : "default";
  int32_t levels = 0;
  if (argc == 10) {
    const std::string_view option = argv[9];
    if (!option.starts_with("levels=") || !parse_int(option.substr(7), levels) || levels < 0) {
      return usage();
    }
  }
  bool literal = false;
  int32_t threads = -1;  // -1: the plain entry point with its default options
  if (schedule == "literal") {
    literal = true;
  } else if (schedule.starts_with("threads=")) {
    if (!parse_int(schedule.substr(8), threads) || threads < 0) return usage();
  } else if (schedule != "default") {
    return usage();
  }
  if (width < 1 || height < 1 || channels < 1 || channels > 4) {
    std::fprintf(stderr,
                 "sorvane-raw-blend: width and height must be at least 1, channels 1 to 4\n");
    return 2;
  }
  // Each factor is widened before multiplying, as 30000 x 30000 x 4 is 3.6 billion, past what
  // int32_t holds.
  const size_t size = size_t(width) * size_t(height) * size_t(channels);

  std::vector<uint8_t> inputs[3];
  for (int i = 0; i < 3; ++i) {
    if (!read_file(argv[4 + i], inputs[i])) {
      std::fprintf(stderr, "sorvane-raw-blend: cannot read %s\n", argv[4 + i]);
      return 1;
    }
    // The engine gets bare pointers, so lengths must be settled here. The mask is held to the same
    // size as the images, with a byte for every channel.
    if (inputs[i].size() != size) {
      std::fprintf(stderr, "sorvane-raw-blend: %s holds %zu bytes, expected %zu\n", argv[4 + i],
                   inputs[i].size(), size);
      return 1;
    }
  }

  std::vector<uint8_t> output(size);
  try {
    // Literal with no level limit has its own entry point; "literal levels=3" takes the options
    // branch below. An explicit threads=0 also goes there, unlike the default -1.
    if (literal && levels == 0) {
      sorvane::pyramid_blend_literal(width, height, channels, inputs[0].data(), inputs[1].data(),
                                     inputs[2].data(), output.data(), nullptr);
    } else if (threads >= 0 || levels != 0) {
      sorvane::blend_options options;
      // Still -1 when only levels was given, which becomes 0 here.
      options.threads = threads < 0 ? 0 : threads;
      options.literal = literal;
      options.levels = levels;
      sorvane::pyramid_blend(width, height, channels, 0, inputs[0].data(), inputs[1].data(),
                             inputs[2].data(), output.data(), nullptr, options);
    } else {
      sorvane::pyramid_blend(width, height, channels, 0, inputs[0].data(), inputs[1].data(),
                             inputs[2].data(), output.data(), nullptr);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sorvane-raw-blend: %s\n", e.what());
    return 1;
  }

  std::ofstream out(argv[7], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(output.data()), std::streamsize(output.size()));
  // Closing flushes buffered bytes, so a late write failure shows in the test that follows.
  out.close();
  if (!out) {
    std::fprintf(stderr, "sorvane-raw-blend: cannot write %s\n", argv[7]);
    return 1;
  }
  return 0;
}
