// Address parsing and text forms, shared by both systems (no system calls here).
#include <vector>
#include <cstdio>

#include "kq/net/socket.h"

namespace kq {

namespace {

// One decimal part of a dotted IPv4 address: 1 to 3 digits, no leading zero, at most 255.
std::optional<std::uint8_t> parse_octet(std::string_view part) {
  // Length bounds come first. An empty part (as in "1..2.3.4") or one of more than three
  // characters fails before any digit is read, so value never passes 999.
  if (part.empty() || part.size() > 3) return std::nullopt;
  // Rejects "01" and "00" but keeps a lone "0".
  if (part.size() > 1 && part[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Three digits can still exceed a byte: "256" builds 256 and fails here.
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = text.find('.');
    std::string_view part = (i < 3) ? text.substr(0, dot) : text;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    auto octet = parse_octet(part);
    if (!octet) return std::nullopt;
    out[static_cast<std::size_t>(i)] = *octet;
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return out;
}

// Value of one hex digit in either case, or -1 for any other character so callers can reject it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups separated by ':' (1 to 4 hex digits each), with an optional IPv4 tail. Appends the
// 16-bit groups to `out`; false on a malformed piece.
bool parse_v6_groups(std::string_view text, std::vector<std::uint16_t>& out, bool allow_v4_tail) {
  // An empty side of "::" (as in "::1" or "1::") holds no groups and is accepted.
  if (text.empty()) return true;
  while (true) {
    std::size_t colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && allow_v4_tail && group.find('.') != std::string_view::npos) {
      auto v4 = parse_v4(group);
      if (!v4) return false;
      out.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
      return true;
    }
    // An empty piece (from a leading ':' as in ":1") fails, and so does one of more than four
    // digits. With at most four digits, value stays within 16 bits.
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (char c : group) {
      int h = hex_value(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    out.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
    if (text.empty()) return false;  // trailing single ':'
  }
}

// Splits at the one "::" allowed and fills the gap between the two sides with zero groups. Only
// the side after "::" may end in an IPv4 tail.
std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  std::size_t gap = text.find("::");
  if (gap != std::string_view::npos) {
    // A second "::" would make the zero run ambiguous. Searching from gap + 1 also catches ":::".
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    if (!parse_v6_groups(text.substr(0, gap), head, false)) return std::nullopt;
    if (!parse_v6_groups(text.substr(gap + 2), tail, true)) return std::nullopt;
    // "::" must stand for at least one zero group, so at most seven groups may be written:
    // "1:2:3:4:5:6:7::8" fails.
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else {
    if (!parse_v6_groups(text, head, true)) return std::nullopt;
    // Without "::" every group must be written: eight hex groups, or six plus an IPv4 tail (which
    // counts as two).
    if (head.size() != 8) return std::nullopt;
  }
  std::array<std::uint16_t, 8> groups{};
  for (std::size_t i = 0; i < head.size(); ++i) groups[i] = head[i];
  // Tail groups are right-aligned. For "fe80::1", head is {0xfe80} and tail is {1}, giving
  // fe80,0,0,0,0,0,0,1.
  for (std::size_t i = 0; i < tail.size(); ++i) groups[8 - tail.size() + i] = tail[i];
  std::array<std::uint8_t, 16> bytes{};
  // Each group is stored high byte first, matching network byte order.
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
  }
  return bytes;
}

}  // namespace

// Default construction already sets v4_ and zeroes all 16 bytes, so only the first four are
// written.
IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes_[0] = a;
  ip.bytes_[1] = b;
  ip.bytes_[2] = c;
  ip.bytes_[3] = d;
  return ip;
}

IpAddress IpAddress::v4_from_bytes(std::span<const std::uint8_t, 4> bytes) {
  return v4(bytes[0], bytes[1], bytes[2], bytes[3]);
}

// All 16 bytes are copied and the address is marked IPv6.
IpAddress IpAddress::v6_from_bytes(std::span<const std::uint8_t, 16> bytes) {
  IpAddress ip;
  ip.v4_ = false;
  for (std::size_t i = 0; i < 16; ++i) ip.bytes_[i] = bytes[i];
  return ip;
}

// Any colon selects IPv6; otherwise only dotted IPv4 is read, so a host name or an empty string
// gives nothing.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = parse_v4(text);
    if (!v4) return std::nullopt;
    return v4_from_bytes(*v4);
  }
  auto v6 = parse_v6(text);
  if (!v6) return std::nullopt;
  return v6_from_bytes(*v6);
}

// Only the bytes of the address's own family are checked; an IPv4 address ignores bytes 4 to 15.
bool IpAddress::is_unspecified() const {
  std::size_t n = v4_ ? 4 : 16;
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

std::string IpAddress::to_string() const {
  // 64 bytes hold the longest dotted address or single group with room to spare.
  char buf[64];
  if (v4_) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes_[0], bytes_[1], bytes_[2], bytes_[3]);
    return buf;
  }
  std::array<unsigned, 8> groups{};
  // Rebuilds the eight 16-bit groups from big-endian byte pairs.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes_[2 * i]} << 8) | bytes_[2 * i + 1];
  // Longest run of at least two zero groups, the first such run on a tie.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[static_cast<std::size_t>(j)] == 0) ++j;
    // A strict > keeps the earlier run on a tie, and a lone zero group is never compressed. For
    // 1:0:2:0:0:3:0:0 the run at index 3 wins, giving "1:0:2::3:0:0".
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // IPv4-mapped addresses keep their dotted tail.
  bool mapped = best_start == 0 && best_len == 5 && groups[5] == 0xFFFF;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    // Writes "::" and skips past the run. The group after it needs no separator of its own because
    // out then ends in ':'.
    if (i == best_start) {
      out += "::";
      i += best_len - 1;
      if (mapped) {
        std::snprintf(buf, sizeof buf, "ffff:%u.%u.%u.%u", bytes_[12], bytes_[13], bytes_[14],
                      bytes_[15]);
        out += buf;
        return out;
      }
      continue;
    }
    // A separator is added only when the text so far does not already end in ':' from "::".
    if (!out.empty() && out.back() != ':') out += ':';
    // %x prints lowercase hex without leading zeros, so 0x00ab becomes "ab".
    std::snprintf(buf, sizeof buf, "%x", groups[static_cast<std::size_t>(i)]);
    out += buf;
  }
  return out;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    std::size_t close = text.find(']');
    // The closing bracket must be followed by ':' and at least one more character, so "[::1]" and
    // "[::1]x80" fail.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // The last colon separates host from port. An unbracketed IPv6 such as "::1:80" still yields
    // an IPv6 host here, which the family check below rejects.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // At most five digits keeps port below 100000, so the unsigned sum cannot overflow. Leading
  // zeros are accepted: "0080" is 80.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  auto ip = IpAddress::parse(host);
  if (!ip || ip->is_v4() == bracketed) return std::nullopt;
  return SocketAddress{*ip, static_cast<std::uint16_t>(port)};
}

std::string SocketAddress::to_string() const {
  // IPv6 is bracketed so that parse reads the text back.
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(port);
  return "[" + ip.to_string() + "]:" + std::to_string(port);
}

}  // namespace kq

// ---- Parts of the socket types that need no system call ----

namespace kq {

Status UdpSocket::send_to(std::string_view text, const SocketAddress& to) {
  // Views the characters as bytes, without copying, and forwards to the span overload.
  return send_to(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), to);
}

Status TcpStream::write_all(std::string_view text) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Calls read_some until the span is filled, shrinking it by each amount received. An empty buffer
// succeeds at once.
Status TcpStream::read_exact(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto got = read_some(buffer);
    if (!got) return got.error();
    // A zero-byte read means end of stream. Without this check the loop would spin forever once
    // the peer closed.
    if (*got == 0) return make_error("conexión cerrada por el otro equipo");
    buffer = buffer.subspan(*got);
  }
  return {};
}

// The self check matters: otherwise close() would drop the handle and release() would hand back
// kInvalidSocket. The current handle is closed before the other's is taken over, and the other is
// left invalid.
SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

}  // namespace kq
