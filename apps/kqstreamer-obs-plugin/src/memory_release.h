// Memory of frame buffers given back to the system. Large frame buffers freed by the C
// library's allocator may otherwise stay with the process (inside OBS) long after the
// connections that needed them are gone.
#pragma once

namespace kq {

// From the first call on, large blocks (1 MiB and more) come straight from the system and go
// back to it when freed, as the Windows heap does on its own. Later calls do nothing.
void return_large_blocks_to_the_system();

// Hands free memory that the allocator still keeps back to the system.
void release_free_memory();

}  // namespace kq
