#include "start_gegl.h"

#include <glib/gstdio.h>
#include <libgimp/gimp.h>

#include "blend_host.h"

namespace sorvane::plugin {

// libgimp sizes its tile cache like GIMP's own (by default half the machine's memory), but the
// run reads each tile once into its own buffers and writes the result once: a large cache would
// only hold copies that the run's memory check cannot foresee.
//
// GEGL's operation modules are never used here (every pixel moves through buffer reads and
// writes, converted by babl), yet loading them all is most of gegl_init's time: GEGL looks
// for them in an empty folder instead, for the length of the start.
void start_gegl() {
  const gchar* module_path = g_getenv("GEGL_PATH");
  gchar* kept_path = module_path != nullptr ? g_strdup(module_path) : nullptr;
  gchar* empty = g_dir_make_tmp("sorvane-XXXXXX", nullptr);
  if (empty != nullptr) g_setenv("GEGL_PATH", empty, TRUE);
  gegl_init(nullptr, nullptr);
  if (empty != nullptr) {
    g_rmdir(empty);
    g_free(empty);
    if (kept_path != nullptr) {
      g_setenv("GEGL_PATH", kept_path, TRUE);
    } else {
      g_unsetenv("GEGL_PATH");
    }
  }
  g_free(kept_path);
  g_object_set(gegl_config(), "tile-cache-size", static_cast<guint64>(host_tile_cache_bytes),
               nullptr);
}

}  // namespace sorvane::plugin
