#include "memory_release.h"

#include <malloc.h>

namespace kq {

void release_free_memory() { (void)_heapmin(); }

}  // namespace kq
