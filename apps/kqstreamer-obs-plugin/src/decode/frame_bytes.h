// The byte buffers that hold compressed frames on their way to the decoders. Frames of a few
// MiB come and go all the time; their blocks are taken straight from the system and handed
// back when freed (see frame_memory.h), so a flood of large frames leaves nothing behind inside
// OBS once the connections that carried it are gone. Small buffers use the ordinary heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "decode/frame_memory.h"

namespace kq {

template <class T>
struct FrameAllocator {
  using value_type = T;

  FrameAllocator() noexcept = default;
  template <class U>
  FrameAllocator(const FrameAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_frame_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_frame_block(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const FrameAllocator<U>&) const noexcept {
    return true;
  }
};

using FrameBytes = std::vector<std::uint8_t, FrameAllocator<std::uint8_t>>;

}  // namespace kq
