// Blocks for frame buffers. Blocks of kDirectFrameBlockBytes and more are mapped from the
// system on their own and unmapped when freed (the Windows heap already treats large blocks
// this way; glibc's heap keeps such blocks once its mapping threshold has risen); smaller ones
// come from the ordinary heap. The host's allocator settings are left as the host made them.
#pragma once

#include <cstddef>

namespace kq {

inline constexpr std::size_t kDirectFrameBlockBytes = 1024 * 1024;

// Throws std::bad_alloc when the system has no memory, as operator new does.
void* allocate_frame_block(std::size_t bytes);

// `bytes` is the size given to allocate_frame_block for `block`.
void free_frame_block(void* block, std::size_t bytes) noexcept;

// Hands free memory that the C library's heap still keeps back to the system.
void release_free_memory();

}  // namespace kq
