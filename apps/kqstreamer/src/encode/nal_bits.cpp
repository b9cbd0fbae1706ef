/*
 * Byte-level work on Annex B H.264 and HEVC streams: it removes and inserts emulation prevention
 * bytes, finds NAL unit ranges from their start codes, replaces or drops whole NAL units inside an
 * access unit, and overwrites bits in place. rewrite_nal_units and drop_hevc_filler_data both
 * build on split_nal_units. Each rebuilds the access unit's buffer only when a unit is actually
 * replaced or dropped.
 */
#include "encode/nal_bits.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kq {

// Drops each 0x03 that follows two or more zero bytes and restarts the zero count, so 00 00 03 00
// 00 03 01 becomes 00 00 00 00 01.
std::vector<std::uint8_t> nal_unescape(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(size);
  int zeros = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t b = data[i];
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// A byte of 0 to 3 after two zeros gets a 0x03 before it, so 00 00 01 is written as 00 00 03 01;
// the result is appended to `out`, which keeps what it held.
void nal_escape_into(const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& out) {
  int zeros = 0;
  for (const std::uint8_t b : payload) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // A payload ending in zero gets a final 0x03, so its zeros cannot run into the start code that
  // follows it.
  if (!payload.empty() && payload.back() == 0) out.push_back(3);
}

std::vector<NalRange> split_nal_units(const std::vector<std::uint8_t>& stream) {
  std::vector<NalRange> units;
  const std::size_t n = stream.size();
  std::size_t begin = n;  // no unit open
  // Start codes are found from their 0x01 byte (memchr is many times faster than a byte loop
  // over a large picture).
  std::size_t i = 2;
  while (i < n) {
    const void* one = std::memchr(stream.data() + i, 1, n - i);
    if (one == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - stream.data());
    // Example: for 00 00 00 01 67 .. 00 00 01 68, the 01 at index 3 has two zeros before it, so
    // the first unit begins at 4; the next start code ends that unit two bytes before its 01, and
    // the loop below trims the extra zero of a four-byte start code or any trailing zeros.
    if (stream[i - 1] == 0 && stream[i - 2] == 0) {
      // begin starts at n, so bytes before the first start code never become a unit.
      if (begin < n) {
        std::size_t end = i - 2;
        while (end > begin && stream[end - 1] == 0) --end;
        units.push_back({begin, end});
      }
      begin = i + 1;
    }
    i += 1;
  }
  // The last unit runs to the end of the stream.
  if (begin < n) units.push_back({begin, n});
  return units;
}

Status rewrite_nal_units(std::vector<std::uint8_t>& access_unit, const NalVisitor& visit) {
  std::vector<std::uint8_t> rewritten;  // the unit with its replaced NAL units, when there are
  std::size_t copied = 0;               // bytes of access_unit already in `rewritten`
  Status status;
  for (const NalRange& range : split_nal_units(access_unit)) {
    // Empty units, from two start codes back to back, are not shown to the visitor.
    if (range.end <= range.begin) continue;
    std::vector<std::uint8_t> replacement;
    status = visit(&access_unit[range.begin], range.end - range.begin, replacement);
    if (!status) break;
    // Unchanged units, and the start codes between them, are copied over only when a later unit is
    // replaced or at the end.
    if (!replacement.empty()) {
      const auto at = [&](std::size_t i) { return access_unit.begin() + static_cast<std::ptrdiff_t>(i); };
      rewritten.insert(rewritten.end(), at(copied), at(range.begin));
      rewritten.insert(rewritten.end(), replacement.begin(), replacement.end());
      copied = range.end;
    }
  }
  // copied stays 0 when nothing was replaced, because every range ends past 0, so the buffer is
  // left untouched; after an error the units already replaced are still written back.
  if (copied > 0) {
    rewritten.insert(rewritten.end(), access_unit.begin() + static_cast<std::ptrdiff_t>(copied),
                     access_unit.end());
    access_unit = std::move(rewritten);
  }
  return status;
}

void drop_hevc_filler_data(std::vector<std::uint8_t>& access_unit) {
  constexpr std::uint8_t kNalFillerData = 38;
  const auto filler = [&](const NalRange& r) {
    // The HEVC NAL unit type is bits 1 to 6 of the first header byte, and 38 is filler data.
    return ((access_unit[r.begin] >> 1) & 0x3F) == kNalFillerData;
  };
  const std::vector<NalRange> units = split_nal_units(access_unit);
  if (std::none_of(units.begin(), units.end(), filler)) return;
  // Each kept unit goes with the bytes before it since the unit before (its start code).
  std::vector<std::uint8_t> kept;
  kept.reserve(access_unit.size());
  std::size_t from = 0;
  for (const NalRange& r : units) {
    if (!filler(r)) {
      kept.insert(kept.end(), access_unit.begin() + static_cast<std::ptrdiff_t>(from),
                  access_unit.begin() + static_cast<std::ptrdiff_t>(r.end));
    }
    // A filler unit's start code goes with it, because the next kept unit copies only from this
    // end on.
    from = r.end;
  }
  access_unit = std::move(kept);
}

// Bits count from the most significant bit of bytes[0]. For example, at 3, width 2, value 2 sets
// mask 0x10 and clears 0x08 in bytes[0]. `bytes` must already cover at + width bits.
void set_bits(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t width, std::uint32_t value) {
  for (std::uint32_t i = 0; i < width; ++i) {
    const std::size_t bit = at + i;
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((value >> (width - 1 - i)) & 1u) {
      bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] | mask);
    } else {
      bytes[bit / 8] = static_cast<std::uint8_t>(bytes[bit / 8] & ~mask);
    }
  }
}

}  // namespace kq
