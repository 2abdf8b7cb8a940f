// The overlap run against a fake editor: the union canvas, the seam layer both ways, the result
// layers and their insertion, the refusals and the buffers; the dialog's run and its preview.
#include "overlap_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sorvane/engine.h"
#include "sorvane/seam.h"

namespace sorvane::plugin {
namespace {

// `pixels` holds interleaved rows without padding, and read_rect() computes its positions from
// width and type. A test that changes either without new pixels must expect a refusal before any
// read.
struct fake_layer {
  int32_t width = 0;
  int32_t height = 0;
  int32_t offset_x = 0;
  int32_t offset_y = 0;
  int32_t type = image_type::rgb;
  std::vector<uint8_t> pixels;  // width x height x bpp
  // u16: read_samples gives each byte b as b * 257, the editor's 16-bit form of it.
  sample_format format = sample_format::u8;
};

int32_t bpp_of(int32_t type) {
  switch (type) {
    case image_type::rgba:
      return 4;
    case image_type::rgb:
      return 3;
    case image_type::graya:
    case image_type::indexeda:
      return 2;
    default:
      return 1;
  }
}

// The vector that is filled tells which path a run took: write_rect() fills `pixels` and
// write_samples() fills `u16`.
struct made_layer {
  std::string name;
  int32_t width = 0, height = 0, type = 0, x = 0, y = 0;
  std::vector<uint8_t> pixels;
  std::vector<uint16_t> u16;  // what write_samples wrote
};

class fake_host : public blend_host {
 public:
  // The map sorts by ID, and image_layers() passes that order on, so layers 1 and 2 are the first
  // two that the dialog opens on.
  std::map<int32_t, fake_layer> layers;
  std::set<int32_t> groups;
  std::map<int32_t, made_layer> made;
  std::vector<std::string> log;  // insertions, deletions and undo groups in order
  // Buffers handed out and not yet freed. A run that has given everything back leaves this empty.
  std::set<uint8_t*> live;
  // Counting starts at 1, so the default of 0 makes no allocation fail.
  int fail_allocation = 0;  // the n-th allocation (1-based) fails
  int allocations = 0;
  bool memory_short = false;
  // IDs follow the order of creation: the blended layer gets 100 and a seam layer, if one is made,
  // 101. The tests look the layers up by these numbers.
  int next_id = 100;

  std::vector<int32_t> image_layers() override {
    std::vector<int32_t> ids;
    for (const auto& [id, layer] : layers) ids.push_back(id);
    return ids;
  }
  bool is_image_layer(int32_t layer) override { return layers.count(layer) != 0; }
  bool is_group(int32_t layer) override { return groups.count(layer) != 0; }
  layer_bounds mask_bounds(int32_t layer) override {
    return {0, 0, layers.at(layer).width, layers.at(layer).height};
  }
  int32_t layer_bpp(int32_t layer) override { return bpp_of(layers.at(layer).type); }
  int32_t layer_type(int32_t layer) override { return layers.at(layer).type; }
  int32_t layer_width(int32_t layer) override { return layers.at(layer).width; }
  int32_t layer_height(int32_t layer) override { return layers.at(layer).height; }
  void layer_offsets(int32_t layer, int32_t& x, int32_t& y) override {
    x = layers.at(layer).offset_x;
    y = layers.at(layer).offset_y;
  }
  void read_rect(int32_t layer, const pixel_rect& rect, uint8_t* pixels) override {
    const fake_layer& l = layers.at(layer);
    const int32_t bpp = bpp_of(l.type);
    // A failed ASSERT returns from this function at once, so a rectangle outside the layer fails
    // the test without touching memory beyond `pixels`.
    ASSERT_GE(rect.x, 0);
    ASSERT_GE(rect.y, 0);
    ASSERT_LE(rect.x + rect.width, l.width);
    ASSERT_LE(rect.y + rect.height, l.height);
    for (int32_t y = 0; y < rect.height; ++y) {
      // Start of the row in the interleaved pixels. std::copy returns the end of what it wrote, so
      // the rows follow each other in the caller's buffer without padding.
      const auto row = l.pixels.begin() + ((rect.y + y) * l.width + rect.x) * bpp;
      pixels = std::copy(row, row + rect.width * bpp, pixels);
    }
  }
  sample_format layer_format(int32_t layer) override { return layers.at(layer).format; }
  void read_samples(int32_t layer, const pixel_rect& rect, sample_format format,
                    void* samples) override {
    ASSERT_EQ(format, sample_format::u16);
    const fake_layer& l = layers.at(layer);
    std::vector<uint8_t> bytes(std::size_t(rect.width) * rect.height * bpp_of(l.type));
    // Going through read_rect() applies the same bounds checks to 16-bit reads.
    read_rect(layer, rect, bytes.data());
    auto* out = static_cast<uint16_t*>(samples);
    for (uint8_t b : bytes) *out++ = static_cast<uint16_t>(b * 257);
  }
  void write_samples(int32_t layer, const pixel_rect& rect, sample_format format,
                     const void* samples) override {
    ASSERT_EQ(format, sample_format::u16);
    made_layer& m = made.at(layer);
    EXPECT_EQ(rect.width, m.width);
    EXPECT_EQ(rect.height, m.height);
    const auto* in = static_cast<const uint16_t*>(samples);
    // bpp_of() serves as the number of channels here, so the count is in samples and not in bytes.
    m.u16.assign(in, in + std::size_t(m.width) * m.height * bpp_of(m.type));
  }
  bool selection_is_empty() override { return true; }
  // selection_is_empty() says there is none, so a run that still reads the selection fails the
  // test.
  void read_selection(const pixel_rect&, uint8_t*) override { ADD_FAILURE(); }
  void undo_group_start() override { log.push_back("undo_start"); }
  void undo_group_end() override { log.push_back("undo_end"); }
  int32_t create_layer(const char* name, int32_t width, int32_t height, int32_t type) override {
    made[next_id] = {name, width, height, type, 0, 0, {}, {}};
    return next_id++;
  }
  void set_offsets(int32_t layer, int32_t x, int32_t y) override {
    made.at(layer).x = x;
    made.at(layer).y = y;
  }
  void insert_layer(int32_t layer, int32_t position) override {
    log.push_back("insert " + made.at(layer).name + " at " + std::to_string(position));
  }
  void write_rect(int32_t layer, const pixel_rect& rect, const uint8_t* pixels) override {
    made_layer& m = made.at(layer);
    EXPECT_EQ(rect.x, 0);
    EXPECT_EQ(rect.y, 0);
    // The rectangle has to be the whole layer, so a result written in bands would fail here.
    EXPECT_EQ(rect.width, m.width);
    EXPECT_EQ(rect.height, m.height);
    const std::size_t bytes = std::size_t(m.width) * m.height * bpp_of(m.type);
    m.pixels.assign(pixels, pixels + bytes);
  }
  // The layer stays in `made` after a deletion. An empty `made` therefore means that no layer was
  // created, not that one was created and removed again.
  void delete_layer(int32_t layer) override { log.push_back("delete " + made.at(layer).name); }
  void progress_init(const char*) override {}
  void progress_update(double) override {}
  void message(const char* text) override {
    // Before a dialog has opened, a run is to report through its result alone, so a message then
    // fails the test. After that, messages are logged for the dialog tests to count.
    if (!dialog_opened) ADD_FAILURE() << text;
    log.push_back(std::string("message ") + text);
  }
  void displays_flush() override {}
  void dialog_open(const layer_choice&, const blend_settings&) override { ADD_FAILURE(); }
  void overlap_dialog_open(const layer_choice& initial, const blend_settings& settings) override {
    dialog_opened = true;
    dialog_initial = initial;
    dialog_initial_settings = settings;
  }
  std::optional<layer_choice> dialog_run() override {
    log.push_back("dialog_run");
    // An empty queue counts as Cancel, which also ends a run that keeps asking after a refused
    // choice.
    if (answers.empty()) return {};
    std::optional<layer_choice> answer = answers.front();
    answers.pop_front();
    return answer;
  }
  blend_settings dialog_settings() override { return dialog_answer_settings; }
  void dialog_close() override { log.push_back("dialog_close"); }
  blend_settings last_settings() override { return remembered; }
  void keep_settings(const blend_settings& settings) override {
    log.push_back("keep_settings");
    // Goes to `kept` and leaves `remembered` alone, so a test can see whether the run stored any
    // settings.
    kept = settings;
  }
  // The preview's scaling, by the nearest pixel (1:1 for small layers).
  bool read_scaled(int32_t layer, const pixel_rect& rect, int32_t width, int32_t height,
                   std::vector<float>& samples, int32_t& channels) override {
    channels = layer_bpp(layer);
    std::vector<uint8_t> bytes(std::size_t(rect.width) * rect.height * channels);
    read_rect(layer, rect, bytes.data());
    samples.clear();
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) {
        // The source row is found first, then multiplied by the row length; multiplying before the
        // integer division keeps the fraction until the end. Scaling 600 rows to 180, row 179
        // reads 179 x 600 / 180 = 596. At equal sizes each pixel maps to itself.
        const auto from = bytes.begin() + (std::size_t(y) * rect.height / height * rect.width +
                                           std::size_t(x) * rect.width / width) *
                                              channels;
        samples.insert(samples.end(), from, from + channels);
      }
    return true;
  }

  // The dialog: what it was opened on, and its answers run by run.
  bool dialog_opened = false;
  std::optional<layer_choice> dialog_initial;
  blend_settings dialog_initial_settings;
  std::deque<std::optional<layer_choice>> answers;
  blend_settings dialog_answer_settings;
  blend_settings remembered;
  std::optional<blend_settings> kept;
  uint8_t* buffer_try_alloc(std::size_t bytes) override {
    // The failing request is counted too, so just the n-th one returns null and later ones
    // succeed.
    if (++allocations == fail_allocation) return nullptr;
    uint8_t* buffer = blend_host::buffer_try_alloc(bytes);
    live.insert(buffer);
    return buffer;
  }
  void buffer_free(uint8_t* buffer) override {
    live.erase(buffer);
    blend_host::buffer_free(buffer);
  }
  bool memory_available(std::size_t) override { return !memory_short; }
};

// A photo-like pattern at canvas position (x, y), which both crops share in their overlap except
// where `walker` paints a dark block into one of them.
uint8_t scene(int32_t x, int32_t y, int32_t c) {
  // For sums from 0 up the values lie in 40..189. The remainder keeps the sign of a negative sum,
  // so they can go lower: (-5, 3) in channel 0 gives 40 - 16 = 24. That is still apart from the
  // walker's 5.
  return static_cast<uint8_t>(40 + (x * 5 + y * 3 + c * 29) % 150);
}

fake_layer crop(int32_t x0, int32_t y0, int32_t width, int32_t height, int32_t type) {
  fake_layer l{width, height, x0, y0, type, {}, sample_format::u8};
  const int32_t bpp = bpp_of(type);
  // Alpha is the last channel and is set to 255. The other channels come from the canvas position
  // and not the position in the layer, which is why two crops agree wherever they overlap.
  const bool alpha = type == image_type::rgba || type == image_type::graya;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      for (int32_t c = 0; c < bpp; ++c)
        l.pixels.push_back(alpha && c == bpp - 1 ? 255 : scene(x0 + x, y0 + y, c));
  return l;
}

// Two RGB crops overlapping in x 20..30 on a 40 x 22 union with image 2 lower by 4; image 1
// has a transparent corner and a walker in the overlap.
fake_host two_crops() {
  fake_host host;
  // On the canvas, image 1 covers x -5..30 and y 3..21, and image 2 covers x 15..35 and y 7..25.
  // The union runs from (-5, 3) to (35, 25), which is 40 x 22.
  host.layers[1] = crop(-5, 3, 35, 18, image_type::rgba);
  host.layers[2] = crop(15, 7, 20, 18, image_type::rgb);
  fake_layer& one = host.layers[1];
  // Only the alpha is cleared; the colours stay. The corner lies outside image 2, so these union
  // pixels have no opaque source in either layer.
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x) one.pixels[(y * one.width + x) * 4 + 3] = 0;
  // Image 1's origin is also the union's, so these are union coordinates too. Image 2 starts at
  // (20, 4) on the union, which puts the block inside the overlap.
  for (int32_t y = 8; y < 12; ++y)
    for (int32_t x = 26; x < 29; ++x)
      for (int32_t c = 0; c < 3; ++c) one.pixels[(y * one.width + x) * 4 + c] = 5;
  return host;
}

// `layer` on the union canvas at (ux, uy) of uw x uh, as RGBA, transparent outside it.
std::vector<uint8_t> placed(const fake_layer& l, int32_t ux, int32_t uy, int32_t uw, int32_t uh) {
  std::vector<uint8_t> canvas(std::size_t(uw) * uh * 4, 0);
  const int32_t bpp = bpp_of(l.type);
  for (int32_t y = 0; y < l.height; ++y)
    for (int32_t x = 0; x < l.width; ++x) {
      // Canvas offsets become union positions by subtracting the union's corner: image 2 at (15,
      // 7) with the corner (-5, 3) starts at (20, 4).
      uint8_t* to = &canvas[((l.offset_y - uy + y) * uw + l.offset_x - ux + x) * 4];
      const uint8_t* from = &l.pixels[(y * l.width + x) * bpp];
      // Fills a missing fourth channel with 255, which suits RGB and RGBA layers. A grey layer
      // would not have its value spread over the three colours.
      for (int32_t c = 0; c < 4; ++c) to[c] = c < bpp ? from[c] : 255;
    }
  return canvas;
}

TEST(OverlapRun, BlendsOverTheUnionAsTheEngineDoesOnPlacedLayers) {
  // 0 stands for all levels and 3 is a limit, so a run that failed to pass the setting on would
  // differ from the engine's result in one of the two.
  for (const int32_t levels : {0, 3}) {
    SCOPED_TRACE(levels);
    fake_host host = two_crops();
    const run_result result = run_blend_overlap(host, {1, 2, automatic_seam}, {levels, true});
    ASSERT_EQ(result.status, run_status::success) << result.message;
    EXPECT_TRUE(host.live.empty());

    const int32_t w = 40, h = 22;
    const std::vector<uint8_t> a = placed(host.layers[1], -5, 3, w, h);
    const std::vector<uint8_t> b = placed(host.layers[2], -5, 3, w, h);
    std::vector<uint8_t> seam(std::size_t(w) * h);
    // The expected seam and blend come from the engine itself on separately placed layers. The
    // test therefore checks the union, the placing and the options passed on, and not the quality
    // of the blend.
    find_seam(w, h, 4, a.data(), b.data(), seam.data());
    std::vector<uint8_t> expected(a.size());
    blend_options options;
    options.levels = levels;
    union_blend(w, h, 4, a.data(), b.data(), seam.data(), expected.data(), nullptr, options);

    ASSERT_EQ(host.made.size(), 2u);
    const made_layer& blended = host.made.at(100);
    EXPECT_EQ(blended.name, "Blended");
    EXPECT_EQ(blended.type, image_type::rgba);
    EXPECT_EQ(blended.width, w);
    EXPECT_EQ(blended.height, h);
    EXPECT_EQ(blended.x, -5);
    EXPECT_EQ(blended.y, 3);
    EXPECT_EQ(blended.pixels, expected);
    // The walker is image 1's only: the cut goes around it, never through it.
    for (int32_t y = 8; y < 12; ++y)
      for (int32_t x = 26; x < 29; ++x) EXPECT_EQ(seam[y * w + x], seam[8 * w + 26]);
    // Both sides must occur in the seam. With a mask of a single value the walker check above
    // would hold without any cut.
    EXPECT_TRUE(std::count(seam.begin(), seam.end(), 0) > 0 &&
                std::count(seam.begin(), seam.end(), 255) > 0);

    const made_layer& seam_layer = host.made.at(101);
    EXPECT_EQ(seam_layer.name, "Seam");
    EXPECT_EQ(seam_layer.type, image_type::rgb);
    EXPECT_EQ(seam_layer.x, -5);
    EXPECT_EQ(seam_layer.y, 3);
    // The seam layer is RGB like the image, so each seam byte is repeated over three channels.
    std::vector<uint8_t> grey(seam.size() * 3);
    for (std::size_t i = 0; i < seam.size(); ++i)
      grey[i * 3] = grey[i * 3 + 1] = grey[i * 3 + 2] = seam[i];
    EXPECT_EQ(seam_layer.pixels, grey);
    // Both layers go in at position 0 and the seam goes first, so the blended layer ends up above
    // it. The undo group joins the two insertions into one step.
    const std::vector<std::string> steps = {"undo_start", "insert Seam at 0", "insert Blended at 0",
                                            "undo_end"};
    EXPECT_EQ(host.log, steps);
  }
}

TEST(OverlapRun, TakesASeamLayerGreyValueOverTheUnion) {
  fake_host host = two_crops();
  // A grey layer larger than the union: its grey value over the union is the mask.
  fake_layer seam{44, 26, -7, 1, image_type::graya, {}, sample_format::u8};
  for (int32_t y = 0; y < seam.height; ++y)
    for (int32_t x = 0; x < seam.width; ++x) {
      seam.pixels.push_back(static_cast<uint8_t>(x * 6 + y));
      // The alpha is far from opaque, and the expected mask takes no account of it: just the grey
      // value counts.
      seam.pixels.push_back(7);
    }
  host.layers[3] = seam;
  const run_result result = run_blend_overlap(host, {1, 2, 3}, {0, true});
  ASSERT_EQ(result.status, run_status::success) << result.message;

  const int32_t w = 40, h = 22;
  std::vector<uint8_t> mask;
  // The pattern of the seam layer shifted by (2, 2), with the same wrap at 256. The union's first
  // pixel gets 2 x 6 + 2 = 14.
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) mask.push_back(static_cast<uint8_t>((x + 2) * 6 + y + 2));
  const std::vector<uint8_t> a = placed(host.layers[1], -5, 3, w, h);
  const std::vector<uint8_t> b = placed(host.layers[2], -5, 3, w, h);
  std::vector<uint8_t> expected(a.size());
  union_blend(w, h, 4, a.data(), b.data(), mask.data(), expected.data(), nullptr);
  // A given seam is not added again as a layer.
  ASSERT_EQ(host.made.size(), 1u);
  EXPECT_EQ(host.made.at(100).pixels, expected);
  // The settings ask for a seam layer, but a given one is not added, so a single insertion remains
  // and needs no undo group.
  EXPECT_EQ(host.log, std::vector<std::string>{"insert Blended at 0"});
}

// 16-bit layers go through the float path: the result is the float union blend's, in 16 bits,
// and the seam layer's white is 65535.
TEST(OverlapRun, SixteenBitLayersTakeTheFloatPath) {
  fake_host host = two_crops();
  host.layers[1].format = host.layers[2].format = sample_format::u16;
  const run_result result = run_blend_overlap(host, {1, 2, automatic_seam}, {4, true});
  ASSERT_EQ(result.status, run_status::success) << result.message;
  EXPECT_TRUE(host.live.empty());

  const int32_t w = 40, h = 22;
  const std::vector<uint8_t> a = placed(host.layers[1], -5, 3, w, h);
  const std::vector<uint8_t> b = placed(host.layers[2], -5, 3, w, h);
  // Each 16-bit sample is a byte times 257 and comes back as that byte's value, so the expected
  // input is the placed bytes as floats.
  const std::vector<float> fa(a.begin(), a.end()), fb(b.begin(), b.end());
  std::vector<uint8_t> seam(std::size_t(w) * h);
  find_seam(w, h, 4, fa.data(), fb.data(), seam.data());
  const std::vector<float> mask(seam.begin(), seam.end());
  std::vector<float> blended(fa.size());
  blend_options options;
  options.levels = 4;
  union_blend_float(w, h, 4, fa.data(), fb.data(), mask.data(), blended.data(), nullptr, options);
  std::vector<uint16_t> expected;
  for (float x : blended) expected.push_back(sample_to_u16(x));
  EXPECT_EQ(host.made.at(100).u16, expected);
  std::vector<uint16_t> grey;
  // 255 x 257 = 65535 and 0 stays 0, three samples to a pixel for the RGB seam layer.
  for (uint8_t v : seam) grey.insert(grey.end(), 3, static_cast<uint16_t>(v * 257));
  EXPECT_EQ(host.made.at(101).u16, grey);
}

TEST(OverlapRun, RefusesWithAReasonAndLeavesTheImageAlone) {
  struct refusal {
    const char* name;
    void (*setup)(fake_host&);
    overlap_choice choice;
    overlap_settings settings;
    const char* start;  // the message's start
  };
  // Some cases miss by the smallest step. "Apart" moves image 2 to x = 30, just where image 1
  // ends, so they touch and share no column. "Short seam" is 39 wide under a union of 40. In "one
  // inside the other", image 2 lies wholly within image 1.
  const refusal cases[] = {
      {"apart",
       [](fake_host& h) { h.layers[2].offset_x = 30; },
       {1, 2, automatic_seam},
       {},
       "'Image 1' and 'Image 2' do not overlap."},
      {"group",
       [](fake_host& h) { h.groups.insert(2); },
       {1, 2, automatic_seam},
       {},
       "The layer chosen as 'Image 2' is a layer group."},
      {"indexed",
       [](fake_host& h) { h.layers[1].type = image_type::indexeda; },
       {1, 2, automatic_seam},
       {},
       "'Image 1' is a layer of an indexed image"},
      {"short seam",
       [](fake_host& h) { h.layers[3] = crop(-5, 3, 39, 22, image_type::rgb); },
       {1, 2, 3},
       {},
       "The layer chosen as 'Seam' does not cover both images."},
      {"twice", [](fake_host&) {}, {1, 1, automatic_seam}, {}, "Each layer can be used only once."},
      {"seam twice", [](fake_host&) {}, {1, 2, 2}, {}, "Each layer can be used only once."},
      {"foreign",
       [](fake_host&) {},
       {1, 9, automatic_seam},
       {},
       "The layer given as 'Image 2' is not a layer of this image."},
      {"levels",
       [](fake_host&) {},
       {1, 2, automatic_seam},
       {-1, false},
       "The number of levels must be 0"},
      {"one inside the other",
       [](fake_host& h) { h.layers[2] = crop(0, 5, 10, 10, image_type::rgb); },
       {1, 2, automatic_seam},
       {},
       "Cannot blend 'Image 1' and 'Image 2':"},
      {"memory",
       [](fake_host& h) { h.memory_short = true; },
       {1, 2, automatic_seam},
       {},
       "Not enough memory to blend a 40 x 22 selection."},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    fake_host host = two_crops();
    c.setup(host);
    const run_result result = run_blend_overlap(host, c.choice, c.settings);
    EXPECT_EQ(result.status, run_status::execution_error);
    // rfind() with position 0 can match at the very start alone, so this compares the beginning of
    // the message and leaves the rest free.
    EXPECT_EQ(result.message.rfind(c.start, 0), 0u) << result.message;
    EXPECT_TRUE(host.made.empty());
    EXPECT_TRUE(host.log.empty());
    EXPECT_TRUE(host.live.empty());
  }
}

TEST(OverlapRun, EveryFailedBufferIsRefusedWithoutALeak) {
  // The byte path takes five buffers: two images, the seam, the output and a band of rows.
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    fake_host host = two_crops();
    host.fail_allocation = n;
    const run_result result = run_blend_overlap(host, {1, 2, automatic_seam}, {});
    EXPECT_EQ(result.status, run_status::execution_error);
    EXPECT_EQ(result.message.rfind("Not enough memory", 0), 0u) << result.message;
    // This holds for the last buffer too, so the run must have its buffers before it creates the
    // first layer. A new buffer in the byte path needs the loop's upper limit raised.
    EXPECT_TRUE(host.made.empty());
    EXPECT_TRUE(host.live.empty());
  }
}

// The menu's run: the dialog opens on the first two layers (or the preferred pair) and the last
// settings; Cancel changes nothing; a layer chosen twice is answered and asked again; OK blends
// the choice as the script call does and keeps the dialog's settings.
TEST(OverlapDialog, OpensOnTheFirstTwoLayersAndBlendsTheChoiceAsAScriptCallDoes) {
  {
    // No answer is queued, so this dialog is cancelled. The block checks what it opened on, and
    // that Cancel neither makes a layer nor keeps settings.
    fake_host host = two_crops();
    host.remembered = {4, 0, true};
    const run_result result = run_blend_overlap_dialog(host, {});
    EXPECT_EQ(result.status, run_status::cancel);
    ASSERT_TRUE(host.dialog_initial);
    EXPECT_EQ(host.dialog_initial->image1, 1);
    EXPECT_EQ(host.dialog_initial->image2, 2);
    EXPECT_EQ(host.dialog_initial->mask, automatic_seam);
    EXPECT_EQ(host.dialog_initial_settings.levels, 4);
    EXPECT_TRUE(host.dialog_initial_settings.add_seam_layer);
    EXPECT_TRUE(host.made.empty());
    EXPECT_FALSE(host.kept);
  }
  // Just {2, 1} is a usable pair. In the others, 9 is not a layer of the image, 2 is named twice,
  // or the second layer is absent, and the dialog must fall back to layers 1 and 2.
  for (const auto& [preferred, image1] :
       {std::pair{std::vector<int32_t>{2, 1}, 2}, std::pair{std::vector<int32_t>{2, 9}, 1},
        std::pair{std::vector<int32_t>{2, 2}, 1}, std::pair{std::vector<int32_t>{2}, 1}}) {
    fake_host host = two_crops();
    run_blend_overlap_dialog(host, preferred);
    ASSERT_TRUE(host.dialog_initial);
    EXPECT_EQ(host.dialog_initial->image1, image1) << preferred.size();
    // With layers 1 and 2 alone, 3 - image1 is the other one.
    EXPECT_EQ(host.dialog_initial->image2, 3 - image1);
  }

  // The first answer uses layer 2 for both images, the second uses it for image 1 and the seam.
  // Each must bring a message and another dialog run; the third answer is valid, hence three runs
  // and two messages.
  fake_host host = two_crops();
  host.answers = {layer_choice{2, 2, automatic_seam}, layer_choice{2, 1, 2},
                  layer_choice{2, 1, automatic_seam}};
  host.dialog_answer_settings = {3, 0, true};
  const run_result result = run_blend_overlap_dialog(host, {});
  ASSERT_EQ(result.status, run_status::success) << result.message;
  EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "dialog_run"), 3);
  EXPECT_EQ(std::count_if(host.log.begin(), host.log.end(),
                          [](const std::string& s) { return s.rfind("message Each", 0) == 0; }),
            2);
  ASSERT_TRUE(host.kept);
  EXPECT_EQ(host.kept->levels, 3);
  EXPECT_TRUE(host.kept->add_seam_layer);
  // A second host with the same crops gets the same choice and settings without a dialog. Equal
  // pixels in both layers show that the two ways lead to the same result.
  fake_host script = two_crops();
  ASSERT_EQ(run_blend_overlap(script, {2, 1, automatic_seam}, {3, true}).status,
            run_status::success);
  ASSERT_EQ(host.made.size(), 2u);
  EXPECT_EQ(host.made.at(100).pixels, script.made.at(100).pixels);
  EXPECT_EQ(host.made.at(101).pixels, script.made.at(101).pixels);

  // One layer cannot make a pair, so the run must refuse before it opens the dialog, and the
  // message counts how many layers are lacking.
  fake_host lonely;
  lonely.layers[1] = crop(0, 0, 8, 8, image_type::rgb);
  const run_result refused = run_blend_overlap_dialog(lonely, {});
  EXPECT_EQ(refused.status, run_status::execution_error);
  EXPECT_EQ(refused.message,
            "This functionality requires at least two layers. Please, create more 1 layer(s).");
  EXPECT_FALSE(lonely.dialog_opened);
}

// The preview of small layers is the union blend itself (1:1, and the run's float path on whole
// byte values); a choice the run refuses gets the run's message and no job.
TEST(OverlapDialog, PreviewIsTheUnionBlendOfThePlacedLayersOrTheRunsRefusal) {
  fake_host host = two_crops();
  // A grey layer that covers canvas x -6..36 and y 2..26, one pixel beyond the union on each side,
  // so it is valid as a seam.
  host.layers[3] = crop(-6, 2, 42, 24, image_type::gray);
  for (const int32_t seam_layer : {automatic_seam, 3}) {
    SCOPED_TRACE(seam_layer);
    std::string problem;
    const std::optional<preview_job> job =
        prepare_overlap_preview(host, {1, 2, seam_layer}, 3, problem);
    ASSERT_TRUE(job) << problem;
    const int32_t w = 40, h = 22;
    ASSERT_EQ(job->width, w);
    ASSERT_EQ(job->height, h);
    EXPECT_EQ(job->levels, 3);
    const std::vector<uint8_t> a = placed(host.layers[1], -5, 3, w, h);
    const std::vector<uint8_t> b = placed(host.layers[2], -5, 3, w, h);
    const std::vector<float> fa(a.begin(), a.end()), fb(b.begin(), b.end());
    std::vector<float> mask;
    if (seam_layer == automatic_seam) {
      std::vector<uint8_t> seam(std::size_t(w) * h);
      find_seam(w, h, 4, fa.data(), fb.data(), seam.data());
      mask.assign(seam.begin(), seam.end());
    } else {
      // The seam layer holds scene() at its canvas positions, so a union pixel finds its mask
      // value by adding the union's corner (-5, 3).
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) mask.push_back(scene(x - 5, y + 3, 0));
    }
    std::vector<float> blended(fa.size());
    blend_options options;
    options.levels = 3;
    union_blend_float(w, h, 4, fa.data(), fb.data(), mask.data(), blended.data(), nullptr, options);
    std::vector<uint8_t> expected(blended.size());
    // The engine's float result is turned into bytes by the shared rounding function, so the frame
    // can be compared exactly.
    std::transform(blended.begin(), blended.end(), expected.begin(), sample_to_byte);
    const preview_frame frame = compute_preview(*job);
    EXPECT_EQ(frame.channels, 4);
    EXPECT_EQ(frame.pixels, expected);
  }
  const struct {
    void (*setup)(fake_host&);
    overlap_choice choice;
    const char* start;
  } refused[] = {
      {[](fake_host& h) { h.layers[2].offset_x = 30; },
       {1, 2, automatic_seam},
       "'Image 1' and 'Image 2' do not overlap."},
      {[](fake_host& h) { h.layers[3] = crop(-5, 3, 39, 22, image_type::rgb); },
       {1, 2, 3},
       "The layer chosen as 'Seam' does not cover both images."},
      {[](fake_host&) {}, {1, 2, 1}, "Each layer can be used only once."},
  };
  // Scaled down, a one-pixel layer at the union's far corner still gets its one preview pixel,
  // inside the preview.
  {
    // The union of 1000 x 600 is scaled by 0.3 to 300 x 180. Image 2's one pixel would be 0.3 wide
    // and start at 299.7, so its size must be raised to 1 and its place held at column 299 or
    // less.
    fake_host wide;
    wide.layers[1] = crop(0, 0, 1000, 600, image_type::rgba);
    wide.layers[2] = crop(999, 599, 1, 1, image_type::rgb);
    std::string problem;
    const std::optional<preview_job> job =
        prepare_overlap_preview(wide, {1, 2, automatic_seam}, 0, problem);
    ASSERT_TRUE(job) << problem;
    EXPECT_EQ(job->width, 300);
    EXPECT_EQ(job->height, 180);
    ASSERT_EQ(job->image2.size(), std::size_t(300) * 180 * 4);
    // Image 2's colours stay below 190, so a 255 can only be an alpha. Exactly one means one
    // opaque pixel, and as the last sample it belongs to the bottom right corner.
    EXPECT_EQ(std::count(job->image2.begin(), job->image2.end(), 255.0f), 1);
    EXPECT_EQ(job->image2.back(), 255.0f);
  }
  for (const auto& c : refused) {
    fake_host other = two_crops();
    c.setup(other);
    std::string problem;
    EXPECT_FALSE(prepare_overlap_preview(other, c.choice, 0, problem));
    EXPECT_EQ(problem.rfind(c.start, 0), 0u) << problem;
  }
}

}  // namespace
}  // namespace sorvane::plugin
