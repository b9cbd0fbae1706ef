// SHA-512 (FIPS 180-4), one call over the whole input.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kq::update {

using Sha512Digest = std::array<std::uint8_t, 64>;

Sha512Digest sha512(std::string_view data);

}  // namespace kq::update
