// Fuzz target: the JSON reader on any bytes, and the canonical writer on what it accepts. The
// canonical text of a value must read back to a value with the same canonical text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kq/json.h"
#include "kq/update/canonical_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kq::Result<kq::JsonValue> value = kq::parse_json(text);
  if (!value) return 0;
  std::string canonical;
  kq::update::canonical_json(*value, canonical);
  // NaN and infinities have canonical texts that JSON itself cannot read back.
  if (canonical.find("NaN") != std::string::npos || canonical.find("Infinity") != std::string::npos) {
    return 0;
  }
  kq::Result<kq::JsonValue> again = kq::parse_json(canonical);
  if (!again) std::abort();
  std::string second;
  kq::update::canonical_json(*again, second);
  if (second != canonical) std::abort();
  return 0;
}
