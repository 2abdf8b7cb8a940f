#include "process_buffers.h"

#include <sys/mman.h>

namespace sorvane::plugin {

uint8_t* process_buffer_alloc(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  // Only a hint: where huge pages are off, the block works with small ones.
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  if (bytes >= kHugePage) madvise(block, bytes, MADV_HUGEPAGE);
#endif
  return static_cast<uint8_t*>(block);
}

void process_buffer_release(uint8_t* /*buffer*/) {}

}  // namespace sorvane::plugin
