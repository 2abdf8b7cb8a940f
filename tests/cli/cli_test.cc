// Runs the built sorvane-blend on generated PNG files and checks its bytes, its refusals and
// that a failed run changes nothing on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "png_io.h"
#include "sorvane/engine.h"
#include "sorvane/seam.h"

namespace {

namespace fs = std::filesystem;
using sorvane::cli::byte_image;

// ---------------------------------------------------------------------------------------------
// PNG files of any colour type and depth, written with libpng directly, and the image that a
// correct reader must make of each.

uint32_t hash(uint32_t a, uint32_t b, uint32_t c) {
  // The unsigned products wrap modulo 2^32, which the language defines, so the same three
  // arguments give the same value on every platform and a failing case can be repeated. The shifts
  // carry the high bits down into the low ones, which matters because callers keep just the low
  // bits through `% levels` or a cast to a byte. All-zero arguments give 0.
  uint32_t h = a * 0x9E3779B1u ^ b * 0x85EBCA77u ^ c * 0xC2B2AE3Du;
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  return h;
}

// What write_png needs to lay down one file. `samples` holds width x height x
// file_channels(color_type) values, each below 2^bit_depth, or palette indices for a palette
// image. An empty `palette` or `palette_alpha` means that the chunk is not written, and `key`
// counts only while has_key is set.
struct png_file {
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 8;
  int color_type = PNG_COLOR_TYPE_RGB;
  bool interlaced = false;
  std::vector<uint16_t> samples;  // unpacked, row-major, as stored in the file
  std::vector<png_color> palette;
  std::vector<png_byte> palette_alpha;  // tRNS of a palette image
  bool has_key = false;                 // tRNS colour key of a grey or RGB image
  png_color_16 key{};
};

// Kept apart from write_png because libpng reports errors with longjmp. The jump lands in this
// frame, which holds no object with a destructor, while the vectors and the open file belong to
// the caller and are released there whichever way this returns.
bool write_png_file(FILE* file, png_structp png, png_infop info, const png_file& source,
                    png_bytepp rows) {
  // Must come before the first libpng call that can fail. It returns zero when set up, and a later
  // error jumps back here with a nonzero value, which turns the failure into `false`.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, source.width, source.height, source.bit_depth, source.color_type,
               source.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The set calls store into `info`; the chunks reach the file in png_write_info, which therefore
  // has to follow all of them and precede the image rows.
  if (!source.palette.empty()) {
    png_set_PLTE(png, info, source.palette.data(), int(source.palette.size()));
  }
  if (!source.palette_alpha.empty()) {
    png_set_tRNS(png, info, source.palette_alpha.data(), int(source.palette_alpha.size()), nullptr);
  }
  if (source.has_key) png_set_tRNS(png, info, nullptr, 0, &source.key);
  png_write_info(png, info);
  // Takes one pointer per full row even for an interlaced file: libpng picks the pixels of each of
  // the seven Adam7 passes out of them by itself.
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// Samples stored per pixel, not channels after decoding: a palette pixel is one index here
// although it decodes to three or four channels. The default branch stands for RGB with alpha.
int file_channels(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 4;
  }
}

// Writes through libpng rather than the blender's own writer, so that a reading test does not
// depend on that writer. The gtest assertions need a void function, and a failed one leaves this
// function but not the calling test.
void write_png(const fs::path& path, const png_file& source) {
  // Pack the samples the way the file stores them: big-endian 16-bit, or MSB-first below 8.
  const uint32_t per_row = source.width * file_channels(source.color_type);
  // Rows start on a byte boundary, so the bits are rounded up: 37 pixels of 1-bit grey take (37 +
  // 7) / 8 = 5 bytes, and 37 of 4-bit take (148 + 7) / 8 = 19.
  const std::size_t row_bytes = (std::size_t(per_row) * source.bit_depth + 7) / 8;
  // The zero fill is needed below 16 bits, where several samples can share a byte and are ORed
  // into it.
  std::vector<png_byte> packed(row_bytes * source.height, 0);
  for (uint32_t y = 0; y < source.height; ++y) {
    png_byte* row = &packed[y * row_bytes];
    for (uint32_t i = 0; i < per_row; ++i) {
      const uint16_t v = source.samples[y * per_row + i];
      if (source.bit_depth == 16) {
        row[2 * i] = png_byte(v >> 8);
        row[2 * i + 1] = png_byte(v);
      } else {
        // The first sample takes the highest bits of a byte. For 2-bit samples, number 5 starts at
        // bit 10, so it goes to byte 1 with a shift of 8 - 2 - 2 = 4. At 8 bits the shift is 0 and
        // each sample fills its own byte.
        const std::size_t bit = std::size_t(i) * source.bit_depth;
        row[bit / 8] |= png_byte(v << (8 - source.bit_depth - bit % 8));
      }
    }
  }
  // libpng takes an array of row pointers. They point into `packed`, which must not be resized
  // from here until the file is written.
  std::vector<png_bytep> rows(source.height);
  for (uint32_t y = 0; y < source.height; ++y) rows[y] = &packed[y * row_bytes];

  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const bool written = write_png_file(file, png, info, source, rows.data());
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  ASSERT_TRUE(written) << path;
}

// The order matters: generate() takes grey_16bit and all that follow it as 16-bit, so a new kind
// of 8 bits or fewer belongs before that entry and a new 16-bit one after it.
enum class kind {
  grey,
  grey_alpha,
  rgb,
  rgba,
  grey_1bit,
  grey_2bit,
  grey_4bit,
  grey_key,
  rgb_key,
  rgb_interlaced,
  palette,
  palette_alpha_4bit,
  grey_16bit,
  grey_alpha_16bit,
  rgb_16bit,
  rgba_16bit,
  grey_key_16bit,
  rgb_interlaced_16bit,
};

// A width x height file of `what`, with samples drawn from `seed`, and what it decodes to.
struct generated {
  png_file file;
  byte_image expected;
};

// Draws the stored samples first and then works out, without calling any decoder, the pixels a
// reader has to return for them. Both halves must change together: a new kind needs its colour
// type and depth in the first and its expansion in the second.
generated generate(kind what, uint32_t width, uint32_t height, uint32_t seed) {
  generated g;
  png_file& f = g.file;
  f.width = width;
  f.height = height;
  // Counts the samples stored per pixel, which is the stride of f.samples; the decoded channel
  // count is derived further down and can be larger.
  int channels = 3;
  switch (what) {
    case kind::grey:
    case kind::grey_1bit:
    case kind::grey_2bit:
    case kind::grey_4bit:
    case kind::grey_key:
    case kind::grey_16bit:
    case kind::grey_key_16bit:
      f.color_type = PNG_COLOR_TYPE_GRAY;
      channels = 1;
      break;
    case kind::grey_alpha:
    case kind::grey_alpha_16bit:
      f.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
      channels = 2;
      break;
    case kind::rgba:
    case kind::rgba_16bit:
      f.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
      channels = 4;
      break;
    case kind::palette:
    case kind::palette_alpha_4bit:
      f.color_type = PNG_COLOR_TYPE_PALETTE;
      channels = 1;
      break;
    // The five RGB kinds, plain, keyed, interlaced and the two 16-bit ones, keep the initial three
    // channels.
    default:
      f.color_type = PNG_COLOR_TYPE_RGB;
      break;
  }
  const bool deep = what >= kind::grey_16bit;
  f.bit_depth = what == kind::grey_1bit            ? 1
                : what == kind::grey_2bit          ? 2
                : what == kind::grey_4bit          ? 4
                : what == kind::palette_alpha_4bit ? 4
                : deep                             ? 16
                                                   : 8;
  f.interlaced = what == kind::rgb_interlaced || what == kind::rgb_interlaced_16bit;
  // How many values a sample can take: 2 at 1 bit, 256 at 8, 65536 at 16. The palette gets one
  // colour for each of them, so no random index can point past its end.
  const uint32_t levels = 1u << f.bit_depth;
  if (f.color_type == PNG_COLOR_TYPE_PALETTE) {
    for (uint32_t i = 0; i < levels; ++i) {
      f.palette.push_back(
          {png_byte(hash(i, 1, seed)), png_byte(hash(i, 2, seed)), png_byte(hash(i, 3, seed))});
    }
    // Fewer alpha entries than colours: the rest are opaque.
    if (what == kind::palette_alpha_4bit) {
      // For 4-bit indices this lists eight alphas, 0, 31, 62 up to 217, for the colours 0 to 7.
      // The colours 8 to 15 have no entry, and the expected image gives them 255.
      for (uint32_t i = 0; i < levels / 2; ++i) f.palette_alpha.push_back(png_byte(i * 31));
    }
  }
  // The same key value serves both depths; in the 16-bit file it is 77 out of 65535, so a reader
  // that compared just the high byte would find the wrong pixels.
  if (what == kind::grey_key || what == kind::grey_key_16bit) {
    f.has_key = true;
    f.key.gray = 77;
  }
  if (what == kind::rgb_key) {
    f.has_key = true;
    f.key.red = 10;
    f.key.green = 200;
    f.key.blue = 30;
  }
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Every fifth pixel takes the transparent key, so the key is really exercised.
      const bool keyed = f.has_key && hash(x, y, seed) % 5 == 0;
      // The third argument gives every channel of every seed its own sequence: seed 1 uses 4 to 7
      // and seed 2 uses 8 to 11. With fewer than four added to seed * 4, two images of different
      // seeds share no samples by construction.
      for (int c = 0; c < channels; ++c) {
        uint16_t v = uint16_t(hash(x, y, seed * 4 + c) % levels);
        // Repeats the key set above, 77 for grey and 10, 200, 30 for RGB. If either place changes
        // alone, the keyed pixels no longer match and the transparent case goes unexercised.
        if (keyed) v = channels == 1 ? 77 : c == 0 ? 10 : c == 1 ? 200 : 30;
        f.samples.push_back(v);
      }
    }
  }

  // What the reader must make of it: 16-bit samples stay 16-bit, big-endian.
  byte_image& e = g.expected;
  e.width = int32_t(width);
  e.height = int32_t(height);
  e.bit_depth = deep ? 16 : 8;
  // Appends one decoded sample in the layout of byte_image: one byte, or at 16 bits the high byte
  // before the low one.
  const auto put = [&](uint32_t v) {
    if (deep) e.pixels.push_back(uint8_t(v >> 8));
    e.pixels.push_back(uint8_t(v));
  };
  // Transparency from a tRNS chunk becomes a channel of its own: a palette gives 3 or, with
  // alphas, 4; a keyed grey gives 1 + 1 = 2 and a keyed RGB 3 + 1 = 4.
  e.channels = f.color_type == PNG_COLOR_TYPE_PALETTE ? (f.palette_alpha.empty() ? 3 : 4)
               : f.has_key                            ? channels + 1
                                                      : channels;
  for (std::size_t p = 0; p < std::size_t(width) * height; ++p) {
    const uint16_t* s = &f.samples[p * channels];
    if (f.color_type == PNG_COLOR_TYPE_PALETTE) {
      const png_color colour = f.palette[s[0]];
      e.pixels.insert(e.pixels.end(), {colour.red, colour.green, colour.blue});
      if (!f.palette_alpha.empty()) {
        // An index past the end of the alpha list is opaque: with eight entries, index 5 gives 5 x
        // 31 = 155 and index 12 gives 255.
        e.pixels.push_back(s[0] < f.palette_alpha.size() ? f.palette_alpha[s[0]] : 255);
      }
      continue;
    }
    // Decided by comparing the samples, not by remembering which pixels were keyed on purpose,
    // because a random pixel that happens to equal the key in all its channels is transparent to a
    // reader as well.
    bool is_key = f.has_key;
    for (int c = 0; c < channels; ++c) {
      put(deep ? s[c] : s[c] * (255 / (levels - 1)));  // 1-bit: x255, 2: x85, 4: x17
      const uint16_t key_sample = channels == 1 ? f.key.gray
                                  : c == 0      ? f.key.red
                                  : c == 1      ? f.key.green
                                                : f.key.blue;
      is_key = is_key && s[c] == key_sample;
    }
    // The added alpha is two-valued: 0 for the key and the largest sample otherwise, 255 at 8 bits
    // and 65535 at 16.
    if (f.has_key) put(is_key ? 0 : levels - 1);
  }
  return g;
}

// The engine's blend of three decoded images, as the blender must produce it.
sorvane::cli::pixel_buffer engine_blend(const byte_image& a, const byte_image& b,
                                        const byte_image& m,
                                        const sorvane::blend_options& options = {}) {
  // The size and channels of `a` describe all three images, so `b` must have the same shape. The
  // mask needs as many channels as the images unless the caller sets options.mask_channels to 1,
  // as the tests with a one-channel mask do.
  sorvane::cli::pixel_buffer out(a.pixels.size());
  sorvane::pyramid_blend(a.width, a.height, a.channels, 0, a.pixels.data(), b.pixels.data(),
                         m.pixels.data(), out.data(), nullptr, options);
  return out;
}

// A mask's grey value by the engine's byte rule, as a one-channel image.
byte_image grey_of(const byte_image& mask) {
  // For 8-bit masks: the bytes are taken as whole samples. A 16-bit mask is reduced on its float
  // samples in engine_blend_float instead.
  byte_image grey{mask.width, mask.height, 1, {}};
  grey.pixels.resize(std::size_t(mask.width) * mask.height);
  sorvane::mask_to_grey(std::ptrdiff_t(grey.pixels.size()), mask.channels, mask.pixels.data(),
                        grey.pixels.data());
  return grey;
}

// The samples the float blend takes: a 16-bit v by the engine's conversion, an 8-bit b as the
// float b itself (what its widening to b * 257 must come to).
std::vector<float> samples_of(const byte_image& image) {
  // One float per stored sample, so an image of two bytes per sample gives half as many floats as
  // it has bytes. The 16-bit bytes are joined high byte first: 0x12 followed by 0x34 becomes
  // 0x1234 before the conversion.
  std::vector<float> samples;
  const std::size_t step = std::size_t(image.bit_depth / 8);
  for (std::size_t i = 0; i < image.pixels.size(); i += step) {
    samples.push_back(
        step == 1 ? float(image.pixels[i])
                  : sorvane::u16_to_sample(uint16_t(image.pixels[i] << 8 | image.pixels[i + 1])));
  }
  return samples;
}

// The engine's float blend of three decoded images of any depths, written at `depth` bits the
// way the blender must write it. A one-channel mask weights every channel; with `grey`, so does
// the grey value of any mask (taken on the bytes of an 8-bit mask, on the samples of a 16-bit one).
byte_image engine_blend_float(const byte_image& a, const byte_image& b, const byte_image& m,
                              int32_t depth, int32_t levels = 0, bool grey = false) {
  // The order of the two steps depends on the depth. An 8-bit mask is reduced to grey by the byte
  // rule and then turned into floats; a 16-bit one becomes floats first and is reduced below.
  // Swapping them would round at a different point and miss the expected samples.
  std::vector<float> mask = samples_of(grey && m.bit_depth == 8 ? grey_of(m) : m);
  if (grey && m.bit_depth == 16) {
    // Input and output are the same buffer. The greys fill its first width x height places, and
    // the resize drops what is left of the mask's channels, so that the size test below sees one
    // weight per pixel.
    sorvane::mask_to_grey(std::ptrdiff_t(m.width) * m.height, m.channels, mask.data(), mask.data());
    mask.resize(std::size_t(m.width) * m.height);
  }
  sorvane::blend_options options;
  options.levels = levels;
  // Read off the number of weights: as many as pixels means one weight for all channels of a
  // pixel. Otherwise the mask must have the channels of the images. For one-channel images the two
  // cases coincide.
  options.mask_channels = mask.size() == std::size_t(a.width) * a.height ? 1 : 0;
  const std::vector<float> samples1 = samples_of(a);
  std::vector<float> out(samples1.size());
  sorvane::pyramid_blend_float(a.width, a.height, a.channels, samples1.data(), samples_of(b).data(),
                               mask.data(), out.data(), nullptr, options);
  byte_image result{a.width, a.height, a.channels, {}, depth};
  // The rounding to the output depth is the engine's, straight from the float. An 8-bit result is
  // therefore not the 16-bit one cut down but a conversion of its own.
  for (const float x : out) {
    if (depth == 8) {
      result.pixels.push_back(sorvane::sample_to_byte(x));
    } else {
      const uint16_t v = sorvane::sample_to_u16(x);
      result.pixels.insert(result.pixels.end(), {uint8_t(v >> 8), uint8_t(v)});
    }
  }
  return result;
}

// A file that cannot be opened gives an empty string instead of an error. The tests that compare
// with a saved, non-empty content therefore also fail when the file has vanished.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---------------------------------------------------------------------------------------------
// Running the blender.

struct run_result {
  // The initial -1 equals no exit status, so the result returned when no pseudo-terminal could be
  // opened cannot pass for a finished run.
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long peak_kib = 0;       // largest resident set, as the kernel counted it
  bool signalled = false;  // run_options::signal_while_writing was sent
};

// The blender writes into a temporary file of this prefix beside the output.
constexpr std::string_view TEMPORARY_PREFIX = ".sorvane-blend.";

struct run_options {
  rlim_t file_size_limit = RLIM_INFINITY;
  bool terminal = false;         // stderr on a pseudo-terminal
  int signal_while_writing = 0;  // sent as soon as the temporary file appears
};

// Gives each test a fresh folder pair: root_ for the captured stdout and stderr, and work_ inside
// it, where the blender runs. Keeping the logs out of work_ lets a test compare listing() with the
// exact set of files it expects.
class cli_test : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place and creates the folder, so it needs a string it may
    // write to, and `base` holds the final name only afterwards.
    std::string base = (fs::path(testing::TempDir()) / "sorvane-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    root_ = base;
    work_ = root_ / "work";
    fs::create_directory(work_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the blender in the work folder, so that messages name files as given here.
  run_result run(const std::vector<std::string>& args, const run_options& options = {}) {
    // Starts the blender as a child process, optionally limited, on a terminal or interrupted, and
    // waits for it. The outcome is returned for the test to judge; a nonzero status is not a
    // failure here, since many tests expect one.
    const fs::path out_log = root_ / "stdout";
    const fs::path err_log = root_ / "stderr";
    // execv wants writable, null-terminated strings. `copies` is complete before any pointer into
    // it is taken, so no later growth can move the strings, and everything is built before the
    // fork so that the child has little to do.
    std::vector<char*> argv;
    std::string program = SORVANE_BLEND_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    int master = -1;
    int slave = -1;
    if (options.terminal && openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return {};
    }
    // From here to execv runs in the child. It leaves with _exit on failure, so that it does not
    // flush the parent's buffers again or run the remaining tests. The codes 126 and 127 lie apart
    // from the 0, 1 and 2 the tests expect of the blender.
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(work_.c_str()) != 0) _exit(126);
      const int out = open(out_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // With a terminal asked for, just stderr goes there; stdout is still captured in its file.
      const int err =
          options.terminal ? slave : open(err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      // An ignored signal stays ignored across exec. If the test runner was started with SIGINT
      // ignored, as background jobs can be, the blender would inherit that and the interrupt test
      // would not measure its own handling.
      for (const int number : {SIGINT, SIGTERM}) signal(number, SIG_DFL);
      if (options.file_size_limit != RLIM_INFINITY) {
        // Limit and ignored signal both survive exec, so the blender starts with them. Without the
        // SIG_IGN, the first write past the limit would kill the process instead of returning an
        // error that it can report.
        const rlimit limit{options.file_size_limit, options.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    run_result result;
    int status = 0;
    rusage usage{};
    bool reaped = false;
    // Entered just for a run to be interrupted. It polls the work folder until the temporary file
    // shows up and the signal is sent, or until the child has ended by itself, in which case
    // `signalled` stays false and the test can tell.
    while (options.signal_while_writing != 0 && !result.signalled && !reaped) {
      for (const std::string& name : listing()) {
        if (name.starts_with(TEMPORARY_PREFIX)) {
          kill(pid, options.signal_while_writing);
          result.signalled = true;
        }
      }
      // Checked without blocking, and skipped once the signal is out. `reaped` records that the
      // status and usage have been collected: a child can be waited for once, and a second wait4
      // would fail.
      reaped = !result.signalled && wait4(pid, &status, WNOHANG, &usage) == pid;
      if (!reaped) usleep(200);
    }
    if (options.terminal) {
      // The parent's own copy of the slave end has to go first, otherwise the reads below would
      // not end when the child exits. On Linux the read then fails rather than returning 0, and
      // the loop's `> 0` covers both.
      close(slave);
      char buffer[4096];
      ssize_t got;
      while ((got = read(master, buffer, sizeof buffer)) > 0) result.err.append(buffer, got);
      // The terminal is drained before the child is waited for: a child with more output than the
      // terminal buffers would block in its write and never exit.
      close(master);
    }
    // wait4 rather than waitpid because it also returns the resource usage of this one child; its
    // ru_maxrss is counted in KiB on Linux.
    if (!reaped) wait4(pid, &status, 0, &usage);
    result.peak_kib = usage.ru_maxrss;
    // The shell's convention: death by SIGINT gives 128 + 2 = 130 and by SIGTERM 128 + 15 = 143. A
    // program that exits with 130 of its own accord gives the same number, so the tests do not
    // tell these two apart.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_log);
    if (!options.terminal) result.err = read_file(err_log);
    return result;
  }

  fs::path in_work(const std::string& name) const { return work_ / name; }

  // Names of everything in the work folder, hidden files included.
  std::set<std::string> listing() const {
    // One level deep: a folder appears by its name and its content does not, so tests that write
    // into a subfolder count its entries separately. The set is sorted, which makes it comparable
    // with a literal one.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_)) {
      names.insert(entry.path().filename());
    }
    return names;
  }

  // Uses the blender's own writer, for tests where the file is a means and not the subject. Where
  // the reader is under test, write_png makes the file instead.
  void write(const std::string& name, const byte_image& image) {
    sorvane::cli::png_write(in_work(name), image);
  }

  fs::path root_;
  fs::path work_;
};

// For tests that need pixels but no particular file form. A palette, keyed or low-depth kind comes
// back expanded, so storing it with write() makes a plain file of the decoded channels.
byte_image decoded(kind what, uint32_t width, uint32_t height, uint32_t seed) {
  return generate(what, width, height, seed).expected;
}

// ---------------------------------------------------------------------------------------------
// Successful runs.

TEST_F(cli_test, every_colour_type_blends_to_the_engine_bytes) {
  // `channels` is written down by hand for each kind, independently of generate(). The assertion
  // in the loop holds the two against each other before the blender is judged by them.
  struct colour_case {
    kind what;
    const char* name;
    int channels;  // of the decoded image and the output
  };
  const colour_case cases[] = {
      {kind::grey, "grey", 1},
      {kind::grey_alpha, "grey+alpha", 2},
      {kind::rgb, "RGB", 3},
      {kind::rgba, "RGBA", 4},
      {kind::grey_1bit, "1-bit grey", 1},
      {kind::grey_2bit, "2-bit grey", 1},
      {kind::grey_4bit, "4-bit grey", 1},
      {kind::grey_key, "grey with a tRNS key", 2},
      {kind::rgb_key, "RGB with a tRNS key", 4},
      {kind::rgb_interlaced, "interlaced RGB", 3},
      {kind::palette, "palette", 3},
      {kind::palette_alpha_4bit, "4-bit palette with tRNS", 4},
  };
  for (const colour_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seeds 1, 2 and 3 make the two images and the mask differ. The mask is of the same kind
    // as the images, so it has their channels and the default engine options fit.
    const generated a = generate(c.what, 37, 23, 1);
    const generated b = generate(c.what, 37, 23, 2);
    const generated m = generate(c.what, 37, 23, 3);
    write_png(in_work("a.png"), a.file);
    write_png(in_work("b.png"), b.file);
    write_png(in_work("m.png"), m.file);
    ASSERT_EQ(a.expected.channels, c.channels);

    // The reader decodes each type as libpng's expansions define.
    const byte_image read = sorvane::cli::png_read(in_work("a.png"));
    EXPECT_EQ(read.channels, c.channels);
    EXPECT_EQ(read.pixels, a.expected.pixels);

    const run_result r = run({"a.png", "b.png", "m.png", "-o", "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress bar when stderr is not a terminal
    EXPECT_EQ(r.out, "");
    const byte_image out = sorvane::cli::png_read(in_work("out.png"));
    EXPECT_EQ(out.width, 37);
    EXPECT_EQ(out.height, 23);
    EXPECT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.pixels, engine_blend(a.expected, b.expected, m.expected));
    // Exactly the three inputs and the output: a temporary file left behind after a successful run
    // would show up here.
    EXPECT_EQ(listing(), (std::set<std::string>{"a.png", "b.png", "m.png", "out.png"}));
  }
}

// Runs the same blend twice, with a one-channel mask and with that mask copied into every channel,
// and compares the whole files. That is stricter than comparing pixels, as the writer must also
// make the same bytes of the same image. The last check ties both to the engine, since two equal
// but wrong files would pass the first.
TEST_F(cli_test, grey_mask_gives_the_bytes_of_the_grey_repeated_in_every_channel) {
  const byte_image grey = decoded(kind::grey, 41, 19, 9);
  write("grey_mask.png", grey);
  for (const kind what : {kind::grey_alpha, kind::rgb, kind::rgba}) {
    const byte_image a = decoded(what, 41, 19, 1);
    const byte_image b = decoded(what, 41, 19, 2);
    SCOPED_TRACE(a.channels);
    // Each grey value is inserted once per image channel, alpha included: for RGBA, the value 90
    // becomes 90, 90, 90, 90.
    byte_image repeated{a.width, a.height, a.channels, {}};
    for (const uint8_t v : grey.pixels)
      repeated.pixels.insert(repeated.pixels.end(), a.channels, v);
    write("a.png", a);
    write("b.png", b);
    write("repeated_mask.png", repeated);

    ASSERT_EQ(run({"a.png", "b.png", "grey_mask.png", "-o", "grey_out.png"}).status, 0);
    ASSERT_EQ(run({"a.png", "b.png", "repeated_mask.png", "-o", "repeated_out.png"}).status, 0);
    const std::string grey_out = read_file(in_work("grey_out.png"));
    EXPECT_EQ(grey_out, read_file(in_work("repeated_out.png")));
    EXPECT_EQ(sorvane::cli::png_read(in_work("grey_out.png")).pixels, engine_blend(a, b, repeated));
  }
}

// Checks each count in two ways, the pixels against the engine with the same count and the file
// against a run without the option. The assertion on `count` guards the list of counts, which
// relies on count - 1 being above 3.
TEST_F(cli_test, level_count_gives_the_engine_bytes_of_that_many_levels) {
  // 70 x 33: grids of 129 x 33, 6 levels.
  const byte_image a = decoded(kind::rgb, 70, 33, 1);
  const byte_image b = decoded(kind::rgb, 70, 33, 2);
  const byte_image m = decoded(kind::grey, 70, 33, 3);
  write("a.png", a);
  write("b.png", b);
  write("m.png", m);
  const int32_t count = sorvane::blend_level_count(70, 33);
  ASSERT_EQ(count, 6);
  ASSERT_EQ(run({"a.png", "b.png", "m.png", "-o", "all.png"}).status, 0);
  const std::string all = read_file(in_work("all.png"));
  // With a count of 6 this tries 0, 1, 2, 3, 5, 6 and 10: none given, too few, exactly all and
  // more than there are.
  for (const int32_t levels : {0, 1, 2, 3, count - 1, count, count + 4}) {
    SCOPED_TRACE(levels);
    const run_result r =
        run({"a.png", "b.png", "m.png", "-o", "out.png", "--levels", std::to_string(levels)});
    ASSERT_EQ(r.status, 0) << r.err;
    sorvane::blend_options options;
    options.levels = levels;
    options.mask_channels = 1;
    const auto expected = engine_blend(a, b, m, options);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing thousands of bytes; the scoped
    // trace names the case instead.
    EXPECT_TRUE(sorvane::cli::png_read(in_work("out.png")).pixels == expected);
    // All levels, however they are asked for, are today's file byte for byte.
    EXPECT_EQ(read_file(in_work("out.png")) == all, levels == 0 || levels >= count);
  }
  // The float path stops at the same level.
  const byte_image deep = decoded(kind::rgb_16bit, 70, 33, 4);
  // One 16-bit input among 8-bit ones is enough to move the whole blend to floats and the output
  // to 16 bits.
  write("deep.png", deep);
  ASSERT_EQ(run({"deep.png", "b.png", "m.png", "-o", "out.png", "-l", "2"}).status, 0);
  const byte_image out = sorvane::cli::png_read(in_work("out.png"));
  EXPECT_EQ(out.bit_depth, 16);
  EXPECT_TRUE(out.pixels == engine_blend_float(deep, b, m, 16, 2).pixels);
}

// The reference for every mask is a second run with the grey already taken by grey_of and stored
// as a one-channel file, without the option. Grey mode is what admits the grey+alpha and RGB masks
// here at all, since their channels differ from those of the RGBA images.
TEST_F(cli_test, grey_mask_mode_weights_every_channel_by_the_grey_of_any_mask) {
  const byte_image a = decoded(kind::rgba, 41, 19, 1);
  const byte_image b = decoded(kind::rgba, 41, 19, 2);
  write("a.png", a);
  write("b.png", b);
  for (const kind what : {kind::grey, kind::grey_alpha, kind::rgb, kind::rgba}) {
    const byte_image mask = decoded(what, 41, 19, 3);
    SCOPED_TRACE(mask.channels);
    write("m.png", mask);
    write("grey.png", grey_of(mask));
    const run_result r = run({"a.png", "b.png", "m.png", "-o", "out.png", "--mask-mode", "grey"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run({"a.png", "b.png", "grey.png", "-o", "grey_out.png"}).status, 0);
    // One grey rule: the engine's, exactly as a grey mask file of that value gives.
    EXPECT_EQ(read_file(in_work("out.png")), read_file(in_work("grey_out.png")));
    // The expected blend gets a mask of one value per pixel, so the engine must be told; with its
    // default it would look for four weights per pixel.
    sorvane::blend_options options;
    options.mask_channels = 1;
    EXPECT_TRUE(sorvane::cli::png_read(in_work("out.png")).pixels ==
                engine_blend(a, b, grey_of(mask), options));
  }
  // A 16-bit mask's grey is taken on its samples, and weights 16-bit images as well.
  const byte_image deep1 = decoded(kind::rgb_16bit, 41, 19, 4);
  const byte_image deep2 = decoded(kind::rgb_16bit, 41, 19, 5);
  // The mask has four channels and the images three, so this combination too depends on grey mode.
  const byte_image deep_mask = decoded(kind::rgba_16bit, 41, 19, 6);
  write("d1.png", deep1);
  write("d2.png", deep2);
  write("dm.png", deep_mask);
  const run_result r = run({"d1.png", "d2.png", "dm.png", "-o", "out.png", "--mask-mode=grey"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sorvane::cli::png_read(in_work("out.png")).pixels ==
              engine_blend_float(deep1, deep2, deep_mask, 16, 0, true).pixels);
}

// The mask value 255 takes image 1 and 0 takes image 2. Weighting by channel, the alpha is blended
// with the mask's alpha of 255 and comes from image 1, which is 0. Weighting by grey, black gives
// 0 for all four channels and the alpha comes from image 2, which is 255.
TEST_F(cli_test, grey_mask_mode_takes_the_alpha_of_a_cut_out_from_the_mask) {
  // Image 1 is transparent everywhere, image 2 opaque; the mask an opaque black. Channel by
  // channel the mask's own opaque alpha keeps image 1's transparency; its grey keeps image 2's
  // opacity.
  byte_image a{9, 9, 4, {}};
  byte_image b{9, 9, 4, {}};
  byte_image mask{9, 9, 4, {}};
  for (int i = 0; i < 81; ++i) {
    a.pixels.insert(a.pixels.end(), {200, 40, 40, 0});
    b.pixels.insert(b.pixels.end(), {40, 40, 200, 255});
    mask.pixels.insert(mask.pixels.end(), {0, 0, 0, 255});
  }
  write("a.png", a);
  write("b.png", b);
  write("m.png", mask);
  ASSERT_EQ(run({"a.png", "b.png", "m.png", "-o", "channels.png"}).status, 0);
  ASSERT_EQ(run({"a.png", "b.png", "m.png", "-o", "grey.png", "--mask-mode", "grey"}).status, 0);
  const byte_image channels = sorvane::cli::png_read(in_work("channels.png"));
  const byte_image grey = sorvane::cli::png_read(in_work("grey.png"));
  for (int i = 0; i < 81; ++i) {
    // The bounds leave one step for rounding in the pyramid: 0 may come out as 1, 255 as 254, and
    // image 2's red of 40 as 41.
    EXPECT_LE(channels.pixels[4 * i + 3], 1);
    EXPECT_GE(grey.pixels[4 * i + 3], 254);
    EXPECT_LE(grey.pixels[4 * i], 41);  // image 2's colour in both
  }
}

// The counterpart of the 8-bit colour type test, with files again written by libpng directly. In
// addition the output must keep 16 bits without being asked, and the same inputs are blended once
// more with an 8-bit output.
TEST_F(cli_test, sixteen_bit_inputs_of_every_colour_type_blend_on_the_float_path) {
  struct colour_case {
    kind what;
    const char* name;
    int channels;
  };
  const colour_case cases[] = {
      {kind::grey_16bit, "16-bit grey", 1},
      {kind::grey_alpha_16bit, "16-bit grey+alpha", 2},
      {kind::rgb_16bit, "16-bit RGB", 3},
      {kind::rgba_16bit, "16-bit RGBA", 4},
      {kind::grey_key_16bit, "16-bit grey with a tRNS key", 2},
      {kind::rgb_interlaced_16bit, "interlaced 16-bit RGB", 3},
  };
  for (const colour_case& c : cases) {
    SCOPED_TRACE(c.name);
    const generated a = generate(c.what, 37, 23, 1);
    const generated b = generate(c.what, 37, 23, 2);
    const generated m = generate(c.what, 37, 23, 3);
    write_png(in_work("a.png"), a.file);
    write_png(in_work("b.png"), b.file);
    write_png(in_work("m.png"), m.file);
    const byte_image read = sorvane::cli::png_read(in_work("a.png"));
    EXPECT_EQ(read.channels, c.channels);
    EXPECT_EQ(read.bit_depth, 16);
    EXPECT_TRUE(read.pixels == a.expected.pixels);

    const run_result r = run({"a.png", "b.png", "m.png", "-o", "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    const byte_image out = sorvane::cli::png_read(in_work("out.png"));
    EXPECT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.bit_depth, 16);
    EXPECT_TRUE(out.pixels == engine_blend_float(a.expected, b.expected, m.expected, 16).pixels);
    // The same blend written at 8 bits truncates as the byte blend does.
    ASSERT_EQ(run({"a.png", "b.png", "m.png", "-o", "out8.png", "--depth", "8"}).status, 0);
    const byte_image out8 = sorvane::cli::png_read(in_work("out8.png"));
    EXPECT_EQ(out8.bit_depth, 8);
    // The expected bytes come from the float result through sample_to_byte, so an output made by
    // rounding to 16 bits first and then dropping the low byte could fail here.
    EXPECT_TRUE(out8.pixels == engine_blend_float(a.expected, b.expected, m.expected, 8).pixels);
  }
}

// `bytes`, the plain 8-bit blend, is checked against the engine first because two of the cases
// below use it as their expected result, one of them for a run that takes the float path.
TEST_F(cli_test, mixed_depths_widen_the_8_bit_inputs_and_depth_chooses_the_output) {
  const byte_image a8 = decoded(kind::rgb, 41, 19, 1);
  const byte_image b8 = decoded(kind::rgb, 41, 19, 2);
  const byte_image m8 = decoded(kind::grey, 41, 19, 3);
  const byte_image b16 = decoded(kind::rgb_16bit, 41, 19, 4);
  // The 8-bit mask widened by hand: v * 257 must blend exactly as the byte v.
  byte_image m16{41, 19, 1, {}, 16};
  // The byte written twice is the widened value: 200 becomes 0xC8C8 = 51400 = 200 x 257.
  for (const uint8_t v : m8.pixels) m16.pixels.insert(m16.pixels.end(), {v, v});
  for (const auto& [name, image] :
       std::vector<std::pair<std::string, const byte_image*>>{{"a8.png", &a8},
                                                              {"b8.png", &b8},
                                                              {"m8.png", &m8},
                                                              {"b16.png", &b16},
                                                              {"m16.png", &m16}}) {
    write(name, *image);
  }
  ASSERT_EQ(run({"a8.png", "b8.png", "m8.png", "-o", "bytes.png"}).status, 0);
  // The options are built in a lambda called on the spot, since the one-channel mask needs a field
  // set before they can be passed on.
  const auto bytes = engine_blend(a8, b8, m8, [] {
    sorvane::blend_options options;
    options.mask_channels = 1;
    return options;
  }());
  EXPECT_TRUE(sorvane::cli::png_read(in_work("bytes.png")).pixels == bytes);

  // The arguments leave out the output, which the loop appends. Where `expected` is built from
  // `bytes` its own depth is not given; the depth of the file is compared with the `depth` field
  // and just the pixels with `expected`.
  struct depth_case {
    std::vector<std::string> args;
    int32_t depth;  // of the output
    byte_image expected;
  };
  const depth_case cases[] = {
      {{"a8.png", "b16.png", "m8.png"}, 16, engine_blend_float(a8, b16, m8, 16)},
      {{"a8.png", "b16.png", "m8.png", "--depth", "8"}, 8, engine_blend_float(a8, b16, m8, 8)},
      {{"a8.png", "b8.png", "m8.png", "--depth=16"}, 16, engine_blend_float(a8, b8, m8, 16)},
      {{"a8.png", "b8.png", "m8.png", "--depth=8"}, 8, {41, 19, 3, bytes}},
      // A 16-bit mask of widened bytes on the float path gives the byte blend's bytes.
      {{"a8.png", "b8.png", "m16.png", "--depth", "8"}, 8, {41, 19, 3, bytes}},
  };
  for (const depth_case& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "out.png"});
    const run_result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const byte_image out = sorvane::cli::png_read(in_work("out.png"));
    EXPECT_EQ(out.bit_depth, c.depth);
    EXPECT_TRUE(out.pixels == c.expected.pixels);
  }
}

// Whole files are compared, so neither the samples nor the compressed stream may depend on the
// number of threads or on the scalar engine. Each variant is held against one run with default
// settings.
TEST_F(cli_test, thread_count_and_scalar_engine_leave_the_bytes_unchanged) {
  // 8-bit, and 16-bit large enough for the sample conversions to be cut into 7 pieces.
  struct trio {
    // `max_pixels` equals width x height, 70 x 33 = 2310 and 300 x 400 = 120000, so the variant
    // using it also shows that an image of exactly the limit is accepted.
    kind what;
    int32_t width, height;
    const char* max_pixels;  // exactly the size
  };
  for (const trio& t :
       {trio{kind::rgba, 70, 33, "2310"}, trio{kind::rgba_16bit, 300, 400, "120000"}}) {
    SCOPED_TRACE(t.width);
    write("a.png", decoded(t.what, t.width, t.height, 1));
    write("b.png", decoded(t.what, t.width, t.height, 2));
    write("m.png", decoded(t.what, t.width, t.height, 3));
    ASSERT_EQ(run({"a.png", "b.png", "m.png", "-o", "default.png"}).status, 0);
    const std::string reference = read_file(in_work("default.png"));
    const std::vector<std::vector<std::string>> variants = {
        {"--threads", "1"}, {"--threads=3"},         {"-j", "7"},
        {"--scalar"},       {"--scalar", "-j", "2"}, {"--max-pixels", t.max_pixels}};
    // The variants mix the long form, the form with an equals sign and the short form, so option
    // parsing is covered along the way. All of them overwrite the same variant.png.
    for (const auto& variant : variants) {
      SCOPED_TRACE(variant[0]);
      std::vector<std::string> args = {"a.png", "b.png", "m.png", "--output=variant.png"};
      args.insert(args.end(), variant.begin(), variant.end());
      const run_result r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(in_work("variant.png")), reference);
    }
  }
}

// The same command runs twice on a pseudo-terminal, so `--quiet` is the one difference between a
// bar and an empty stderr. The case of stderr going to a file is covered by the tests that expect
// it to be empty.
TEST_F(cli_test, progress_bar_only_on_a_terminal_and_not_when_quiet) {
  write("a.png", decoded(kind::rgb, 30, 20, 1));
  write("b.png", decoded(kind::rgb, 30, 20, 2));
  write("m.png", decoded(kind::grey, 30, 20, 3));
  run_options terminal;
  terminal.terminal = true;
  const run_result shown = run({"a.png", "b.png", "m.png", "-o", "out.png"}, terminal);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.err.find("\r"), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("100%"), std::string::npos) << shown.err;
  EXPECT_EQ(shown.err.back(), '\n');  // the bar ends its line (a pty turns \n into \r\n)
  const run_result quiet = run({"a.png", "b.png", "m.png", "-o", "out.png", "--quiet"}, terminal);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

// Both texts must arrive on stdout with status 0, so that they can be piped. The version macro is
// a string literal and is joined with its neighbours at compile time.
TEST_F(cli_test, help_and_version) {
  const run_result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: sorvane-blend IMAGE1 IMAGE2 MASK -o OUTPUT"))
      << help.out;
  EXPECT_EQ(help.err, "");
  const run_result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "sorvane-blend " SORVANE_VERSION "\n");
}

// An option added to the usage text alone would be missing from the manual page.
TEST_F(cli_test, manual_page_describes_every_option_of_the_usage) {
  // Takes the option names from the program's own help text rather than from a list, so a new
  // option is covered as soon as the help mentions it.
  const run_result help = run({"--help"});
  ASSERT_EQ(help.status, 0);
  std::string page = read_file(SORVANE_MANUAL_PATH);
  // Manual pages write a hyphen as a backslash and a hyphen. Dropping the backslashes turns
  // `\-\-levels` into `--levels`, the form searched for below. The search resumes at the erased
  // position, where the hyphen now stands.
  for (std::size_t at = 0; (at = page.find("\\-", at)) != std::string::npos;) page.erase(at, 1);
  std::set<std::string> options;
  for (std::size_t at = 0; (at = help.out.find("--", at)) != std::string::npos; at += 2) {
    const auto in_name = [](char c) {
      return std::islower(static_cast<unsigned char>(c)) ||
             std::isdigit(static_cast<unsigned char>(c)) || c == '-';
    };
    // Extends the name over lower-case letters, digits and hyphens: `--levels=N` and `--levels N`
    // both yield `--levels`. A bare `--` has no name behind it and is not counted.
    std::size_t end = at + 2;
    while (end < help.out.size() && in_name(help.out[end])) ++end;
    if (end > at + 2) options.insert(help.out.substr(at, end - at));
  }
  // Without a minimum, a help text in which the scan found nothing would leave an empty set, and
  // the loop below would pass without checking anything.
  EXPECT_GE(options.size(), 14u);
  for (const std::string& option : options) {
    EXPECT_NE(page.find(option), std::string::npos) << option << " is not in the manual page";
  }
}

// ---------------------------------------------------------------------------------------------
// Refusals: the exit status, the message, and nothing changed on disk.

TEST_F(cli_test, refusals_name_the_problem_and_leave_the_folder_as_it_was) {
  // The valid images are 37 x 23 RGB, and each of the odd ones differs in one respect, one column,
  // one row, the channels or the depth, so that a refusal can be put down to that.
  write("a.png", decoded(kind::rgb, 37, 23, 1));
  write("b.png", decoded(kind::rgb, 37, 23, 2));
  write("m.png", decoded(kind::rgb, 37, 23, 3));
  write("narrow.png", decoded(kind::rgb, 36, 23, 4));
  write("short.png", decoded(kind::rgb, 37, 22, 4));
  write("rgba.png", decoded(kind::rgba, 37, 23, 5));
  write("grey_alpha.png", decoded(kind::grey_alpha, 37, 23, 6));
  write_png(in_work("deep.png"), generate(kind::rgb_16bit, 37, 23, 7).file);
  write_png(in_work("deep_narrow.png"), generate(kind::rgb_16bit, 36, 23, 7).file);
  std::ofstream(in_work("text.png")) << "not an image\n";
  const std::string whole = read_file(in_work("a.png"));
  // The first half of a real PNG: its signature and header are intact, so the damage appears only
  // while the image data is read.
  std::ofstream(in_work("cut.png"), std::ios::binary) << whole.substr(0, whole.size() / 2);
  fs::create_directory(in_work("folder"));
  ASSERT_EQ(mkfifo(in_work("pipe").c_str(), 0644), 0);
  // The output exists before the first refusal and is read again after each one. A blender that
  // opened its output for writing too early would have emptied it.
  const std::string previous = "previous output, must survive";
  std::ofstream(in_work("out.png"), std::ios::binary) << previous;

  // Status 1 stands for files that do not fit, cannot be read or cannot be written, and 2 for a
  // wrong command line. All of message_parts must occur somewhere in stderr, in any order.
  struct refusal {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> message_parts;
  };
  const std::vector<std::string> out = {"-o", "out.png"};
  auto with_out = [&](std::vector<std::string> args) {
    args.insert(args.end(), out.begin(), out.end());
    return args;
  };
  // The limit of 850 used in some cases is one below 37 x 23 = 851, so it is the smallest excess
  // that has to be refused. Cases not wrapped in with_out are about the output argument itself:
  // missing, without a value or not writable.
  const refusal cases[] = {
      // Shapes: both files and both shapes named.
      {with_out({"a.png", "narrow.png", "m.png"}),
       1,
       {"a.png is 37 x 23 RGB", "narrow.png is 36 x 23 RGB"}},
      {with_out({"short.png", "a.png", "m.png"}),
       1,
       {"short.png is 37 x 22 RGB", "a.png is 37 x 23 RGB"}},
      {with_out({"a.png", "rgba.png", "m.png"}),
       1,
       {"a.png is 37 x 23 RGB", "rgba.png is 37 x 23 RGBA"}},
      {with_out({"a.png", "b.png", "narrow.png"}),
       1,
       {"narrow.png is 36 x 23 RGB", "a.png is 37 x 23 RGB"}},
      {with_out({"a.png", "b.png", "grey_alpha.png"}),
       1,
       {"grey_alpha.png is 37 x 23 grey+alpha", "a.png is 37 x 23 RGB", "--mask-mode grey"}},
      {with_out({"a.png", "b.png", "rgba.png"}), 1, {"rgba.png is 37 x 23 RGBA"}},
      // A 16-bit input is measured like any other.
      {with_out({"a.png", "deep_narrow.png", "m.png"}),
       1,
       {"a.png is 37 x 23 RGB", "deep_narrow.png is 36 x 23 16-bit RGB"}},
      {with_out({"a.png", "b.png", "deep_narrow.png"}),
       1,
       {"deep_narrow.png is 36 x 23 16-bit RGB", "a.png is 37 x 23 RGB"}},
      {with_out({"deep.png", "deep.png", "m.png", "--max-pixels", "850"}),
       1,
       {"deep.png: 37 x 23 pixels is more than the limit of 850 pixels"}},
      // Any channels in grey mode, but still the images' width and height.
      {with_out({"a.png", "b.png", "narrow.png", "--mask-mode", "grey"}),
       1,
       {"narrow.png is 36 x 23 RGB", "same width and height"}},
      // Unreadable inputs.
      {with_out({"a.png", "b.png", "m.png", "--max-pixels", "850"}),
       1,
       {"a.png: 37 x 23 pixels is more than the limit of 850 pixels", "--max-pixels"}},
      {with_out({"a.png", "missing.png", "m.png"}), 1, {"missing.png", "No such file"}},
      {with_out({"a.png", "b.png", "text.png"}), 1, {"text.png: not a PNG file"}},
      {with_out({"cut.png", "b.png", "m.png"}), 1, {"cut.png: damaged or truncated PNG"}},
      {with_out({"folder", "b.png", "m.png"}), 1, {"folder", "Is a directory"}},
      // Unwritable outputs.
      {{"a.png", "b.png", "m.png", "-o", "no_such_folder/out.png"},
       1,
       {"cannot write no_such_folder/out.png"}},
      {{"a.png", "b.png", "m.png", "-o", "folder"}, 1, {"cannot write folder", "Is a directory"}},
      // The folder is checked before any input is read.
      {{"missing.png", "b.png", "m.png", "-o", "no_such_folder/out.png"},
       1,
       {"cannot write no_such_folder/out.png"}},
      // Renaming over a device or pipe would replace the node itself.
      {{"a.png", "b.png", "m.png", "-o", "pipe"}, 1, {"cannot write pipe: not a regular file"}},
      // Usage errors.
      {{"a.png", "b.png", "m.png"}, 2, {"no OUTPUT"}},
      {with_out({"a.png", "b.png"}), 2, {"IMAGE1, IMAGE2 and MASK are required"}},
      {with_out({"a.png", "b.png", "m.png", "a.png"}), 2, {"too many arguments"}},
      {with_out({"a.png", "b.png", "m.png", "--fast"}), 2, {"unknown option '--fast'"}},
      {with_out({"a.png", "b.png", "m.png", "--threads", "two"}), 2, {"thread count 'two'"}},
      {with_out({"a.png", "b.png", "m.png", "--threads=-1"}), 2, {"thread count '-1'"}},
      {with_out({"a.png", "b.png", "m.png", "--quiet=yes"}), 2, {"takes no value"}},
      {with_out({"a.png", "b.png", "m.png", "--max-pixels=0"}), 2, {"pixel limit '0'"}},
      {with_out({"a.png", "b.png", "m.png", "--levels", "-1"}), 2, {"level count '-1'"}},
      {with_out({"a.png", "b.png", "m.png", "--levels=all"}), 2, {"level count 'all'"}},
      {with_out({"a.png", "b.png", "m.png", "--mask-mode", "luma"}), 2, {"mask mode 'luma'"}},
      {with_out({"a.png", "b.png", "m.png", "--depth", "32"}), 2, {"output depth '32'"}},
      {{"a.png", "b.png", "m.png", "-o"}, 2, {"needs a value"}},
      {with_out({"a.png", "b.png", "m.png", "-o", "other.png"}), 2, {"given twice"}},
  };
  // Taken once, after all files are in place; no refusal may add, remove or rename anything, so
  // the same set holds for the whole loop.
  const std::set<std::string> before = listing();
  for (const refusal& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const run_result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.err.starts_with("sorvane-blend: ")) << r.err;
    for (const std::string& part : c.message_parts) {
      EXPECT_NE(r.err.find(part), std::string::npos) << "wanted: " << part << "\ngot: " << r.err;
    }
    // A wrong command line also has to point to the help text.
    if (c.status == 2) {
      EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(in_work("out.png")), previous);
    EXPECT_EQ(listing(), before);
  }
  // The listing compares names alone and would not notice a pipe replaced by a regular file of the
  // same name.
  EXPECT_TRUE(fs::is_fifo(in_work("pipe")));
}

// Several files in one command are bad, and which is found first depends on timing when they are
// read at once. The reported one must nevertheless be the first on the command line, with any
// number of threads.
TEST_F(cli_test, bad_inputs_read_at_once_give_the_message_of_the_first_in_argument_order) {
  // The good files are large enough to be still decoding when a bad one has failed.
  write("a.png", decoded(kind::rgb, 640, 480, 1));
  write("b.png", decoded(kind::rgb, 640, 480, 2));
  write("m.png", decoded(kind::rgb, 640, 480, 3));
  write("small.png", decoded(kind::rgb, 64, 48, 4));
  write("a-rgba.png", decoded(kind::rgba, 640, 480, 5));
  write("b-rgba.png", decoded(kind::rgba, 640, 480, 6));
  std::ofstream(in_work("text.png")) << "not an image\n";
  const std::string whole = read_file(in_work("a.png"));
  std::ofstream(in_work("cut.png"), std::ios::binary) << whole.substr(0, whole.size() / 2);
  // 64 x 48 = 3072 is exactly the size of small.png, which therefore passes, while a.png with 640
  // x 480 = 307200 pixels does not.
  const std::string limit = std::to_string(64 * 48);

  struct bad_inputs {
    std::vector<std::string> args;
    std::string message;  // of the first bad file in argument order
  } const cases[] = {
      {{"missing.png", "text.png", "cut.png"}, "cannot open missing.png"},
      {{"a.png", "text.png", "cut.png"}, "text.png: not a PNG file"},
      {{"a.png", "cut.png", "missing.png"}, "cut.png: damaged or truncated PNG"},
      {{"cut.png", "b.png", "text.png"}, "cut.png: damaged or truncated PNG"},
      // One bad file among good ones, wherever it stands.
      {{"text.png", "b.png", "m.png"}, "text.png: not a PNG file"},
      {{"a.png", "b.png", "cut.png"}, "cut.png: damaged or truncated PNG"},
      {{"a.png", "small.png", "small.png", "--max-pixels", limit}, "a.png: 640 x 480 pixels"},
      {{"small.png", "small.png", "a.png", "--max-pixels", limit}, "a.png: 640 x 480 pixels"},
      {{"a-rgba.png", "cut.png", "--seam"}, "cut.png: damaged or truncated PNG"},
      {{"missing.png", "text.png", "--seam"}, "cannot open missing.png"},
      {{"a-rgba.png", "b-rgba.png", "--seam-from", "text.png"}, "text.png: not a PNG file"},
  };
  const std::set<std::string> before = listing();
  for (const bad_inputs& c : cases) {
    std::string first_err;
    // One thread comes first, so its message becomes the wording that the runs with 0 and 2 have
    // to repeat.
    for (const char* threads : {"1", "0", "2"}) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-o", "out.png", "--threads", threads});
      std::string line;
      for (const std::string& arg : args) line += arg + " ";
      SCOPED_TRACE(line);
      const run_result r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.starts_with("sorvane-blend: " + c.message)) << r.err;
      // A single line break means a single message: the other bad files must not be reported as
      // well.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      // Read one after the other (one thread) or at once, the same words.
      if (first_err.empty()) first_err = r.err;
      EXPECT_EQ(r.err, first_err);
      // No out.png exists beforehand, so the unchanged listing also shows that no output was
      // started.
      EXPECT_EQ(listing(), before);
    }
  }
}

// Makes the write fail midway by a file size limit, which works without filling a disk and also
// for a privileged user. The run afterwards, with the same inputs and no limit, shows that the
// limit was what stopped the first.
TEST_F(cli_test, failed_write_keeps_the_old_output_and_removes_its_temporary_file) {
  // Noise compresses badly, so its PNG is far beyond the file size limit set below.
  write("a.png", decoded(kind::rgb, 64, 64, 1));
  write("b.png", decoded(kind::rgb, 64, 64, 2));
  write("m.png", decoded(kind::rgb, 64, 64, 3));
  const std::string previous = "previous output, must survive";
  std::ofstream(in_work("out.png"), std::ios::binary) << previous;
  const std::set<std::string> before = listing();

  run_options limited;
  // The blended image has 64 x 64 x 3 = 12288 bytes of samples, three times the limit.
  limited.file_size_limit = 4096;
  const run_result r = run({"a.png", "b.png", "m.png", "-o", "out.png"}, limited);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("sorvane-blend: cannot write out.png: File too large")) << r.err;
  EXPECT_EQ(read_file(in_work("out.png")), previous);
  EXPECT_EQ(listing(), before);

  // The same run without the limit replaces the output.
  ASSERT_EQ(run({"a.png", "b.png", "m.png", "-o", "out.png"}).status, 0);
  EXPECT_NE(read_file(in_work("out.png")), previous);
  EXPECT_EQ(listing(), before);
}

// Feeds each stored file in as all three inputs and checks the message, the memory and the folder.
// The loop takes whatever the folder holds, so a new file is covered by being added there.
TEST_F(cli_test, small_files_declaring_huge_sizes_or_chunks_are_refused_cheaply) {
  // Each file, found by fuzzing, once made the blender take 0.4 to 2.3 GB before refusing it;
  // declared-16-bit-12000x12000.png is one of them made 16-bit, which doubles what it declares.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(SORVANE_REGRESSION_DIR)) {
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    ++files;
    // The run changes into the work folder first, so the path of the regression folder has to be
    // absolute for the blender to find these files.
    const run_result r = run({path, path, path, "-o", "out.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("sorvane-blend: " + path + ": damaged or truncated PNG file"))
        << r.err;
    // 64 MiB for the whole process, program and libraries included, far below what the declared
    // sizes would need.
    EXPECT_LT(r.peak_kib, 64 * 1024);
    EXPECT_TRUE(listing().empty());
    // The same bytes go to the reader directly, without the command line around it, and must be
    // refused by its own exception type.
    const std::string bytes = read_file(path);
    EXPECT_THROW(sorvane::cli::png_read_bytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                                              bytes.size(), "bytes"),
                 sorvane::cli::png_failure);
  }
  // Keeps the test from passing on an empty or wrong folder.
  EXPECT_GE(files, 9);
}

// The modes all let the owner read and write, so the next turn can overwrite the file that the
// previous one left. The mode is set with chmod after the file exists, as the umask would
// otherwise take bits away.
TEST_F(cli_test, replaced_output_keeps_its_file_mode) {
  write("a.png", decoded(kind::rgb, 20, 20, 1));
  write("b.png", decoded(kind::rgb, 20, 20, 2));
  write("m.png", decoded(kind::grey, 20, 20, 3));
  // Neither what a new file gets (0644 under the usual umask) nor mkstemp's 0600.
  for (const mode_t mode : {0604, 0660, 0755}) {
    SCOPED_TRACE(mode);
    std::ofstream(in_work("out.png")) << "old";
    ASSERT_EQ(chmod(in_work("out.png").c_str(), mode), 0);
    ASSERT_EQ(run({"a.png", "b.png", "m.png", "-o", "out.png"}).status, 0);
    struct stat info;
    ASSERT_EQ(stat(in_work("out.png").c_str(), &info), 0);
    // st_mode also carries the file type; the mask leaves the permission bits together with
    // set-user-ID, set-group-ID and sticky.
    EXPECT_EQ(info.st_mode & 07777, mode);
    EXPECT_EQ(sorvane::cli::png_read(in_work("out.png")).width, 20);
  }
}

// Both signals are tried on the same files, which works because an interrupted run has to leave
// the folder as it was. The large image gives the polling loop in run() time to see the temporary
// file.
TEST_F(cli_test, interrupt_during_the_write_keeps_the_old_output_and_removes_its_temporary_file) {
  // Noise on one thread at the strongest compression, so the write lasts long enough to be
  // interrupted (about half a second).
  write("a.png", decoded(kind::rgb, 1500, 1200, 1));
  write("b.png", decoded(kind::rgb, 1500, 1200, 2));
  write("m.png", decoded(kind::grey, 1500, 1200, 3));
  const std::string previous = "previous output, must survive";
  std::ofstream(in_work("out.png"), std::ios::binary) << previous;
  const std::set<std::string> before = listing();
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(number);
    run_options interrupted;
    interrupted.signal_while_writing = number;
    const run_result r = run(
        {"a.png", "b.png", "m.png", "-o", "out.png", "-j", "1", "--compression", "9"}, interrupted);
    // Everything below is about an interrupted write. If the run finished before the signal was
    // sent, those checks would prove nothing, so the test stops here with a message of its own.
    ASSERT_TRUE(r.signalled) << "the run ended before its temporary file was seen: " << r.err;
    EXPECT_EQ(r.status, 128 + number) << r.err;
    EXPECT_EQ(read_file(in_work("out.png")), previous);
    EXPECT_EQ(listing(), before);
  }
}

// An output made by renaming a temporary file over the given name would replace the link itself,
// so the blender must follow the link first. The test looks at both ends, the link and the file it
// names.
TEST_F(cli_test, output_through_a_symbolic_link_replaces_the_linked_file_and_keeps_the_link) {
  write("a.png", decoded(kind::rgb, 20, 20, 1));
  write("b.png", decoded(kind::rgb, 20, 20, 2));
  write("m.png", decoded(kind::grey, 20, 20, 3));
  fs::create_directory(in_work("real"));
  std::ofstream(in_work("real/out.png")) << "old";
  // A relative target is resolved from the folder of the link, not from the current one; here the
  // two are the same.
  fs::create_symlink("real/out.png", in_work("link.png"));
  ASSERT_EQ(run({"a.png", "b.png", "m.png", "-o", "link.png"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(in_work("link.png")));
  EXPECT_EQ(sorvane::cli::png_read(in_work("real/out.png")).width, 20);
  // One entry means that no temporary file was left beside the real output, which listing() would
  // not show, as it does not look into folders.
  EXPECT_EQ(std::distance(fs::directory_iterator(in_work("real")), fs::directory_iterator()), 1);
  EXPECT_EQ(listing(), (std::set<std::string>{"a.png", "b.png", "m.png", "real", "link.png"}));

  // A dangling link, through a second link with a relative target: the file it names is made.
  fs::create_symlink("real/new.png", in_work("dangling.png"));
  // chain.png leads to dangling.png and that to real/new.png, which does not exist yet. Both links
  // must survive, and the new file makes the second entry in `real`.
  fs::create_symlink("dangling.png", in_work("chain.png"));
  ASSERT_EQ(run({"a.png", "b.png", "m.png", "-o", "chain.png"}).status, 0);
  EXPECT_TRUE(fs::is_symlink(in_work("chain.png")));
  EXPECT_TRUE(fs::is_symlink(in_work("dangling.png")));
  EXPECT_EQ(sorvane::cli::png_read(in_work("real/new.png")).width, 20);
  EXPECT_EQ(std::distance(fs::directory_iterator(in_work("real")), fs::directory_iterator()), 2);
}

// File systems commonly allow 255 bytes in a name. The temporary prefix has 15, so a temporary
// name that appended the whole output name would come to 263 bytes for the shorter case already
// and could not be created.
TEST_F(cli_test, output_names_up_to_the_longest_a_folder_takes) {
  write("a.png", decoded(kind::rgb, 20, 20, 1));
  write("b.png", decoded(kind::rgb, 20, 20, 2));
  write("m.png", decoded(kind::grey, 20, 20, 3));
  for (const std::size_t length : {248, 255}) {
    const std::string name = std::string(length - 4, 'n') + ".png";
    SCOPED_TRACE(length);
    const run_result r = run({"a.png", "b.png", "m.png", "-o", name});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorvane::cli::png_read(in_work(name)).width, 20);
    // Removed so that the listing, and the next length, start from the three inputs again.
    fs::remove(in_work(name));
    EXPECT_EQ(listing(), (std::set<std::string>{"a.png", "b.png", "m.png"}));
  }
}

// ---------------------------------------------------------------------------------------------
// The PNG writer's files, checked by decoders other than the blender's reader.

// The image data of a PNG file: its IDAT chunks joined, checked as one zlib stream with zlib
// itself (Adler-32 and end included). Empty when the file is not a chunk sequence ending in IEND.
std::string inflate_idat(const std::string& file, std::size_t expected_size) {
  // Walks the chunks by hand, so that the writer's stream is judged by zlib alone. The chunk CRCs
  // are skipped here and left to libpng_decode.
  std::string joined;
  bool ended = false;
  // The first 8 bytes are the PNG signature. A chunk is a 4-byte length, a 4-byte type, the data
  // and a 4-byte CRC, hence 12 bytes besides the data.
  for (std::size_t at = 8; at + 12 <= file.size() && !ended;) {
    const auto byte = [&](std::size_t i) { return uint32_t(uint8_t(file[i])); };
    const uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    const std::string type = file.substr(at + 4, 4);
    // A length that points past the end is cut short by substr; the position then lies beyond the
    // file, the loop ends without IEND and the result is empty.
    if (type == "IDAT") joined += file.substr(at + 8, length);
    ended = type == "IEND";
    at += 12 + std::size_t(length);
  }
  if (!ended) return {};
  std::string out(expected_size + 1, '\0');  // one spare byte: too much data must show
  uLongf out_size = uLongf(out.size());
  const int result =
      uncompress(reinterpret_cast<Bytef*>(out.data()), &out_size,
                 reinterpret_cast<const Bytef*>(joined.data()), uLong(joined.size()));
  // Data exceeding even the spare byte fails in uncompress and gives an empty string. One byte too
  // many fits and makes the size expected_size + 1. The caller's comparison of sizes catches both.
  if (result != Z_OK) return {};
  out.resize(out_size);
  return out;
}

// libpng's own low-level decoding of a PNG in memory, every CRC and the zlib stream checked,
// samples as stored (16-bit ones big-endian).
struct libpng_decoded {
  bool ok = false;
  uint32_t width = 0;
  uint32_t height = 0;
  int bit_depth = 0;
  int channels = 0;
  std::vector<uint8_t> pixels;
};

// The reading position for read_from_memory. It points to the caller's string, so both must live
// until libpng has finished reading.
struct memory_source {
  const std::string* file;
  std::size_t offset;
};

// libpng expects exactly `length` bytes and has no return value to look at, so a short file must
// end in png_error, which jumps back to read_as_stored. The offset does not pass the size, so the
// subtraction cannot wrap.
void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<memory_source*>(png_get_io_ptr(png));
  if (source->file->size() - source->offset < length) png_error(png, "the file ends early");
  std::memcpy(out, source->file->data() + source->offset, length);
  source->offset += length;
}

// A frame of its own for the jump, as in write_png_file: the result and its vector stay with the
// caller and are untouched by a longjmp.
bool read_as_stored(png_structp png, png_infop info, memory_source* source) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, source, read_from_memory);
  // Reads the whole file at once into rows owned by `info`. The identity transform leaves the
  // samples as stored, so no conversion by libpng can hide a wrong depth or byte order.
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

libpng_decoded libpng_decode(const std::string& file) {
  libpng_decoded result;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  memory_source source{&file, 0};
  result.ok = read_as_stored(png, info, &source);
  if (result.ok) {
    result.width = png_get_image_width(png, info);
    result.height = png_get_image_height(png, info);
    result.bit_depth = png_get_bit_depth(png, info);
    result.channels = png_get_channels(png, info);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    // The rows are freed together with `info` below, which is why they are copied into the result
    // first.
    png_bytepp rows = png_get_rows(png, info);
    for (uint32_t y = 0; y < result.height; ++y) {
      result.pixels.insert(result.pixels.end(), rows[y], rows[y] + row_bytes);
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return result;
}

TEST_F(cli_test, written_png_files_are_valid_for_every_channel_count_size_level_and_strip) {
  // From a single pixel, a single column and a single row, where the filters have no neighbour on
  // one or both sides, to 257 x 65, which is cut into many strips.
  struct shape {
    int32_t width, height;
  };
  const shape shapes[] = {{1, 1}, {1, 9}, {7, 1}, {37, 23}, {257, 65}};
  for (const int32_t depth : {8, 16})
    for (int32_t channels = 1; channels <= 4; ++channels) {
      // Bytes of a pixel: the distance of the row filters.
      const int32_t pixel_bytes = channels * depth / 8;
      for (const shape& size : shapes) {
        // Noise, a smooth ramp, and noise rows repeating every third row, which deflate matches
        // across strips through the dictionary.
        for (const int content : {0, 1, 2}) {
          byte_image image{size.width, size.height, channels, {}, depth};
          for (int32_t y = 0; y < size.height; ++y) {
            for (int32_t x = 0; x < size.width * pixel_bytes; ++x) {
              // `x` counts bytes, so x / pixel_bytes is the pixel and x % pixel_bytes the byte in
              // it. For the ramp in 8-bit RGB, byte 7 of row 2 is 2 x 3 + 2 x 2 + 1 x 50 = 60.
              // Larger sums wrap at 256.
              image.pixels.push_back(
                  content == 1 ? uint8_t(x / pixel_bytes * 3 + y * 2 + x % pixel_bytes * 50)
                               : uint8_t(hash(uint32_t(x), uint32_t(content == 2 ? y % 3 : y), 5)));
            }
          }
          std::string reference;  // the bytes of the first variant; no other may differ
          for (const int level : {0, 1, 6}) {
            for (const int32_t strip_rows : {0, 1, 5}) {
              for (const int threads : {1, 3}) {
                SCOPED_TRACE(testing::Message()
                             << depth << " bits, " << channels << " channels, " << size.width
                             << " x " << size.height << " content " << content << ", level "
                             << level << ", strips of " << strip_rows << " rows, " << threads
                             << " threads");
                sorvane::cli::write_options options;
                options.compression = level;
                options.strip_rows = strip_rows;
                options.threads = threads;
                sorvane::cli::png_write(in_work("w.png"), image, options);
                const std::string file = read_file(in_work("w.png"));
                // The reference is renewed at one thread, for each level and strip size. The
                // comparison is thus between one and three threads with otherwise equal options;
                // files of different levels or strip sizes may differ.
                if (threads == 1) {
                  reference = file;
                } else {
                  EXPECT_EQ(file, reference);
                }
                // Every row is preceded by its filter type byte: 37 x 23 in 8-bit RGB inflates to
                // 23 x (111 + 1) = 2576 bytes.
                const std::size_t filtered_size =
                    std::size_t(size.height) * (std::size_t(size.width) * pixel_bytes + 1);
                EXPECT_EQ(inflate_idat(file, filtered_size).size(), filtered_size);

                const libpng_decoded as_stored = libpng_decode(file);
                ASSERT_TRUE(as_stored.ok);
                EXPECT_EQ(as_stored.width, uint32_t(size.width));
                EXPECT_EQ(as_stored.height, uint32_t(size.height));
                EXPECT_EQ(as_stored.bit_depth, depth);
                EXPECT_EQ(as_stored.channels, channels);
                // The form with four iterators compares the lengths too, so missing or surplus
                // rows count as a difference.
                EXPECT_TRUE(std::equal(as_stored.pixels.begin(), as_stored.pixels.end(),
                                       image.pixels.begin(), image.pixels.end()));
                // The blender's own reader, whose libdeflate path undoes every filter type.
                const byte_image read = sorvane::cli::png_read_bytes(
                    reinterpret_cast<const uint8_t*>(file.data()), file.size(), "w.png");
                EXPECT_EQ(read.bit_depth, depth);
                EXPECT_TRUE(read.pixels == image.pixels);
                // The formats requested below are 8-bit ones, which would convert 16-bit samples;
                // those files have been checked by the two decoders above.
                if (depth == 16) continue;

                // libpng's simplified reader checks every CRC and the zlib stream on its own.
                png_image decoded{};
                // The structure has to be zeroed and carry the version before the first call, or
                // the simplified reader refuses it.
                decoded.version = PNG_IMAGE_VERSION;
                ASSERT_TRUE(png_image_begin_read_from_memory(&decoded, file.data(), file.size()))
                    << decoded.message;
                const png_uint_32 formats[] = {PNG_FORMAT_GRAY, PNG_FORMAT_GA, PNG_FORMAT_RGB,
                                               PNG_FORMAT_RGBA};
                EXPECT_EQ(decoded.width, png_uint_32(size.width));
                EXPECT_EQ(decoded.height, png_uint_32(size.height));
                EXPECT_EQ(PNG_IMAGE_SAMPLE_CHANNELS(decoded.format), png_uint_32(channels));
                // Asking for the file's own number of channels avoids a conversion. It must follow
                // the check of decoded.format, which it overwrites, and precede PNG_IMAGE_SIZE,
                // which depends on it.
                decoded.format = formats[channels - 1];
                std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(decoded));
                ASSERT_TRUE(png_image_finish_read(&decoded, nullptr, pixels.data(), 0, nullptr))
                    << decoded.message;
                EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), image.pixels.begin(),
                                       image.pixels.end()));
              }
            }
          }
        }
      }
    }
}

// ---------------------------------------------------------------------------------------------
// The bundled example is what its generator makes.

TEST_F(cli_test, bundled_example_matches_its_generator) {
  // The generator is given the work folder as its argument and runs directly, without the
  // fixture's run(), which starts the blender. An exec that fails exits with 127 and stops the
  // test at the assertion below.
  const pid_t pid = fork();
  if (pid == 0) {
    execl(SORVANE_MAKE_EXAMPLES_PATH, SORVANE_MAKE_EXAMPLES_PATH, work_.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const char* name : {"image1.png", "image2.png", "mask.png"}) {
    SCOPED_TRACE(name);
    // Decoded pixels are compared, not files, so another compression of the same picture passes.
    const byte_image made = sorvane::cli::png_read(in_work(name));
    const byte_image committed =
        sorvane::cli::png_read((fs::path(SORVANE_EXAMPLES_DIR) / name).string());
    EXPECT_EQ(made.width, committed.width);
    EXPECT_EQ(made.height, committed.height);
    EXPECT_EQ(made.channels, 3);
    EXPECT_EQ(made.channels, committed.channels);
    EXPECT_TRUE(made.pixels == committed.pixels);
  }
}

// ---------------------------------------------------------------------------------------------
// Two overlapping photos on one canvas: --seam, --save-mask and --seam-from.

// Two crops of one picture on a w x h canvas, with alpha at its largest where each has content:
// image 1 the columns left of 34, image 2 those from 19 on, neither the top two rows; image 2
// alone shows a dark square in the overlap. `depth` 16 stores each byte v as v * 257 + small
// offsets, so that the float path sees values between the bytes.
std::pair<byte_image, byte_image> overlapping_pair(int32_t channels, int32_t depth, int32_t w = 53,
                                                   int32_t h = 31, int32_t end1 = 34,
                                                   int32_t start2 = 19) {
  byte_image one{w, h, channels, {}, depth}, two{w, h, channels, {}, depth};
  // Zero bytes everywhere make both canvases transparent black; the loops below fill in just what
  // has content.
  const std::size_t bytes = std::size_t(w) * h * channels * (depth / 8);
  one.pixels.assign(bytes, 0);
  two.pixels.assign(bytes, 0);
  auto put = [&](byte_image& image, int32_t x, int32_t y, int32_t k, uint32_t v) {
    const std::size_t i = (std::size_t(y) * w + x) * channels + k;
    if (depth == 8) {
      image.pixels[i] = uint8_t(v);
    } else {
      // Example: the square's 12 at x = 24, y = 12, channel 0 becomes 12 x 257 + (744 + 204) % 200
      // = 3084 + 148 = 3232. An alpha of 255 would exceed the range with its offset, so the
      // minimum holds it at 65535, fully opaque.
      const uint32_t wide = std::min<uint32_t>(65535, v * 257 + (x * 31 + y * 17 + k) % 200);
      image.pixels[2 * i] = uint8_t(wide >> 8);
      image.pixels[2 * i + 1] = uint8_t(wide);
    }
  };
  for (int32_t y = 2; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      // The last channel is alpha and is written separately below, so this works for grey+alpha
      // with one colour channel as for RGBA with three.
      for (int32_t k = 0; k < channels - 1; ++k) {
        // One value for both images, between 40 and 40 + 149 + 15 = 204. In the overlap they
        // therefore agree everywhere except in the square, whose 12 lies outside that range.
        const uint32_t v = 40 + (x * 3 + y * 2 + k * 50) % 150 + hash(x, y, k) % 16;
        const bool square = x >= 24 && x < 30 && y >= 12 && y < 18;
        if (x < end1) put(one, x, y, k, v);
        if (x >= start2) put(two, x, y, k, square ? 12 : v);
      }
      if (x < end1) put(one, x, y, channels - 1, 255);
      if (x >= start2) put(two, x, y, channels - 1, 255);
    }
  }
  return {one, two};
}

// What the blender must make of a pair: the seam (or `seam_from`'s grey value) and the union
// blend, on bytes when everything is 8-bit, else on samples written at 16 bits.
struct seam_expectation {
  // Stays empty for a 16-bit pair blended with a given seam, where the weights go straight into
  // the float mask. The tests read it just for the seam found automatically.
  std::vector<uint8_t> seam;
  byte_image output;
};

seam_expectation engine_seam_blend(const byte_image& a, const byte_image& b, int32_t levels,
                                   const byte_image* seam_from = nullptr) {
  seam_expectation e;
  const std::size_t pixels = std::size_t(a.width) * a.height;
  sorvane::blend_options options;
  options.levels = levels;
  e.output = byte_image{a.width, a.height, a.channels, {}, a.bit_depth};
  // The depth of `a` decides for both images, so the pair must share one, as overlapping_pair
  // makes it.
  if (a.bit_depth == 8) {
    if (seam_from) {
      const byte_image grey = grey_of(*seam_from);
      e.seam.assign(grey.pixels.begin(), grey.pixels.end());
    } else {
      e.seam.resize(pixels);
      sorvane::find_seam(a.width, a.height, a.channels, a.pixels.data(), b.pixels.data(),
                         e.seam.data());
    }
    e.output.pixels.resize(a.pixels.size());
    sorvane::union_blend(a.width, a.height, a.channels, a.pixels.data(), b.pixels.data(),
                         e.seam.data(), e.output.pixels.data(), nullptr, options);
    return e;
  }
  const std::vector<float> s1 = samples_of(a), s2 = samples_of(b);
  std::vector<float> mask;
  if (seam_from) {
    const byte_image grey = grey_of(*seam_from);
    mask.assign(grey.pixels.begin(), grey.pixels.end());
  } else {
    e.seam.resize(pixels);
    // The seam is searched on the samples here and on the bytes above, but comes out as bytes both
    // times. Widened to floats without scaling, 255 stays 255, the range in which the 8-bit
    // samples are given to the float blend.
    sorvane::find_seam(a.width, a.height, a.channels, s1.data(), s2.data(), e.seam.data());
    mask.assign(e.seam.begin(), e.seam.end());
  }
  std::vector<float> out(s1.size());
  sorvane::union_blend_float(a.width, a.height, a.channels, s1.data(), s2.data(), mask.data(),
                             out.data(), nullptr, options);
  for (const float x : out) {
    const uint16_t v = sorvane::sample_to_u16(x);
    e.output.pixels.insert(e.output.pixels.end(), {uint8_t(v >> 8), uint8_t(v)});
  }
  return e;
}

// Each case makes the output and the saved seam, compares both with the engine and then feeds the
// seam back in. The defaults of overlapping_pair let the photos overlap in the columns 19 to 33.
TEST_F(cli_test, seam_blends_two_photos_over_their_union_as_the_engine_does) {
  struct seam_case {
    int32_t channels, depth, levels;
  } const cases[] = {{4, 8, 0}, {2, 8, 4}, {4, 16, 3}, {2, 16, 0}};
  for (const seam_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.depth) +
                 " bits, levels " + std::to_string(c.levels));
    const auto [a, b] = overlapping_pair(c.channels, c.depth);
    write("a.png", a);
    write("b.png", b);
    const std::string levels = std::to_string(c.levels);
    const seam_expectation expected = engine_seam_blend(a, b, c.levels);
    const run_result r =
        run({"a.png", "b.png", "--seam", "-o", "out.png", "--save-mask", "seam.png", "-l", levels});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const byte_image out = sorvane::cli::png_read(in_work("out.png"));
    EXPECT_EQ(out.channels, c.channels);
    EXPECT_EQ(out.bit_depth, c.depth);
    EXPECT_TRUE(out.pixels == expected.output.pixels);
    // Transparent where neither photo has content: the top rows.
    for (std::size_t i = 0; i < std::size_t(2 * 53 * c.channels * c.depth / 8); ++i) {
      ASSERT_EQ(out.pixels[i], 0) << "sample " << i;
    }
    const byte_image seam = sorvane::cli::png_read(in_work("seam.png"));
    EXPECT_EQ(seam.channels, 1);
    EXPECT_EQ(seam.bit_depth, 8);
    EXPECT_TRUE(std::vector<uint8_t>(seam.pixels.begin(), seam.pixels.end()) == expected.seam);
    // The overlap's edges keep the image next to them, and the square stays whole.
    EXPECT_EQ(seam.pixels[std::size_t(20) * 53 + 19], 255);
    EXPECT_EQ(seam.pixels[std::size_t(20) * 53 + 33], 0);
    for (int32_t y = 12; y < 18; ++y) {
      for (int32_t x = 24; x < 30; ++x) {
        // All 36 pixels are compared with the square's first corner. The test does not say which
        // image wins, only that the seam does not cut through the object that the photos disagree
        // on.
        EXPECT_EQ(seam.pixels[std::size_t(y) * 53 + x], seam.pixels[std::size_t(12) * 53 + 24]);
      }
    }

    // The saved seam, and the same seam as an RGB picture of it (an edited one, say), give the
    // same blend through --seam-from.
    byte_image rgb{seam.width, seam.height, 3, {}};
    // Three equal channels must give back the same grey, otherwise the RGB copy would blend
    // differently from the seam it was made from.
    for (const uint8_t v : seam.pixels) rgb.pixels.insert(rgb.pixels.end(), {v, v, v});
    write("seam-rgb.png", rgb);
    for (const char* from : {"seam.png", "seam-rgb.png"}) {
      SCOPED_TRACE(from);
      ASSERT_EQ(
          run({"a.png", "b.png", "--seam-from", from, "-o", "again.png", "-l", levels}).status, 0);
      EXPECT_TRUE(sorvane::cli::png_read(in_work("again.png")).pixels == expected.output.pixels);
    }
    // An edited seam: image 1 over the whole canvas keeps image 1 wherever it has content.
    byte_image white{seam.width, seam.height, 1, {}};
    // 255 gives image 1 the full weight everywhere, even where it has no content. The union blend
    // still has to show image 2 there, and the expected image comes from the engine with the same
    // white seam.
    white.pixels.assign(seam.pixels.size(), 255);
    write("white.png", white);
    ASSERT_EQ(
        run({"a.png", "b.png", "--seam-from", "white.png", "-o", "white-out.png", "-l", levels})
            .status,
        0);
    EXPECT_TRUE(sorvane::cli::png_read(in_work("white-out.png")).pixels ==
                engine_seam_blend(a, b, c.levels, &white).output.pixels);
    // The cases reuse the same names, so the folder is emptied; a file from an earlier case cannot
    // be mistaken for a new result.
    for (const char* name : {"a.png", "b.png", "out.png", "seam.png", "seam-rgb.png", "again.png",
                             "white.png", "white-out.png"}) {
      fs::remove(in_work(name));
    }
  }
}

// Covers what is particular to the seam options: photos that cannot be joined, a seam of the wrong
// size, and options that contradict each other. Every case has to leave the folder unchanged,
// which includes the second output, the saved mask.
TEST_F(cli_test, seam_refusals_name_the_problem_and_write_nothing) {
  const auto [a, b] = overlapping_pair(4, 8);
  write("a.png", a);
  write("b.png", b);
  // Image 1 ends before column 20 and image 2 starts at column 30, so ten empty columns lie
  // between them and there is no overlap to put a seam in.
  const auto [left, right] = overlapping_pair(4, 8, 53, 31, 20, 30);
  write("left.png", left);
  write("right.png", right);
  // No alpha channel, so every pixel counts as content and neither image has a region of its own.
  write("rgb.png", decoded(kind::rgb, 53, 31, 1));
  write("narrow.png", overlapping_pair(4, 8, 52).first);
  write("small-seam.png", decoded(kind::grey, 52, 31, 2));
  struct refusal {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> message_parts;
  } const cases[] = {
      {{"left.png", "right.png", "--seam"}, 1, {"left.png and right.png", "do not overlap"}},
      {{"rgb.png", "rgb.png", "--seam"}, 1, {"neither image has content that the other lacks"}},
      {{"a.png", "narrow.png", "--seam"},
       1,
       {"a.png is 53 x 31 RGBA", "narrow.png is 52 x 31 RGBA"}},
      {{"a.png", "b.png", "--seam-from", "small-seam.png"},
       1,
       {"seam does not fit", "small-seam.png is 52 x 31 grey"}},
      {{"a.png", "b.png", "--seam", "--save-mask", "missing/seam.png"}, 1, {"missing"}},
      {{"a.png", "b.png", "b.png", "--seam"}, 2, {"with --seam there is no MASK argument"}},
      {{"a.png", "--seam"}, 2, {"IMAGE1 and IMAGE2 are required"}},
      {{"a.png", "b.png", "--seam", "--seam-from", "b.png"}, 2, {"exclude each other"}},
      {{"a.png", "b.png", "a.png", "--save-mask", "seam.png"}, 2, {"--save-mask goes with --seam"}},
      {{"a.png", "b.png", "--seam-from", "a.png", "--save-mask", "seam.png"},
       2,
       {"not with --seam-from"}},
      {{"a.png", "b.png", "--seam", "--mask-mode", "grey"}, 2, {"--mask-mode does not go"}},
      {{"a.png", "b.png", "--seam", "--save-mask", "out.png"}, 2, {"the same file"}},
  };
  const std::set<std::string> before = listing();
  for (const refusal& c : cases) {
    std::vector<std::string> args = c.args;
    // Appended to every case, which is also what makes `--save-mask out.png` name the same file as
    // the output.
    args.insert(args.end(), {"-o", "out.png"});
    std::string line;
    for (const std::string& arg : args) line += arg + " ";
    SCOPED_TRACE(line);
    const run_result r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.err.starts_with("sorvane-blend: ")) << r.err;
    for (const std::string& part : c.message_parts) {
      EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    }
    // Neither out.png nor a saved seam exists beforehand, so a run that wrote one of its two
    // outputs before failing on the other would be noticed.
    EXPECT_EQ(listing(), before);
  }
}

}  // namespace
