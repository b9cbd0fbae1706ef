// Hands memory that the process freed back to the system. Large frame buffers freed by the
// C library's allocator may otherwise stay with the process (inside OBS) after the
// connections that needed them are gone.
#pragma once

namespace kq {

void release_free_memory();

}  // namespace kq
