// Bytes from the operating system's cryptographic random generator. There is no weaker
// fallback: when the generator cannot serve, the call fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kq/result.h"

namespace kq {

// Fills `size` bytes at `out` from the system generator (getrandom on Linux, RtlGenRandom on
// Windows). An error leaves the buffer's content unspecified.
Status fill_random(std::uint8_t* out, std::size_t size);

}  // namespace kq
