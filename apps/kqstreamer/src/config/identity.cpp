/*
 * Builds identity values from bytes of fill_random, ending the process when the generator fails,
 * and picks a device name from the environment or the host name.
 */
#include "config/identity.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "config/host_name.h"
#include "config/log.h"
#include "kq/core/paths.h"
#include "kq/core/random.h"
#include "kq/proto/crypto.h"

namespace kq {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  Status status = fill_random(bytes.data(), bytes.size());
  if (!status) {
    write_log("Generador aleatorio del sistema no disponible: " + status.error_text());
    std::fprintf(stderr, "KQ Streamer: %s\n", status.error_text().c_str());
    std::abort();
  }
  return bytes;
}

}  // namespace

std::string random_hex(std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(n * 2);
  for (std::uint8_t byte : random_bytes(n)) {
    // High nibble first, then low: byte 0xA7 gives "a7".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::string pin_from_number(std::uint32_t number) {
  char text[8];
  // %04u pads to four digits: 42 gives "0042", 4294967295 gives "7295"; the 8-byte buffer holds
  // them and the terminator.
  std::snprintf(text, sizeof text, "%04u", static_cast<unsigned>(number % 10000u));
  return text;
}

std::string new_pin() {
  std::vector<std::uint8_t> b = random_bytes(4);
  // b[0] is the lowest byte: bytes 01 00 00 00 give 1, so the PIN is "0001".
  const std::uint32_t number = static_cast<std::uint32_t>(b[0]) |
                               (static_cast<std::uint32_t>(b[1]) << 8) |
                               (static_cast<std::uint32_t>(b[2]) << 16) |
                               (static_cast<std::uint32_t>(b[3]) << 24);
  return pin_from_number(number);
}

std::string default_device_name() {
  // Environment first; HOSTNAME is only read after the system lookup fails.
  if (std::optional<std::string> name = get_env("COMPUTERNAME")) return *name;
  // Without COMPUTERNAME (Linux) the host name tells two computers apart.
  if (std::optional<std::string> name = system_host_name()) return *name;
  if (std::optional<std::string> name = get_env("HOSTNAME")) return *name;
  return "Mi-PC";
}

}  // namespace kq
