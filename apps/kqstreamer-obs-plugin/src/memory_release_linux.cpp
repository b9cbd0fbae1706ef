#include "memory_release.h"

#include <malloc.h>

namespace kq {

void release_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace kq
