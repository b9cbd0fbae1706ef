// The local status line: every two seconds the main-video worker tells the sender application
// on this computer (127.0.0.1:47925) what it receives, on a short connection of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kq {

struct StatusSnapshot {
  std::string receiving_from;
  std::string codec;
  float fps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool hdr = false;
};

// The line: compact JSON with the nine keys in order and a final "\n".
std::string status_line(const StatusSnapshot& snapshot);

inline constexpr std::uint16_t kStatusPort = 47925;

// One report: connect (80 ms), write the line, read one answer line (at most 8192 bytes,
// waiting at most `reply_timeout`) and close. Nothing is reported back.
void status_report(const StatusSnapshot& snapshot, std::uint16_t port = kStatusPort,
                   std::chrono::milliseconds reply_timeout = std::chrono::milliseconds(1000));

}  // namespace kq
