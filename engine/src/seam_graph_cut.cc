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
  return static_cast<int32_t>(std::floor(scaled + 0.5f));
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

template <typename T>
seam_input read_input(int32_t width, int32_t height, int32_t channels, const T* image1,
                      const T* image2) {
  seam_input in;
  in.width = width;
  in.height = height;
  const index_t n = index_t{width} * height;
  in.cover.resize(static_cast<std::size_t>(n));
  in.d.resize(static_cast<std::size_t>(n));
  const int32_t colours = colour_channels(channels);
  for (index_t i = 0; i < n; ++i) {
    const T* a = image1 + i * channels;
    const T* b = image2 + i * channels;
    const uint8_t c =
        static_cast<uint8_t>((covered(a, channels) ? 1 : 0) | (covered(b, channels) ? 2 : 0));
    in.cover[static_cast<std::size_t>(i)] = c;
    in.d[static_cast<std::size_t>(i)] = c == 3 ? pixel_cost(a, b, colours) : 0;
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

void cut_overlap(const seam_input& in, uint8_t* mask) {
  const int32_t w = in.width, h = in.height;
  const index_t n = index_t{w} * h;
  bool own1 = false, own2 = false, overlap = false;
  for (index_t i = 0; i < n; ++i) {
    const uint8_t c = in.cover[static_cast<std::size_t>(i)];
    own1 |= c == 1;
    own2 |= c == 2;
    overlap |= c == 3;
  }
  if (!overlap) {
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

  // Overlap pixels become nodes in row order; the graph is built once, in that order too.
  std::vector<int32_t> node(static_cast<std::size_t>(n), -1);
  index_t count = 0;
  for (index_t i = 0; i < n; ++i) {
    if (in.cover[static_cast<std::size_t>(i)] == 3) node[static_cast<std::size_t>(i)] = count++;
  }
  if (count > INT32_MAX / 4) {
    throw std::invalid_argument("seam: an overlap of more than 2^29 pixels is not supported");
  }
  grid_max_flow graph(count);
  std::vector<uint8_t> touches2(static_cast<std::size_t>(count), 0);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const index_t i = index_t{y} * w + x;
      const int32_t a = node[static_cast<std::size_t>(i)];
      if (a < 0) continue;
      const int32_t da = in.d[static_cast<std::size_t>(i)];
      bool to1 = false, to2 = false;
      for (int32_t k = 0; k < 4; ++k) {
        const int32_t nx = x + DX[k], ny = y + DY[k];
        if (nx < 0 || nx >= w || ny < 0 || ny >= h) continue;
        const index_t j = index_t{ny} * w + nx;
        const uint8_t cj = in.cover[static_cast<std::size_t>(j)];
        if (cj == 1) to1 = true;
        if (cj == 2) to2 = true;
        // Each edge once, from its left or upper end.
        if (cj == 3 && (k == 1 || k == 3)) {
          graph.add_edge(a, k, node[static_cast<std::size_t>(j)],
                         da + in.d[static_cast<std::size_t>(j)] + 1);
        }
      }
      graph.set_terminals(a, to1 ? TIE : 0, to2 ? TIE : 0);
      touches2[static_cast<std::size_t>(a)] = to2 ? 1 : 0;
    }
  }
  graph.run();
  const std::vector<uint8_t> side = graph.source_side();

  // Parts of the overlap that touch none of image 2's own pixels keep image 1.
  std::vector<uint8_t> joined2 = touches2;
  std::vector<int32_t> stack;
  for (int32_t a = 0; a < static_cast<int32_t>(count); ++a) {
    if (joined2[static_cast<std::size_t>(a)]) stack.push_back(a);
  }
  while (!stack.empty()) {
    const int32_t a = stack.back();
    stack.pop_back();
    for (int32_t k = 0; k < 4; ++k) {
      const int32_t b = graph.neighbour(a, k);
      if (b >= 0 && !joined2[static_cast<std::size_t>(b)]) {
        joined2[static_cast<std::size_t>(b)] = 1;
        stack.push_back(b);
      }
    }
  }
  for (index_t i = 0; i < n; ++i) {
    const uint8_t c = in.cover[static_cast<std::size_t>(i)];
    uint8_t v = c == 1 ? 255 : 0;
    if (c == 3) {
      const auto a = static_cast<std::size_t>(node[static_cast<std::size_t>(i)]);
      v = (side[a] || !joined2[a]) ? 255 : 0;
    }
    mask[i] = v;
  }
}

template <typename T>
uint8_t* find_seam_of(int32_t width, int32_t height, int32_t channels, const T* image1,
                      const T* image2, uint8_t* mask) {
  check_arguments(width, height, channels, image1, image2, mask);
  const seam_input in = read_input(width, height, channels, image1, image2);
  cut_overlap(in, mask);
  return mask;
}

}  // namespace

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
  const seam_input in = read_input(width, height, channels, image1, image2);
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
