// Sorvane blending engine: Laplacian-pyramid blending of two byte images through a byte mask.
//
// Everything here is single precision with one rounding per operation and a fixed order of
// operations; the output bytes are part of the contract. The operations below `pyramid_blend`
// check nothing: their preconditions are the caller's duty, as each comment says.
#ifndef SORVANE_ENGINE_H_
#define SORVANE_ENGINE_H_

#include <cstddef>
#include <cstdint>

namespace sorvane {

// ---------------------------------------------------------------------------------------------
// Float images and pyramids.

// A plain value: copying the record shares the sample buffer. Samples are row-major, top row
// first, the channels of a pixel interleaved.
struct float_image {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
  float* data = nullptr;
};

// Level 0 is the finest. A pyramid owns its level array and every level's buffer.
struct image_pyramid {
  int32_t count = 0;
  float_image* levels = nullptr;
};

// Number of samples of an image, formed in 64 bits so that large grids do not wrap.
std::ptrdiff_t image_sample_count(const float_image& image);

// Fills `image` with a zeroed buffer of width x height x channels samples and returns it.
// Whatever the record held before is not released. Throws std::bad_alloc.
float_image& image_create(float_image& image, int32_t width, int32_t height, int32_t channels);
// Releases the sample buffer; the sizes stay, the data pointer becomes null.
void image_free(float_image& image);
// Address of the first sample of pixel (x, y); 0 <= x < width and 0 <= y < height.
float* image_pixel(const float_image& image, int32_t x, int32_t y);
// Deep copy, bit for bit, into `destination`.
float_image& image_clone(const float_image& source, float_image& destination);
// output = a - b (or a + b) over a's extents; output may be a or b.
float_image& image_subtract(const float_image& a, const float_image& b, float_image& output);
float_image& image_add(const float_image& a, const float_image& b, float_image& output);

// Gives the pyramid `count` empty level slots (all-zero records).
image_pyramid& pyramid_create(image_pyramid& pyramid, int32_t count);
// Releases every level's buffer, level 0 first, then the level array.
void pyramid_free(image_pyramid& pyramid);

// Channel vectors: the samples of one pixel. Element count first, inputs next, output last;
// the output may be any of the inputs. Each returns its output.
float* vec_copy(int32_t n, const float* source, float* output);
float* vec_sub(int32_t n, const float* a, const float* b, float* output);
float* vec_add(int32_t n, const float* a, const float* b, float* output);
float* vec_mul(int32_t n, const float* a, const float* b, float* output);
float* vec_scale(int32_t n, const float* source, float factor, float* output);
float* vec_fill(int32_t n, float value, float* output);

// ---------------------------------------------------------------------------------------------
// Pyramid grid resampling.

// Largest side the engine accepts: beyond it single precision no longer holds every index.
inline constexpr int32_t MAX_SIDE = int32_t{1} << 23;

// Smallest 2^k + 1 (k >= 1) not below n.
int32_t grid_size(int32_t n);
// Index on a side of n taken by index i on a side of m: the centre of i's cell, evaluated in
// single precision in a fixed order (see grid_resample.cc).
int32_t grid_index_map(int32_t i, int32_t m, int32_t n);
// Byte of a sample: above 255 gives 255, below 0 (and NaN) gives 0, otherwise truncation.
uint8_t sample_to_byte(float x);

// Brings a byte image onto the grid, each sample multiplied by `scale`.
float_image& resample_to_grid(int32_t width, int32_t height, int32_t channels, const uint8_t* bytes,
                              float_image& image, float scale);
// Brings a grid image back to width x height bytes; `image` must have `channels` channels.
uint8_t* resample_from_grid(const float_image& image, int32_t width, int32_t height,
                            int32_t channels, uint8_t* bytes);

// The same two for samples on the byte scale: a sample v enters as v * scale, exactly as the
// byte of that value does, and leaves through sample_clamp instead of sample_to_byte.
float_image& resample_to_grid(int32_t width, int32_t height, int32_t channels, const float* samples,
                              float_image& image, float scale);
float* resample_from_grid(const float_image& image, int32_t width, int32_t height, int32_t channels,
                          float* samples);

// ---------------------------------------------------------------------------------------------
// Samples at the edges of the float path, on the byte scale 0 to 255. Every host converts with
// these, so that one picture gives the same numbers in each.

// An output sample: x for 0 < x <= 255, 255 above, 0.0f (positive) for zero, below 0 and NaN.
float sample_clamp(float x);
// A 16-bit sample v enters as v / 257.0f (one correctly rounded division)...
float u16_to_sample(uint16_t v);
// ...and leaves as the 16-bit value nearest to (double) x * 257.0, ties to even; 0 for NaN and
// below 0, 65535 above 255.
uint16_t sample_to_u16(float x);
// A float sample of the 0 to 1 scale enters as x * 255.0f and leaves as x / 255.0f.
float unit_to_sample(float x);
float sample_to_unit(float x);
// The same conversions over `count` samples, in place or not (output may be the input where
// the types agree).
void u16_to_samples(const uint16_t* values, std::ptrdiff_t count, float* samples);
void samples_to_u16(const float* samples, std::ptrdiff_t count, uint16_t* values);
void unit_to_samples(const float* values, std::ptrdiff_t count, float* samples);
void samples_to_unit(const float* samples, std::ptrdiff_t count, float* values);

// ---------------------------------------------------------------------------------------------
// Grey masks: one value per pixel from a mask of 1 to 4 channels. Grey gives its value, grey
// and alpha its grey (alpha ignored), RGB and RGBA their luminance with the Rec. 709 weights
// (alpha ignored). Bytes: (2126 R + 7152 G + 722 B + 5000) / 10000 in integers, so the nearest
// byte, halves rounded up, and equal R, G and B give that value. Samples: ((2126 R + 7152 G) +
// 722 B) / 10000 in single precision, each operation rounded in this order. `grey` (pixels
// samples) may be `mask` itself.
uint8_t* mask_to_grey(std::ptrdiff_t pixels, int32_t channels, const uint8_t* mask, uint8_t* grey);
float* mask_to_grey(std::ptrdiff_t pixels, int32_t channels, const float* mask, float* grey);

// ---------------------------------------------------------------------------------------------
// Boundary-extended fetch: the pixel at (x, y), inside or reflected through the edge pixel.
// Requires 1-w <= x <= 2w-1 and 1-h <= y <= 2h-1. Writes `channels` floats to `out`.
float* fetch_extended(const float_image& image, int32_t x, int32_t y, float* out);

// ---------------------------------------------------------------------------------------------
// Gaussian pyramid.

inline constexpr float KERNEL_A = 0.4f;

// One-dimensional weight of the five-tap generating kernel at offset k.
float kernel_weight(int32_t k);
// Number of levels for an image whose smaller side is n: the bit length of n - 1.
int32_t pyramid_level_count(int32_t n);
// REDUCE: a w x h source (w, h >= 3) filtered and subsampled to (w+1)/2 x (h+1)/2.
float_image& reduce_image(const float_image& source, float_image& result);
// Level 0 takes over `input`'s buffer; the caller no longer frees `input` itself.
// Requires min(width, height) >= 2.
image_pyramid& build_gaussian_pyramid(const float_image& input, image_pyramid& pyramid);
// The same pyramid stopped after `levels` levels when levels is 1 or more and fewer than the
// image has; 0 builds all.
image_pyramid& build_gaussian_pyramid(const float_image& input, image_pyramid& pyramid,
                                      int32_t levels);

// ---------------------------------------------------------------------------------------------
// Expansion, Laplacian pyramids and collapse.

// EXPAND: a w x h source (w, h >= 2) interpolated to (2w-1) x (2h-1) and multiplied by 4.
float_image& expand_image(const float_image& source, float_image& result);
// Band-pass levels of a Gaussian pyramid; owns buffers of its own.
image_pyramid& build_laplacian_pyramid(const image_pyramid& gaussian, image_pyramid& laplacian);
// Sums a pyramid back into one image of level 0's size; `result` is the caller's.
float_image& collapse_pyramid(const image_pyramid& pyramid, float_image& result);

// ---------------------------------------------------------------------------------------------
// Blend driver.

// Receives the fraction of the work done, 0.0 to 1.0, on the calling thread.
using progress_fn = void (*)(float fraction);

// Blends image1 and image2 (width x height x channels bytes each) through mask, writing every
// byte of output, and returns output. Where the mask is 255 the result follows image1.
// Throws std::invalid_argument for a size outside 1 to MAX_SIDE, a channel count outside 1 to 4
// or a null buffer (and, with options, negative levels or a mask channel count other than 0, 1
// or channels), and std::bad_alloc when memory runs out; nothing is leaked either way.
uint8_t* pyramid_blend(int32_t width, int32_t height, int32_t channels, int32_t unused,
                       const uint8_t* image1, const uint8_t* image2, const uint8_t* mask,
                       uint8_t* output, progress_fn progress);

// How a blend is scheduled, and how deep it goes. `threads` and `literal` never change a single
// output byte; `levels` and `mask_channels` left at 0 give the blend described above.
struct blend_options {
  int32_t threads = 0;   // worker threads; 0 picks one per hardware thread
  bool literal = false;  // run the literal schedule, the reference for every fast path
  // At most this many pyramid levels (1 to blend_level_count); 0, or a count at or above
  // blend_level_count, uses all. With N levels the pyramids stop at level N-1, whose Gaussian
  // levels are mixed under the mask's and start the collapse: fewer levels keep the lowest
  // frequencies of each image on its own side instead of mixing them across the picture.
  // N = 1 is the mask-weighted mix of the grid images.
  int32_t levels = 0;
  // Channels of the mask buffer: 0 (or the images' count) for one mask channel per image
  // channel; 1 for a width x height mask that weights every channel, giving exactly the output
  // of that mask repeated into each channel (a grey mask from mask_to_grey, say).
  int32_t mask_channels = 0;
};

// The number of pyramid levels of a blend of width x height: the bit length of S - 1, S the
// smaller side of the grid; at least 2. A caller offers blend_options.levels 1 to this, and
// this one is the full blend. Throws std::invalid_argument for a side outside 1 to MAX_SIDE.
int32_t blend_level_count(int32_t width, int32_t height);

// The same blend with options; the mask has mask_channels channels.
uint8_t* pyramid_blend(int32_t width, int32_t height, int32_t channels, int32_t unused,
                       const uint8_t* image1, const uint8_t* image2, const uint8_t* mask,
                       uint8_t* output, progress_fn progress, const blend_options& options);

// The literal schedule: every stage exactly as the algorithm reads, one image at a time.
// Same preconditions and exceptions as pyramid_blend.
uint8_t* pyramid_blend_literal(int32_t width, int32_t height, int32_t channels,
                               const uint8_t* image1, const uint8_t* image2, const uint8_t* mask,
                               uint8_t* output, progress_fn progress);

// The float path: the same blend of samples on the byte scale (a byte b and the sample b give
// the same grid values), writing every output sample through sample_clamp instead of
// sample_to_byte. Its stages are the byte path's; only reading and writing samples differ, so
// an input of whole byte values gives outputs whose sample_to_byte is the byte path's output.
// Options, preconditions and exceptions as for pyramid_blend; mask has mask_channels channels.
float* pyramid_blend_float(int32_t width, int32_t height, int32_t channels, const float* image1,
                           const float* image2, const float* mask, float* output,
                           progress_fn progress, const blend_options& options = {});

}  // namespace sorvane

#endif  // SORVANE_ENGINE_H_
