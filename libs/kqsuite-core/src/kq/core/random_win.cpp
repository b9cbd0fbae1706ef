/*
 * Fills the buffer from RtlGenRandom in chunks of at most 1 MiB (1u << 20 bytes), since its length
 * is a ULONG; a single failed chunk fails the whole call.
 */
#include <windows.h>

#include <algorithm>

#include "kq/core/random.h"

// RtlGenRandom, exported by advapi32 under this name.
extern "C" __declspec(dllimport) BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

namespace kq {

Status fill_random(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size - done, 1u << 20));
    if (!SystemFunction036(out + done, chunk)) {
      return make_error("RtlGenRandom", "el generador aleatorio del sistema no respondió");
    }
    done += chunk;
  }
  return ok_status();
}

}  // namespace kq
