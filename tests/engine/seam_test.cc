// The seam between two overlapping images and the blend over their union: hand-checked cuts,
// the refusals, the fill along the photos' borders, and the same bytes on every thread count
// and SIMD target.
#include "sorvane/seam.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "seam_internal.h"
#include "sha256.h"
#include "simd_targets.h"
#include "test_support.h"

namespace sorvane {
namespace {

using bytes = std::vector<uint8_t>;

// A canvas of two RGBA images: each one's colours where `has` says so (alpha 255), transparent
// black elsewhere.
struct pair_fixture {
  int32_t w, h;
  bytes one, two;
  pair_fixture(int32_t width, int32_t height)
      : w(width), h(height), one(static_cast<std::size_t>(w) * h * 4, 0), two(one) {}
  uint8_t* px(bytes& b, int32_t x, int32_t y) {
    return &b[(static_cast<std::size_t>(y) * w + x) * 4];
  }
  void set(bytes& b, int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t bl) {
    uint8_t* p = px(b, x, y);
    p[0] = r;
    p[1] = g;
    p[2] = bl;
    p[3] = 255;
  }
  bytes seam() {
    bytes mask(static_cast<std::size_t>(w) * h);
    find_seam(w, h, 4, one.data(), two.data(), mask.data());
    return mask;
  }
  double cost(const bytes& mask) { return seam_cost(w, h, 4, one.data(), two.data(), mask.data()); }
};

// A photo-like picture: smooth shading, stripes and a little noise in every channel.
uint8_t photo(int32_t x, int32_t y, int32_t k) {
  const double v = 120.0 + 60.0 * std::sin(0.11 * x + 0.7 * k) * std::cos(0.07 * y) +
                   30.0 * std::sin(0.9 * x + 0.5 * y) + ((x * 7 + y * 13 + k * 5) % 11);
  return static_cast<uint8_t>(std::lround(v));
}

TEST(FindSeam, CutsAlongTheCheapestColumn) {
  // Image 1 covers columns 0 to 7, image 2 columns 4 to 11; in the overlap the two differ by
  // 40 per channel except in columns 5 and 6, where they agree: the cut runs between those.
  pair_fixture f(12, 6);
  for (int32_t y = 0; y < f.h; ++y) {
    for (int32_t x = 0; x < f.w; ++x) {
      const auto v = static_cast<uint8_t>(50 + 3 * x + 5 * y);
      const uint8_t off = (x == 5 || x == 6) ? 0 : 40;
      if (x <= 7) f.set(f.one, x, y, v, v, v);
      if (x >= 4) f.set(f.two, x, y, static_cast<uint8_t>(v + off), v, v);
    }
  }
  const bytes mask = f.seam();
  for (int32_t y = 0; y < f.h; ++y) {
    for (int32_t x = 0; x < f.w; ++x) {
      EXPECT_EQ(mask[static_cast<std::size_t>(y) * f.w + x], x <= 5 ? 255 : 0)
          << "x " << x << " y " << y;
    }
  }
  EXPECT_EQ(f.cost(mask), 0.0);
}

TEST(FindSeam, GoesAroundAnObjectInOneImageOnly) {
  // Two crops of one picture; image 2 alone shows a dark box across the middle of the overlap,
  // where a straight cut would run. The cut must leave the box whole on one side at no cost.
  pair_fixture f(40, 30);
  for (int32_t y = 0; y < f.h; ++y) {
    for (int32_t x = 0; x < f.w; ++x) {
      if (x < 26) f.set(f.one, x, y, photo(x, y, 0), photo(x, y, 1), photo(x, y, 2));
      if (x >= 14) f.set(f.two, x, y, photo(x, y, 0), photo(x, y, 1), photo(x, y, 2));
    }
  }
  for (int32_t y = 8; y < 20; ++y) {
    for (int32_t x = 16; x < 24; ++x) f.set(f.two, x, y, 10, 20, 30);
  }
  const bytes mask = f.seam();
  EXPECT_EQ(f.cost(mask), 0.0);
  const uint8_t box = mask[8 * 40 + 16];
  for (int32_t y = 8; y < 20; ++y) {
    for (int32_t x = 16; x < 24; ++x) {
      ASSERT_EQ(mask[static_cast<std::size_t>(y) * 40 + x], box) << "box cut at " << x << ", " << y;
    }
  }
  // Its own pixels keep each image.
  EXPECT_EQ(mask[0], 255);
  EXPECT_EQ(mask[39], 0);
}

TEST(FindSeam, OverlapTouchingOnlyImageOneKeepsIt) {
  // Image 2 covers the right half and a 3 x 3 patch inside image 1's part: that patch touches
  // none of image 2's own pixels, so no seam runs there and image 1 keeps it.
  pair_fixture f(16, 8);
  for (int32_t y = 0; y < f.h; ++y) {
    for (int32_t x = 0; x < f.w; ++x) {
      if (x < 10) f.set(f.one, x, y, 200, 10, 10);
      if (x >= 6 || (x >= 1 && x <= 3 && y >= 2 && y <= 4)) f.set(f.two, x, y, 10, 200, 10);
    }
  }
  const bytes mask = f.seam();
  for (int32_t y = 2; y <= 4; ++y) {
    for (int32_t x = 1; x <= 3; ++x) EXPECT_EQ(mask[static_cast<std::size_t>(y) * 16 + x], 255);
  }
  // The main overlap is cut; where only image 2 or neither has content the mask is 0.
  EXPECT_EQ(mask[6], 255);
  EXPECT_EQ(mask[9], 0);
}

// The cost a cut minimises, in 1/16 levels: d(p) + d(q) for every pair cut, plus 1 per pair.
int64_t cut_cost(pair_fixture& f, const bytes& mask) {
  int64_t pairs = 0;
  auto overlap = [&](int32_t x, int32_t y) {
    return f.px(f.one, x, y)[3] != 0 && f.px(f.two, x, y)[3] != 0;
  };
  for (int32_t y = 0; y < f.h; ++y) {
    for (int32_t x = 0; x < f.w; ++x) {
      if (!overlap(x, y)) continue;
      const uint8_t m = mask[static_cast<std::size_t>(y) * f.w + x];
      if (x + 1 < f.w && overlap(x + 1, y) &&
          mask[static_cast<std::size_t>(y) * f.w + x + 1] != m) {
        ++pairs;
      }
      if (y + 1 < f.h && overlap(x, y + 1) &&
          mask[static_cast<std::size_t>(y + 1) * f.w + x] != m) {
        ++pairs;
      }
    }
  }
  return std::llround(f.cost(mask) * 16.0) + pairs;
}

TEST(FindSeam, FindsTheMinimumCutOfSmallRandomCanvases) {
  // Random colours and coverage on 5 x 4 canvases, against every labelling of the overlap
  // that keeps the pixels next to one image's own pixels on that image's side.
  int checked = 0;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    pair_fixture f(5, 4);
    const bytes n = testing::noise_bytes(f.one.size() * 2, seed);
    for (int32_t y = 0; y < f.h; ++y) {
      for (int32_t x = 0; x < f.w; ++x) {
        const std::size_t i = (static_cast<std::size_t>(y) * f.w + x) * 4;
        // Colours in a few steps, so that cuts of equal cost occur.
        if (n[i + 3] < 180) f.set(f.one, x, y, n[i] & 0xc0, n[i + 1] & 0xc0, 0);
        if (n[f.one.size() + i + 3] < 180) f.set(f.two, x, y, n[f.one.size() + i] & 0xc0, 0, 0);
      }
    }
    bytes mask(20);
    try {
      find_seam(f.w, f.h, 4, f.one.data(), f.two.data(), mask.data());
    } catch (const std::invalid_argument&) {
      continue;
    }
    std::vector<int32_t> nodes;
    std::vector<int> forced;  // 1 image 1, 0 image 2, -1 free
    for (int32_t i = 0; i < 20; ++i) {
      const bool in1 = f.one[i * 4 + 3] != 0, in2 = f.two[i * 4 + 3] != 0;
      if (in1 != in2) {
        ASSERT_EQ(mask[i], in1 ? 255 : 0);
        continue;
      }
      if (!in1) continue;
      bool to1 = false, to2 = false;
      const int32_t x = i % 5, y = i / 5;
      for (const auto& [nx, ny] : {std::pair{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}}) {
        if (nx < 0 || nx >= 5 || ny < 0 || ny >= 4) continue;
        const bool n1 = f.one[(ny * 5 + nx) * 4 + 3] != 0, n2 = f.two[(ny * 5 + nx) * 4 + 3] != 0;
        to1 |= n1 && !n2;
        to2 |= n2 && !n1;
      }
      nodes.push_back(i);
      forced.push_back(to1 == to2 ? -1 : (to1 ? 1 : 0));
    }
    int64_t best = INT64_MAX;
    bytes labelled = mask;
    for (uint32_t bits = 0; bits < (1u << nodes.size()); ++bits) {
      bool ok = true;
      for (std::size_t k = 0; k < nodes.size(); ++k) {
        const int side = (bits >> k) & 1;
        ok &= forced[k] < 0 || forced[k] == side;
        labelled[static_cast<std::size_t>(nodes[k])] = side ? 255 : 0;
      }
      if (ok) best = std::min(best, cut_cost(f, labelled));
    }
    ASSERT_EQ(cut_cost(f, mask), best) << "seed " << seed;
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

TEST(FindSeam, CoarseToFineCutStaysNearTheExactOne) {
  // Large overlaps are cut on halved levels first and refined in a band around that cut. On
  // photo-like pairs with an exposure difference, noise and an object in image 2 only, the
  // refined cut must cost at most a little more than the exact one, and still go around the
  // object.
  struct sizes {
    int32_t w, h;
  } const cases[] = {{120, 80}, {203, 97}, {64, 301}};
  for (const sizes& s : cases) {
    SCOPED_TRACE(std::to_string(s.w) + " x " + std::to_string(s.h));
    pair_fixture f(s.w, s.h);
    const bytes n = testing::noise_bytes(static_cast<std::size_t>(s.w) * s.h * 2, 17);
    const int32_t end1 = s.w * 65 / 100, start2 = s.w - end1;
    const int32_t r = std::min(s.w, s.h) / 8;
    for (int32_t y = 0; y < s.h; ++y) {
      for (int32_t x = 0; x < s.w; ++x) {
        const std::size_t i = (static_cast<std::size_t>(y) * s.w + x) * 2;
        auto shade = [&](int32_t k, int32_t gain, uint8_t noise) {
          return static_cast<uint8_t>(std::min(255, photo(x, y, k) * gain / 100 + (noise & 7)));
        };
        if (x < end1)
          f.set(f.one, x, y, shade(0, 100, n[i]), shade(1, 100, n[i]), shade(2, 100, n[i]));
        const bool object = (x - s.w / 2) * (x - s.w / 2) + (y - s.h / 2) * (y - s.h / 2) <= r * r;
        if (x >= start2) {
          f.set(f.two, x, y, object ? 20 : shade(0, 110, n[i + 1]), shade(1, 110, n[i + 1]),
                shade(2, 110, n[i + 1]));
        }
      }
    }
    bytes exact(static_cast<std::size_t>(s.w) * s.h), refined(exact.size());
    find_seam_with_exact_limit(s.w, s.h, 4, f.one.data(), f.two.data(), exact.data(), 1 << 30);
    // Two halvings, as a 6000 x 4000 canvas overlapping by 30 % gets in find_seam.
    const std::ptrdiff_t overlap = std::ptrdiff_t{s.h} * (end1 - start2);
    find_seam_with_exact_limit(s.w, s.h, 4, f.one.data(), f.two.data(), refined.data(),
                               overlap / 12);
    const int64_t e = cut_cost(f, exact), c = cut_cost(f, refined);
    EXPECT_LE(e, c);
    EXPECT_LE(c, e + e / 10) << "exact " << e << ", coarse to fine " << c;
    const uint8_t inside = refined[static_cast<std::size_t>(s.h / 2) * s.w + s.w / 2];
    for (int32_t y = 0; y < s.h; ++y) {
      for (int32_t x = 0; x < s.w; ++x) {
        if ((x - s.w / 2) * (x - s.w / 2) + (y - s.h / 2) * (y - s.h / 2) > r * r) continue;
        ASSERT_EQ(refined[static_cast<std::size_t>(y) * s.w + x], inside) << x << ", " << y;
      }
    }
  }
}

TEST(FindSeam, TinyCanvasesOfAnyShapeAndCoverage) {
  // Sides of 1 to 6, every channel count, random coverage: the seam is found or refused, own
  // pixels keep their image, and both union blends leave nothing where neither image is. Run
  // under the sanitizers, this also walks every edge of the grid code.
  int cut = 0;
  for (int32_t c = 1; c <= 4; ++c) {
    for (int32_t w = 1; w <= 6; ++w) {
      for (int32_t h = 1; h <= 6; ++h) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + " x " + std::to_string(c));
        const std::size_t n = static_cast<std::size_t>(w) * h * c;
        bytes one = testing::noise_bytes(n, static_cast<uint32_t>(w * 7 + h)), two = one;
        const bytes noise = testing::noise_bytes(n, static_cast<uint32_t>(c * 13 + w + h));
        for (std::size_t i = 0; i < n; ++i) two[i] = noise[i];
        // Alpha 0 or 255 at random, about half of each image covered.
        for (std::size_t i = c - 1; (c == 2 || c == 4) && i < n; i += c) {
          one[i] = (one[i] & 0x40) ? 255 : 0;
          two[i] = (two[i] & 0x40) ? 255 : 0;
        }
        bytes mask(static_cast<std::size_t>(w) * h, 77);
        bool found = true;
        try {
          find_seam(w, h, c, one.data(), two.data(), mask.data());
        } catch (const std::invalid_argument&) {
          found = false;
          for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = (i % 3 == 0) ? 255 : 0;
        }
        cut += found ? 1 : 0;
        const bool alpha = c == 2 || c == 4;
        for (std::size_t p = 0; p < mask.size() && found && alpha; ++p) {
          const bool a = one[p * c + c - 1] != 0, b = two[p * c + c - 1] != 0;
          if (a != b) {
            ASSERT_EQ(mask[p], a ? 255 : 0) << "pixel " << p;
          }
        }
        bytes out(n, 7);
        union_blend(w, h, c, one.data(), two.data(), mask.data(), out.data(), nullptr);
        std::vector<float> s1(one.begin(), one.end()), s2(two.begin(), two.end());
        std::vector<float> smask(mask.begin(), mask.end()), sout(n, 7.0f);
        union_blend_float(w, h, c, s1.data(), s2.data(), smask.data(), sout.data(), nullptr);
        for (std::size_t p = 0; p < mask.size() && alpha; ++p) {
          if (one[p * c + c - 1] != 0 || two[p * c + c - 1] != 0) continue;
          for (int32_t k = 0; k < c; ++k) {
            ASSERT_EQ(out[p * c + k], 0);
            ASSERT_EQ(sout[p * c + k], 0.0f);
          }
        }
      }
    }
  }
  EXPECT_GT(cut, 30);
}

TEST(FindSeam, RefusesWhereNoSeamIsMeaningful) {
  struct refusal {
    const char* name;
    int32_t channels;
    int32_t one_from, one_to, two_from, two_to;  // covered columns of a 10 x 4 canvas
    const char* text;
  } const cases[] = {
      {"no overlap", 4, 0, 4, 5, 9, "do not overlap"},
      {"image 2 inside image 1", 4, 0, 9, 3, 6, "image 2 lies inside image 1"},
      {"image 1 inside image 2", 4, 2, 7, 0, 9, "image 1 lies inside image 2"},
      {"the same coverage", 4, 2, 7, 2, 7, "neither image has content that the other lacks"},
      {"no alpha", 3, 0, 9, 0, 9, "neither image has content that the other lacks"},
  };
  for (const refusal& r : cases) {
    SCOPED_TRACE(r.name);
    const int32_t w = 10, h = 4, c = r.channels;
    bytes one(static_cast<std::size_t>(w) * h * c, 100), two(one.size(), 150);
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w && c == 4; ++x) {
        const std::size_t a = (static_cast<std::size_t>(y) * w + x) * 4 + 3;
        one[a] = (x >= r.one_from && x <= r.one_to) ? 255 : 0;
        two[a] = (x >= r.two_from && x <= r.two_to) ? 255 : 0;
      }
    }
    bytes mask(static_cast<std::size_t>(w) * h, 77);
    try {
      find_seam(w, h, c, one.data(), two.data(), mask.data());
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(r.text), std::string::npos) << e.what();
    }
  }
}

TEST(FindSeam, SamplesOfWholeBytesGiveTheByteMask) {
  pair_fixture f(40, 30);
  const bytes n1 = testing::noise_bytes(f.one.size(), 3),
              n2 = testing::noise_bytes(f.one.size(), 4);
  for (int32_t y = 0; y < f.h; ++y) {
    for (int32_t x = 0; x < f.w; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * f.w + x) * 4;
      if (x < 26) f.set(f.one, x, y, n1[i], n1[i + 1], n1[i + 2]);
      if (x >= 14) f.set(f.two, x, y, n2[i], n2[i + 1], n2[i + 2]);
    }
  }
  const bytes mask = f.seam();
  std::vector<float> s1(f.one.begin(), f.one.end()), s2(f.two.begin(), f.two.end());
  bytes from_samples(mask.size());
  find_seam(f.w, f.h, 4, s1.data(), s2.data(), from_samples.data());
  EXPECT_EQ(from_samples, mask);
}

// Two crops of one photo that agree in their overlap, placed on a canvas whose top and bottom
// rows neither covers.
struct crops {
  static constexpr int32_t w = 96, h = 64, top = 4, bottom = 59;
  pair_fixture f{w, h};
  bytes original;
  crops() : original(static_cast<std::size_t>(w) * h * 4) {
    for (int32_t y = 0; y < h; ++y) {
      for (int32_t x = 0; x < w; ++x) {
        for (int32_t k = 0; k < 3; ++k)
          original[(static_cast<std::size_t>(y) * w + x) * 4 + k] = photo(x, y, k);
        original[(static_cast<std::size_t>(y) * w + x) * 4 + 3] = 255;
        if (y < top || y > bottom) continue;
        const uint8_t* p = &original[(static_cast<std::size_t>(y) * w + x) * 4];
        if (x < 60) f.set(f.one, x, y, p[0], p[1], p[2]);
        if (x >= 36) f.set(f.two, x, y, p[0], p[1], p[2]);
      }
    }
  }
};

TEST(UnionBlend, GivesBackThePhotoWithoutAFringeAlongEitherBorder) {
  crops c;
  const bytes mask = c.f.seam();
  for (const int32_t levels : {0, 5, 1}) {
    SCOPED_TRACE("levels " + std::to_string(levels));
    blend_options options;
    options.levels = levels;
    bytes out(c.original.size(), 7);
    union_blend(c.w, c.h, 4, c.f.one.data(), c.f.two.data(), mask.data(), out.data(), nullptr,
                options);
    std::vector<float> s1(c.f.one.begin(), c.f.one.end()), s2(c.f.two.begin(), c.f.two.end());
    std::vector<float> smask(mask.begin(), mask.end()), sout(out.size(), -1.0f);
    union_blend_float(c.w, c.h, 4, s1.data(), s2.data(), smask.data(), sout.data(), nullptr,
                      options);
    int worst = 0;
    float worst_float = 0.0f;
    for (int32_t y = 0; y < c.h; ++y) {
      for (int32_t x = 0; x < c.w; ++x) {
        for (int32_t k = 0; k < 4; ++k) {
          const std::size_t i = (static_cast<std::size_t>(y) * c.w + x) * 4 + k;
          if (y < c.top || y > c.bottom) {
            ASSERT_EQ(out[i], 0) << "outside both at " << x << ", " << y;
            ASSERT_EQ(sout[i], 0.0f) << "outside both at " << x << ", " << y;
            continue;
          }
          worst = std::max(worst, std::abs(int{out[i]} - int{c.original[i]}));
          worst_float =
              std::max(worst_float, std::fabs(sout[i] - static_cast<float>(c.original[i])));
        }
      }
    }
    // The byte output truncates values a hair below the photo's.
    EXPECT_LE(worst, 1);
    EXPECT_LE(worst_float, 0.5f);
  }
}

TEST(UnionBlend, FillsAnExposureDifferenceAsIfBothCoveredTheCanvas) {
  // Image 2 is 30 levels brighter. Each image's missing part is then the other one shifted by
  // those 30 levels, so the union blend must be the plain blend of the two whole exposures:
  // a fill without the difference, or with the image's own content alone, puts a step of 30
  // along its border.
  crops c;
  bytes whole1 = c.original, whole2 = c.original;
  for (std::size_t i = 0; i < whole2.size(); ++i) {
    if (i % 4 == 3) continue;
    whole2[i] = static_cast<uint8_t>(whole2[i] + 30);
    if (c.f.two[i - i % 4 + 3] != 0) c.f.two[i] = whole2[i];
  }
  const bytes mask = c.f.seam();
  blend_options options;
  options.levels = 5;
  options.mask_channels = 1;
  bytes out(c.original.size()), expected(c.original.size());
  union_blend(c.w, c.h, 4, c.f.one.data(), c.f.two.data(), mask.data(), out.data(), nullptr,
              options);
  pyramid_blend(c.w, c.h, 4, 0, whole1.data(), whole2.data(), mask.data(), expected.data(), nullptr,
                options);
  for (int32_t y = c.top; y <= c.bottom; ++y) {
    for (int32_t x = 0; x < c.w; ++x) {
      for (int32_t k = 0; k < 4; ++k) {
        const std::size_t i = (static_cast<std::size_t>(y) * c.w + x) * 4 + k;
        ASSERT_LE(std::abs(int{out[i]} - int{expected[i]}), 1) << x << ", " << y << ", " << k;
      }
    }
  }
}

TEST(UnionBlend, SameBytesOnEveryThreadCountAndTarget) {
  crops c;
  const bytes n = testing::noise_bytes(c.f.two.size(), 9);
  for (std::size_t i = 0; i < c.f.two.size(); ++i) {
    if (i % 4 != 3) c.f.two[i] = static_cast<uint8_t>(c.f.two[i] ^ (n[i] & 15));
  }
  bytes mask(static_cast<std::size_t>(c.w) * c.h);
  find_seam(c.w, c.h, 4, c.f.one.data(), c.f.two.data(), mask.data());
  blend_options literal;
  literal.literal = true;
  bytes expected(c.original.size());
  union_blend(c.w, c.h, 4, c.f.one.data(), c.f.two.data(), mask.data(), expected.data(), nullptr,
              literal);
  for (const int64_t target : testing::sweep_targets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (const int32_t threads : {1, 2, 7}) {
      SCOPED_TRACE(std::string(hwy::TargetName(target)) + ", threads " + std::to_string(threads));
      bytes again(mask.size());
      find_seam(c.w, c.h, 4, c.f.one.data(), c.f.two.data(), again.data());
      EXPECT_EQ(again, mask);
      blend_options options;
      options.threads = threads;
      bytes out(c.original.size());
      union_blend(c.w, c.h, 4, c.f.one.data(), c.f.two.data(), mask.data(), out.data(), nullptr,
                  options);
      EXPECT_EQ(out, expected);
    }
  }
  hwy::SetSupportedTargetsForTest(0);
}

// Checksums of the seam and of both union blends on fixed generated pairs: any change that
// alters one bit fails here; update one only for a deliberate change of the result.
TEST(UnionBlend, ChecksumsOfFixedPairs) {
  struct golden {
    int32_t w, h, c;
    std::ptrdiff_t exact;  // largest overlap cut exactly, so that the big one is cut coarse to fine
    const char* seam;
    const char* bytes;
    const char* samples;
  } const cases[] = {
      {61, 43, 4, 1 << 16, "0234e9f0b497613b6bbecd126c0b14eb8c70a51fcf8edabbb3688693f3989f84",
       "f2398ac02258643c6f221f3f1a653e60ef94a2dc9cfe971a2bf0d55533b48f25",
       "133461c0782224a1abaae843e8e39880dd5c457b0de415c84af437abdf8da3b4"},
      {130, 90, 2, 1 << 16, "73d4ffc133b96a7e4018f180def44edb767ea5ace44e3d87e0a88dec27102ea3",
       "95f1547b43cfc4b03a4c402cc0647cd93c254842f50f0ea486605f2bc63bf895",
       "31a5cdebac56f76d9ec1430ab65101e978d03704ee4673b7c5c252fa5865dbc3"},
      {300, 200, 4, 2000, "a8303779a2f670a060b962a25c6b6ce760fe4d2da283c1c26ba124502dc07ac4",
       "2351080d4bc1ae07473bcfa256cd3bc9c1001f51c2d9e71e9b5b10f680459a5f",
       "ca039c3be61077ef4e8b8ce3873fc80f93c16e381e112a028f25c91922c3b4af"},
  };
  for (const golden& g : cases) {
    SCOPED_TRACE(std::to_string(g.w) + " x " + std::to_string(g.h) + " x " + std::to_string(g.c));
    const std::size_t n = static_cast<std::size_t>(g.w) * g.h * g.c;
    bytes one = testing::noise_bytes(n, 5 + g.w), two = testing::noise_bytes(n, 7 + g.h);
    // Image 1 left of 60 %, image 2 right of 35 % and below the top tenth, shifted in level.
    for (int32_t y = 0; y < g.h; ++y) {
      for (int32_t x = 0; x < g.w; ++x) {
        uint8_t* a = &one[(static_cast<std::size_t>(y) * g.w + x) * g.c];
        uint8_t* b = &two[(static_cast<std::size_t>(y) * g.w + x) * g.c];
        for (int32_t k = 0; k + 1 < g.c; ++k) {
          a[k] = static_cast<uint8_t>(photo(x, y, k) / 2 + a[k] / 8);
          b[k] = static_cast<uint8_t>(photo(x, y, k) / 2 + 20 + b[k] / 8);
        }
        a[g.c - 1] = 10 * x < 6 * g.w ? 255 : 0;
        b[g.c - 1] = 20 * x >= 7 * g.w && 10 * y >= g.h ? 200 : 0;
      }
    }
    bytes mask(static_cast<std::size_t>(g.w) * g.h);
    find_seam_with_exact_limit(g.w, g.h, g.c, one.data(), two.data(), mask.data(), g.exact);
    blend_options options;
    options.levels = 4;
    bytes out(n);
    union_blend(g.w, g.h, g.c, one.data(), two.data(), mask.data(), out.data(), nullptr, options);
    std::vector<float> s1(one.begin(), one.end()), s2(two.begin(), two.end());
    std::vector<float> smask(mask.begin(), mask.end()), sout(n);
    union_blend_float(g.w, g.h, g.c, s1.data(), s2.data(), smask.data(), sout.data(), nullptr,
                      options);
    bytes sample_bytes(n * sizeof(float));
    std::memcpy(sample_bytes.data(), sout.data(), sample_bytes.size());
    EXPECT_EQ(testing::sha256_hex(mask), g.seam);
    EXPECT_EQ(testing::sha256_hex(out), g.bytes);
    EXPECT_EQ(testing::sha256_hex(sample_bytes), g.samples);
  }
}

}  // namespace
}  // namespace sorvane
