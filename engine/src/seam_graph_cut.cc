// The seam between two overlapping images: a minimum s-t cut of the overlap's 4-neighbour grid,
// found by Boykov and Kolmogorov's augmenting-path max-flow (two search trees that are grown,
// augmented and repaired instead of rebuilt), which is fast on grid graphs with short paths.
//
// Nodes are the overlap pixels; an edge joins 4-neighbours, both directions with capacity
// d(p) + d(q) + 1 (d in 1/16 levels; the 1 prefers the shorter of two cuts of equal cost). A
// node next to image 1's own pixels is tied to the source, one next to image 2's to the sink,
// by a capacity no cut pays: above the sum of a node's four edges, so that moving the node to
// its terminal's side is always cheaper than cutting the tie. Everything is integer and runs
// in one fixed order, so the mask does not depend on threads or SIMD.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "seam_internal.h"
#include "sorvane/seam.h"

namespace sorvane {
namespace {

using index_t = std::ptrdiff_t;

// d at its largest: every colour channel differing by the whole range, in 1/16 levels.
constexpr int32_t D_SCALE = 16;
constexpr int32_t D_MAX = D_SCALE * 3 * 255;
constexpr int32_t EDGE_MAX = 2 * D_MAX + 1;
constexpr int32_t TIE = 4 * EDGE_MAX + 1;

int32_t colour_channels(int32_t channels) { return channels >= 3 ? 3 : 1; }
bool has_alpha(int32_t channels) { return channels == 2 || channels == 4; }

// Coverage and per-pixel cost of a pair of images, the inputs of the cut.
struct seam_input {
  int32_t width = 0;
  int32_t height = 0;
  // Per pixel: bit 0 image 1 has content, bit 1 image 2 has.
  std::vector<uint8_t> cover;
  std::vector<int32_t> d;  // meaningful in the overlap only
};

template <typename T>
bool covered(const T* pixel, int32_t channels) {
  if (!has_alpha(channels)) return true;
  return pixel[channels - 1] > T{0};
}

int32_t pixel_cost(const uint8_t* a, const uint8_t* b, int32_t colours) {
  int32_t sum = 0;
  for (int32_t k = 0; k < colours; ++k) sum += std::abs(int32_t{a[k]} - int32_t{b[k]});
  return sum * D_SCALE;
}

int32_t pixel_cost(const float* a, const float* b, int32_t colours) {
  float sum = 0.0f;
  for (int32_t k = 0; k < colours; ++k) sum += std::fabs(a[k] - b[k]);
  const float scaled = sum * static_cast<float>(D_SCALE);
  // Beyond the byte range is as different as pixels get; NaN too.
  if (!(scaled < static_cast<float>(D_MAX))) return D_MAX;
  // Not negative, so truncation is the floor.
  return static_cast<int32_t>(scaled + 0.5f);
}

void check_arguments(int32_t width, int32_t height, int32_t channels, const void* image1,
                     const void* image2, const void* mask) {
  if (width < 1 || width > MAX_SIDE || height < 1 || height > MAX_SIDE) {
    throw std::invalid_argument("seam: width and height must be 1 to 2^23, not " +
                                std::to_string(width) + " x " + std::to_string(height));
  }
  if (channels < 1 || channels > 4) {
    throw std::invalid_argument("seam: channels must be 1 to 4, not " + std::to_string(channels));
  }
  if (image1 == nullptr || image2 == nullptr || mask == nullptr) {
    throw std::invalid_argument("seam: image1, image2 and mask must not be null");
  }
}

// The inputs of the cut over the rectangle of w x h pixels at (x0, y0) of a canvas `stride`
// pixels wide.
template <typename T>
seam_input read_input(int32_t x0, int32_t y0, int32_t w, int32_t h, int32_t stride,
                      int32_t channels, const T* image1, const T* image2) {
  seam_input in;
  in.width = w;
  in.height = h;
  const auto n = static_cast<std::size_t>(index_t{w} * h);
  in.cover.resize(n);
  in.d.resize(n);
  const int32_t colours = colour_channels(channels);
  for (int32_t y = 0; y < h; ++y) {
    const index_t row = (index_t{y0 + y} * stride + x0) * channels;
    for (int32_t x = 0; x < w; ++x) {
      const T* a = image1 + row + index_t{x} * channels;
      const T* b = image2 + row + index_t{x} * channels;
      const uint8_t c =
          static_cast<uint8_t>((covered(a, channels) ? 1 : 0) | (covered(b, channels) ? 2 : 0));
      const auto i = static_cast<std::size_t>(index_t{y} * w + x);
      in.cover[i] = c;
      in.d[i] = c == 3 ? pixel_cost(a, b, colours) : 0;
    }
  }
  return in;
}

// Boykov-Kolmogorov max-flow on a graph of at most four neighbours per node. Direction k of a
// node leads to neighbour nbr[4i + k]; its reverse is direction k ^ 1 of that neighbour.
class grid_max_flow {
 public:
  static constexpr int8_t NO_PARENT = -1;
  static constexpr int8_t TERMINAL = 4;
  static constexpr int8_t ORPHAN = 5;

  explicit grid_max_flow(index_t nodes)
      : nbr_(static_cast<std::size_t>(4 * nodes), -1),
        cap_(static_cast<std::size_t>(4 * nodes), 0),
        tr_(static_cast<std::size_t>(nodes), 0),
        parent_(static_cast<std::size_t>(nodes), NO_PARENT),
        sink_(static_cast<std::size_t>(nodes), 0),
        active_(static_cast<std::size_t>(nodes), 0),
        ts_(static_cast<std::size_t>(nodes), 0),
        dist_(static_cast<std::size_t>(nodes), 0) {}

  // Joins a and b (direction k from a, k ^ 1 from b) with capacity c both ways.
  void add_edge(int32_t a, int32_t k, int32_t b, int32_t c) {
    nbr_[at(a, k)] = b;
    nbr_[at(b, k ^ 1)] = a;
    cap_[at(a, k)] = c;
    cap_[at(b, k ^ 1)] = c;
  }
  // Capacity from the source minus capacity to the sink; their common part flows at once.
  void set_terminals(int32_t a, int32_t from_source, int32_t to_sink) {
    tr_[static_cast<std::size_t>(a)] = from_source - to_sink;
  }

  void run();

  // Nodes reachable from the source in the residual graph: the source side of a minimum cut.
  std::vector<uint8_t> source_side() const;

  int32_t neighbour(int32_t a, int32_t k) const { return nbr_[at(a, k)]; }

 private:
  static std::size_t at(int32_t a, int32_t k) { return static_cast<std::size_t>(a) * 4 + k; }
  std::size_t ix(int32_t a) const { return static_cast<std::size_t>(a); }

  void activate(int32_t a) {
    if (!active_[ix(a)]) {
      active_[ix(a)] = 1;
      queue_.push_back(a);
    }
  }
  int32_t next_active() {
    while (!queue_.empty()) {
      const int32_t a = queue_.front();
      queue_.pop_front();
      active_[ix(a)] = 0;
      if (parent_[ix(a)] != NO_PARENT) return a;
    }
    return -1;
  }
  void make_orphan(int32_t a) {
    parent_[ix(a)] = ORPHAN;
    orphans_.push_back(a);
  }
  void augment(int32_t s_end, int32_t k_mid);
  void adopt(int32_t a);

  std::vector<int32_t> nbr_;
  std::vector<int32_t> cap_;  // residual capacity of each direction
  std::vector<int32_t> tr_;
  std::vector<int8_t> parent_;  // direction towards the parent, or one of the markers
  std::vector<uint8_t> sink_;   // in the sink's tree
  std::vector<uint8_t> active_;
  std::vector<int32_t> ts_;  // when dist_ was last known right
  std::vector<int32_t> dist_;
  std::deque<int32_t> queue_;
  std::deque<int32_t> orphans_;
  int32_t time_ = 0;
};

void grid_max_flow::run() {
  const auto nodes = static_cast<int32_t>(tr_.size());
  for (int32_t a = 0; a < nodes; ++a) {
    if (tr_[ix(a)] != 0) {
      parent_[ix(a)] = TERMINAL;
      sink_[ix(a)] = tr_[ix(a)] < 0 ? 1 : 0;
      ts_[ix(a)] = 0;
      dist_[ix(a)] = 1;
      activate(a);
    }
  }
  int32_t current = -1;
  for (;;) {
    int32_t a = current;
    if (a >= 0) {
      active_[ix(a)] = 0;
      if (parent_[ix(a)] == NO_PARENT) a = -1;
    }
    if (a < 0) a = next_active();
    if (a < 0) break;

    // Grow a's tree by one step; stop at the first edge into the other tree.
    int32_t s_end = -1, k_mid = -1;
    if (!sink_[ix(a)]) {
      for (int32_t k = 0; k < 4; ++k) {
        const int32_t b = nbr_[at(a, k)];
        if (b < 0 || cap_[at(a, k)] == 0) continue;
        if (parent_[ix(b)] == NO_PARENT) {
          sink_[ix(b)] = 0;
          parent_[ix(b)] = static_cast<int8_t>(k ^ 1);
          ts_[ix(b)] = ts_[ix(a)];
          dist_[ix(b)] = dist_[ix(a)] + 1;
          activate(b);
        } else if (sink_[ix(b)]) {
          s_end = a;
          k_mid = k;
          break;
        } else if (ts_[ix(b)] <= ts_[ix(a)] && dist_[ix(b)] > dist_[ix(a)]) {
          parent_[ix(b)] = static_cast<int8_t>(k ^ 1);
          ts_[ix(b)] = ts_[ix(a)];
          dist_[ix(b)] = dist_[ix(a)] + 1;
        }
      }
    } else {
      for (int32_t k = 0; k < 4; ++k) {
        const int32_t b = nbr_[at(a, k)];
        if (b < 0 || cap_[at(b, k ^ 1)] == 0) continue;
        if (parent_[ix(b)] == NO_PARENT) {
          sink_[ix(b)] = 1;
          parent_[ix(b)] = static_cast<int8_t>(k ^ 1);
          ts_[ix(b)] = ts_[ix(a)];
          dist_[ix(b)] = dist_[ix(a)] + 1;
          activate(b);
        } else if (!sink_[ix(b)]) {
          s_end = b;
          k_mid = k ^ 1;
          break;
        } else if (ts_[ix(b)] <= ts_[ix(a)] && dist_[ix(b)] > dist_[ix(a)]) {
          parent_[ix(b)] = static_cast<int8_t>(k ^ 1);
          ts_[ix(b)] = ts_[ix(a)];
          dist_[ix(b)] = dist_[ix(a)] + 1;
        }
      }
    }

    if (s_end >= 0) {
      ++time_;
      // a stays the node to grow from next, without joining the queue twice.
      active_[ix(a)] = 1;
      current = a;
      augment(s_end, k_mid);
      while (!orphans_.empty()) {
        const int32_t o = orphans_.front();
        orphans_.pop_front();
        adopt(o);
      }
    } else {
      current = -1;
    }
  }
}

void grid_max_flow::augment(int32_t s_end, int32_t k_mid) {
  const int32_t t_end = nbr_[at(s_end, k_mid)];
  int32_t bottleneck = cap_[at(s_end, k_mid)];
  int32_t a = s_end;
  while (parent_[ix(a)] != TERMINAL) {
    const int32_t k = parent_[ix(a)];
    const int32_t p = nbr_[at(a, k)];
    bottleneck = std::min(bottleneck, cap_[at(p, k ^ 1)]);
    a = p;
  }
  bottleneck = std::min(bottleneck, tr_[ix(a)]);
  int32_t b = t_end;
  while (parent_[ix(b)] != TERMINAL) {
    bottleneck = std::min(bottleneck, cap_[at(b, parent_[ix(b)])]);
    b = nbr_[at(b, parent_[ix(b)])];
  }
  bottleneck = std::min(bottleneck, -tr_[ix(b)]);

  cap_[at(s_end, k_mid)] -= bottleneck;
  cap_[at(t_end, k_mid ^ 1)] += bottleneck;
  for (a = s_end;;) {
    const int32_t k = parent_[ix(a)];
    if (k == TERMINAL) {
      tr_[ix(a)] -= bottleneck;
      if (tr_[ix(a)] == 0) make_orphan(a);
      break;
    }
    const int32_t p = nbr_[at(a, k)];
    cap_[at(p, k ^ 1)] -= bottleneck;
    cap_[at(a, k)] += bottleneck;
    if (cap_[at(p, k ^ 1)] == 0) make_orphan(a);
    a = p;
  }
  for (a = t_end;;) {
    const int32_t k = parent_[ix(a)];
    if (k == TERMINAL) {
      tr_[ix(a)] += bottleneck;
      if (tr_[ix(a)] == 0) make_orphan(a);
      break;
    }
    const int32_t q = nbr_[at(a, k)];
    cap_[at(a, k)] -= bottleneck;
    cap_[at(q, k ^ 1)] += bottleneck;
    if (cap_[at(a, k)] == 0) make_orphan(a);
    a = q;
  }
}

void grid_max_flow::adopt(int32_t a) {
  const bool in_sink = sink_[ix(a)] != 0;
  constexpr int32_t INFINITE = INT32_MAX;
  int32_t best_k = -1, best_d = INFINITE;
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t b = nbr_[at(a, k)];
    if (b < 0 || (sink_[ix(b)] != 0) != in_sink || parent_[ix(b)] == NO_PARENT) continue;
    // A source-tree parent must reach a through a residual edge b -> a, a sink-tree one from a.
    if ((in_sink ? cap_[at(a, k)] : cap_[at(b, k ^ 1)]) == 0) continue;
    // Follow b to its root: a terminal makes it a valid parent, an orphan does not.
    int32_t d = 0;
    for (int32_t c = b;;) {
      if (ts_[ix(c)] == time_) {
        d += dist_[ix(c)];
        break;
      }
      const int8_t pk = parent_[ix(c)];
      ++d;
      if (pk == TERMINAL) {
        ts_[ix(c)] = time_;
        dist_[ix(c)] = 1;
        break;
      }
      if (pk == ORPHAN) {
        d = INFINITE;
        break;
      }
      c = nbr_[at(c, pk)];
    }
    if (d == INFINITE) continue;
    if (d < best_d) {
      best_d = d;
      best_k = k;
    }
    // Remember the distances found along the way for the next orphans.
    for (int32_t c = b; ts_[ix(c)] != time_; c = nbr_[at(c, parent_[ix(c)])]) {
      ts_[ix(c)] = time_;
      dist_[ix(c)] = d--;
    }
  }
  if (best_k >= 0) {
    parent_[ix(a)] = static_cast<int8_t>(best_k);
    ts_[ix(a)] = time_;
    dist_[ix(a)] = best_d + 1;
    return;
  }
  // No parent: a leaves its tree; its children become orphans, its neighbours that may reach
  // it again become active.
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t b = nbr_[at(a, k)];
    if (b < 0 || (sink_[ix(b)] != 0) != in_sink || parent_[ix(b)] == NO_PARENT) continue;
    if ((in_sink ? cap_[at(a, k)] : cap_[at(b, k ^ 1)]) != 0) activate(b);
    const int8_t pk = parent_[ix(b)];
    if (pk != TERMINAL && pk != ORPHAN && nbr_[at(b, pk)] == a) make_orphan(b);
  }
  parent_[ix(a)] = NO_PARENT;
}

std::vector<uint8_t> grid_max_flow::source_side() const {
  const auto nodes = static_cast<int32_t>(tr_.size());
  std::vector<uint8_t> side(ix(nodes), 0);
  std::vector<int32_t> stack;
  for (int32_t a = 0; a < nodes; ++a) {
    if (tr_[ix(a)] > 0) {
      side[ix(a)] = 1;
      stack.push_back(a);
    }
  }
  while (!stack.empty()) {
    const int32_t a = stack.back();
    stack.pop_back();
    for (int32_t k = 0; k < 4; ++k) {
      const int32_t b = nbr_[at(a, k)];
      if (b >= 0 && !side[ix(b)] && cap_[at(a, k)] > 0) {
        side[ix(b)] = 1;
        stack.push_back(b);
      }
    }
  }
  return side;
}

// Directions of the grid: left, right, up, down (k ^ 1 is the opposite).
constexpr int32_t DX[4] = {-1, 1, 0, 0};
constexpr int32_t DY[4] = {0, 0, -1, 1};

// What a pixel is to one cut: outside every image, one image's own pixel, an overlap pixel
// the cut decides, or an overlap pixel whose side is already fixed.
enum pixel_state : uint8_t { NONE = 0, OWN1 = 1, OWN2 = 2, FREE = 3, FIXED1 = 4, FIXED2 = 5 };

// Cuts the FREE pixels: each one tied to image 1 or 2 where it touches its own pixels, and
// joined to a fixed neighbour by their edge's capacity, which the cut pays when it leaves the
// neighbour on the other side. label gets 1 for the FREE pixels on image 1's side, 0 for the
// others; other pixels are left alone.
void cut_free(const seam_input& in, const std::vector<uint8_t>& state,
              std::vector<uint8_t>& label) {
  const int32_t w = in.width, h = in.height;
  const index_t n = index_t{w} * h;
  // Free pixels become nodes in row order; the graph is built in that order too.
  std::vector<int32_t> node(static_cast<std::size_t>(n), -1);
  index_t count = 0;
  for (index_t i = 0; i < n; ++i) {
    if (state[static_cast<std::size_t>(i)] == FREE) node[static_cast<std::size_t>(i)] = count++;
  }
  if (count == 0) return;
  if (count > INT32_MAX / 4) {
    throw std::invalid_argument("seam: an overlap of more than 2^29 pixels is not supported");
  }
  grid_max_flow graph(count);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const index_t i = index_t{y} * w + x;
      const int32_t a = node[static_cast<std::size_t>(i)];
      if (a < 0) continue;
      const int32_t da = in.d[static_cast<std::size_t>(i)];
      int32_t source = 0, sink = 0;
      bool to1 = false, to2 = false;
      for (int32_t k = 0; k < 4; ++k) {
        const int32_t nx = x + DX[k], ny = y + DY[k];
        if (nx < 0 || nx >= w || ny < 0 || ny >= h) continue;
        const auto j = static_cast<std::size_t>(index_t{ny} * w + nx);
        const int32_t edge = da + in.d[j] + 1;
        switch (state[j]) {
          case OWN1:
            to1 = true;
            break;
          case OWN2:
            to2 = true;
            break;
          case FIXED1:
            source += edge;
            break;
          case FIXED2:
            sink += edge;
            break;
          case FREE:
            // Each edge once, from its left or upper end.
            if (k == 1 || k == 3) graph.add_edge(a, k, node[j], edge);
            break;
          default:
            break;
        }
      }
      // One tie per image however many own pixels touch: a pixel next to both is free.
      graph.set_terminals(a, source + (to1 ? TIE : 0), sink + (to2 ? TIE : 0));
    }
  }
  graph.run();
  const std::vector<uint8_t> side = graph.source_side();
  for (index_t i = 0; i < n; ++i) {
    const int32_t a = node[static_cast<std::size_t>(i)];
    if (a >= 0) label[static_cast<std::size_t>(i)] = side[static_cast<std::size_t>(a)];
  }
}

index_t overlap_count(const seam_input& in) {
  index_t count = 0;
  for (const uint8_t c : in.cover) count += c == 3 ? 1 : 0;
  return count;
}

// Half the size: a block of 2 x 2 pixels is overlap when all of its pixels are, and otherwise
// the own part of the image with more own pixels in it (image 1 on a tie), or nothing; its d
// is the mean of its pixels' d, so that every level keeps the full range.
seam_input coarsen(const seam_input& in) {
  seam_input out;
  out.width = (in.width + 1) / 2;
  out.height = (in.height + 1) / 2;
  const auto size = static_cast<std::size_t>(index_t{out.width} * out.height);
  out.cover.assign(size, 0);
  out.d.assign(size, 0);
  for (int32_t y = 0; y < out.height; ++y) {
    for (int32_t x = 0; x < out.width; ++x) {
      int32_t counts[4] = {0, 0, 0, 0}, total = 0, sum = 0;
      for (int32_t dy = 0; dy < 2; ++dy) {
        for (int32_t dx = 0; dx < 2; ++dx) {
          const int32_t fx = 2 * x + dx, fy = 2 * y + dy;
          if (fx >= in.width || fy >= in.height) continue;
          const auto i = static_cast<std::size_t>(index_t{fy} * in.width + fx);
          ++counts[in.cover[i]];
          ++total;
          sum += in.d[i];
        }
      }
      const auto j = static_cast<std::size_t>(index_t{y} * out.width + x);
      if (counts[3] == total) {
        out.cover[j] = 3;
        out.d[j] = (sum + total / 2) / total;
      } else if (counts[1] + counts[2] > 0) {
        out.cover[j] = counts[1] >= counts[2] ? 1 : 2;
      }
    }
  }
  return out;
}

// An exact cut on overlaps up to this many pixels; larger ones are cut on a coarser level first
// and refined in a band around that cut. Each halving makes the graph about 4 times smaller, and
// the max-flow's time grows faster than its size on noisy overlaps (0.48 s for 112,000 pixels,
// 4.5 s for 450,000 on one core of the development machine), so the coarsest cut stays small.
constexpr index_t EXACT_PIXELS = index_t{1} << 16;
// The band: fine pixels whose coarse block lies within this many blocks of the coarse cut.
constexpr int32_t BAND_BLOCKS = 3;

// Marks the blocks of `coarse` within BAND_BLOCKS of a block whose overlap neighbour lies on the
// other side of its cut.
std::vector<uint8_t> band_near_cut(const seam_input& coarse, const std::vector<uint8_t>& label) {
  const int32_t w = coarse.width, h = coarse.height;
  const auto size = static_cast<std::size_t>(index_t{w} * h);
  std::vector<uint8_t> mark(size, 0), wide(size, 0);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const auto i = static_cast<std::size_t>(index_t{y} * w + x);
      if (coarse.cover[i] != 3) continue;
      for (int32_t k = 0; k < 4; ++k) {
        const int32_t nx = x + DX[k], ny = y + DY[k];
        if (nx < 0 || nx >= w || ny < 0 || ny >= h) continue;
        const auto j = static_cast<std::size_t>(index_t{ny} * w + nx);
        if (coarse.cover[j] == 3 && label[j] != label[i]) mark[i] = 1;
      }
    }
  }
  // Dilated by BAND_BLOCKS, rows first, then columns.
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      uint8_t v = 0;
      for (int32_t t = std::max(0, x - BAND_BLOCKS); t <= std::min(w - 1, x + BAND_BLOCKS); ++t) {
        v |= mark[static_cast<std::size_t>(index_t{y} * w + t)];
      }
      wide[static_cast<std::size_t>(index_t{y} * w + x)] = v;
    }
  }
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      uint8_t v = 0;
      for (int32_t t = std::max(0, y - BAND_BLOCKS); t <= std::min(h - 1, y + BAND_BLOCKS); ++t) {
        v |= wide[static_cast<std::size_t>(index_t{t} * w + x)];
      }
      mark[static_cast<std::size_t>(index_t{y} * w + x)] = v;
    }
  }
  return mark;
}

std::vector<uint8_t> states_of(const seam_input& in) {
  std::vector<uint8_t> state(in.cover.size());
  for (std::size_t i = 0; i < state.size(); ++i) {
    const uint8_t c = in.cover[i];
    state[i] = c == 3 ? FREE : (c == 1 ? OWN1 : (c == 2 ? OWN2 : NONE));
  }
  return state;
}

// Labels of every overlap pixel of `in`: 1 on image 1's side of the cut.
std::vector<uint8_t> cut_labels(const seam_input& in, index_t exact_pixels) {
  std::vector<uint8_t> state = states_of(in);
  std::vector<uint8_t> label(in.cover.size(), 0);
  if (overlap_count(in) <= exact_pixels || std::min(in.width, in.height) < 8) {
    cut_free(in, state, label);
    return label;
  }
  const seam_input coarse = coarsen(in);
  const std::vector<uint8_t> coarse_label = cut_labels(coarse, exact_pixels);
  const std::vector<uint8_t> band = band_near_cut(coarse, coarse_label);
  for (int32_t y = 0; y < in.height; ++y) {
    for (int32_t x = 0; x < in.width; ++x) {
      const auto i = static_cast<std::size_t>(index_t{y} * in.width + x);
      if (state[i] != FREE) continue;
      const auto j = static_cast<std::size_t>(index_t{y / 2} * coarse.width + x / 2);
      // Pixels of blocks that were not all overlap have no coarse side: they are cut anew.
      if (coarse.cover[j] != 3 || band[j]) continue;
      state[i] = coarse_label[j] ? FIXED1 : FIXED2;
      label[i] = coarse_label[j];
    }
  }
  cut_free(in, state, label);
  return label;
}

// Cuts the overlap of `in`, the rectangle at (x0, y0) of a canvas `stride` pixels wide, and
// writes its overlap pixels' side into the canvas's mask.
void cut_overlap(const seam_input& in, int32_t x0, int32_t y0, int32_t stride, uint8_t* mask,
                 index_t exact_pixels) {
  const int32_t w = in.width, h = in.height;
  const index_t n = index_t{w} * h;
  const std::vector<uint8_t> label = cut_labels(in, exact_pixels);

  // Parts of the overlap that touch none of image 2's own pixels keep image 1.
  std::vector<uint8_t> joined2(static_cast<std::size_t>(n), 0);
  std::vector<index_t> stack;
  auto at = [&](int32_t x, int32_t y) { return static_cast<std::size_t>(index_t{y} * w + x); };
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      if (in.cover[at(x, y)] != 3) continue;
      for (int32_t k = 0; k < 4; ++k) {
        const int32_t nx = x + DX[k], ny = y + DY[k];
        if (nx < 0 || nx >= w || ny < 0 || ny >= h || in.cover[at(nx, ny)] != 2) continue;
        joined2[at(x, y)] = 1;
        stack.push_back(static_cast<index_t>(at(x, y)));
        break;
      }
    }
  }
  while (!stack.empty()) {
    const index_t i = stack.back();
    stack.pop_back();
    const auto x = static_cast<int32_t>(i % w), y = static_cast<int32_t>(i / w);
    for (int32_t k = 0; k < 4; ++k) {
      const int32_t nx = x + DX[k], ny = y + DY[k];
      if (nx < 0 || nx >= w || ny < 0 || ny >= h) continue;
      const std::size_t j = at(nx, ny);
      if (in.cover[j] == 3 && !joined2[j]) {
        joined2[j] = 1;
        stack.push_back(static_cast<index_t>(j));
      }
    }
  }
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const std::size_t u = at(x, y);
      if (in.cover[u] != 3) continue;
      mask[index_t{y0 + y} * stride + x0 + x] = (label[u] || !joined2[u]) ? 255 : 0;
    }
  }
}

template <typename T>
uint8_t* find_seam_of(int32_t width, int32_t height, int32_t channels, const T* image1,
                      const T* image2, uint8_t* mask, index_t exact_pixels = EXACT_PIXELS) {
  check_arguments(width, height, channels, image1, image2, mask);
  // Own pixels first, over the whole canvas; the cut needs only the overlap's bounding box.
  bool own1 = false, own2 = false;
  int32_t left = width, right = -1, top = height, bottom = -1;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const index_t i = index_t{y} * width + x;
      const bool a = covered(image1 + i * channels, channels);
      const bool b = covered(image2 + i * channels, channels);
      mask[i] = a && !b ? 255 : 0;
      own1 |= a && !b;
      own2 |= b && !a;
      if (a && b) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  if (right < 0) {
    throw std::invalid_argument(
        "the images do not overlap, so there is no seam to find: place them so that they share "
        "part of the canvas");
  }
  if (!own1 && !own2) {
    throw std::invalid_argument(
        "neither image has content that the other lacks (an image without alpha covers the whole "
        "canvas), so there is no seam to find: give the images alpha that is 0 where they have no "
        "content, or blend them through a mask");
  }
  if (!own1 || !own2) {
    const char* inside = own1 ? "image 2" : "image 1";
    const char* outer = own1 ? "image 1" : "image 2";
    throw std::invalid_argument(std::string(inside) + " lies inside " + outer +
                                " (it has no content of its own), so every seam would leave it "
                                "out: blend the two through a mask instead");
  }
  // One pixel around the box, so that the cut sees which own pixels its pixels touch.
  left = std::max(0, left - 1);
  top = std::max(0, top - 1);
  right = std::min(width - 1, right + 1);
  bottom = std::min(height - 1, bottom + 1);
  const seam_input in =
      read_input(left, top, right - left + 1, bottom - top + 1, width, channels, image1, image2);
  cut_overlap(in, left, top, width, mask, exact_pixels);
  return mask;
}

}  // namespace

uint8_t* find_seam_with_exact_limit(int32_t width, int32_t height, int32_t channels,
                                    const uint8_t* image1, const uint8_t* image2, uint8_t* mask,
                                    std::ptrdiff_t exact_pixels) {
  return find_seam_of(width, height, channels, image1, image2, mask, exact_pixels);
}

uint8_t* find_seam(int32_t width, int32_t height, int32_t channels, const uint8_t* image1,
                   const uint8_t* image2, uint8_t* mask) {
  return find_seam_of(width, height, channels, image1, image2, mask);
}

uint8_t* find_seam(int32_t width, int32_t height, int32_t channels, const float* image1,
                   const float* image2, uint8_t* mask) {
  return find_seam_of(width, height, channels, image1, image2, mask);
}

double seam_cost(int32_t width, int32_t height, int32_t channels, const uint8_t* image1,
                 const uint8_t* image2, const uint8_t* mask) {
  check_arguments(width, height, channels, image1, image2, mask);
  const seam_input in = read_input(0, 0, width, height, width, channels, image1, image2);
  int64_t total = 0;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const index_t i = index_t{y} * width + x;
      if (in.cover[static_cast<std::size_t>(i)] != 3) continue;
      const bool side = mask[i] >= 128;
      if (x + 1 < width && in.cover[static_cast<std::size_t>(i + 1)] == 3 &&
          (mask[i + 1] >= 128) != side) {
        total += in.d[static_cast<std::size_t>(i)] + in.d[static_cast<std::size_t>(i + 1)];
      }
      if (y + 1 < height && in.cover[static_cast<std::size_t>(i + width)] == 3 &&
          (mask[i + width] >= 128) != side) {
        total += in.d[static_cast<std::size_t>(i)] + in.d[static_cast<std::size_t>(i + width)];
      }
    }
  }
  return static_cast<double>(total) / D_SCALE;
}

}  // namespace sorvane
