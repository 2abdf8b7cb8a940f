// Heap bytes in use and their peak, counted by this binary's malloc family, so that the engine
// and OpenCV (which allocates through malloc, not operator new) are measured alike.
#ifndef SORVANE_BENCH_HEAP_COUNTER_H_
#define SORVANE_BENCH_HEAP_COUNTER_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

size_t heap_in_use(void);
size_t heap_peak(void);
// Starts a new peak from the bytes in use now.
void heap_reset_peak(void);

#ifdef __cplusplus
}
#endif

#endif  // SORVANE_BENCH_HEAP_COUNTER_H_
