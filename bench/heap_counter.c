// The malloc family of this binary, forwarding to the C library's own and counting the usable
// size of every block (operator new allocates through malloc, so it is counted too).
#include "heap_counter.h"

#include <errno.h>
#include <malloc.h>
#include <stdatomic.h>
#include <unistd.h>

// Each allocating wrapper adds the block's usable size to a shared total and lifts a shared peak,
// and each release takes the size off again. Both values are atomic because blends allocate from
// several threads. The work itself goes to glibc's __libc_ entry points, since calling malloc from
// here would recurse.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

static atomic_size_t in_use;
static atomic_size_t peak;

static void* counted(void* p) {
  if (p != NULL) {
    const size_t now = atomic_fetch_add(&in_use, malloc_usable_size(p)) + malloc_usable_size(p);
    size_t old = atomic_load(&peak);
    // A failed exchange reloads old: with now 300 and old 200, another thread's 350 ends the loop
    // and stays.
    while (now > old && !atomic_compare_exchange_weak(&peak, &old, now)) {
    }
  }
  return p;
}

static void uncount(void* p) {
  if (p != NULL) atomic_fetch_sub(&in_use, malloc_usable_size(p));
}

size_t heap_in_use(void) { return atomic_load(&in_use); }
size_t heap_peak(void) { return atomic_load(&peak); }
void heap_reset_peak(void) { atomic_store(&peak, atomic_load(&in_use)); }

void* malloc(size_t size) { return counted(__libc_malloc(size)); }
void* calloc(size_t count, size_t size) { return counted(__libc_calloc(count, size)); }
void free(void* p) {
  // The size must be read while the block is still allocated, so this precedes the release.
  uncount(p);
  __libc_free(p);
}
void* realloc(void* p, size_t size) {
  const size_t old = p != NULL ? malloc_usable_size(p) : 0;
  void* q = __libc_realloc(p, size);
  // A failed resize returns null and leaves the old block in place, so its size stays counted; a
  // size of 0 releases it.
  if (q != NULL || size == 0) atomic_fetch_sub(&in_use, old);
  return counted(q);
}
void* memalign(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }
void* aligned_alloc(size_t alignment, size_t size) {
  return counted(__libc_memalign(alignment, size));
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* p = __libc_memalign(alignment, size);
  if (p == NULL) return ENOMEM;
  *out = counted(p);
  return 0;
}
void* valloc(size_t size) { return counted(__libc_memalign((size_t)sysconf(_SC_PAGESIZE), size)); }
