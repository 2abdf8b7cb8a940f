// The blend run against a fake editor: checks, their order and texts, the result layer's steps,
// the buffers and the dialog loop, without a running GIMP.
#include "blend_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blend_preview.h"
#include "sorvane/engine.h"

namespace sorvane::plugin {
namespace {

// The tests compare these texts with run_result::message character for character, so the two
// spaces in "for  both" are part of the expected value. Tidying them here would fail the bounds
// cases.
constexpr const char* kBoundsImage2 =
    "'Image 1' and 'Image 2' layers have different boundaries size. Please, set equal boundaries "
    "size for  both layers or select a common region.";
constexpr const char* kTypeImage2 =
    "'Image 1' and 'Image 2' layers have different types. Please, change layers types so that "
    "they match.";
constexpr const char* kBoundsMask =
    "'Image 1' and 'Mask' layers have different boundaries size. Please, set equal boundaries "
    "size for  both layers or select a common region.";
// The preview test expects this text with one more sentence appended after its full stop, so a
// change to the ending has to suit both uses.
constexpr const char* kTypeMask =
    "'Image 1' and 'Mask' layers have different types. Please, change layers types so that they "
    "match.";
// This is the wording for a choice made in the dialog. A script that repeats a layer gets "give"
// in place of "select", and the test for run_blend_layers spells that text out itself.
constexpr const char* kDuplicate =
    "Each layer can be used only once. Please, select a different layer for each input.";

// An input layer of the fake editor. Left at its defaults, a layer passes the run's checks
// together with two others like it, so a test sets just the field whose effect it wants to see.
struct fake_layer {
  // The order is x1, y1, x2, y2 in the layer's own coordinates, with x2 and y2 exclusive. {2, 3,
  // 12, 9} is therefore a rectangle at (2, 3) of 10 x 6 pixels, and the default covers the whole
  // 16 x 12 layer.
  layer_bounds bounds{0, 0, 16, 12};
  // The fake uses this as the number of channels in the 16-bit and float formats too, where
  // read_samples loops over it: a 16-bit RGB layer keeps 3 here, not 6.
  int32_t bpp = 3;
  int32_t type = 0;
  int32_t width = 16;
  int32_t height = 12;
  int32_t offset_x = 0;
  int32_t offset_y = 0;
  uint8_t seed = 0;  // pixel (x, y, c) holds seed + x * 7 + y * 13 + c
  // Above 8 bits: 16-bit sample (x, y, c) holds seed * 257 + x * 911 + y * 1713 + c * 37 modulo
  // 2^16; a float sample that value / 65536.
  sample_format format = sample_format::u8;
};

// A layer the run created. It is kept apart from the input layers, so a test can tell at once
// whether the run left anything behind. The byte path fills `pixels`; the sample path fills
// `format` and one of the two vectors after it.
struct made_layer {
  std::string name;
  int32_t width = 0;
  int32_t height = 0;
  int32_t type = 0;
  int32_t offset_x = 0;
  int32_t offset_y = 0;
  // The rectangle of the last write, in the layer's own coordinates. It may be smaller than width
  // x height, which are the size of the whole layer.
  pixel_rect written;
  std::vector<uint8_t> pixels;
  // What write_samples wrote, in its format.
  std::optional<sample_format> format;
  // A write fills either this or `unit`, according to its format; the other stays empty.
  std::vector<uint16_t> u16;
  std::vector<float> unit;
};

// Records every call by name so that tests can check what happened and in which order.
class fake_host : public blend_host {
 public:
  std::vector<int32_t> stack;  // top first
  // Keyed by layer ID. An entry can exist here without being on the stack, which is how a test
  // sets up a layer that belongs to another image.
  std::map<int32_t, fake_layer> layers;
  std::set<int32_t> foreign;  // layers of another image
  std::set<int32_t> groups;   // layer groups
  // The selection's value at a canvas pixel; none means no selection.
  uint8_t (*selection)(int32_t x, int32_t y) = nullptr;
  // Rectangles in canvas coordinates, in the order they were read. They are not in `log`, so the
  // band tests look here.
  std::vector<pixel_rect> selection_reads;
  std::vector<std::string> log;
  std::vector<std::string> messages;
  std::vector<double> progress;
  // dialog_run takes these from the front, one a run. An entry without a value stands for Cancel.
  std::deque<std::optional<layer_choice>> answers;  // what the dialog returns, run by run
  std::optional<layer_choice> dialog_initial;
  blend_settings dialog_initial_settings;  // what dialog_open was given
  blend_settings dialog_answer_settings;   // what the dialog shows at OK
  blend_settings remembered;               // the editor's stored settings
  std::vector<std::pair<int32_t, pixel_rect>> reads;
  std::map<int32_t, made_layer> made;
  std::vector<int32_t> inserted;
  // Created layers are numbered from 100, clear of the small IDs the tests give their inputs, so
  // an ID in `inserted` cannot be mistaken for an input layer.
  int next_id = 100;
  // insert_layer expects 0 here, so a run that opened an undo group around the insertion would
  // fail the test.
  int undo_depth = 0;
  bool write_throws = false;  // write_rect runs out of memory
  int32_t threads = 3;        // the editor's processor preference
  // Allocation bookkeeping: the n-th allocation (1-based) fails, or any above `alloc_limit`.
  int fail_allocation = 0;
  // 1 GiB unless a test changes it. The huge-selection test doubles it and still expects its 4.8
  // GB request to be turned down.
  std::size_t alloc_limit = std::size_t{1} << 30;
  std::vector<std::size_t> allocations;
  // Buffers handed out and not yet given back. expect_image_unchanged wants this empty, which
  // turns a leak on a refusal path into a test failure.
  std::set<uint8_t*> live;
  int frees = 0;
  // The sizes memory_available was asked for, and whether it answers no.
  std::vector<std::size_t> memory_asked;
  bool memory_short = false;

  // Layers get the IDs 1 to `count`, with 1 on top of the stack. A count of 0 leaves the host
  // empty for tests that add layers of their own.
  explicit fake_host(int count) {
    for (int i = 0; i < count; ++i) add_layer(i + 1, fake_layer{});
  }
  void add_layer(int32_t id, fake_layer layer) {
    // Overwrites any seed the caller set, so layers of the same shape hold different pixels: IDs
    // 1, 2 and 3 give 40, 80 and 120. The cast wraps from ID 7 on, where 280 becomes 24.
    layer.seed = static_cast<uint8_t>(id * 40);
    layers[id] = layer;
    stack.push_back(id);
  }

  std::vector<int32_t> image_layers() override {
    log.push_back("image_layers");
    return stack;
  }
  // Leaves no entry in the log, as is_group and the size and offset calls leave none. A test that
  // compares the whole log therefore does not fix when these are asked.
  bool is_image_layer(int32_t layer) override {
    return layers.count(layer) != 0 && foreign.count(layer) == 0;
  }
  bool is_group(int32_t layer) override { return groups.count(layer) != 0; }
  // at() throws std::out_of_range for an ID without a layer, where operator[] would quietly make a
  // default layer that passes the checks.
  layer_bounds mask_bounds(int32_t layer) override {
    log.push_back("mask_bounds " + std::to_string(layer));
    return layers.at(layer).bounds;
  }
  int32_t layer_bpp(int32_t layer) override {
    log.push_back("bpp " + std::to_string(layer));
    return layers.at(layer).bpp;
  }
  int32_t layer_type(int32_t layer) override {
    log.push_back("type " + std::to_string(layer));
    return layers.at(layer).type;
  }
  int32_t layer_width(int32_t layer) override { return layers.at(layer).width; }
  int32_t layer_height(int32_t layer) override { return layers.at(layer).height; }
  void layer_offsets(int32_t layer, int32_t& x, int32_t& y) override {
    x = layers.at(layer).offset_x;
    y = layers.at(layer).offset_y;
  }
  // Fills the buffer row by row without padding, channels interleaved, so the caller must provide
  // width * height * bpp bytes: 10 x 6 pixels of 2 channels take 120. The rectangle is in the
  // layer's coordinates, not the canvas's.
  void read_rect(int32_t layer, const pixel_rect& rect, uint8_t* pixels) override {
    log.push_back("read " + std::to_string(layer));
    // read_samples adds to the same list, so a test can check which layers were read, and in which
    // order, whichever path the run took.
    reads.emplace_back(layer, rect);
    const fake_layer& l = layers.at(layer);
    for (int32_t y = 0; y < rect.height; ++y)
      for (int32_t x = 0; x < rect.width; ++x)
        for (int32_t c = 0; c < l.bpp; ++c) *pixels++ = pixel_of(l, rect.x + x, rect.y + y, c);
  }
  sample_format layer_format(int32_t layer) override {
    log.push_back("format " + std::to_string(layer));
    return layers.at(layer).format;
  }
  void read_samples(int32_t layer, const pixel_rect& rect, sample_format format,
                    void* samples) override {
    log.push_back("read samples " + std::to_string(layer));
    reads.emplace_back(layer, rect);
    const fake_layer& l = layers.at(layer);
    // The fake converts nothing: the run must ask for the format the layer reported through
    // layer_format and do the conversion to the engine's samples itself.
    EXPECT_EQ(format, l.format);
    // Both pointers start at the same buffer, but `format` decides which one is written through
    // and advanced. The other is never dereferenced.
    auto* u16 = static_cast<uint16_t*>(samples);
    auto* unit = static_cast<float*>(samples);
    for (int32_t y = 0; y < rect.height; ++y)
      for (int32_t x = 0; x < rect.width; ++x)
        for (int32_t c = 0; c < l.bpp; ++c) {
          const uint16_t v = u16_of(l, rect.x + x, rect.y + y, c);
          if (format == sample_format::u16) {
            *u16++ = v;
          } else {
            *unit++ = unit_of(v);
          }
        }
  }
  static uint16_t u16_of(const fake_layer& l, int32_t x, int32_t y, int32_t c) {
    // The sum is made in int and the cast takes it modulo 2^16. Sample (2, 1, 0) of layer 1, with
    // seed 40, is 10280 + 1822 + 1713 = 13815. In a 16 x 12 RGB layer of seed 120 the largest
    // value is 63422, so wrapping starts only with bigger layers or seeds, as in the 600 x 600
    // preview test.
    return static_cast<uint16_t>(l.seed * 257 + x * 911 + y * 1713 + c * 37);
  }
  // A 16-bit integer fits a float's mantissa and dividing by a power of two changes just the
  // exponent, so the result is exact and lies in 0 to just under 1. The tests can therefore
  // compare recomputed values for equality.
  static float unit_of(uint16_t v) { return static_cast<float>(v) / 65536.0f; }
  bool selection_is_empty() override { return selection == nullptr; }
  // Calls `selection` without a null check, so the run has to ask selection_is_empty first. The
  // rectangle is in canvas coordinates, so a moved layer's offsets must already be added.
  void read_selection(const pixel_rect& rect, uint8_t* values) override {
    selection_reads.push_back(rect);
    for (int32_t y = 0; y < rect.height; ++y)
      for (int32_t x = 0; x < rect.width; ++x) *values++ = selection(rect.x + x, rect.y + y);
  }
  static uint8_t pixel_of(const fake_layer& l, int32_t x, int32_t y, int32_t c) {
    // Wraps modulo 256. Pixel (2, 3), channel 0 of layer 1 is 40 + 14 + 39 = 93.
    return static_cast<uint8_t>(l.seed + x * 7 + y * 13 + c);
  }

  void undo_group_start() override {
    log.push_back("undo_start");
    ++undo_depth;
  }
  void undo_group_end() override {
    log.push_back("undo_end");
    --undo_depth;
  }
  // Registers the layer in `made` but not in the image; that takes insert_layer. Until then the
  // run may write into it or delete it.
  int32_t create_layer(const char* name, int32_t width, int32_t height, int32_t type) override {
    log.push_back("create");
    made_layer m;
    m.name = name;
    m.width = width;
    m.height = height;
    m.type = type;
    made[next_id] = m;
    return next_id++;
  }
  // at() on `made` lets the run move just the layers it created; an input layer's ID would throw.
  void set_offsets(int32_t layer, int32_t x, int32_t y) override {
    log.push_back("set_offsets");
    made.at(layer).offset_x = x;
    made.at(layer).offset_y = y;
  }
  void insert_layer(int32_t layer, int32_t position) override {
    log.push_back("insert " + std::to_string(position));
    EXPECT_EQ(undo_depth, 0) << "the insertion is one undo step of its own";
    EXPECT_TRUE(made.count(layer) != 0 && !is_inserted(layer));
    // The layer stays in `made` as well. From here on write_rect, write_samples and delete_layer
    // report a failure for it, which enforces the order create, fill, insert.
    inserted.push_back(layer);
  }
  void write_rect(int32_t layer, const pixel_rect& rect, const uint8_t* pixels) override {
    log.push_back("write");
    EXPECT_FALSE(is_inserted(layer)) << "pixels written into a layer that is in the image";
    // Thrown after the call is logged and before anything is stored, so the layer exists but is
    // empty. This is the state from which the run must delete it.
    if (write_throws) throw std::bad_alloc();
    made_layer& m = made.at(layer);
    m.written = rect;
    // Counted with the created layer's own channels, not the input's: a 10 x 6 RGB blend that
    // gained an alpha channel is copied as 240 bytes, not 180.
    const auto bytes = static_cast<std::size_t>(rect.width) * rect.height * bpp_of_made(m);
    // A copy is needed because the run frees its output buffer before it returns, while the tests
    // look at the pixels afterwards.
    m.pixels.assign(pixels, pixels + bytes);
  }
  void write_samples(int32_t layer, const pixel_rect& rect, sample_format format,
                     const void* samples) override {
    log.push_back("write samples");
    EXPECT_FALSE(is_inserted(layer)) << "pixels written into a layer that is in the image";
    made_layer& m = made.at(layer);
    m.written = rect;
    m.format = format;
    // A number of samples, not bytes. assign copies that many 16-bit or float elements from the
    // typed pointer.
    const auto count = static_cast<std::size_t>(rect.width) * rect.height * bpp_of_made(m);
    if (format == sample_format::u16) {
      const auto* v = static_cast<const uint16_t*>(samples);
      m.u16.assign(v, v + count);
    } else {
      const auto* v = static_cast<const float*>(samples);
      m.unit.assign(v, v + count);
    }
  }
  void delete_layer(int32_t layer) override {
    log.push_back("delete");
    EXPECT_FALSE(is_inserted(layer));
    // Erasing the entry lets expect_image_unchanged pass after a failed write. A second deletion,
    // or the ID of an input layer, erases nothing and fails here.
    EXPECT_EQ(made.erase(layer), 1u);
  }
  bool is_inserted(int32_t layer) const {
    return std::find(inserted.begin(), inserted.end(), layer) != inserted.end();
  }
  // An input's bpp for its type; a type no input has is an alpha variant the run made.
  int32_t bpp_of_made(const made_layer& m) const {
    // The inputs are asked first because a test may pair a type with another channel count. The
    // test of the real byte engine sets bpp to 4 and leaves type at 0, so its result, also of type
    // 0, must be counted with 4 channels.
    for (const auto& [id, l] : layers)
      if (l.type == m.type) return l.bpp;
    // Reached when the run made a type that no input has, as when RGB inputs give an RGBA result.
    // The default covers grey with alpha.
    switch (m.type) {
      case image_type::rgb:
        return 3;
      case image_type::rgba:
        return 4;
      case image_type::gray:
        return 1;
      default:
        return 2;
    }
  }

  void progress_init(const char* text) override { log.push_back(std::string("progress ") + text); }
  // Fractions go into a list of their own, so the number of reports a blend makes does not disturb
  // the tests that check the order of calls in the log.
  void progress_update(double fraction) override { progress.push_back(fraction); }
  void progress_end() override { log.push_back("progress_end"); }
  // Holds what the run shows the user by itself. A refusal by the checks comes back in
  // run_result::message instead, and the validation test expects this list to stay empty then.
  void message(const char* text) override {
    log.push_back("message");
    messages.emplace_back(text);
  }
  void displays_flush() override { log.push_back("flush"); }

  void dialog_open(const layer_choice& initial, const blend_settings& settings) override {
    log.push_back("dialog_open");
    dialog_initial = initial;
    dialog_initial_settings = settings;
  }
  // Kept separate from `dialog_initial_settings` and `remembered`, so a test can give all three
  // different values and see which one ends up where.
  blend_settings dialog_settings() override { return dialog_answer_settings; }
  blend_settings last_settings() override { return remembered; }
  void keep_settings(const blend_settings& settings) override {
    log.push_back("keep_settings");
    remembered = settings;
  }
  std::optional<layer_choice> dialog_run() override {
    log.push_back("dialog_run");
    // An empty queue answers like Cancel, so a run that shows the dialog more often than the test
    // planned ends instead of looping.
    if (answers.empty()) return std::nullopt;
    std::optional<layer_choice> answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void dialog_close() override { log.push_back("dialog_close"); }

  uint8_t* buffer_try_alloc(std::size_t bytes) override {
    // Recorded before the decision, so a refused request counts too: with fail_allocation at 2 the
    // list ends with two entries while just one buffer was handed out.
    allocations.push_back(bytes);
    // The size is at least 1 here, so fail_allocation at 0 matches no call and switches this
    // failure off.
    if (static_cast<int>(allocations.size()) == fail_allocation || bytes > alloc_limit)
      return nullptr;
    uint8_t* buffer = blend_host::buffer_try_alloc(bytes);
    live.insert(buffer);
    return buffer;
  }
  void buffer_free(uint8_t* buffer) override {
    // Fails for a buffer freed twice and for a pointer that buffer_try_alloc did not hand out. The
    // base class then releases the memory itself, since it allocated it.
    EXPECT_EQ(live.erase(buffer), 1u) << "freed a buffer that is not live";
    ++frees;
    blend_host::buffer_free(buffer);
  }
  bool memory_available(std::size_t bytes) override {
    log.push_back("memory_available");
    memory_asked.push_back(bytes);
    return !memory_short;
  }
  int32_t worker_threads() override { return threads; }
  // Every `step`-th pixel of the rectangle, as a stand-in for the editor's scaled previews.
  bool read_scaled(int32_t layer, const pixel_rect& rect, int32_t width, int32_t height,
                   std::vector<float>& pixels, int32_t& bpp) override {
    // Pairs the corner of the source rectangle with the size of the scaled result: the lower band
    // {0, 300, 900, 300} read at 300 x 100 is recorded as {0, 300, 300, 100}.
    scaled_reads.push_back({layer, {rect.x, rect.y, width, height}});
    const fake_layer& l = layers.at(layer);
    bpp = l.bpp;
    pixels.clear();
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x)
        for (int32_t c = 0; c < l.bpp; ++c) {
          // Integer division picks the source pixel: with 900 columns shown in 300, x = 1 reads
          // column 3 and x = 299 reads column 897, which stays inside the rectangle.
          const int32_t lx = rect.x + x * rect.width / width;
          const int32_t ly = rect.y + y * rect.height / height;
          // Both branches are on the byte scale. Byte layers give whole numbers, while the 16-bit
          // conversion can give fractions, which is what the preview test for deeper layers looks
          // for.
          pixels.push_back(l.format == sample_format::u8 ? pixel_of(l, lx, ly, c)
                                                         : u16_to_sample(u16_of(l, lx, ly, c)));
        }
    return true;
  }
  // A curve of its own (the samples turned upside down), so that a test sees it was used.
  preview_display_fn preview_display(int32_t layer) override {
    log.push_back("preview_display " + std::to_string(layer));
    // Inverts every channel, alpha included, since the loop runs over pixels * channels. The byte
    // preview test applies the same 255 - b to its expected pixels.
    return [](const float* samples, std::ptrdiff_t pixels, int32_t channels, uint8_t* bytes) {
      for (std::ptrdiff_t i = 0; i < pixels * channels; ++i)
        bytes[i] = sample_to_byte(255.0f - samples[i]);
    };
  }
  std::vector<std::pair<int32_t, pixel_rect>> scaled_reads;

  bool has(const std::string& call) const {
    // Matches whole entries: "write" is not set off by "write samples", nor "read 1" by "read
    // samples 1". The tests use this to tell the byte path from the sample path.
    return std::find(log.begin(), log.end(), call) != log.end();
  }
  std::ptrdiff_t position(const std::string& call) const {
    // A call that was not made gives the log's size, a position after every real entry. An
    // EXPECT_LT on two positions therefore fails when its first call is missing, but holds when
    // just the second one is.
    return std::find(log.begin(), log.end(), call) - log.begin();
  }
  // Nothing of the image was touched and nothing is left allocated.
  void expect_image_unchanged() const {
    // A layer that was created and deleted again passes, since delete_layer takes it out of
    // `made`. A layer left behind without being inserted does not.
    EXPECT_TRUE(made.empty());
    EXPECT_TRUE(inserted.empty());
    EXPECT_FALSE(has("undo_start"));
    EXPECT_TRUE(live.empty());
  }
};

// The blend the tests put in the engine's place: remembers its arguments, reports progress and
// writes a byte function of the three inputs that shows which input went where.
struct blend_call {
  int calls = 0;
  int32_t width = 0, height = 0, channels = 0, unused = -1, threads = -1;
  // Starts at -1 because the tests expect 0 for the default settings. With a start value of 0
  // those checks would also pass if the blend had never run.
  int32_t levels = -1, mask_channels = -1;
  std::vector<uint8_t> image1, image2, mask;
};
// The blend functions have no parameter for test state, so the record is global. SetUp clears it
// before each test but not between the cases of one test, so `calls` adds up over a loop.
blend_call last_blend;

uint8_t* recording_blend(int32_t width, int32_t height, int32_t channels, int32_t unused,
                         const uint8_t* image1, const uint8_t* image2, const uint8_t* mask,
                         uint8_t* output, void (*progress)(float), const blend_options& options) {
  last_blend.threads = options.threads;
  last_blend.levels = options.levels;
  last_blend.mask_channels = options.mask_channels;
  // The number of samples in an image: 16 x 12 x 3 gives 576. The widening to size_t comes first,
  // so the product is not made in 32 bits.
  const auto n = static_cast<std::size_t>(width) * height * channels;
  last_blend.calls++;
  last_blend.width = width;
  last_blend.height = height;
  last_blend.channels = channels;
  last_blend.unused = unused;
  // Copied because the run frees its input buffers before the test looks at them.
  last_blend.image1.assign(image1, image1 + n);
  last_blend.image2.assign(image2, image2 + n);
  // With one mask channel the mask holds a value a pixel, not a sample: 192 instead of 576 for a
  // 16 x 12 RGB image. Copying n there would read past the buffer.
  last_blend.mask.assign(mask, mask + (options.mask_channels == 1 ? n / channels : n));
  progress(0.0f);
  progress(0.05f);
  // The weights 1, 3 and 5 differ, so swapped inputs give another output. The sum wraps modulo
  // 256: 93, 133 and 173 give 93 + 399 + 865 = 1357, stored as 77. A grey mask value is shared by
  // the channels of its pixel, hence i / channels.
  for (std::size_t i = 0; i < n; ++i)
    output[i] = static_cast<uint8_t>(image1[i] + 3 * image2[i] +
                                     5 * mask[options.mask_channels == 1 ? i / channels : i]);
  progress(1.0f);
  return output;
}

uint8_t* out_of_memory_blend(int32_t, int32_t, int32_t, int32_t, const uint8_t*, const uint8_t*,
                             const uint8_t*, uint8_t*, void (*progress)(float),
                             const blend_options&) {
  // Reports once before it fails, so the run meets the exception with the progress display already
  // moving and the four buffers in use.
  progress(0.0f);
  throw std::bad_alloc();
}

uint8_t* invalid_blend(int32_t, int32_t, int32_t, int32_t, const uint8_t*, const uint8_t*,
                       const uint8_t*, uint8_t*, void (*)(float), const blend_options&) {
  // The refusal must carry this text on to the user, after the size and channel count of the
  // selection.
  throw std::invalid_argument("width above the largest side");
}

// The same for the float entry: output = image1 / 2 + image2 / 4 + mask / 4, within 0 to 255.
struct float_blend_call {
  int calls = 0;
  int32_t width = 0, height = 0, channels = 0;
  std::vector<float> image1, image2, mask;
};
float_blend_call last_float_blend;

// The weights add up to 1, so samples within 0 to 255 stay there: 200, 100 and 40 give 100 + 25 +
// 10 = 135. The tests call the same function on the recorded inputs and can compare for equality.
float mixed_sample(float a, float b, float m) { return a * 0.5f + b * 0.25f + m * 0.25f; }

float* recording_float_blend(int32_t width, int32_t height, int32_t channels, const float* image1,
                             const float* image2, const float* mask, float* output,
                             void (*progress)(float), const blend_options&) {
  const auto n = static_cast<std::size_t>(width) * height * channels;
  last_float_blend.calls++;
  last_float_blend.width = width;
  last_float_blend.height = height;
  last_float_blend.channels = channels;
  last_float_blend.image1.assign(image1, image1 + n);
  last_float_blend.image2.assign(image2, image2 + n);
  last_float_blend.mask.assign(mask, mask + n);
  progress(0.5f);
  for (std::size_t i = 0; i < n; ++i) output[i] = mixed_sample(image1[i], image2[i], mask[i]);
  return output;
}

float* out_of_memory_float_blend(int32_t, int32_t, int32_t, const float*, const float*,
                                 const float*, float*, void (*)(float), const blend_options&) {
  throw std::bad_alloc();
}

class BlendRun : public ::testing::Test {
 protected:
  // Needed because both records are global: without it a check for zero calls would see the calls
  // of an earlier test.
  void SetUp() override {
    last_blend = blend_call{};
    last_float_blend = float_blend_call{};
  }
};

// The text names how many layers are missing from three, so one layer gives 2. Both run modes must
// stop before anything else is asked of the editor.
TEST_F(BlendRun, FewerThanThreeLayersIsRefusedWithTheMissingCountInEveryRunMode) {
  const struct {
    int layers;
    const char* text;
  } cases[] = {
      {0, "This functionality requires at least three layers. Please, create more 3 layer(s)."},
      {1, "This functionality requires at least three layers. Please, create more 2 layer(s)."},
      {2, "This functionality requires at least three layers. Please, create more 1 layer(s)."},
  };
  for (const auto& c : cases) {
    for (const bool interactive : {false, true}) {
      fake_host host(c.layers);
      const run_result r = run_blend(host, interactive, recording_blend);
      EXPECT_EQ(r.status, run_status::execution_error);
      EXPECT_EQ(r.message, c.text);
      // Checks the table above rather than the run: a slip made while editing one of the three
      // texts changes its length.
      EXPECT_EQ(std::string(c.text).size(), 82u);
      // Nothing after the layer count: no dialog, no progress, no message box, no flush.
      EXPECT_EQ(host.log, std::vector<std::string>{"image_layers"});
      host.expect_image_unchanged();
    }
  }
  EXPECT_EQ(last_blend.calls, 0);
}

// The default layers pass all checks, so the change in each case is the sole cause of its refusal.
// Cases with two differences fix which one is told: bounds before type, and image 2 before the
// mask.
TEST_F(BlendRun, ValidationGivesTheFirstDifferenceOnlyAndAsksTheMaskAfterImage2Passed) {
  struct change {
    const char* what;
    void (*apply)(fake_host&);
    const char* text;
    bool mask_asked;
  };
  const change cases[] = {
      {"image 2 x1", [](fake_host& h) { h.layers[2].bounds.x1 = 1; }, kBoundsImage2, false},
      {"image 2 x2", [](fake_host& h) { h.layers[2].bounds.x2 = 15; }, kBoundsImage2, false},
      {"image 2 y1", [](fake_host& h) { h.layers[2].bounds.y1 = 1; }, kBoundsImage2, false},
      {"image 2 y2", [](fake_host& h) { h.layers[2].bounds.y2 = 11; }, kBoundsImage2, false},
      {"image 2 type", [](fake_host& h) { h.layers[2].type = 1; }, kTypeImage2, false},
      {"image 2 bounds and type",
       [](fake_host& h) {
         h.layers[2].bounds.x2 = 3;
         h.layers[2].type = 1;
       },
       kBoundsImage2, false},
      {"image 2 and mask both wrong",
       [](fake_host& h) {
         h.layers[2].type = 1;
         h.layers[3].bounds.y1 = 4;
       },
       kTypeImage2, false},
      {"mask x1", [](fake_host& h) { h.layers[3].bounds.x1 = 2; }, kBoundsMask, true},
      {"mask y2", [](fake_host& h) { h.layers[3].bounds.y2 = 2; }, kBoundsMask, true},
      {"mask type (grey mask for an RGB image)",
       [](fake_host& h) {
         h.layers[3].type = 2;
         h.layers[3].bpp = 1;
       },
       kTypeMask, true},
      {"mask bounds and type",
       [](fake_host& h) {
         h.layers[3].bounds.x1 = 2;
         h.layers[3].type = 2;
       },
       kBoundsMask, true},
  };
  for (const change& c : cases) {
    SCOPED_TRACE(c.what);
    fake_host host(3);
    c.apply(host);
    const run_result r = run_blend(host, false, recording_blend);
    EXPECT_EQ(r.status, run_status::execution_error);
    EXPECT_EQ(r.message, c.text);
    // The mask must not be asked for anything when image 2 was already refused; the log shows
    // whether it was.
    EXPECT_EQ(host.has("mask_bounds 3"), c.mask_asked);
    EXPECT_EQ(host.has("type 3"), c.mask_asked);
    // The progress display starts before the checks; the displays are flushed after a refusal,
    // and then the progress display ends.
    EXPECT_LT(host.position("progress Blending..."), host.position("mask_bounds 1"));
    EXPECT_EQ(host.log.back(), "progress_end");
    EXPECT_EQ(host.log.end()[-2], "flush");
    EXPECT_TRUE(host.messages.empty());
    EXPECT_TRUE(host.reads.empty());
    host.expect_image_unchanged();
  }
  EXPECT_EQ(last_blend.calls, 0);
}

TEST_F(BlendRun, ValidationReadsImage1ThenImage2ThenTheMaskInOrder) {
  fake_host host(3);
  validated_inputs inputs;
  std::string error;
  // Called directly rather than through run_blend, so the log holds the checks' own calls and can
  // be compared as a whole.
  ASSERT_TRUE(validate_inputs(host, {1, 2, 3}, inputs, error));
  const std::vector<std::string> expected = {
      "mask_bounds 1", "bpp 1", "type 1", "mask_bounds 2", "type 2", "mask_bounds 3", "type 3"};
  EXPECT_EQ(host.log, expected);
  // Image 1 alone is asked for its bpp. The others have passed the type check by then, so one
  // count serves all three.
  EXPECT_EQ(inputs.bpp, 3);
}

TEST_F(BlendRun, ResultLayerLiesWhereImage1LiesAndOnlyTheRectangleIsWritten) {
  fake_host host(0);
  fake_layer image1;
  image1.bounds = {2, 3, 12, 9};  // a selection inside a moved layer
  image1.offset_x = 7;
  image1.offset_y = -5;
  image1.type = image_type::graya;
  image1.bpp = 2;
  fake_layer image2 = image1;  // larger whole size, same bounds and type
  // The whole size of image 2 may differ from that of image 1. What has to agree is the selected
  // rectangle, which is 10 x 6 in all three.
  image2.width = 40;
  image2.height = 30;
  fake_layer mask = image1;
  mask.width = 12;
  mask.height = 9;
  host.add_layer(1, image1);
  host.add_layer(2, image2);
  host.add_layer(3, mask);
  // A fourth layer that the run must leave alone; the three reads checked below show that it did.
  host.add_layer(4, fake_layer{});

  const run_result r = run_blend(host, false, recording_blend);
  ASSERT_EQ(r.status, run_status::success) << r.message;
  EXPECT_TRUE(r.message.empty());

  ASSERT_EQ(host.reads.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host.reads[i].first, i + 1);
    const pixel_rect& rect = host.reads[i].second;
    EXPECT_EQ(rect.x, 2);
    EXPECT_EQ(rect.y, 3);
    EXPECT_EQ(rect.width, 10);
    EXPECT_EQ(rect.height, 6);
  }
  EXPECT_EQ(last_blend.calls, 1);
  EXPECT_EQ(last_blend.width, 10);
  EXPECT_EQ(last_blend.height, 6);
  EXPECT_EQ(last_blend.channels, 2);
  EXPECT_EQ(last_blend.unused, 0);
  EXPECT_EQ(last_blend.threads, 3) << "the editor's thread preference reaches the engine";
  // Each buffer holds its own layer's rectangle: pixel (0, 0) is the rectangle's corner.
  EXPECT_EQ(last_blend.image1[0], fake_host::pixel_of(host.layers[1], 2, 3, 0));
  EXPECT_EQ(last_blend.image2[0], fake_host::pixel_of(host.layers[2], 2, 3, 0));
  // The last byte of the mask buffer is the second channel of the rectangle's last pixel: x = 2 +
  // 10 - 1 = 11 and y = 3 + 6 - 1 = 8.
  EXPECT_EQ(last_blend.mask.back(), fake_host::pixel_of(host.layers[3], 11, 8, 1));

  ASSERT_EQ(host.made.size(), 1u);
  const made_layer& m = host.made.begin()->second;
  EXPECT_EQ(m.name, "Blended");
  EXPECT_EQ(m.width, 16);  // image 1's whole size, not the rectangle's
  EXPECT_EQ(m.height, 12);
  EXPECT_EQ(m.type, image_type::graya);
  EXPECT_EQ(m.offset_x, 7);
  EXPECT_EQ(m.offset_y, -5);
  EXPECT_EQ(m.written.x, 2);
  EXPECT_EQ(m.written.y, 3);
  EXPECT_EQ(m.written.width, 10);
  EXPECT_EQ(m.written.height, 6);
  ASSERT_EQ(m.pixels.size(), 10u * 6u * 2u);
  // No selection is set in this test, so the alpha channel holds the plain blend too, without any
  // selection strength applied to it.
  for (std::size_t i = 0; i < m.pixels.size(); ++i)
    ASSERT_EQ(m.pixels[i], static_cast<uint8_t>(last_blend.image1[i] + 3 * last_blend.image2[i] +
                                                5 * last_blend.mask[i]));
  EXPECT_EQ(host.inserted, std::vector<int32_t>{host.made.begin()->first});

  // The layer is complete before it is added, in one call and no undo group (a killed plug-in
  // leaves none open); the buffers are released after it and before the final flush.
  const std::vector<std::string> tail = {"create",   "set_offsets", "write",
                                         "insert 0", "flush",       "progress_end"};
  // Guards the next step, which counts back from the end of the log: with fewer entries the
  // iterator would point before its beginning.
  ASSERT_GE(host.log.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), host.log.end() - tail.size()));
  // Grey with alpha already has an alpha channel, so the output buffer is no larger than the
  // inputs: four times 10 * 6 * 2 = 120 bytes.
  EXPECT_EQ(host.allocations, std::vector<std::size_t>(4, 10u * 6u * 2u));
  EXPECT_EQ(host.frees, 4);
  EXPECT_TRUE(host.live.empty());
  // The engine reports floats. 0.05f widened to double is not the double 0.05, so the expected
  // value takes the same conversion.
  EXPECT_EQ(host.progress, (std::vector<double>{0.0, static_cast<double>(0.05f), 1.0}));
  EXPECT_TRUE(host.messages.empty());
}

// A selection with every pixel of its bounds fully selected.
uint8_t rectangle_selection(int32_t, int32_t) { return 255; }
// Fully selected except one half-selected pixel, as a feathered edge has.
uint8_t feathered_selection(int32_t x, int32_t y) { return x == 13 && y == 100 ? 128 : 255; }

// The result's alpha is the selection's value where the blend added it (the layer is filled
// before it joins the image, so no merge through the selection does it).
TEST_F(BlendRun, WhereTheBlendLeavesPixelsUnwrittenTheResultGetsAlphaTheSelectionsStrength) {
  const struct {
    const char* what;
    int32_t type, bpp;
    layer_bounds bounds;
    uint8_t (*selection)(int32_t, int32_t);
    int32_t result_type;
    std::size_t selection_reads;  // of the check whether the blend covers the whole layer
    std::size_t alpha_bands;      // of the selection's strength on the result's alpha
  } cases[] = {
      {"RGB, rectangle inside",
       image_type::rgb,
       3,
       {2, 3, 12, 9},
       rectangle_selection,
       image_type::rgba,
       0,
       1},
      {"grey, rectangle inside",
       image_type::gray,
       1,
       {0, 0, 16, 9},
       rectangle_selection,
       image_type::graya,
       0,
       1},
      {"RGB, feathered over the whole layer",
       image_type::rgb,
       3,
       {0, 0, 16, 150},
       feathered_selection,
       image_type::rgba,
       2,
       3},
      {"RGB, all of the layer selected",
       image_type::rgb,
       3,
       {0, 0, 16, 150},
       rectangle_selection,
       image_type::rgb,
       3,
       0},
      {"RGB, no selection", image_type::rgb, 3, {0, 0, 16, 150}, nullptr, image_type::rgb, 0, 0},
      {"RGBA keeps its type",
       image_type::rgba,
       4,
       {2, 3, 12, 9},
       rectangle_selection,
       image_type::rgba,
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_host host(0);
    fake_layer layer;
    layer.type = c.type;
    layer.bpp = c.bpp;
    // 150 rows are read from the selection in bands of 64, 64 and 22. The half-selected canvas
    // pixel (13, 100) is layer pixel (8, 98), in the second band, so the coverage check stops
    // after two reads. With everything selected it needs all three to be sure.
    layer.height = 150;
    layer.bounds = c.bounds;
    layer.offset_x = 5;  // all three moved alike
    layer.offset_y = 2;
    for (int32_t id = 1; id <= 3; ++id) host.add_layer(id, layer);
    host.selection = c.selection;

    const run_result r = run_blend(host, false, recording_blend);
    ASSERT_EQ(r.status, run_status::success) << r.message;
    const made_layer& m = host.made.begin()->second;
    EXPECT_EQ(m.type, c.result_type);
    EXPECT_EQ(last_blend.channels, c.bpp) << "the engine blends the layers' own channels";
    // When the type changed, the result has one channel more than the inputs, such as 3 + 1 for
    // RGB. When it did not, the existing last channel takes the selection's strength.
    const int32_t out_bpp = c.result_type == c.type ? c.bpp : c.bpp + 1;
    const std::size_t pixels = static_cast<std::size_t>(m.written.width) * m.written.height;
    ASSERT_EQ(m.pixels.size(), pixels * out_bpp);
    for (std::size_t i = 0; i < pixels; ++i) {
      // Adds the layer's offset, since the selection function is asked in canvas coordinates while
      // `written` is in the layer's own.
      const auto x = static_cast<int32_t>(i % m.written.width) + m.written.x + 5;
      const auto y = static_cast<int32_t>(i / m.written.width) + m.written.y + 2;
      const int selected = c.selection != nullptr ? c.selection(x, y) : 255;
      for (int32_t ch = 0; ch < c.bpp; ++ch) {
        const std::size_t in = i * c.bpp + ch;
        const auto blended = static_cast<uint8_t>(
            last_blend.image1[in] + 3 * last_blend.image2[in] + 5 * last_blend.mask[in]);
        // True for the last channel of a result that kept its type and has an even channel count:
        // 2 and 4 include alpha, 1 and 3 do not.
        const bool alpha = out_bpp == c.bpp && ch == c.bpp - 1 && c.bpp % 2 == 0;
        // Adding 127 before the division rounds to the nearest value. Full strength gives the
        // blend back unchanged, and a blend of 200 at strength 128 would give 25727 / 255 = 100.
        ASSERT_EQ(m.pixels[i * out_bpp + ch], alpha ? (blended * selected + 127) / 255 : blended)
            << "pixel " << i << " channel " << ch;
      }
      if (out_bpp != c.bpp) {
        ASSERT_EQ(m.pixels[i * out_bpp + c.bpp], selected) << "pixel " << i;
      }
    }
    // The output buffer is the last one allocated and must already have room for an added alpha:
    // the 10 x 6 RGB case takes 240 bytes.
    EXPECT_EQ(host.allocations.back(), pixels * out_bpp);
    // Values are read for the check only when the bounds cover the whole layer, and for the
    // alpha over the rectangle, in bands on the canvas.
    ASSERT_EQ(host.selection_reads.size(), c.selection_reads + c.alpha_bands);
    // The coverage check reads first, so the alpha bands start after its entries. They span the
    // written rectangle, while the coverage bands span the whole layer.
    for (std::size_t i = c.selection_reads; i < host.selection_reads.size(); ++i) {
      const pixel_rect& band = host.selection_reads[i];
      const auto k = static_cast<int32_t>(i - c.selection_reads);
      EXPECT_EQ(band.x, m.written.x + 5);
      EXPECT_EQ(band.y, m.written.y + 2 + 64 * k);
      EXPECT_EQ(band.width, m.written.width);
      EXPECT_EQ(band.height, std::min(64, m.written.height - 64 * k));
    }
    for (std::size_t i = 0; i < c.selection_reads; ++i) {
      const pixel_rect& band = host.selection_reads[i];
      EXPECT_EQ(band.x, 5);
      EXPECT_EQ(band.y, 2 + 64 * static_cast<int32_t>(i));
      EXPECT_EQ(band.width, 16);
      EXPECT_EQ(band.height, i < 2 ? 64 : 22);
    }
    EXPECT_TRUE(host.live.empty());
  }
}

TEST_F(BlendRun, LayersArePairedWhereTheyLieOnTheCanvas) {
  // The same canvas rectangle (10..20, 5..12) in three layers at different offsets.
  fake_host host(3);
  // Layer 1 has no offset, so this is the canvas rectangle itself. Layer 2 reaches the same place
  // with 6 + 4 and 8 - 3, layer 3 with 12 - 2 and 4 + 1.
  host.layers[1].bounds = {10, 5, 20, 12};
  host.layers[2].offset_x = 4;
  host.layers[2].offset_y = -3;
  host.layers[2].bounds = {6, 8, 16, 15};
  host.layers[3].offset_x = -2;
  host.layers[3].offset_y = 1;
  host.layers[3].bounds = {12, 4, 22, 11};
  host.selection = rectangle_selection;
  ASSERT_EQ(run_blend(host, false, recording_blend).status, run_status::success);
  const pixel_rect expected[] = {{10, 5, 10, 7}, {6, 8, 10, 7}, {12, 4, 10, 7}};
  ASSERT_EQ(host.reads.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(host.reads[i].second.x, expected[i].x) << i;
    EXPECT_EQ(host.reads[i].second.y, expected[i].y) << i;
    EXPECT_EQ(host.reads[i].second.width, 10) << i;
    EXPECT_EQ(host.reads[i].second.height, 7) << i;
  }
  EXPECT_EQ(last_blend.image2[0], fake_host::pixel_of(host.layers[2], 6, 8, 0));
  EXPECT_EQ(last_blend.mask[0], fake_host::pixel_of(host.layers[3], 12, 4, 0));
  const made_layer& m = host.made.begin()->second;
  // The result takes image 1's offsets, which are 0 here, and not those of the other two layers.
  EXPECT_EQ(m.offset_x, 0);
  EXPECT_EQ(m.offset_y, 0);
  EXPECT_EQ(m.written.x, 10);
  EXPECT_EQ(m.written.y, 5);

  // Equal bounds in each layer's own coordinates no longer pass once the layers lie apart.
  const struct {
    int32_t layer, dx, dy;
    const char* text;
  } apart[] = {{2, 25, 14, kBoundsImage2}, {2, 0, -1, kBoundsImage2}, {3, 1, 0, kBoundsMask}};
  for (const auto& a : apart) {
    fake_host moved(3);
    // Moves one layer and leaves its bounds alone, so the numbers still agree but the canvas
    // rectangles do not. A mask moved by a single pixel is enough, and the text names the mask
    // because image 2 has passed.
    moved.layers[a.layer].offset_x = a.dx;
    moved.layers[a.layer].offset_y = a.dy;
    const run_result r = run_blend(moved, false, recording_blend);
    EXPECT_EQ(r.message, a.text);
    moved.expect_image_unchanged();
  }
}

TEST_F(BlendRun, GroupsIndexedImagesAndDeletedLayersAreRefusedNamingTheInput) {
  const auto group = [](const char* name) {
    return std::string("The layer chosen as '") + name +
           "' is a layer group. Please, choose a layer that is not a group, or merge the group "
           "first.";
  };
  // The wording after a dialog. run_blend_layers answers the same condition, an ID that
  // is_image_layer refuses, with "is not a layer of this image".
  const auto gone = [](const char* name) {
    return std::string("The layer chosen as '") + name +
           "' no longer exists. Please, run the blend again and choose three layers of the "
           "image.";
  };
  const std::string indexed =
      "'Image 1' is a layer of an indexed image, whose palette indices cannot be blended. "
      "Please, convert the image to RGB first (Image > Mode > RGB).";
  const struct {
    const char* what;
    void (*prepare)(fake_host&);
    std::optional<layer_choice> chosen;  // the dialog's answer; none runs without a dialog
    std::string text;
  } cases[] = {
      {"group as image 1", [](fake_host& h) { h.groups.insert(1); }, std::nullopt,
       group("Image 1")},
      {"group as image 2", [](fake_host& h) { h.groups.insert(2); }, std::nullopt,
       group("Image 2")},
      {"group as mask, chosen", [](fake_host& h) { h.groups.insert(4); }, layer_choice{1, 2, 4},
       group("Mask")},
      {"indexed", [](fake_host& h) { h.layers[1].type = h.layers[2].type = image_type::indexed; },
       std::nullopt, indexed},
      {"indexed with alpha",
       [](fake_host& h) {
         for (auto& [id, l] : h.layers) l.type = image_type::indexeda;
       },
       std::nullopt, indexed},
      {"indexed image 2 only", [](fake_host& h) { h.layers[2].type = image_type::indexed; },
       std::nullopt, kTypeImage2},
      {"image 1 deleted in the dialog", [](fake_host&) {}, layer_choice{9, 2, 3}, gone("Image 1")},
      {"mask deleted in the dialog", [](fake_host&) {}, layer_choice{1, 2, 8}, gone("Mask")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Four layers, so that the dialog can choose 4 as the mask. The IDs 8 and 9 exist nowhere,
    // which is_image_layer answers like a layer deleted while the dialog was open.
    fake_host host(4);
    c.prepare(host);
    if (c.chosen) host.answers.push_back(*c.chosen);
    // A case with a prepared choice runs with the dialog. The others take the top three layers, 1,
    // 2 and 3.
    const run_result r = run_blend(host, c.chosen.has_value(), recording_blend);
    EXPECT_EQ(r.status, run_status::execution_error);
    EXPECT_EQ(r.message, c.text);
    EXPECT_TRUE(host.reads.empty());
    host.expect_image_unchanged();
  }
  // The script procedure refuses a group given as any input the same way.
  fake_host host(4);
  host.groups.insert(3);
  EXPECT_EQ(run_blend_layers(host, {1, 2, 3}, recording_blend).message, group("Mask"));
  EXPECT_EQ(last_blend.calls, 0);
}

TEST_F(BlendRun, NonInteractiveTakesTheFirstThreeLayersWithoutADialog) {
  // Five layers, so the test also shows that those below the third are ignored.
  fake_host host(5);
  ASSERT_EQ(run_blend(host, false, recording_blend).status, run_status::success);
  EXPECT_FALSE(host.has("dialog_open"));
  EXPECT_FALSE(host.has("dialog_run"));
  ASSERT_EQ(host.reads.size(), 3u);
  EXPECT_EQ(host.reads[0].first, 1);
  EXPECT_EQ(host.reads[1].first, 2);
  EXPECT_EQ(host.reads[2].first, 3);
}

TEST_F(BlendRun, DialogStartsOnTheFirstThreeLayersAndBlendsTheChosenOnes) {
  fake_host host(5);
  host.answers.push_back(layer_choice{5, 1, 4});
  ASSERT_EQ(run_blend(host, true, recording_blend).status, run_status::success);
  ASSERT_TRUE(host.dialog_initial);
  EXPECT_EQ(host.dialog_initial->image1, 1);
  EXPECT_EQ(host.dialog_initial->image2, 2);
  EXPECT_EQ(host.dialog_initial->mask, 3);
  // The dialog is gone before the progress display starts.
  EXPECT_LT(host.position("dialog_close"), host.position("progress Blending..."));
  ASSERT_EQ(host.reads.size(), 3u);
  EXPECT_EQ(host.reads[0].first, 5);
  EXPECT_EQ(host.reads[1].first, 1);
  EXPECT_EQ(host.reads[2].first, 4);
}

TEST_F(BlendRun, ALayerChosenTwiceIsToldAndTheDialogRunsAgain) {
  // Covers each pair alone and then all three alike. {1, 2, 1} is the one that a comparison of
  // neighbours would miss.
  const layer_choice duplicates[] = {{1, 1, 3}, {1, 2, 1}, {3, 2, 2}, {2, 2, 2}};
  for (const layer_choice& d : duplicates) {
    fake_host host(3);
    // The same wrong answer twice shows that the run asks again each time, not just once, before
    // it takes the valid third answer.
    host.answers.push_back(d);
    host.answers.push_back(d);
    host.answers.push_back(layer_choice{3, 2, 1});
    ASSERT_EQ(run_blend(host, true, recording_blend).status, run_status::success);
    EXPECT_EQ(host.messages, (std::vector<std::string>{kDuplicate, kDuplicate}));
    EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "dialog_run"), 3);
    // The dialog stays open over the wrong answers: it runs three times but is opened and closed
    // once.
    EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "dialog_open"), 1);
    EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "dialog_close"), 1);
    EXPECT_EQ(host.reads[0].first, 3);
    EXPECT_EQ(host.reads[2].first, 1);
  }
}

TEST_F(BlendRun, CancellingTheDialogEndsTheRunAsCancelledWithTheImageUnchanged) {
  fake_host host(3);
  // A repeated layer comes first, so the cancellation is tested after a complaint, inside the
  // loop, and not on a fresh dialog.
  host.answers.push_back(layer_choice{1, 1, 1});
  host.answers.push_back(std::nullopt);
  const run_result r = run_blend(host, true, recording_blend);
  EXPECT_EQ(r.status, run_status::cancel);
  EXPECT_TRUE(r.message.empty());
  // Nothing may follow the closing: no settings kept, no progress display and no flush.
  EXPECT_EQ(host.log.back(), "dialog_close");
  EXPECT_FALSE(host.has("progress Blending..."));
  EXPECT_FALSE(host.has("flush"));
  EXPECT_EQ(last_blend.calls, 0);
  host.expect_image_unchanged();
}

TEST_F(BlendRun, BlendLayersRefusesForeignOrRepeatedLayersAndNeverShowsADialog) {
  const struct {
    layer_choice layers;
    const char* text;
  } cases[] = {
      {{9, 2, 3},
       "The layer given as 'Image 1' is not a layer of this image. Please, give three layers of "
       "the image."},
      {{1, 7, 3},
       "The layer given as 'Image 2' is not a layer of this image. Please, give three layers of "
       "the image."},
      {{1, 2, 42},
       "The layer given as 'Mask' is not a layer of this image. Please, give three layers of the "
       "image."},
      {{1, 1, 3},
       "Each layer can be used only once. Please, give a different layer for each input."},
      {{3, 2, 3},
       "Each layer can be used only once. Please, give a different layer for each input."},
  };
  for (const auto& c : cases) {
    fake_host host(4);
    // Added straight to the map and not to the stack. Layer 7 exists but is refused through
    // `foreign`, while 9 and 42 do not exist at all; the run words both conditions alike.
    host.layers[7] = fake_layer{};  // exists, but in another image
    host.foreign.insert(7);
    const run_result r = run_blend_layers(host, c.layers, recording_blend);
    EXPECT_EQ(r.status, run_status::execution_error);
    EXPECT_EQ(r.message, c.text);
    EXPECT_FALSE(host.has("progress Blending..."));
    EXPECT_FALSE(host.has("dialog_open"));
    host.expect_image_unchanged();
  }
  EXPECT_EQ(last_blend.calls, 0);
}

TEST_F(BlendRun, BlendLayersBlendsExactlyTheLayersGivenWithTheSameChecks) {
  fake_host host(4);
  ASSERT_EQ(run_blend_layers(host, {4, 3, 1}, recording_blend).status, run_status::success);
  EXPECT_FALSE(host.has("dialog_open"));
  EXPECT_EQ(host.reads[0].first, 4);
  EXPECT_EQ(host.reads[1].first, 3);
  EXPECT_EQ(host.reads[2].first, 1);

  fake_host refused(3);
  // Layer 1 is given as image 2 in the next call, so the refusal must name the role the layer
  // plays and not its ID or its place in the stack.
  refused.layers[1].type = 1;
  const run_result r = run_blend_layers(refused, {2, 1, 3}, recording_blend);
  EXPECT_EQ(r.message, kTypeImage2);
  refused.expect_image_unchanged();
}

TEST_F(BlendRun, AFailedAllocationIsRefusedWithTheSelectionSizeAndFreesWhatWasTaken) {
  // The first three allocations hold the inputs and the fourth the output, so this walks through
  // each point at which the run can stop.
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE(failing);
    fake_host host(3);
    host.layers[1].bounds = host.layers[2].bounds = host.layers[3].bounds = {1, 2, 11, 8};
    host.fail_allocation = failing;
    const run_result r = run_blend(host, false, recording_blend);
    EXPECT_EQ(r.status, run_status::execution_error);
    EXPECT_EQ(r.message,
              "Not enough memory to blend a 10 x 6 selection. Please, select a smaller region.");
    EXPECT_EQ(static_cast<int>(host.allocations.size()), failing);
    // With the third allocation failing, three were asked for and the two that succeeded are
    // freed. The reads check after it shows that all buffers are taken before any pixel is
    // fetched.
    EXPECT_EQ(host.frees, failing - 1);
    EXPECT_TRUE(host.reads.empty());
    host.expect_image_unchanged();
  }
  EXPECT_EQ(last_blend.calls, 0);
}

TEST_F(BlendRun, AHugeSelectionIsRefusedWithoutWrappingTheByteCount) {
  fake_host host(3);
  for (auto& [id, l] : host.layers) {
    l.bpp = 4;
    l.width = 40000;
    l.height = 30000;
    l.bounds = {0, 0, 40000, 30000};
  }
  // 40000 x 30000 x 4 is 4,800,000,000 bytes. Wrapped to 32 bits it would be 505,032,704, which is
  // under this limit and would be granted, so the refusal depends on the full count.
  host.alloc_limit = std::size_t{1} << 31;
  const run_result r = run_blend(host, false, recording_blend);
  EXPECT_EQ(r.message,
            "Not enough memory to blend a 40000 x 30000 selection. Please, select a smaller "
            "region.");
  // 4 x 40000 x 30000 is above 2^32: a 32-bit count would have wrapped to a small request.
  ASSERT_FALSE(host.allocations.empty());
  EXPECT_EQ(host.allocations[0], std::size_t{4} * 40000 * 30000);
  host.expect_image_unchanged();
}

TEST_F(BlendRun, EngineFailuresAreRefusalsWithTheBuffersFreed) {
  {
    fake_host host(3);
    const run_result r = run_blend(host, false, out_of_memory_blend);
    EXPECT_EQ(r.status, run_status::execution_error);
    EXPECT_EQ(r.message,
              "Not enough memory to blend a 16 x 12 selection. Please, select a smaller region.");
    // The engine threw after all four buffers were taken, and each has to be released on the way
    // out.
    EXPECT_EQ(host.frees, 4);
    host.expect_image_unchanged();
  }
  {
    fake_host host(3);
    const run_result r = run_blend(host, false, invalid_blend);
    EXPECT_EQ(r.status, run_status::execution_error);
    EXPECT_EQ(r.message,
              "Cannot blend a 16 x 12 selection of 3 channels: width above the largest side");
    EXPECT_EQ(host.frees, 4);
    host.expect_image_unchanged();
  }
}

TEST_F(BlendRun, AResultLayerThatCouldNotBeFilledIsDeletedAndNeverAdded) {
  fake_host host(3);
  host.write_throws = true;
  const run_result r = run_blend(host, false, recording_blend);
  EXPECT_EQ(r.status, run_status::execution_error);
  // This text names no size, unlike the refusals for the buffers and the engine: the failure comes
  // later, when the finished blend is written into the new layer.
  EXPECT_EQ(r.message, "Not enough memory to blend the layers.");
  EXPECT_TRUE(host.has("delete"));
  host.expect_image_unchanged();
}

// A script's call must not leave "Blending..." in the editor's status bar: the progress display
// ends, as the run's last call, however the run ends once it was started.
TEST_F(BlendRun, EveryRunThatStartsTheProgressDisplayEndsItLast) {
  const struct {
    const char* what;
    void (*setup)(fake_host&);
    blend_fn blend;
  } cases[] = {
      {"blended", [](fake_host&) {}, recording_blend},
      {"refused by the checks", [](fake_host& h) { h.layers[2].type = image_type::gray; },
       recording_blend},
      {"no memory for the buffers", [](fake_host& h) { h.fail_allocation = 2; }, recording_blend},
      {"no memory in the engine", [](fake_host&) {}, out_of_memory_blend},
      {"refused by the engine", [](fake_host&) {}, invalid_blend},
      {"the result not written", [](fake_host& h) { h.write_throws = true; }, recording_blend},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_host host(3);
    c.setup(host);
    // The result is not looked at, since some cases succeed and others are refused. What they
    // share is how the progress display ends.
    run_blend_layers(host, {1, 2, 3}, c.blend);
    EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "progress Blending..."), 1);
    EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "progress_end"), 1);
    EXPECT_EQ(host.log.back(), "progress_end");
  }
}

// Under a capped address space the four buffers may fit where the rest of the run does not; the
// editor's library then aborted the plug-in while fetching tiles. The rest is asked for before
// any pixel is read.
TEST_F(BlendRun, TheRestOfTheRunsMemoryIsAskedForBeforeAnyPixelIsRead) {
  fake_host host(3);
  host.memory_short = true;
  const run_result r = run_blend(host, false, recording_blend);
  EXPECT_EQ(r.status, run_status::execution_error);
  EXPECT_EQ(r.message,
            "Not enough memory to blend a 16 x 12 selection. Please, select a smaller region.");
  EXPECT_EQ(host.allocations.size(), 4u) << "asked while the four buffers are held";
  EXPECT_TRUE(host.reads.empty());
  EXPECT_EQ(last_blend.calls, 0);
  host.expect_image_unchanged();

  // The engine blends on grids of 2^k + 1 a side: one pixel more than 1025 doubles the grid's
  // sides and so about quadruples the levels it stores (4 bytes a sample, three pyramids of a
  // third of a grid image each above level 0).
  auto asked = [](int32_t side, int32_t mask_mode) {
    fake_host h(3);
    // The same for all measurements, so the figures compared below differ through the side and the
    // mask mode alone.
    h.threads = 1;
    for (auto& [id, l] : h.layers) {
      l.width = l.height = side;
      l.bounds = {0, 0, side, side};
    }
    blend_settings settings;
    settings.mask_mode = mask_mode;
    // The blend does nothing and returns its output, because the amount asked for is settled
    // before it is called.
    run_blend_layers(
        h, {1, 2, 3}, settings,
        [](int32_t, int32_t, int32_t, int32_t, const uint8_t*, const uint8_t*, const uint8_t*,
           uint8_t* out, void (*)(float), const blend_options&) { return out; });
    EXPECT_EQ(h.memory_asked.size(), 1u);
    // ASSERT macros need a function that returns void, so the lambda uses EXPECT and guards the
    // access itself. With no request it returns 0, which fails the lower bounds below.
    return h.memory_asked.empty() ? 0.0 : static_cast<double>(h.memory_asked[0]);
  };
  // Three pyramids of three channels make 9. Each level has a quarter of the samples of the one
  // below, and 1/4 + 1/16 + ... comes to a third. With 4 bytes a sample this is about 12.6 MB,
  // against 50.4 MB for a side of 2049.
  const double levels_1025 = 1025.0 * 1025.0 * 9.0 / 3.0 * 4.0;
  const double levels_1026 = 2049.0 * 2049.0 * 9.0 / 3.0 * 4.0;
  // A lower bound, as the run may count more than the levels. The difference checked further down
  // limits how much the extra pixel may add.
  EXPECT_GE(asked(1025, mask_mode::per_channel), levels_1025);
  EXPECT_GE(asked(1026, mask_mode::per_channel), levels_1026);
  EXPECT_LT(asked(1026, mask_mode::per_channel) - asked(1025, mask_mode::per_channel), levels_1026)
      << "more than the levels' growth";
  // A grey mask has one channel: its pyramid is a third of an RGB one.
  EXPECT_NEAR(asked(1026, mask_mode::per_channel) - asked(1026, mask_mode::grey),
              2049.0 * 2049.0 * 2.0 / 3.0 * 4.0, 4096.0);
}

TEST_F(BlendRun, ASelectionOutsideTheLayersIsRefused) {
  fake_host host(3);
  // x1 equals x2, so the rectangle is empty. All three layers get the same bounds, otherwise the
  // comparison of bounds would refuse the run first.
  for (auto& [id, l] : host.layers) l.bounds = {16, 0, 16, 12};
  const run_result r = run_blend(host, false, recording_blend);
  EXPECT_EQ(r.status, run_status::execution_error);
  EXPECT_EQ(r.message,
            "The selection does not cover any pixel of 'Image 1'. Please, select a region that "
            "overlaps the layers.");
  // The empty rectangle must be caught before the buffers, where a size of 0 bytes would be asked
  // for.
  EXPECT_TRUE(host.allocations.empty());
  host.expect_image_unchanged();
}

TEST_F(BlendRun, TheRealEngineWritesItsOwnBlendIntoTheResultLayer) {
  fake_host host(3);
  for (auto& [id, l] : host.layers) {
    l.bpp = 4;
    l.bounds = {3, 1, 14, 10};
  }
  ASSERT_EQ(run_blend(host, false).status, run_status::success);
  const auto n = std::size_t{11} * 9 * 4;
  std::vector<uint8_t> in[3];
  for (int i = 0; i < 3; ++i) {
    in[i].resize(n);
    // The fake computes its pixels from the layer and the coordinates, so reading them again after
    // the run gives the bytes the engine was given.
    host.read_rect(i + 1, {3, 1, 11, 9}, in[i].data());
  }
  std::vector<uint8_t> expected(n);
  // This call has the default options while the run passes the host's three threads, so the
  // equality below also requires that the result does not depend on the number of threads.
  pyramid_blend(11, 9, 4, 0, in[0].data(), in[1].data(), in[2].data(), expected.data(), nullptr);
  EXPECT_EQ(host.made.begin()->second.pixels, expected);
  // The engine's ten progress reports reach the host's progress bar.
  EXPECT_EQ(host.progress.size(), 10u);
  EXPECT_EQ(host.progress.back(), 1.0);
}

// A layer's samples on the byte scale, as the engine's conversions give them.
std::vector<float> samples_of(const fake_layer& l, const pixel_rect& rect) {
  std::vector<float> samples;
  for (int32_t y = 0; y < rect.height; ++y)
    for (int32_t x = 0; x < rect.width; ++x)
      for (int32_t c = 0; c < l.bpp; ++c) {
        const uint16_t v = fake_host::u16_of(l, rect.x + x, rect.y + y, c);
        // Uses the engine's own conversions, so the tests can compare with the recorded inputs for
        // equality. Byte values are taken over as whole floats, 93 as 93.0f.
        samples.push_back(
            l.format == sample_format::u16 ? u16_to_sample(v)
            : l.format == sample_format::unit_float
                ? unit_to_sample(fake_host::unit_of(v))
                : static_cast<float>(fake_host::pixel_of(l, rect.x + x, rect.y + y, c)));
      }
  return samples;
}

TEST_F(BlendRun, LayersAbove8BitsAreBlendedAsSamplesAndWrittenBackInImage1sFormat) {
  const struct {
    const char* what;
    sample_format format;
    bool partial_selection;  // the result then gets an alpha channel
  } cases[] = {
      {"16-bit", sample_format::u16, false},
      {"16-bit, alpha added", sample_format::u16, true},
      {"float", sample_format::unit_float, false},
      {"float, alpha added", sample_format::unit_float, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SetUp runs once for the whole test, so without this the expected single call would become
    // two in the second case.
    last_float_blend = float_blend_call{};
    fake_host host(3);
    for (auto& [id, l] : host.layers) {
      l.format = c.format;
      // The bounds leave part of the layer out, but without a selection function
      // selection_is_empty answers true and the result is expected to stay RGB. The alpha comes
      // with the selection in the next step.
      l.bounds = {2, 1, 13, 10};
    }
    // Half selected right of x = 8: the alpha there is half opaque.
    if (c.partial_selection) {
      host.selection = [](int32_t x, int32_t) -> uint8_t { return x < 8 ? 255 : 128; };
    }
    const run_result r = run_blend(host, false, recording_blend, recording_float_blend);
    ASSERT_EQ(r.status, run_status::success) << r.message;
    EXPECT_EQ(last_blend.calls, 0);
    ASSERT_EQ(last_float_blend.calls, 1);
    EXPECT_EQ(last_float_blend.channels, 3);
    const pixel_rect rect{2, 1, 11, 9};
    EXPECT_EQ(last_float_blend.image1, samples_of(host.layers[1], rect));
    EXPECT_EQ(last_float_blend.image2, samples_of(host.layers[2], rect));
    EXPECT_EQ(last_float_blend.mask, samples_of(host.layers[3], rect));
    EXPECT_FALSE(host.has("read 1") || host.has("write"));

    // Four buffers of floats, the output one channel wider with an alpha.
    const std::size_t samples = std::size_t{11} * 9 * 3;
    // 11 x 9 x 3 makes 297 samples, and 396 with the alpha. At 4 bytes a float the inputs take
    // 1188 bytes each and the wider output 1584.
    const std::size_t out_samples = c.partial_selection ? samples / 3 * 4 : samples;
    const std::vector<std::size_t> sizes = {4 * samples, 4 * samples, 4 * samples, 4 * out_samples};
    EXPECT_EQ(host.allocations, sizes);
    EXPECT_TRUE(host.live.empty());

    ASSERT_EQ(host.made.size(), 1u);
    const made_layer& m = host.made.begin()->second;
    EXPECT_EQ(m.type, c.partial_selection ? image_type::rgba : image_type::rgb);
    EXPECT_EQ(m.format, c.format);
    const int32_t out_channels = c.partial_selection ? 4 : 3;
    for (std::size_t p = 0; p < samples / 3; ++p) {
      for (int32_t k = 0; k < out_channels; ++k) {
        // For k = 3 this index already belongs to the next pixel, or lies past the end after the
        // last one. It is used in the k < 3 branch alone.
        const std::size_t i = p * 3 + k;
        // The selection is asked in canvas coordinates, but these layers have no offset, so rect.x
        // plus the column is enough. Columns 6 to 10 of the rectangle are the half-selected ones.
        const bool half = rect.x + static_cast<int32_t>(p % 11) >= 8;
        const float x = k < 3 ? mixed_sample(last_float_blend.image1[i], last_float_blend.image2[i],
                                             last_float_blend.mask[i])
                              : 255.0f * ((half ? 128.0f : 255.0f) / 255.0f);
        const std::size_t o = p * out_channels + k;
        if (c.format == sample_format::u16) {
          ASSERT_EQ(m.u16.at(o), sample_to_u16(x)) << "sample " << o;
        } else {
          ASSERT_EQ(m.unit.at(o), sample_to_unit(x)) << "sample " << o;
        }
      }
    }
  }
}

TEST_F(BlendRun, AnyLayerAbove8BitsTakesAllThreeThroughTheFloatPath) {
  fake_host host(3);
  // Three different formats at once. The result must follow image 1 and become 16-bit, although
  // image 2 is a float layer.
  host.layers[1].format = sample_format::u16;
  host.layers[2].format = sample_format::unit_float;  // the mask stays bytes
  ASSERT_EQ(run_blend(host, false, recording_blend, recording_float_blend).status,
            run_status::success);
  EXPECT_EQ(last_blend.calls, 0);
  ASSERT_EQ(last_float_blend.calls, 1);
  const pixel_rect rect{0, 0, 16, 12};
  EXPECT_EQ(last_float_blend.image2, samples_of(host.layers[2], rect));
  EXPECT_EQ(last_float_blend.mask, samples_of(host.layers[3], rect));
  // The byte mask is fetched with read_rect and widened by the run, not asked for as samples: the
  // fake's read_samples hands out 16-bit or float values.
  EXPECT_TRUE(host.has("read 3"));
  EXPECT_EQ(host.made.begin()->second.format, sample_format::u16);
}

TEST_F(BlendRun, FloatPathFailuresAreRefusalsWithTheBuffersFreed) {
  // 0 lets all allocations succeed, so the engine's own bad_alloc is what the run meets. 3 stops
  // it at the third buffer, before the engine. Both must end in the same refusal.
  for (const int fail : {0, 3}) {
    fake_host host(3);
    for (auto& [id, l] : host.layers) l.format = sample_format::u16;
    host.fail_allocation = fail;
    const run_result r = run_blend(host, false, recording_blend, out_of_memory_float_blend);
    EXPECT_EQ(r.status, run_status::execution_error);
    EXPECT_EQ(r.message,
              "Not enough memory to blend a 16 x 12 selection. Please, select a smaller region.");
    host.expect_image_unchanged();
  }
}

// The result layer holds `expected` (samples on the byte scale) in its format's own values.
void expect_written_samples(const made_layer& m, sample_format format,
                            const std::vector<float>& expected) {
  if (format == sample_format::u16) {
    std::vector<uint16_t> want(expected.size());
    // The expected samples go through the engine's conversion to the layer's format. Comparing on
    // the byte scale instead would hide a rounding difference in the last step.
    samples_to_u16(expected.data(), static_cast<std::ptrdiff_t>(expected.size()), want.data());
    EXPECT_EQ(m.u16, want);
  } else {
    std::vector<float> want(expected.size());
    samples_to_unit(expected.data(), static_cast<std::ptrdiff_t>(expected.size()), want.data());
    EXPECT_EQ(m.unit, want);
  }
}

TEST_F(BlendRun, TheRealFloatEngineWritesItsOwnBlendIntoTheResultLayer) {
  for (const sample_format format : {sample_format::u16, sample_format::unit_float}) {
    fake_host host(3);
    for (auto& [id, l] : host.layers) {
      // Two channels with alpha, so the real engine is also tried on another channel count than
      // the default three.
      l.bpp = 2;
      l.type = image_type::graya;
      l.format = format;
    }
    // No blend functions are given, so the run uses the engine's own, and the layers' format
    // decides which of the two.
    ASSERT_EQ(run_blend(host, false).status, run_status::success);
    const pixel_rect rect{0, 0, 16, 12};
    const std::vector<float> in[3] = {samples_of(host.layers[1], rect),
                                      samples_of(host.layers[2], rect),
                                      samples_of(host.layers[3], rect)};
    std::vector<float> expected(in[0].size());
    pyramid_blend_float(16, 12, 2, in[0].data(), in[1].data(), in[2].data(), expected.data(),
                        nullptr);
    expect_written_samples(host.made.begin()->second, format, expected);
  }
}

TEST_F(BlendRun, GreyModeAbove8BitsTakesTheGreyOfTheMasksSamples) {
  for (const sample_format format : {sample_format::u16, sample_format::unit_float}) {
    SCOPED_TRACE(format == sample_format::u16 ? "16-bit" : "float");
    fake_host host(3);
    for (auto& [id, l] : host.layers) l.format = format;
    // In per-channel mode a mask of another type than image 1 would be refused, so a successful
    // run already shows that grey mode was applied.
    host.layers[3].type = image_type::rgba;
    host.layers[3].bpp = 4;
    ASSERT_EQ(run_blend_layers(host, {1, 2, 3}, blend_settings{2, mask_mode::grey}).status,
              run_status::success);
    const pixel_rect rect{0, 0, 16, 12};
    const std::vector<float> image1 = samples_of(host.layers[1], rect);
    const std::vector<float> image2 = samples_of(host.layers[2], rect);
    std::vector<float> mask = samples_of(host.layers[3], rect);
    // Works in place: the 192 grey values overwrite the front of the 768 samples. The old samples
    // behind them are left out because mask_channels is 1.
    mask_to_grey(16 * 12, 4, mask.data(), mask.data());
    blend_options options;
    options.levels = 2;
    options.mask_channels = 1;
    std::vector<float> expected(image1.size());
    pyramid_blend_float(16, 12, 3, image1.data(), image2.data(), mask.data(), expected.data(),
                        nullptr, options);
    expect_written_samples(host.made.begin()->second, format, expected);
  }
}

TEST_F(BlendRun, DefaultSettingsGiveTheEngineItsDefaultOptionsAndTheMaskItsOwnChannels) {
  fake_host host(3);
  ASSERT_EQ(run_blend_layers(host, {1, 2, 3}, blend_settings{}, recording_blend).status,
            run_status::success);
  // 0 stands for all levels, and 0 mask channels for a mask with the image's own channels.
  EXPECT_EQ(last_blend.levels, 0);
  EXPECT_EQ(last_blend.mask_channels, 0);
  // The per-channel mask is still asked no bpp of its own.
  EXPECT_FALSE(host.has("bpp 3"));
}

TEST_F(BlendRun, LevelsReachTheEngineAndSettingsOutOfRangeAreRefusedBeforeAnything) {
  fake_host host(3);
  // The settings are given as levels, then mask mode. 5 is passed on as it stands, without being
  // fitted to the size of these small layers.
  ASSERT_EQ(run_blend_layers(host, {1, 2, 3}, blend_settings{5, 0}, recording_blend).status,
            run_status::success);
  EXPECT_EQ(last_blend.levels, 5);
  const struct {
    blend_settings settings;
    const char* text;
  } cases[] = {
      {{-1, 0},
       "The number of levels must be 0 (all levels) or more, not -1. Please, give 0 or a "
       "positive number."},
      {{0, 2},
       "The mask mode must be 0 (per channel) or 1 (grey value), not 2. Please, give 0 or 1."},
  };
  for (const auto& c : cases) {
    fake_host refused(3);
    const run_result r = run_blend_layers(refused, {1, 2, 3}, c.settings, recording_blend);
    EXPECT_EQ(r.status, run_status::execution_error);
    EXPECT_EQ(r.message, c.text);
    EXPECT_FALSE(refused.has("progress Blending..."));
    refused.expect_image_unchanged();
  }
}

// A grey mask of another type than image 1 (with alpha, or grey for RGB) passes in grey mode
// only, and its grey weights every channel, alpha included: exactly the engine's blend under
// the engine's grey of the mask.
TEST_F(BlendRun, GreyModeTakesAMaskOfAnyTypeAndWeightsEveryChannelWithItsGrey) {
  const struct {
    int32_t image_type, image_bpp, mask_type, mask_bpp;
  } cases[] = {{image_type::rgb, 3, image_type::rgba, 4},
               {image_type::rgba, 4, image_type::gray, 1},
               {image_type::rgba, 4, image_type::graya, 2},
               {image_type::gray, 1, image_type::rgb, 3}};
  for (const auto& c : cases) {
    fake_host host(3);
    for (auto& [id, l] : host.layers) {
      l.type = c.image_type;
      l.bpp = c.image_bpp;
    }
    host.layers[3].type = c.mask_type;
    host.layers[3].bpp = c.mask_bpp;
    // The same layers in per-channel mode first: this shows that the types really clash and that
    // the mode alone makes the next run pass.
    EXPECT_EQ(run_blend_layers(host, {1, 2, 3}, recording_blend).message, kTypeMask);

    fake_host grey(3);
    // Copies the layers with their seeds, so both hosts hold the same pixels under the same IDs.
    grey.layers = host.layers;
    ASSERT_EQ(run_blend_layers(grey, {1, 2, 3}, blend_settings{3, mask_mode::grey}).status,
              run_status::success);
    const int32_t w = 16, h = 12;
    std::vector<uint8_t> in[3];
    for (int i = 0; i < 3; ++i) {
      // Each buffer is sized by its own layer, since the mask may have more or fewer channels than
      // the images.
      in[i].resize(std::size_t{w} * h * grey.layers[i + 1].bpp);
      grey.read_rect(i + 1, {0, 0, w, h}, in[i].data());
    }
    std::vector<uint8_t> mask(std::size_t{w} * h);
    mask_to_grey(w * h, c.mask_bpp, in[2].data(), mask.data());
    blend_options options;
    options.levels = 3;
    options.mask_channels = 1;
    std::vector<uint8_t> expected(in[0].size());
    // The image keeps its own channel count while the mask has one, so a single weight applies to
    // all channels of a pixel.
    pyramid_blend(w, h, c.image_bpp, 0, in[0].data(), in[1].data(), mask.data(), expected.data(),
                  nullptr, options);
    ASSERT_EQ(grey.made.size(), 1u);
    EXPECT_EQ(grey.made.begin()->second.type, c.image_type);
    EXPECT_EQ(grey.made.begin()->second.pixels, expected);
  }
  // Bounds still must match, and an indexed mask is no grey.
  fake_host host(3);
  host.layers[3].bounds = {0, 0, 15, 12};
  EXPECT_EQ(run_blend_layers(host, {1, 2, 3}, blend_settings{0, mask_mode::grey}).message,
            kBoundsMask);
  // Restored because bounds are checked before types: with the narrower mask still in place the
  // indexed type would not be reached.
  host.layers[3].bounds = host.layers[1].bounds;
  host.layers[3].type = image_type::indexed;
  EXPECT_EQ(run_blend_layers(host, {1, 2, 3}, blend_settings{0, mask_mode::grey}).message,
            kTypeMask);
}

TEST_F(BlendRun, TheDialogStartsOnTheRememberedSettingsAndTheChosenOnesAreKeptAndUsed) {
  fake_host host(3);
  host.remembered = {4, mask_mode::grey};
  // Differs from the remembered settings in both fields, so the checks can tell whether the run
  // used and stored the dialog's values or the old ones.
  host.dialog_answer_settings = {2, mask_mode::per_channel};
  host.answers.push_back(layer_choice{1, 2, 3});
  ASSERT_EQ(run_blend(host, true, recording_blend).status, run_status::success);
  EXPECT_EQ(host.dialog_initial_settings.levels, 4);
  EXPECT_EQ(host.dialog_initial_settings.mask_mode, mask_mode::grey);
  EXPECT_EQ(host.remembered.levels, 2);
  EXPECT_EQ(host.remembered.mask_mode, mask_mode::per_channel);
  EXPECT_EQ(last_blend.levels, 2);
  EXPECT_EQ(last_blend.mask_channels, 0);
  // Cancelling keeps nothing; without a dialog the defaults hold.
  fake_host cancelled(3);
  // No answer is queued, so the first dialog_run returns none. These settings stand in the dialog
  // at that moment and must not be stored.
  cancelled.dialog_answer_settings = {2, 1};
  EXPECT_EQ(run_blend(cancelled, true, recording_blend).status, run_status::cancel);
  EXPECT_FALSE(cancelled.has("keep_settings"));
  fake_host batch(3);
  batch.remembered = {4, mask_mode::grey};
  ASSERT_EQ(run_blend(batch, false, recording_blend).status, run_status::success);
  EXPECT_EQ(last_blend.levels, 0);
  EXPECT_EQ(last_blend.mask_channels, 0);
}

// The preview tests use plain TEST without the BlendRun fixture. They work on the real engine and
// do not look at the global records that the fixture clears.
TEST(BlendPreview, SizeKeepsTheAspectAndLevelsKeepTheCoarsestLevelsOutOfTheMix) {
  const struct {
    // Source size, then expected preview size. 6000 x 4000 shrinks by 20 to 300 x 200, a source
    // that already fits is not enlarged, and 5000 x 3 would leave 0.18 rows, so the short side is
    // held at 1.
    int32_t w, h, pw, ph;
  } sizes[] = {{6000, 4000, 300, 200},
               {400, 6000, 20, 300},
               {300, 10, 300, 10},
               {120, 80, 120, 80},
               {5000, 3, 300, 1}};
  for (const auto& s : sizes) {
    int32_t pw = 0, ph = 0;
    preview_size(s.w, s.h, preview_side, pw, ph);
    EXPECT_EQ(pw, s.pw) << s.w << "x" << s.h;
    EXPECT_EQ(ph, s.ph) << s.w << "x" << s.h;
  }
  // 6000 x 4000 has 13 levels, 300 x 200 has 9: four halvings apart.
  ASSERT_EQ(blend_level_count(6000, 4000), 13);
  ASSERT_EQ(blend_level_count(300, 200), 9);
  // A count asked for, then the count for the preview. 0 and anything from 13 up mean all levels
  // and stay 0. Below that the four halvings are taken off: 12 gives 8 and 5 gives 1. 2 would fall
  // below 1 and is held there, because 0 would turn "few levels" into "all".
  const int32_t levels[][2] = {{0, 0}, {13, 0}, {20, 0}, {12, 8}, {6, 2}, {5, 1}, {2, 1}, {1, 1}};
  for (const auto& l : levels) EXPECT_EQ(preview_levels(l[0], 6000, 4000, 300, 200), l[1]);
  // A selection the preview does not shrink keeps its count.
  EXPECT_EQ(preview_levels(3, 120, 80, 120, 80), 3);
}

TEST(BlendPreview, LayersAbove8BitsBlendTheirSamplesAndShowThroughImage1sDisplay) {
  fake_host host(3);
  for (auto& [id, l] : host.layers) {
    l.width = l.height = 600;
    l.bounds = {0, 0, 600, 600};
    l.format = sample_format::u16;
  }
  // Grey mode accepts this type beside RGB images, and with one channel the mask needs no
  // reduction before the direct engine call below.
  host.layers[3].type = image_type::gray;
  host.layers[3].bpp = 1;
  std::string problem;
  const std::optional<preview_job> job =
      prepare_preview(host, {1, 2, 3}, {0, mask_mode::grey}, problem);
  ASSERT_TRUE(job) << problem;
  EXPECT_FALSE(job->bytes);
  EXPECT_TRUE(host.has("preview_display 1"));
  // The fractions of the 16-bit samples reach the blend.
  EXPECT_NE(job->image1[1], std::floor(job->image1[1]));

  const auto pixels = static_cast<std::ptrdiff_t>(job->width) * job->height;
  std::vector<float> blended(job->image1.size());
  blend_options options;
  // The levels stay at their default, matching the 0 given to prepare_preview, which means all
  // levels at any size.
  options.mask_channels = 1;
  pyramid_blend_float(job->width, job->height, 3, job->image1.data(), job->image2.data(),
                      job->mask.data(), blended.data(), nullptr, options);
  std::vector<uint8_t> expected(blended.size());
  // Uses the display function stored in the job, so the inverted curve of the fake is part of the
  // expected pixels. A preview that skipped it would not match.
  job->display(blended.data(), pixels, 3, expected.data());
  const preview_frame frame = compute_preview(*job);
  EXPECT_EQ(frame.channels, 3);
  EXPECT_EQ(frame.pixels, expected);
}

TEST(BlendPreview, APreviewIsTheEnginesBlendOfTheScaledLayersAndARefusedChoiceHasNone) {
  fake_host host(3);
  for (auto& [id, l] : host.layers) {
    l.width = l.height = 900;
    l.bounds = {0, 300, 900, 600};  // 900 x 300: a preview of 300 x 100
    l.bpp = 4;
    l.type = image_type::rgba;
  }
  host.layers[3].type = image_type::graya;
  host.layers[3].bpp = 2;
  std::string problem;
  // The refusal says that the grey mode takes this mask.
  EXPECT_FALSE(prepare_preview(host, {1, 2, 3}, {}, problem));
  EXPECT_EQ(problem, std::string(kTypeMask) + " \"Grey value\" takes a mask of any type.");
  // Both image 2 and the mask now clash with image 1. Image 2 is told first, and switching the
  // mask mode would not help, so the text must come without the hint.
  host.layers[2].type = image_type::graya;  // an image 2 that no mode takes: no hint
  EXPECT_FALSE(prepare_preview(host, {1, 2, 3}, {}, problem));
  EXPECT_EQ(problem, kTypeImage2);
  host.layers[2].type = image_type::rgba;
  EXPECT_FALSE(prepare_preview(host, {1, 1, 3}, {}, problem));
  EXPECT_FALSE(prepare_preview(host, {1, 2, 3}, {-1, 1}, problem));

  const std::optional<preview_job> job =
      prepare_preview(host, {1, 2, 3}, {6, mask_mode::grey}, problem);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->width, 300);
  EXPECT_EQ(job->height, 100);
  // The preview is smaller and so has fewer levels. The requested 6 is lowered by the same
  // difference, which keeps the mix comparable with the final blend.
  EXPECT_EQ(job->levels, 6 - (blend_level_count(900, 300) - blend_level_count(300, 100)));
  EXPECT_EQ(host.scaled_reads[0].second.y, 300);
  host.expect_image_unchanged();

  // 8-bit layers: the byte blend of the scaled bytes, as the final blend does it.
  ASSERT_TRUE(job->bytes);
  // The samples of byte layers are whole numbers, so the conversion loses nothing. The vector
  // returned is a temporary: its data() holds until the end of the full expression, long enough
  // for the engine call it is passed to.
  const auto bytes = [](const std::vector<float>& samples) {
    return std::vector<uint8_t>(samples.begin(), samples.end());
  };
  std::vector<uint8_t> grey(300 * 100);
  mask_to_grey(300 * 100, 2, bytes(job->mask).data(), grey.data());
  blend_options options;
  options.levels = job->levels;
  options.mask_channels = 1;
  std::vector<uint8_t> expected(job->image1.size());
  pyramid_blend(300, 100, 4, 0, bytes(job->image1).data(), bytes(job->image2).data(), grey.data(),
                expected.data(), nullptr, options);
  for (uint8_t& b : expected) b = static_cast<uint8_t>(255 - b);  // the fake's display

  // Through the worker: a job that replaces a waiting one, then the frame on this thread.
  std::mutex m;
  // These three are declared outside the worker's block, so they outlive the worker whose callback
  // uses them.
  std::condition_variable cv;
  int ready = 0;
  {
    preview_worker worker([&] {
      // `ready` is changed under the mutex, so the waiting thread sees either the new count or the
      // notification and cannot miss both.
      std::lock_guard<std::mutex> lock(m);
      ++ready;
      cv.notify_one();
    });
    worker.submit(*job);
    worker.submit(*job);
    std::unique_lock<std::mutex> lock(m);
    // Waits for the first report, not for two: the second job may replace the first before it
    // starts, and then there is just one. The condition also covers a report made before the wait
    // began.
    cv.wait(lock, [&] { return ready > 0; });
    // The lock must go before the loop that follows. The callback for a second job needs the same
    // mutex, and while this thread held it the worker could stay busy for good.
    lock.unlock();
    while (worker.busy()) std::this_thread::yield();
    // Whichever job ran last left its frame; both give the same.
    const std::optional<preview_frame> frame = worker.take();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->problem.empty());
    EXPECT_EQ(frame->channels, 4);
    EXPECT_EQ(frame->pixels, expected);
  }
}

}  // namespace
}  // namespace sorvane::plugin
