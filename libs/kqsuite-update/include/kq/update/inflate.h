// Raw DEFLATE decoding (no zlib or gzip wrapper) and the CRC-32 of the ZIP format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kq/result.h"

namespace kq::update {

// Largest first reservation of the output buffer.
inline constexpr std::size_t kInflateMaxReserve = 268435456;

// Decodes raw DEFLATE data until its final block; bytes after it are ignored.
// expected_size is a capacity hint. The output never grows past max_output bytes: a stream
// that would produce more fails ("... salida mayor que el tamaño declarado"), so a small input
// cannot expand without bound. Error texts begin "Error -3 while decompressing data: ".
Result<std::string> inflate(std::string_view compressed, std::uint64_t expected_size,
                            std::uint64_t max_output);

// The CRC-32 of ISO 3309 / zlib / ZIP (reflected polynomial 0xEDB88320).
std::uint32_t crc32(std::string_view data);

}  // namespace kq::update
