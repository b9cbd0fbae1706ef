#include "memory_release.h"

#include <malloc.h>

#include <mutex>

namespace kq {

void return_large_blocks_to_the_system() {
#if defined(__GLIBC__)
  // glibc raises its mapping threshold as large blocks are freed, after which blocks of a few
  // MiB are carved from the heaps and stay there when freed. A fixed threshold keeps them
  // mapped on their own.
  static std::once_flag once;
  std::call_once(once, [] { (void)mallopt(M_MMAP_THRESHOLD, 1024 * 1024); });
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace kq
