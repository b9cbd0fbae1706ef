#include "decode/frame_memory.h"

#include <malloc.h>

#include <new>

namespace kq {

// The process heap maps large blocks on its own and unmaps them when they are freed.
void* allocate_frame_block(std::size_t bytes) { return ::operator new(bytes); }

void free_frame_block(void* block, std::size_t) noexcept { ::operator delete(block); }

void release_free_memory() { (void)_heapmin(); }

}  // namespace kq
