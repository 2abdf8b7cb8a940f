// The layer-mask blend's run against a fake editor: which layers it finds, its refusals, the
// rectangle it reads from each, the result's place in the stack, the dialog and the preview.
#include "layer_mask_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sorvane::plugin {
namespace {

// The defaults describe an opaque 8 x 6 RGB layer at the canvas origin, so a test sets just the
// fields its case is about. Zero in `mask` or `below` stands for no mask or no layer underneath.
struct fake_layer {
  std::string name;
  int32_t type = image_type::rgb;
  int32_t width = 8;
  int32_t height = 6;
  int32_t x = 0;
  int32_t y = 0;
  int32_t mask = 0;  // the layer mask's ID
  int32_t below = 0;
  bool group = false;
  sample_format format = sample_format::u8;
  uint8_t seed = 0;  // byte (x, y, c) is seed + 7 x + 13 y + c; 16-bit samples that times 257
};

// The type itself is the index, so the table's order has to follow the numeric values of
// image_type, and a type must lie in 0..5.
int32_t bpp_of(int32_t type) {
  static const int32_t bpp[] = {3, 4, 1, 2, 1, 2};
  return bpp[type];
}

// Layers and their masks in one table: a mask is a grey layer whose offsets are its layer's.
class fake_host : public blend_host {
 public:
  std::map<int32_t, fake_layer> items;
  layer_bounds selection{0, 0, 0, 0};  // in image 1's coordinates; empty: no selection
  // read_rect, read_samples and read_scaled append the ID and rectangle here before they fill the
  // buffer, so a test can check both the order and the place of the reads. read_selection is not
  // recorded.
  std::vector<std::pair<int32_t, pixel_rect>> reads;
  // Takes undo groups, the dialog's opening and closing, and insertions at the top. An insertion
  // above another layer goes into `made` instead, so an empty log means that neither a dialog nor
  // an undo group was used.
  std::vector<std::string> log;
  struct made_layer {
    int32_t width, height, type, x, y;
    int32_t above = 0;
    pixel_rect written;
  };
  std::map<int32_t, made_layer> made;
  std::deque<bool> dialog_answers;  // OK or not, run by run
  // Starts as per_channel while dialog_settings() answers grey, so a test can tell whether a run
  // stored the dialog's mask mode or kept the remembered one.
  blend_settings remembered{0, mask_mode::per_channel};
  int32_t dialog_levels = 0;
  std::optional<layer_choice> dialog_layers;
  blend_settings dialog_settings_given;
  // dialog_run() calls this before it gives its answer, which lets a test change the layers after
  // the dialog has opened and before the run goes on.
  std::function<void()> while_dialog_open;

  void add(int32_t id, fake_layer layer) {
    // The seed follows from the ID and wraps at 256: layer 1 gets 30, layer 2 gets 60 and mask 10
    // gets 300 - 256 = 44. Different seeds make bytes from the wrong layer show up in a
    // comparison. A seed set by the caller is overwritten.
    layer.seed = static_cast<uint8_t>(id * 30);
    if (layer.name.empty()) layer.name = "layer " + std::to_string(id);
    items[id] = layer;
  }
  // Layer 1 over layer 2, 1 with mask 10; all 8 x 6 RGB.
  static fake_host pair() {
    fake_host host;
    host.add(1, {});
    host.add(2, {});
    host.add(10, {});
    host.items.at(1).mask = 10;
    host.items.at(1).below = 2;
    host.items.at(10).type = image_type::gray;
    return host;
  }

  std::vector<int32_t> image_layers() override { return {1, 2}; }
  // Masks share the table with the layers, and the ID tells them apart: 10 and above is no layer.
  // A mask added by a new test needs an ID in that range.
  bool is_image_layer(int32_t id) override { return items.count(id) != 0 && id < 10; }
  bool is_group(int32_t id) override { return items.at(id).group; }
  int32_t layer_mask(int32_t id) override { return items.at(id).mask; }
  int32_t layer_below(int32_t id) override { return items.at(id).below; }
  std::string layer_name(int32_t id) override { return items.at(id).name; }
  layer_bounds mask_bounds(int32_t id) override {
    const fake_layer& l = items.at(id);
    // The selection is returned as it stands, not clipped to the layer, so a test must give one
    // that lies inside image 1. The ends are exclusive: {1, 2, 6, 5} is 5 x 3 pixels.
    if (selection.x2 > selection.x1) return selection;
    return {0, 0, l.width, l.height};
  }
  int32_t layer_bpp(int32_t id) override { return bpp_of(items.at(id).type); }
  int32_t layer_type(int32_t id) override { return items.at(id).type; }
  int32_t layer_width(int32_t id) override { return items.at(id).width; }
  int32_t layer_height(int32_t id) override { return items.at(id).height; }
  void layer_offsets(int32_t id, int32_t& x, int32_t& y) override {
    const fake_layer& l = items.at(id);
    x = l.x;
    y = l.y;
  }
  sample_format layer_format(int32_t id) override { return items.at(id).format; }
  void read_rect(int32_t id, const pixel_rect& r, uint8_t* pixels) override {
    // The rectangle is in the layer's own coordinates and the rows go out packed, without padding.
    // The pattern is defined for any coordinates, so this read does not notice a rectangle beyond
    // the layer; the tests compare `reads` for that.
    reads.emplace_back(id, r);
    const fake_layer& l = items.at(id);
    for (int32_t y = 0; y < r.height; ++y)
      for (int32_t x = 0; x < r.width; ++x)
        for (int32_t c = 0; c < bpp_of(l.type); ++c) *pixels++ = byte_at(l, r.x + x, r.y + y, c);
  }
  void read_samples(int32_t id, const pixel_rect& r, sample_format format, void* out) override {
    reads.emplace_back(id, r);
    // Multiplying by 257 maps 0..255 onto 0..65535 with both ends exact (255 x 257 = 65535), so
    // the conversion back gives the original byte and tests can compare with byte_at().
    EXPECT_EQ(format, sample_format::u16);
    const fake_layer& l = items.at(id);
    auto* samples = static_cast<uint16_t*>(out);
    for (int32_t y = 0; y < r.height; ++y)
      for (int32_t x = 0; x < r.width; ++x)
        for (int32_t c = 0; c < bpp_of(l.type); ++c)
          *samples++ = static_cast<uint16_t>(byte_at(l, r.x + x, r.y + y, c) * 257);
  }
  static uint8_t byte_at(const fake_layer& l, int32_t x, int32_t y, int32_t c) {
    // The steps 7, 13 and 1 differ, so a read shifted by one column, row or channel gives another
    // byte. The sum wraps at 256. Mask 10 at (1, 1) gives 44 + 7 + 13 = 64.
    return static_cast<uint8_t>(l.seed + 7 * x + 13 * y + c);
  }
  // Looks at the width alone, as mask_bounds() does, so the two agree on whether there is a
  // selection.
  bool selection_is_empty() override { return selection.x2 <= selection.x1; }
  // A selection is a fully selected rectangle.
  void read_selection(const pixel_rect& r, uint8_t* values) override {
    for (int32_t y = 0; y < r.height; ++y)
      for (int32_t x = 0; x < r.width; ++x) {
        // The rectangle is taken in canvas coordinates and the selection is in image 1's, hence
        // the subtraction. With image 1 at (5, 9), canvas pixel (6, 11) becomes (1, 2), the first
        // selected pixel of {1, 2, 6, 5}.
        const int32_t lx = r.x + x - items.at(1).x;
        const int32_t ly = r.y + y - items.at(1).y;
        *values++ =
            lx >= selection.x1 && lx < selection.x2 && ly >= selection.y1 && ly < selection.y2 ? 255
                                                                                               : 0;
      }
  }

  void undo_group_start() override { log.push_back("undo_start"); }
  void undo_group_end() override { log.push_back("undo_end"); }
  int32_t create_layer(const char* name, int32_t w, int32_t h, int32_t type) override {
    EXPECT_STREQ(name, "Blended");
    // New IDs start at 100, clear of the layers and masks in `items`. Counting from the size of
    // `made` keeps them unique because nothing is erased from it.
    const int32_t id = 100 + static_cast<int32_t>(made.size());
    made[id] = {w, h, type, 0, 0, 0, {}};
    return id;
  }
  void set_offsets(int32_t id, int32_t x, int32_t y) override {
    made.at(id).x = x;
    made.at(id).y = y;
  }
  void insert_layer(int32_t, int32_t) override { log.push_back("insert at top"); }
  void insert_layer_above(int32_t id, int32_t reference) override { made.at(id).above = reference; }
  void write_rect(int32_t id, const pixel_rect& r, const uint8_t*) override {
    // The rectangle is kept and the pixels are dropped: the recording blends hand back image 1, so
    // what matters is which inputs they got and where the result went.
    made.at(id).written = r;
  }
  void write_samples(int32_t id, const pixel_rect& r, sample_format, const void*) override {
    made.at(id).written = r;
  }
  void progress_init(const char*) override {}
  void progress_update(double) override {}
  void message(const char*) override {}
  void displays_flush() override {}

  void dialog_open(const layer_choice&, const blend_settings&) override {
    ADD_FAILURE() << "the three-menu dialog was opened";
  }
  void mask_dialog_open(const layer_choice& layers, const blend_settings& settings) override {
    log.push_back("dialog_open");
    dialog_layers = layers;
    dialog_settings_given = settings;
  }
  std::optional<layer_choice> dialog_run() override {
    if (while_dialog_open) while_dialog_open();
    // Each dialog run takes one answer off the queue, and an empty queue counts as Cancel. On OK
    // the layers given at opening come back unchanged.
    const bool ok = !dialog_answers.empty() && dialog_answers.front();
    if (!dialog_answers.empty()) dialog_answers.pop_front();
    if (!ok) return std::nullopt;
    return dialog_layers;
  }
  blend_settings dialog_settings() override { return {dialog_levels, mask_mode::grey}; }
  void dialog_close() override { log.push_back("dialog_close"); }
  blend_settings last_settings() override { return remembered; }
  void keep_settings(const blend_settings& s) override { remembered = s; }
  bool read_scaled(int32_t id, const pixel_rect& r, int32_t w, int32_t h,
                   std::vector<float>& pixels, int32_t& bpp) override {
    reads.emplace_back(id, r);
    bpp = bpp_of(items.at(id).type);
    // Every sample holds the layer's ID, so a value in a preview job tells which layer it came
    // from. The recorded rectangle is the one in the layer, before scaling to w x h.
    pixels.assign(static_cast<std::size_t>(w) * h * bpp, static_cast<float>(id));
    return true;
  }
};

// What the blend was handed.
struct blend_call {
  int calls = 0;
  // The -1 marks a value that no blend has recorded. For the levels 0 could not do this, since it
  // is a valid setting that means all levels.
  int32_t width = 0, height = 0, channels = 0, levels = -1, mask_channels = -1;
  std::vector<uint8_t> image2, mask;
  std::vector<float> float_image2, float_mask;
};
// The blend functions take no context argument, so their record is a global. It outlives a test
// and has to be cleared before each run, or an earlier run's counts and buffers remain.
blend_call last;

uint8_t* recording_blend(int32_t width, int32_t height, int32_t channels, int32_t,
                         const uint8_t* image1, const uint8_t* image2, const uint8_t* mask,
                         uint8_t* output, progress_fn, const blend_options& options) {
  const auto n = static_cast<std::size_t>(width) * height;
  last.calls++;
  last.width = width;
  last.height = height;
  last.channels = channels;
  last.levels = options.levels;
  last.mask_channels = options.mask_channels;
  last.image2.assign(image2, image2 + n * channels);
  // Reads one mask value per pixel whatever the options say, which fits the mask_channels of 1
  // that the tests check.
  last.mask.assign(mask, mask + n);
  std::copy(image1, image1 + n * channels, output);
  return output;
}

float* recording_float_blend(int32_t width, int32_t height, int32_t channels, const float* image1,
                             const float* image2, const float* mask, float* output, progress_fn,
                             const blend_options& options) {
  const auto n = static_cast<std::size_t>(width) * height;
  // Width, height and levels are not recorded here, and the byte vectors stay empty. A test of the
  // float path must not check those fields.
  last.calls++;
  last.channels = channels;
  last.mask_channels = options.mask_channels;
  last.float_image2.assign(image2, image2 + n * channels);
  last.float_mask.assign(mask, mask + n);
  std::copy(image1, image1 + n * channels, output);
  return output;
}

run_result run(fake_host& host, bool interactive = false, int32_t levels = 0) {
  // Clearing first is what makes calls == 0 mean that this very run did not blend.
  last = {};
  return run_blend_layer_mask(host, 1, interactive, levels, recording_blend, recording_float_blend);
}

// Needs a fresh host and a cleared `last`, since it takes the absence of calls, layers and log
// entries as proof that nothing changed. A run refused after its dialog has opened cannot be
// checked here, because the log then holds the dialog.
void expect_refused(fake_host& host, const run_result& r, const std::string& text) {
  EXPECT_EQ(r.status, run_status::execution_error);
  EXPECT_EQ(r.message, text);
  EXPECT_EQ(last.calls, 0);
  EXPECT_TRUE(host.made.empty());
  EXPECT_TRUE(host.log.empty()) << "the dialog or an undo group was started";
}

// Each case spoils one thing that a run on pair() needs and compares the whole message. An
// interactive run has the same expectation, so it must refuse before it opens the dialog.
TEST(LayerMaskRun, RefusalsSayWhatToDoAndChangeNothing) {
  const struct {
    const char* what;
    // A plain function pointer: the setup lambdas cannot capture and work on the host alone.
    void (*setup)(fake_host&);
    int32_t levels;
    const char* text;
  } cases[] = {
      {"no layer mask", [](fake_host& h) { h.items.at(1).mask = 0; }, 0,
       "'layer 1' has no layer mask. Please, add one (Layer > Mask > Add Layer Mask...) and paint "
       "it white where 'layer 1' is to show and black where the layer below is, or select the "
       "layer that has the mask."},
      {"nothing below", [](fake_host& h) { h.items.at(1).below = 0; }, 0,
       "There is no layer below 'layer 1' to blend it with. Please, put the layer to blend with "
       "directly below 'layer 1' in the Layers dialog."},
      {"a group below", [](fake_host& h) { h.items.at(2).group = true; }, 0,
       "The layer below 'layer 1', 'layer 2', is a layer group. Please, put a layer that is not "
       "a group directly below 'layer 1', or merge the group first."},
      {"image 1 a group", [](fake_host& h) { h.items.at(1).group = true; }, 0,
       "'layer 1' is a layer group. Please, select a layer that is not a group and has a layer "
       "mask, or merge the group first."},
      {"image 2 with alpha under an opaque image 1",
       [](fake_host& h) { h.items.at(2).type = image_type::rgba; }, 0,
       "'layer 2' has an alpha channel and 'layer 1' has none. Please, add one to 'layer 1' "
       "(Layer > Transparency > Add Alpha Channel)."},
      {"image 2 one pixel short on the right", [](fake_host& h) { h.items.at(2).width = 7; }, 0,
       "'layer 2' does not cover all of 'layer 1' on the canvas. Please, move 'layer 2' so that "
       "it lies under all of 'layer 1', or select a region inside both layers."},
      {"image 2 moved down by one", [](fake_host& h) { h.items.at(2).y = 1; }, 0,
       "'layer 2' does not cover all of 'layer 1' on the canvas. Please, move 'layer 2' so that "
       "it lies under all of 'layer 1', or select a region inside both layers."},
      {"a selection reaching past image 2",
       [](fake_host& h) {
         // Image 1 starts at canvas x = 4, so the selection's columns 2..6 lie at canvas 6..10.
         // Image 2 ends at 8, which leaves two selected columns with nothing under them.
         h.items.at(1).x = 4;
         h.selection = {2, 1, 6, 3};
       },
       0,
       "'layer 2' does not cover all of 'layer 1' inside the selection on the canvas. Please, "
       "move 'layer 2' so that it lies under all of 'layer 1', or select a region inside both "
       "layers."},
      {"negative levels", [](fake_host&) {}, -1,
       "The number of levels must be 0 (all levels) or more, not -1. Please, give 0 or a "
       "positive number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool interactive : {false, true}) {
      fake_host host = fake_host::pair();
      c.setup(host);
      expect_refused(host, run(host, interactive, c.levels), c.text);
    }
  }
}

TEST(LayerMaskRun, DrawableThatIsNotALayerIsRefused) {
  fake_host host = fake_host::pair();
  // The call below passes mask 10 where run() would pass layer 1, so the record has to be cleared
  // by hand.
  last = {};
  const run_result r = run_blend_layer_mask(host, 10, false, 0, recording_blend);
  expect_refused(host, r,
                 "The drawable given is not a layer of this image. Please, select the layer that "
                 "has the layer mask and run the blend again.");
}

// Layer names have no length limit in GIMP; a refusal must quote them whole.
TEST(LayerMaskRun, LongLayerNamesAreQuotedWhole) {
  fake_host host = fake_host::pair();
  const std::string name(600, 'n');
  host.items.at(1).name = name;
  // Without a mask the run refuses with a message that quotes the name twice, at the start and in
  // the advice on painting. Both quotes are checked, and the closing full stop shows that the end
  // of the text was not cut off.
  host.items.at(1).mask = 0;
  const run_result r = run(host);
  EXPECT_EQ(r.message.substr(0, name.size() + 2), "'" + name + "'");
  EXPECT_NE(r.message.find("paint it white where '" + name + "' is to show"), std::string::npos);
  EXPECT_EQ(r.message.back(), '.');
}

// A pasted patch: image 1 smaller than image 2 and inside it, at other offsets, under a
// selection that narrows it further.
TEST(LayerMaskRun, PatchInsideImage2IsReadWhereItLiesOnTheCanvas) {
  for (const bool selected : {false, true}) {
    SCOPED_TRACE(selected ? "selection" : "whole layer");
    fake_host host = fake_host::pair();
    // The photo covers canvas x -3..17 and y 2..17. Image 1, 8 x 6 at (5, 9), covers 5..13 and
    // 9..15 and so lies wholly inside it.
    fake_layer& photo = host.items.at(2);
    photo.width = 20;
    photo.height = 15;
    photo.x = -3;
    photo.y = 2;
    host.items.at(1).x = 5;
    host.items.at(1).y = 9;
    host.items.at(10).x = 5;
    host.items.at(10).y = 9;
    if (selected) host.selection = {1, 2, 6, 5};
    const run_result r = run(host, false, 3);
    ASSERT_EQ(r.status, run_status::success) << r.message;
    const pixel_rect rect = selected ? pixel_rect{1, 2, 5, 3} : pixel_rect{0, 0, 8, 6};
    ASSERT_EQ(host.reads.size(), 3u);
    // Image 1's origin falls at (5 - (-3), 9 - 2) = (8, 7) in image 2, hence the shift. The mask
    // shares image 1's offsets and is read at the same rectangle. The order of the reads is part
    // of the check.
    const std::pair<int32_t, pixel_rect> want[] = {
        {1, rect}, {2, {rect.x + 8, rect.y + 7, rect.width, rect.height}}, {10, rect}};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(host.reads[i].first, want[i].first);
      EXPECT_EQ(host.reads[i].second.x, want[i].second.x);
      EXPECT_EQ(host.reads[i].second.y, want[i].second.y);
      EXPECT_EQ(host.reads[i].second.width, want[i].second.width);
      EXPECT_EQ(host.reads[i].second.height, want[i].second.height);
    }
    // One grey mask value weights every channel.
    EXPECT_EQ(last.mask_channels, 1);
    // The recorder copies width x height mask values, so this size checks the area the blend was
    // given: 5 x 3 = 15 under the selection, 48 without it.
    EXPECT_EQ(last.mask.size(), static_cast<std::size_t>(rect.width) * rect.height);
    EXPECT_EQ(last.levels, 3);
    ASSERT_EQ(host.made.size(), 1u);
    const fake_host::made_layer& m = host.made.begin()->second;
    // The new layer has image 1's full size and place even under a selection; the selection
    // narrows just the rectangle written into it.
    EXPECT_EQ(m.width, 8);
    EXPECT_EQ(m.height, 6);
    EXPECT_EQ(m.x, 5);
    EXPECT_EQ(m.y, 9);
    EXPECT_EQ(m.above, 1);
    // A partial selection leaves pixels unwritten: the alpha variant shows the layers below.
    EXPECT_EQ(m.type, selected ? image_type::rgba : image_type::rgb);
    EXPECT_EQ(m.written.x, rect.x);
    EXPECT_EQ(m.written.width, rect.width);
    // One call adds the filled layer: no undo group, no insertion at the top.
    EXPECT_TRUE(host.log.empty());
  }
}

TEST(LayerMaskRun, OpaqueImage2UnderImage1WithAlphaIsBlendedAsOpaque) {
  fake_host host = fake_host::pair();
  host.items.at(1).type = image_type::rgba;
  ASSERT_EQ(run(host).status, run_status::success);
  ASSERT_EQ(last.channels, 4);
  // Image 2 has three bytes per pixel and the blend gets four, so the check walks pixel by pixel:
  // the colours must keep their places at i * 4 + c, and the added alpha must be 255.
  const fake_layer& l2 = host.items.at(2);
  for (int32_t i = 0; i < 8 * 6; ++i) {
    const int32_t x = i % 8, y = i / 8;
    for (int32_t c = 0; c < 3; ++c)
      ASSERT_EQ(last.image2[i * 4 + c], fake_host::byte_at(l2, x, y, c)) << i;
    ASSERT_EQ(last.image2[i * 4 + 3], 255) << i;
  }
  EXPECT_EQ(host.made.begin()->second.type, image_type::rgba);
}

TEST(LayerMaskRun, SixteenBitLayersAndMaskTakeTheFloatPath) {
  fake_host host = fake_host::pair();
  host.items.at(1).type = image_type::rgba;
  // The layers and the mask are all switched to 16 bits, and the float recorder is the one that
  // fills the vectors checked below.
  for (const int32_t id : {1, 2, 10}) host.items.at(id).format = sample_format::u16;
  ASSERT_EQ(run(host).status, run_status::success);
  ASSERT_EQ(last.calls, 1);
  EXPECT_EQ(last.mask_channels, 1);
  // The 16-bit samples of bytes come in as the bytes' own values; image 2 gains alpha 255.
  EXPECT_EQ(last.float_mask[9], fake_host::byte_at(host.items.at(10), 1, 1, 0));
  // With four channels, index 3 is the first pixel's alpha and index 4 the red of pixel (1, 0): 60
  // + 7 = 67. In the 8-wide mask, index 9 is pixel (1, 1).
  EXPECT_EQ(last.float_image2[3], 255.0f);
  EXPECT_EQ(last.float_image2[4], fake_host::byte_at(host.items.at(2), 1, 0, 0));
}

TEST(LayerMaskRun, DialogNamesTheLayersAndKeepsItsLevelsBesideTheRememberedMaskMode) {
  fake_host host = fake_host::pair();
  host.remembered = {5, mask_mode::per_channel};
  host.dialog_answers = {true};
  host.dialog_levels = 4;
  // Three level counts compete: 5 remembered, 9 in the call and 4 from the dialog. The dialog must
  // open on 5, and the blend must use 4.
  ASSERT_EQ(run(host, true, 9).status, run_status::success);
  ASSERT_TRUE(host.dialog_layers.has_value());
  EXPECT_EQ(host.dialog_layers->image1, 1);
  EXPECT_EQ(host.dialog_layers->image2, 2);
  EXPECT_EQ(host.dialog_layers->mask, 10);
  EXPECT_EQ(host.dialog_settings_given.levels, 5);
  EXPECT_EQ(last.levels, 4);
  EXPECT_EQ(host.remembered.levels, 4);
  // The fake dialog answers grey, so this holds only if the run stores the dialog's levels and
  // leaves the remembered mask mode alone.
  EXPECT_EQ(host.remembered.mask_mode, mask_mode::per_channel);
}

TEST(LayerMaskRun, CancelledDialogChangesNothing) {
  fake_host host = fake_host::pair();
  host.remembered = {5, mask_mode::grey};
  // No answer is queued, so the dialog is cancelled. The 2 it would have given must not replace
  // the remembered 5.
  host.dialog_levels = 2;
  const run_result r = run(host, true);
  EXPECT_EQ(r.status, run_status::cancel);
  EXPECT_EQ(last.calls, 0);
  EXPECT_TRUE(host.made.empty());
  EXPECT_EQ(host.remembered.levels, 5);
  EXPECT_EQ(host.log, (std::vector<std::string>{"dialog_open", "dialog_close"}));
}

TEST(LayerMaskRun, MaskDeletedWhileTheDialogIsOpenIsRefusedAfterOk) {
  fake_host host = fake_host::pair();
  host.dialog_answers = {true};
  // The mask is still there when the run first checks the layers and gone when OK comes back, so
  // the run has to look the layers up again after the dialog.
  host.while_dialog_open = [&host] { host.items.at(1).mask = 0; };
  const run_result r = run(host, true);
  EXPECT_EQ(r.status, run_status::execution_error);
  EXPECT_NE(r.message.find("has no layer mask"), std::string::npos) << r.message;
  EXPECT_TRUE(host.made.empty());
}

TEST(LayerMaskRun, PreviewReadsThePatchOfImage2AndWidensItsAlpha) {
  fake_host host = fake_host::pair();
  // Image 1 has grey and alpha while image 2 has grey alone, so the preview must widen image 2
  // from one channel to two.
  host.items.at(1).type = image_type::graya;
  fake_layer& photo = host.items.at(2);
  photo.type = image_type::gray;
  photo.width = 20;
  photo.height = 15;
  photo.x = -3;
  photo.y = -2;
  std::string problem;
  const std::optional<preview_job> job = prepare_layer_mask_preview(host, 1, 0, problem);
  ASSERT_TRUE(job.has_value()) << problem;
  EXPECT_EQ(job->channels, 2);
  EXPECT_EQ(job->mask_channels, 1);
  EXPECT_EQ(job->mask_mode, mask_mode::grey);
  ASSERT_EQ(job->image2.size(), 8u * 6 * 2);
  // The fake scaling fills image 2 with its ID, so the first sample is 2 and the alpha added after
  // it is 255.
  EXPECT_EQ(job->image2[0], 2);
  EXPECT_EQ(job->image2[1], 255);
  ASSERT_EQ(host.reads.size(), 3u);
  // Image 1 lies at the canvas origin and image 2 at (-3, -2), so the patch starts at (3, 2) in
  // image 2.
  EXPECT_EQ(host.reads[1].second.x, 3);
  EXPECT_EQ(host.reads[1].second.y, 2);
  // The frame the worker would draw comes from the real engine.
  EXPECT_EQ(compute_preview(*job).pixels.size(), 8u * 6 * 2);

  // The same host without its mask: the preview must give no job and report the run's reason in
  // `problem`.
  host.items.at(1).mask = 0;
  EXPECT_FALSE(prepare_layer_mask_preview(host, 1, 0, problem).has_value());
  EXPECT_NE(problem.find("has no layer mask"), std::string::npos);
}

}  // namespace
}  // namespace sorvane::plugin
