// The pixel buffers of a plug-in process's blend run.
//
// A plug-in process makes one run and exits. Its buffers are large (a 24-megapixel RGB run holds
// about 300 MB), so they are mapped straight from the kernel, with transparent huge pages asked
// for (a fault then fills 2 MiB instead of 4 KiB), and never given back: unmapping them costs
// tens of milliseconds before the editor gets its result, while the kernel releases them at exit
// anyway. Hosts that live longer than one run must not use these.
#ifndef SORVANE_PLUGIN_PROCESS_BUFFERS_H_
#define SORVANE_PLUGIN_PROCESS_BUFFERS_H_

#include <cstddef>
#include <cstdint>

namespace sorvane::plugin {

// `bytes` of zeroed memory, or null when it cannot be had; never throws.
uint8_t* process_buffer_alloc(std::size_t bytes);

// Keeps `buffer` (from process_buffer_alloc, or null) until the process exits.
void process_buffer_release(uint8_t* buffer);

}  // namespace sorvane::plugin

#endif  // SORVANE_PLUGIN_PROCESS_BUFFERS_H_
