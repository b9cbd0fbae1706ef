#include <sys/random.h>

#include <cerrno>

#include "kq/core/random.h"
#include "kq/os_error.h"

namespace kq {

Status fill_random(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // Blocks only until the kernel's pool is first initialised; never falls back to anything
    // weaker.
    ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_error("getrandom", os_error_text(errno));
    }
    done += static_cast<std::size_t>(got);
  }
  return ok_status();
}

}  // namespace kq
