#include "memory_release.h"

#include <malloc.h>

namespace kq {

// The process heap hands blocks above its own threshold back to the system when they are freed.
void return_large_blocks_to_the_system() {}

void release_free_memory() { (void)_heapmin(); }

}  // namespace kq
