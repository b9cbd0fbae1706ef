// Fuzz target: raw DEFLATE input must decode or fail with a text, never crash, never exceed
// its output limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kq/update/inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the output limit, so that limits are hit as well.
  const std::uint64_t limit = (std::uint64_t{data[0]} << 8 | data[1]) * 64;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  kq::Result<std::string> out = kq::update::inflate(input, limit, limit);
  if (out.ok() && out->size() > limit) std::abort();
  if (!out.ok() && out.error_text().rfind("Error -3 while decompressing data: ", 0) != 0) std::abort();
  kq::update::crc32(input);
  return 0;
}
