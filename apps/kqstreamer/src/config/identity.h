// Device identity: random ids, nonces and tokens as lower-case hex, the four-digit PIN, and the
// default device name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kq {

// 2n lower-case hexadecimal digits of n bytes from the system's cryptographic generator
// (8 for a device id, 12 for a pairing nonce, 24 for a token). Should the generator ever fail,
// the failure is logged and the process ends: an id, nonce, token or PIN is never made from a
// weaker source.
std::string random_hex(std::size_t n);

// A new PIN: 4 random bytes read as a little-endian 32-bit number, modulo 10000, written with
// four digits.
std::string new_pin();

// The PIN text of a 32-bit random number.
std::string pin_from_number(std::uint32_t number);

// COMPUTERNAME (when set and valid Unicode, taken as it stands), else the system's host name,
// else HOSTNAME, else "Mi-PC".
std::string default_device_name();


}  // namespace kq
