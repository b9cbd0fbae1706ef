// Fuzz target: raw DEFLATE input must decode or fail with a text, never crash, never exceed
// its output limit; and whatever zlib decodes completely must decode to the same bytes here
// (zlib serves as the reference only; it is stricter, so the other direction is not checked).
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kq/update/inflate.h"

namespace {

// zlib's raw inflate of the whole input into at most limit bytes; false unless the final block
// ended within the limit.
bool reference_inflate(std::string_view input, std::size_t limit, std::string& out) {
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return false;
  out.assign(limit + 1, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  s.avail_in = static_cast<uInt>(input.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&s, Z_FINISH);
  out.resize(s.total_out);
  inflateEnd(&s);
  return result == Z_STREAM_END && out.size() <= limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the output limit, so that limits are hit as well.
  const std::uint64_t limit = (std::uint64_t{data[0]} << 8 | data[1]) * 8;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  kq::Result<std::string> out = kq::update::inflate(input, limit, limit);
  if (out.ok() && out->size() > limit) std::abort();
  if (!out.ok() && out.error_text().rfind("Error -3 while decompressing data: ", 0) != 0) std::abort();

  std::string reference;
  if (reference_inflate(input, static_cast<std::size_t>(limit), reference)) {
    if (!out.ok() || *out != reference) std::abort();
  }
  kq::update::crc32(input);
  return 0;
}
