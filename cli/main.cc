// sorvane-blend: blends two PNG images through a PNG mask with the Sorvane engine, or two
// overlapping photos on one canvas through a seam it finds.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "png_io.h"
#include "sorvane/engine.h"
#include "sorvane/seam.h"

namespace {

using sorvane::cli::byte_image;

constexpr const char* PROGRAM = "sorvane-blend";
constexpr int EXIT_REFUSED = 1;  // refused input or an I/O error
constexpr int EXIT_USAGE = 2;

constexpr const char* USAGE_TEXT =
    "Usage: sorvane-blend IMAGE1 IMAGE2 MASK -o OUTPUT [--levels N] [--mask-mode M]\n"
    "                     [--depth 8|16] [--quiet] [--threads N] [--scalar]\n"
    "                     [--compression 0-9] [--max-pixels N]\n"
    "       sorvane-blend IMAGE1 IMAGE2 --seam -o OUTPUT [--save-mask MASK] [options]\n"
    "       sorvane-blend IMAGE1 IMAGE2 --seam-from MASK -o OUTPUT [options]\n"
    "\n"
    "Blends IMAGE1 and IMAGE2 through MASK by Laplacian-pyramid blending and writes OUTPUT.\n"
    "Where the mask is white the result follows IMAGE1, where it is black IMAGE2.\n"
    "\n"
    "With --seam, IMAGE1 and IMAGE2 are two overlapping photos placed on one canvas, each\n"
    "with alpha above 0 where it has content: the blend cuts their overlap where they differ\n"
    "least and covers the union of both, transparent where neither has content. --seam-from\n"
    "takes the grey value of MASK as that cut instead (an edited --save-mask, say).\n"
    "\n"
    "All files are 8- or 16-bit PNG: grey, grey+alpha, RGB or RGBA (palette and low-bit grey\n"
    "images are expanded). IMAGE1 and IMAGE2 must have the same width, height and channels;\n"
    "MASK the same width and height and either their channels or one grey channel, which is\n"
    "applied to every channel (any channels with --mask-mode grey). OUTPUT gets IMAGE1's\n"
    "channels and is replaced only once completely written. Any 16-bit input makes the blend\n"
    "run on 16-bit samples (8-bit ones widened) and, unless --depth says otherwise, a 16-bit\n"
    "OUTPUT.\n"
    "\n"
    "Options:\n"
    "  -o, --output OUTPUT  the PNG file to write (required)\n"
    "  -l, --levels N       at most N pyramid levels, 0 for all (default 0); fewer levels keep\n"
    "                       each image's overall colour on its own side of the seam\n"
    "      --mask-mode M    per-channel (default): mask channel k weights image channel k;\n"
    "                       grey: the mask's grey value (Rec. 709 luminance of RGB, alpha\n"
    "                       ignored) weights every channel, alpha included\n"
    "      --depth D        bits per sample of OUTPUT, 8 or 16 (default: 16 when any input is\n"
    "                       16-bit, else 8)\n"
    "  -q, --quiet          no progress bar\n"
    "  -j, --threads N      worker threads of the input reading (up to one a file), the blend\n"
    "                       and the output's compression, 0 for one per hardware thread\n"
    "                       (default 0); 1 reads the inputs one after the other\n"
    "      --scalar         run the literal reference engine; gives the same bytes, slower\n"
    "      --compression L  zlib level of the output, 0 (none, fastest) to 9 (smallest);\n"
    "                       default 6\n"
    "      --max-pixels N   refuse inputs of more than N pixels (default 268435456)\n"
    "      --seam           find the seam through the two photos' overlap (no MASK argument)\n"
    "      --save-mask MASK with --seam: also write the seam as an 8-bit grey PNG, white on\n"
    "                       IMAGE1's side\n"
    "      --seam-from MASK blend the two photos over their union through MASK's grey value\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "Exit status: 0 on success, 1 on a refused input or an I/O error, 2 on a usage error.\n";

static_assert(sorvane::cli::default_max_pixels == 268435456, "the usage text states the default");

enum class seam_mode { none, automatic, from_file };

struct command_line {
  std::vector<std::string> inputs;  // IMAGE1, IMAGE2, MASK (the --seam-from one included)
  std::string output;
  seam_mode seam = seam_mode::none;
  std::string seam_from;   // --seam-from MASK
  std::string saved_mask;  // --save-mask MASK; empty for none
  bool mask_mode_given = false;
  bool quiet = false;
  sorvane::blend_options options;
  sorvane::cli::read_limits limits;
  int compression = sorvane::cli::default_compression;
  bool grey_mask = false;  // --mask-mode grey
  int32_t depth = 0;       // of the output; 0 takes the inputs'
};

struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int32_t parse_threads(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > INT32_MAX) {
    throw usage_error("invalid thread count '" + text + "'");
  }
  return static_cast<int32_t>(value);
}

uint64_t parse_max_pixels(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value < 1) {
    throw usage_error("invalid pixel limit '" + text + "'");
  }
  return value;
}

int32_t parse_levels(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < 0 || value > INT32_MAX) {
    throw usage_error("invalid level count '" + text + "' (0 for all, or 1 and more)");
  }
  return static_cast<int32_t>(value);
}

bool parse_mask_mode(const std::string& text) {
  if (text == "per-channel") return false;
  if (text == "grey") return true;
  throw usage_error("invalid mask mode '" + text + "' (per-channel or grey)");
}

int32_t parse_depth(const std::string& text) {
  if (text == "8") return 8;
  if (text == "16") return 16;
  throw usage_error("invalid output depth '" + text + "' (8 or 16)");
}

int parse_compression(const std::string& text) {
  if (text.size() != 1 || text[0] < '0' || text[0] > '9') {
    throw usage_error("invalid compression level '" + text + "' (0 to 9)");
  }
  return text[0] - '0';
}

enum class action { blend, help, version };

// What the parser keeps between arguments besides the command line it fills.
struct parse_state {
  command_line& line;
  std::optional<std::string> output;
  bool options_done = false;  // after "--" every argument is a file name
};

// What an option does with a value attached ("--name=value") or following it.
enum class value_rule {
  none,      // a value is a usage error
  required,  // the attached value, else the next argument
  ignored,   // -h and -V act whatever follows them
};

struct option_entry {
  std::string_view short_name;  // empty when the option has none
  std::string_view long_name;
  value_rule rule;
  bool once;  // given twice is a usage error, found before its value is looked for
  // Applies the option to the state; returns the action that ends the parse, if any.
  std::optional<action> (*apply)(parse_state& state, const std::string& value);
};

// Every option, in the order the usage text lists them; "--" ends the options.
constexpr option_entry OPTIONS[] = {
    {"-o", "--output", value_rule::required, true,
     [](parse_state& state, const std::string& value) {
       if (value.empty()) throw usage_error("empty OUTPUT name");
       state.output = value;
       return std::optional<action>();
     }},
    {"-l", "--levels", value_rule::required, false,
     [](parse_state& state, const std::string& value) {
       state.line.options.levels = parse_levels(value);
       return std::optional<action>();
     }},
    {"", "--mask-mode", value_rule::required, false,
     [](parse_state& state, const std::string& value) {
       state.line.grey_mask = parse_mask_mode(value);
       state.line.mask_mode_given = true;
       return std::optional<action>();
     }},
    {"", "--depth", value_rule::required, false,
     [](parse_state& state, const std::string& value) {
       state.line.depth = parse_depth(value);
       return std::optional<action>();
     }},
    {"-q", "--quiet", value_rule::none, false,
     [](parse_state& state, const std::string&) {
       state.line.quiet = true;
       return std::optional<action>();
     }},
    {"-j", "--threads", value_rule::required, false,
     [](parse_state& state, const std::string& value) {
       state.line.options.threads = parse_threads(value);
       return std::optional<action>();
     }},
    {"", "--scalar", value_rule::none, false,
     [](parse_state& state, const std::string&) {
       state.line.options.literal = true;
       return std::optional<action>();
     }},
    {"", "--compression", value_rule::required, false,
     [](parse_state& state, const std::string& value) {
       state.line.compression = parse_compression(value);
       return std::optional<action>();
     }},
    {"", "--max-pixels", value_rule::required, false,
     [](parse_state& state, const std::string& value) {
       state.line.limits.max_pixels = parse_max_pixels(value);
       return std::optional<action>();
     }},
    {"", "--seam", value_rule::none, false,
     [](parse_state& state, const std::string&) {
       if (state.line.seam == seam_mode::from_file) {
         throw usage_error("--seam and --seam-from exclude each other");
       }
       state.line.seam = seam_mode::automatic;
       return std::optional<action>();
     }},
    {"", "--save-mask", value_rule::required, true,
     [](parse_state& state, const std::string& value) {
       if (value.empty()) throw usage_error("empty --save-mask name");
       state.line.saved_mask = value;
       return std::optional<action>();
     }},
    {"", "--seam-from", value_rule::required, true,
     [](parse_state& state, const std::string& value) {
       if (state.line.seam == seam_mode::automatic) {
         throw usage_error("--seam and --seam-from exclude each other");
       }
       if (value.empty()) throw usage_error("empty --seam-from name");
       state.line.seam = seam_mode::from_file;
       state.line.seam_from = value;
       return std::optional<action>();
     }},
    {"-h", "--help", value_rule::ignored, false,
     [](parse_state&, const std::string&) { return std::optional<action>(action::help); }},
    {"-V", "--version", value_rule::ignored, false,
     [](parse_state&, const std::string&) { return std::optional<action>(action::version); }},
    {"", "--", value_rule::none, false,
     [](parse_state& state, const std::string&) {
       state.options_done = true;
       return std::optional<action>();
     }},
};

const option_entry* find_option(std::string_view name) {
  for (const option_entry& entry : OPTIONS) {
    if (name == entry.long_name || (!entry.short_name.empty() && name == entry.short_name)) {
      return &entry;
    }
  }
  return nullptr;
}

// Parses the arguments into `line`; throws usage_error.
action parse_command_line(int argc, char** argv, command_line& line) {
  parse_state state{line, {}, false};
  bool given[std::size(OPTIONS)] = {};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (state.options_done || argument == "-" || argument.empty() || argument[0] != '-') {
      line.inputs.push_back(argument);
      continue;
    }
    // "--name=value" for the long options that take a value.
    std::string name = argument;
    std::optional<std::string> attached;
    const std::size_t equals = argument.find('=');
    if (argument.starts_with("--") && equals != std::string::npos) {
      name = argument.substr(0, equals);
      attached = argument.substr(equals + 1);
    }
    const option_entry* entry = find_option(name);
    if (entry == nullptr) throw usage_error("unknown option '" + argument + "'");
    const std::size_t index = std::size_t(entry - std::begin(OPTIONS));
    if (entry->once && given[index]) throw usage_error("option '" + name + "' given twice");
    given[index] = true;
    std::string value;
    if (entry->rule == value_rule::none && attached) {
      throw usage_error("option '" + name + "' takes no value");
    }
    if (entry->rule == value_rule::required) {
      if (!attached && i + 1 >= argc) throw usage_error("option '" + name + "' needs a value");
      value = attached ? *attached : argv[++i];
    }
    if (const std::optional<action> done = entry->apply(state, value)) return *done;
  }
  if (line.seam == seam_mode::none) {
    if (!line.saved_mask.empty()) throw usage_error("--save-mask goes with --seam");
    if (line.inputs.size() != 3) {
      throw usage_error(line.inputs.size() < 3 ? "IMAGE1, IMAGE2 and MASK are required"
                                               : "too many arguments");
    }
  } else {
    const char* option = line.seam == seam_mode::automatic ? "--seam" : "--seam-from";
    if (line.inputs.size() != 2) {
      throw usage_error(line.inputs.size() < 2 ? std::string("IMAGE1 and IMAGE2 are required")
                                               : std::string("too many arguments: with ") + option +
                                                     " there is no MASK argument");
    }
    if (line.mask_mode_given) {
      throw usage_error(std::string("--mask-mode does not go with ") + option +
                        ": a seam is one grey channel");
    }
    if (!line.saved_mask.empty() && line.seam == seam_mode::from_file) {
      throw usage_error("--save-mask goes with --seam, not with --seam-from");
    }
    if (line.seam == seam_mode::from_file) line.inputs.push_back(line.seam_from);
  }
  if (!state.output) throw usage_error("no OUTPUT given (-o OUTPUT)");
  line.output = *state.output;
  if (!line.saved_mask.empty() && line.saved_mask == line.output) {
    throw usage_error("--save-mask and OUTPUT name the same file");
  }
  return action::blend;
}

// The engine's callback carries no user data, so the bar's state lives here; the engine calls
// it on this thread only.
int drawn_percent = -1;

void draw_progress(float fraction) {
  constexpr int BAR_WIDTH = 40;
  const int percent = fraction >= 1.0f ? 100 : fraction <= 0.0f ? 0 : int(fraction * 100.0f);
  if (percent == drawn_percent) return;
  drawn_percent = percent;
  char bar[BAR_WIDTH + 1];
  const int filled = percent * BAR_WIDTH / 100;
  for (int i = 0; i < BAR_WIDTH; ++i) bar[i] = i < filled ? '#' : '.';
  bar[BAR_WIDTH] = '\0';
  std::fprintf(stderr, "\rblending [%s] %3d%%%s", bar, percent, percent == 100 ? "\n" : "");
  std::fflush(stderr);
}

void ensure_line_ended() {
  if (drawn_percent >= 0 && drawn_percent < 100) std::fputc('\n', stderr);
  drawn_percent = -1;
}

// A refused input or a failed read or write; main prints it and exits with EXIT_REFUSED.
struct refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const std::string& message) { throw refusal(message); }

// Checks the shapes of the three inputs. The bit depths may differ: 8-bit inputs are widened.
void check_shapes(const command_line& line, const byte_image& image1, const byte_image& image2,
                  const byte_image& mask) {
  const std::string& name1 = line.inputs[0];
  const std::string& name2 = line.inputs[1];
  const std::string& mask_name = line.inputs[2];
  using sorvane::cli::shape_text;
  if (image2.width != image1.width || image2.height != image1.height ||
      image2.channels != image1.channels) {
    refuse("images differ in shape: " + name1 + " is " + shape_text(image1) + ", " + name2 +
           " is " + shape_text(image2) + "; they need the same width, height and channels");
  }
  if (mask.width != image1.width || mask.height != image1.height) {
    refuse("mask does not fit: " + mask_name + " is " + shape_text(mask) + ", " + name1 + " is " +
           shape_text(image1) + "; the mask needs the same width and height");
  }
  if (!line.grey_mask && mask.channels != image1.channels && mask.channels != 1) {
    refuse("mask does not fit: " + mask_name + " is " + shape_text(mask) + ", " + name1 + " is " +
           shape_text(image1) + "; the mask needs the same width and height and either the same " +
           "channels or one grey channel (or --mask-mode grey, which takes any mask's grey value)");
  }
}

// The mask's grey value in place of its channels, by the engine's rule for its samples: an 8-bit
// mask gives whole bytes, as the byte blend takes them, also when it is widened afterwards.
void mask_bytes_to_grey(byte_image& mask) {
  const std::ptrdiff_t pixels = std::ptrdiff_t(mask.width) * mask.height;
  sorvane::mask_to_grey(pixels, mask.channels, mask.pixels.data(), mask.pixels.data());
  mask.pixels.resize(std::size_t(pixels));
  mask.channels = 1;
}

using sample_buffer = std::vector<float, sorvane::cli::uninitialised_allocator<float>>;

// Runs convert(begin, end) over 0 to count in pieces on up to `threads` threads (0: one per
// hardware thread). The conversions go sample by sample, so the pieces change no value. They,
// and the first touch of the fresh sample pages, took a 4000 x 3000 RGB blend written at 16
// bits from 1.1 s to 0.46 s on 15 threads.
template <class F>
void convert_in_pieces(std::size_t count, int32_t threads, const F& convert) {
  const std::size_t wanted =
      threads > 0 ? std::size_t(threads) : std::max(1u, std::thread::hardware_concurrency());
  const std::size_t pieces = std::clamp<std::size_t>(count >> 16, 1, wanted);
  const auto piece = [&](std::size_t k) { convert(count * k / pieces, count * (k + 1) / pieces); };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t k = 1; k < pieces; ++k) helpers.emplace_back(piece, k);
  } catch (const std::system_error&) {
    // The pieces without a thread are converted here.
  }
  piece(0);
  for (std::size_t k = helpers.size() + 1; k < pieces; ++k) piece(k);
  for (std::thread& helper : helpers) helper.join();
}

// Samples on the engine's byte scale. An 8-bit sample v is widened to the 16-bit v * 257, which
// the 16-bit conversion takes to exactly the float v.
sample_buffer to_samples(const byte_image& image, int32_t threads) {
  const std::size_t count = std::size_t(image.width) * image.height * image.channels;
  sample_buffer samples(count);
  const uint8_t* in = image.pixels.data();
  float* out = samples.data();
  convert_in_pieces(count, threads, [&](std::size_t begin, std::size_t end) {
    if (image.bit_depth == 8) {
      for (std::size_t i = begin; i < end; ++i) {
        out[i] = sorvane::u16_to_sample(uint16_t(in[i] * 257));
      }
    } else {
      for (std::size_t i = begin; i < end; ++i) {
        out[i] = sorvane::u16_to_sample(sorvane::cli::get_sample16(in, i));
      }
    }
  });
  return samples;
}

// The float blend's samples as a PNG of `depth` bits: 16-bit by the engine's rounding to the
// nearest, 8-bit by the byte blend's own truncation.
void from_samples(const sample_buffer& samples, int32_t depth, int32_t threads,
                  byte_image& output) {
  output.bit_depth = depth;
  output.pixels.resize(samples.size() * std::size_t(depth / 8));
  uint8_t* out = output.pixels.data();
  const float* in = samples.data();
  convert_in_pieces(samples.size(), threads, [&](std::size_t begin, std::size_t end) {
    if (depth == 8) {
      for (std::size_t i = begin; i < end; ++i) out[i] = sorvane::sample_to_byte(in[i]);
    } else {
      for (std::size_t i = begin; i < end; ++i) {
        sorvane::cli::put_sample16(out, i, sorvane::sample_to_u16(in[i]));
      }
    }
  });
}

// Decodes the inputs (IMAGE1, IMAGE2 and a MASK if there is one) at once, on up to the blend's
// thread count (0: one per input); on one thread, one after the other. The failure reported is
// the one a read one after the other gives: the first in argument order (no file after a failed
// one is begun), and a lack of memory is read again one file at a time, since the buffers of the
// concurrent reads may have caused it.
void read_inputs(const command_line& line, byte_image& image1, byte_image& image2,
                 byte_image& mask) {
  byte_image* images[] = {&image1, &image2, &mask};
  const int count = int(line.inputs.size());
  std::exception_ptr failures[3];
  std::atomic<int> next{0};
  std::atomic<int> first_failed{count};
  const auto read = [&] {
    for (int k; (k = next.fetch_add(1)) < count;) {
      if (k > first_failed.load()) continue;  // its verdict would not be the one reported
      try {
        *images[k] = sorvane::cli::png_read(line.inputs[k], line.limits);
      } catch (...) {
        failures[k] = std::current_exception();
        int failed = first_failed.load();
        while (k < failed && !first_failed.compare_exchange_weak(failed, k)) {
        }
      }
    }
  };
  const int32_t threads = line.options.threads;
  const int readers = threads == 0 ? count : std::min<int>(threads, count);
  std::vector<std::thread> helpers;
  for (int r = 1; r < readers; ++r) {
    try {
      helpers.emplace_back(read);
    } catch (const std::system_error&) {
      break;  // no thread to spare: the files left are read by the others
    }
  }
  read();
  for (std::thread& helper : helpers) helper.join();
  const int failed = first_failed.load();
  if (failed == count) return;
  try {
    std::rethrow_exception(failures[failed]);
  } catch (const std::bad_alloc&) {
    if (helpers.empty()) throw;
  }
  for (byte_image* image : images) *image = {};
  for (int k = 0; k < count; ++k) *images[k] = sorvane::cli::png_read(line.inputs[k], line.limits);
}

// Writes `pixels` (width x height bytes) as an 8-bit grey PNG.
void write_grey(const std::string& path, int32_t width, int32_t height, const uint8_t* pixels,
                const sorvane::cli::write_options& write) {
  byte_image grey;
  grey.width = width;
  grey.height = height;
  grey.channels = 1;
  grey.pixels.assign(pixels, pixels + std::ptrdiff_t(width) * height);
  sorvane::cli::png_write(path, grey, write);
}

// Two photos on one canvas blended over their union, through the seam found in their overlap
// or the grey value of --seam-from's MASK.
int run_seam(const command_line& line) {
  const bool show_progress = !line.quiet && isatty(STDERR_FILENO) == 1;
  const bool automatic = line.seam == seam_mode::automatic;
  byte_image image1;
  byte_image image2;
  byte_image mask;
  byte_image output;
  try {
    sorvane::cli::png_check_writable(line.output);
    if (!line.saved_mask.empty()) sorvane::cli::png_check_writable(line.saved_mask);
    read_inputs(line, image1, image2, mask);
  } catch (const sorvane::cli::png_failure& failure) {
    refuse(failure.what());
  } catch (const std::bad_alloc&) {
    refuse("out of memory reading the input images");
  }
  using sorvane::cli::shape_text;
  if (image2.width != image1.width || image2.height != image1.height ||
      image2.channels != image1.channels) {
    refuse("images differ in shape: " + line.inputs[0] + " is " + shape_text(image1) + ", " +
           line.inputs[1] + " is " + shape_text(image2) +
           "; photos on one canvas need the same width, height and channels");
  }
  if (!automatic && (mask.width != image1.width || mask.height != image1.height)) {
    refuse("seam does not fit: " + line.seam_from + " is " + shape_text(mask) + ", " +
           line.inputs[0] + " is " + shape_text(image1) + "; the seam needs the same width and " +
           "height");
  }
  const int32_t w = image1.width, h = image1.height, c = image1.channels;
  output.width = w;
  output.height = h;
  output.channels = c;
  const bool deep_input =
      image1.bit_depth == 16 || image2.bit_depth == 16 || (!automatic && mask.bit_depth == 16);
  const int32_t depth = line.depth != 0 ? line.depth : deep_input ? 16 : 8;
  const std::string shape = shape_text(image1);
  sorvane::blend_options options = line.options;
  options.mask_channels = 1;
  const sorvane::progress_fn progress = show_progress ? draw_progress : nullptr;
  const std::size_t pixels = std::size_t(w) * h;
  std::vector<uint8_t> seam;

  try {
    if (!deep_input && depth == 8) {
      // All 8-bit: the seam and the blend on bytes.
      if (automatic) {
        seam.resize(pixels);
        sorvane::find_seam(w, h, c, image1.pixels.data(), image2.pixels.data(), seam.data());
      } else {
        mask_bytes_to_grey(mask);
        seam.assign(mask.pixels.begin(), mask.pixels.end());
        mask = {};
      }
      output.pixels.resize(image1.pixels.size());
      sorvane::union_blend(w, h, c, image1.pixels.data(), image2.pixels.data(), seam.data(),
                           output.pixels.data(), progress, options);
    } else {
      const int32_t threads = options.threads;
      const sample_buffer samples1 = to_samples(std::exchange(image1, {}), threads);
      const sample_buffer samples2 = to_samples(std::exchange(image2, {}), threads);
      sample_buffer seam_samples;
      if (automatic) {
        seam.resize(pixels);
        sorvane::find_seam(w, h, c, samples1.data(), samples2.data(), seam.data());
        // A byte b of the seam is the sample b, as a widened 8-bit mask gives it.
        seam_samples.assign(seam.begin(), seam.end());
      } else {
        if (mask.bit_depth == 8) mask_bytes_to_grey(mask);
        seam_samples = to_samples(mask, threads);
        if (mask.channels > 1) {
          sorvane::mask_to_grey(std::ptrdiff_t(pixels), mask.channels, seam_samples.data(),
                                seam_samples.data());
          seam_samples.resize(pixels);
        }
        mask = {};
      }
      sample_buffer samples(samples1.size());
      sorvane::union_blend_float(w, h, c, samples1.data(), samples2.data(), seam_samples.data(),
                                 samples.data(), progress, options);
      from_samples(samples, depth, threads, output);
    }
  } catch (const std::invalid_argument& error) {
    ensure_line_ended();
    refuse(std::string(automatic ? "cannot find a seam between " : "cannot blend ") +
           line.inputs[0] + " and " + line.inputs[1] + ": " + error.what());
  } catch (const std::bad_alloc&) {
    refuse("out of memory blending " + shape + " images");
  }
  ensure_line_ended();

  image1 = {};
  image2 = {};
  try {
    sorvane::cli::write_options write;
    write.compression = line.compression;
    write.threads = line.options.threads;
    sorvane::cli::png_write(line.output, output, write);
    output = {};
    if (!line.saved_mask.empty()) write_grey(line.saved_mask, w, h, seam.data(), write);
  } catch (const sorvane::cli::png_failure& failure) {
    refuse(failure.what());
  } catch (const std::bad_alloc&) {
    refuse("out of memory writing " + line.output);
  }
  return EXIT_SUCCESS;
}

int run(const command_line& line) {
  if (line.seam != seam_mode::none) return run_seam(line);
  const bool show_progress = !line.quiet && isatty(STDERR_FILENO) == 1;
  byte_image image1;
  byte_image image2;
  byte_image mask;
  byte_image output;
  try {
    sorvane::cli::png_check_writable(line.output);
    read_inputs(line, image1, image2, mask);
    check_shapes(line, image1, image2, mask);
  } catch (const sorvane::cli::png_failure& failure) {
    refuse(failure.what());
  } catch (const std::bad_alloc&) {
    refuse("out of memory reading the input images");
  }
  output.width = image1.width;
  output.height = image1.height;
  output.channels = image1.channels;
  const bool deep_input = image1.bit_depth == 16 || image2.bit_depth == 16 || mask.bit_depth == 16;
  const int32_t depth = line.depth != 0 ? line.depth : deep_input ? 16 : 8;
  const std::string shape = sorvane::cli::shape_text(image1);
  sorvane::blend_options options = line.options;
  const sorvane::progress_fn progress = show_progress ? draw_progress : nullptr;

  try {
    // A grey value from an 8-bit mask is taken on its bytes, whichever path blends.
    if (line.grey_mask && mask.channels > 1 && mask.bit_depth == 8) mask_bytes_to_grey(mask);
    if (!deep_input && depth == 8) {
      // All 8-bit: the byte blend, whose bytes are the reference of every other path.
      output.pixels.resize(image1.pixels.size());
      options.mask_channels = mask.channels == 1 ? 1 : 0;
      sorvane::pyramid_blend(image1.width, image1.height, image1.channels, 0, image1.pixels.data(),
                             image2.pixels.data(), mask.pixels.data(), output.pixels.data(),
                             progress, options);
    } else {
      const int32_t threads = options.threads;
      const sample_buffer samples1 = to_samples(std::exchange(image1, {}), threads);
      const sample_buffer samples2 = to_samples(std::exchange(image2, {}), threads);
      sample_buffer mask_samples = to_samples(mask, threads);
      if (line.grey_mask && mask.channels > 1) {
        const std::ptrdiff_t pixels = std::ptrdiff_t(mask.width) * mask.height;
        sorvane::mask_to_grey(pixels, mask.channels, mask_samples.data(), mask_samples.data());
        mask_samples.resize(std::size_t(pixels));
        mask.channels = 1;
      }
      options.mask_channels = mask.channels == 1 ? 1 : 0;
      mask = {};
      sample_buffer samples(samples1.size());
      sorvane::pyramid_blend_float(output.width, output.height, output.channels, samples1.data(),
                                   samples2.data(), mask_samples.data(), samples.data(), progress,
                                   options);
      from_samples(samples, depth, threads, output);
    }
  } catch (const std::invalid_argument& error) {
    refuse("cannot blend " + shape + " images: " + error.what());
  } catch (const std::bad_alloc&) {
    refuse("out of memory blending " + shape + " images");
  }
  ensure_line_ended();

  // The inputs are no longer needed; give their memory back before encoding.
  image1 = {};
  image2 = {};
  mask = {};
  try {
    sorvane::cli::write_options write;
    write.compression = line.compression;
    write.threads = line.options.threads;
    sorvane::cli::png_write(line.output, output, write);
  } catch (const sorvane::cli::png_failure& failure) {
    refuse(failure.what());
  } catch (const std::bad_alloc&) {
    refuse("out of memory writing " + line.output);
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  command_line line;
  action what;
  try {
    what = parse_command_line(argc, argv, line);
  } catch (const usage_error& error) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", PROGRAM, error.what(),
                 PROGRAM);
    return EXIT_USAGE;
  }
  switch (what) {
    case action::help:
      std::fputs(USAGE_TEXT, stdout);
      return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_REFUSED;
    case action::version:
      std::printf("%s %s\n", PROGRAM, SORVANE_VERSION);
      return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_REFUSED;
    case action::blend:
      break;
  }
  try {
    return run(line);
  } catch (const std::exception& error) {
    ensure_line_ended();
    std::fprintf(stderr, "%s: %s\n", PROGRAM, error.what());
    return EXIT_REFUSED;
  }
}
