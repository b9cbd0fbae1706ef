#include "decode/frame_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <new>

namespace kq {

void* allocate_frame_block(std::size_t bytes) {
  if (bytes < kDirectFrameBlockBytes) return ::operator new(bytes);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void free_frame_block(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kDirectFrameBlockBytes) {
    ::operator delete(block);
    return;
  }
  (void)munmap(block, bytes);
}

void release_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace kq
