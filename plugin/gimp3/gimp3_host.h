// The editor as the blend run sees it, through libgimp 3: item IDs, GEGL buffers in formats of
// each drawable's own space (8-bit, or 16-bit and float for layers above 8 bits), and the layer
// dialog in GTK 3.
#ifndef SORVANE_PLUGIN_GIMP3_HOST_H_
#define SORVANE_PLUGIN_GIMP3_HOST_H_

#include <libgimp/gimp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "blend_host.h"
#include "blend_run.h"
#include "layer_dialog.h"

namespace sorvane::plugin {

class gimp3_host final : public blend_host {
 public:
  // `config`, when given, holds the dialog's settings (its "levels" and "mask-mode"
  // properties) while the dialog is open and between runs.
  explicit gimp3_host(GimpImage* image, GimpProcedureConfig* config = nullptr);
  ~gimp3_host() override;
  gimp3_host(const gimp3_host&) = delete;
  gimp3_host& operator=(const gimp3_host&) = delete;

  std::vector<int32_t> image_layers() override;
  bool is_image_layer(int32_t layer) override;
  bool is_group(int32_t layer) override;
  layer_bounds mask_bounds(int32_t layer) override;
  int32_t layer_bpp(int32_t layer) override;
  int32_t layer_type(int32_t layer) override;
  int32_t layer_width(int32_t layer) override;
  int32_t layer_height(int32_t layer) override;
  void layer_offsets(int32_t layer, int32_t& x, int32_t& y) override;
  void read_rect(int32_t layer, const pixel_rect& rect, uint8_t* pixels) override;
  sample_format layer_format(int32_t layer) override;
  void read_samples(int32_t layer, const pixel_rect& rect, sample_format format,
                    void* samples) override;
  bool selection_is_empty() override;
  void read_selection(const pixel_rect& canvas_rect, uint8_t* values) override;

  void undo_group_start() override;
  void undo_group_end() override;
  int32_t create_layer(const char* name, int32_t width, int32_t height, int32_t type) override;
  void set_offsets(int32_t layer, int32_t x, int32_t y) override;
  void insert_layer(int32_t layer, int32_t position) override;
  void write_rect(int32_t layer, const pixel_rect& rect, const uint8_t* pixels) override;
  void write_samples(int32_t layer, const pixel_rect& rect, sample_format format,
                     const void* samples) override;
  void delete_layer(int32_t layer) override;

  int32_t layer_mask(int32_t layer) override;
  int32_t layer_below(int32_t layer) override;
  std::string layer_name(int32_t layer) override;
  void insert_layer_above(int32_t layer, int32_t reference) override;
  void mask_dialog_open(const layer_choice& layers, const blend_settings& settings) override;
  void overlap_dialog_open(const layer_choice& initial, const blend_settings& settings) override;

  void progress_init(const char* text) override;
  void progress_update(double fraction) override;
  void progress_end() override;
  void message(const char* text) override;
  void displays_flush() override;

  void dialog_open(const layer_choice& initial, const blend_settings& settings) override;
  std::optional<layer_choice> dialog_run() override;
  blend_settings dialog_settings() override;
  void dialog_close() override;
  blend_settings last_settings() override;
  void keep_settings(const blend_settings& settings) override;
  bool read_scaled(int32_t layer, const pixel_rect& rect, int32_t width, int32_t height,
                   std::vector<float>& samples, int32_t& channels) override;
  preview_display_fn preview_display(int32_t layer) override;

  uint8_t* buffer_try_alloc(std::size_t bytes) override;
  void buffer_free(uint8_t* buffer) override;
  int32_t worker_threads() override;

  // After the run: saves the config where GIMP would not, when the dialog's settings were kept.
  void save_unsaved_settings(GimpRunMode run_mode, run_status status);

 private:
  bool has_mask_mode() const;
  bool has_property(const char* name) const;

  GimpImage* image_;  // owned by libgimp for the length of the run
  GimpProcedureConfig* config_;
  bool settings_chosen_ = false;  // keep_settings was called: the dialog's OK chose them
  std::unique_ptr<layer_dialog> dialog_;
};

}  // namespace sorvane::plugin

#endif  // SORVANE_PLUGIN_GIMP3_HOST_H_
