// The one way the filters read a pixel, inside the image or up to one image width beyond it.
#include "blend_rules.h"
#include "sorvane/engine.h"

namespace sorvane {

float* fetch_extended(const float_image& image, int32_t x, int32_t y, float* out) {
  const int32_t w = image.width;
  const int32_t h = image.height;
  const int32_t c = image.channels;
  if (x >= 0 && x < w && y >= 0 && y < h) return vec_copy(c, image_pixel(image, x, y), out);

  // Left and top mirror about the edge pixel (-x); right and bottom one further out
  // (2w-1-x), so the first column past the right edge repeats the edge column.
  const int32_t ex = edge_index(x, w), mx = mirror_index(x, w);
  const int32_t ey = edge_index(y, h), my = mirror_index(y, h);
  // Corners reflect through the corner pixel in both coordinates at once: 2E - M.
  float doubled[4];
  vec_scale(c, image_pixel(image, ex, ey), 2.0f, doubled);
  return vec_sub(c, doubled, image_pixel(image, mx, my), out);
}

}  // namespace sorvane
