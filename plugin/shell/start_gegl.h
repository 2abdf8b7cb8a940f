// GEGL's start in a plug-in process, the same for GIMP 2.10 and GIMP 3: both libgimps link GEGL,
// and the run logic reads and writes every pixel through it.
#ifndef SORVANE_PLUGIN_SHELL_START_GEGL_H_
#define SORVANE_PLUGIN_SHELL_START_GEGL_H_

namespace sorvane::plugin {

// Starts GEGL without its operation modules and with the tile cache capped at
// host_tile_cache_bytes. Called once per run, before any buffer is touched.
void start_gegl();

}  // namespace sorvane::plugin

#endif  // SORVANE_PLUGIN_SHELL_START_GEGL_H_
