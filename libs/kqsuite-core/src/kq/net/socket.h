// Sockets: IPv4 (and IPv6 where an address names it) UDP and TCP over the system's socket API,
// one RAII object per socket. Every call returns an error value with the system's message.
//
// Common behaviour on both systems:
//  - sockets are never inherited by child processes;
//  - a send on a connection the peer closed returns an error, it never raises SIGPIPE;
//  - a datagram longer than the receive buffer is dropped and reported as an error, never
//    handed on truncated;
//  - receive time-outs are rounded up to whole milliseconds (at least 1 ms, so a tiny
//    time-out never turns into "wait forever").
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kq/result.h"

namespace kq {

// An IPv4 or IPv6 address. IPv4 addresses keep their four bytes in `bytes[0..3]`.
class IpAddress {
 public:
  IpAddress() = default;  // 0.0.0.0
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v4_from_bytes(std::span<const std::uint8_t, 4> bytes);
  static IpAddress v6_from_bytes(std::span<const std::uint8_t, 16> bytes);
  static IpAddress any_v4() { return v4(0, 0, 0, 0); }
  static IpAddress loopback_v4() { return v4(127, 0, 0, 1); }

  // Dotted decimal IPv4 ("192.168.1.20": four numbers 0 to 255, no leading zeros, nothing
  // else), or IPv6 text ("fe80::1", "::ffff:1.2.3.4"). Anything else gives nothing.
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const { return v4_; }
  bool is_v6() const { return !v4_; }
  bool is_unspecified() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  // Dotted decimal for IPv4; for IPv6 the shortest form (longest zero run as "::").
  std::string to_string() const;

  bool operator==(const IpAddress&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  bool v4_ = true;
};

// An address with a port.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port"; the port a decimal number 0 to 65535.
  static std::optional<SocketAddress> parse(std::string_view text);
  // The same forms as parse reads.
  std::string to_string() const;

  bool operator==(const SocketAddress&) const = default;
};

// A socket handle as the system knows it (a file descriptor or a SOCKET).
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kInvalidSocket = -1;

// The RAII core every socket type shares: closes its handle when dropped.
class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(NativeSocket handle) : handle_(handle) {}
  SocketHandle(SocketHandle&& other) noexcept : handle_(other.release()) {}
  SocketHandle& operator=(SocketHandle&& other) noexcept;
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  ~SocketHandle() { close(); }

  bool valid() const { return handle_ != kInvalidSocket; }
  NativeSocket native() const { return handle_; }
  NativeSocket release() {
    NativeSocket h = handle_;
    handle_ = kInvalidSocket;
    return h;
  }
  void close();

 private:
  NativeSocket handle_ = kInvalidSocket;
};

struct Datagram {
  std::size_t size = 0;  // bytes written to the front of the buffer
  SocketAddress from;
};

class UdpSocket {
 public:
  struct Options {
    bool reuse_address = false;  // SO_REUSEADDR before the bind (several listeners on one port)
  };

  UdpSocket() = default;
  // Creates a UDP socket of the address's family and binds it ("0.0.0.0:0" for any port).
  static Result<UdpSocket> bind(const SocketAddress& local, Options options);
  static Result<UdpSocket> bind(const SocketAddress& local) { return bind(local, Options{}); }

  bool valid() const { return handle_.valid(); }
  void close() { handle_.close(); }

  // Sends one datagram; an error when the system takes fewer bytes than given.
  Status send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to);
  Status send_to(std::string_view text, const SocketAddress& to);
  // Waits for one datagram (up to the receive time-out). A datagram longer than the buffer is
  // consumed and reported as an error.
  Result<Datagram> receive_from(std::span<std::uint8_t> buffer);

  // Fixes the default destination; sends nothing. Used to learn which local address the
  // system would send from.
  Status connect(const SocketAddress& remote);
  Result<SocketAddress> local_address() const;

  Status set_broadcast(bool on);
  // IP_ADD_MEMBERSHIP for an IPv4 group on the interface with the given address (0.0.0.0:
  // the system chooses).
  Status join_multicast_v4(const IpAddress& group, const IpAddress& interface_address);
  Status set_multicast_loop(bool on);
  Status set_multicast_ttl(int ttl);
  // Zero means no time-out (wait until a datagram arrives).
  Status set_receive_timeout(std::chrono::nanoseconds timeout);
  Status set_receive_buffer_size(int bytes);

  NativeSocket native() const { return handle_.native(); }

 private:
  explicit UdpSocket(SocketHandle handle) : handle_(std::move(handle)) {}
  SocketHandle handle_;
};

class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(SocketHandle handle) : handle_(std::move(handle)) {}

  // Connects within the time-out (at least 1 ms); the error names the system's reason or the
  // time-out.
  static Result<TcpStream> connect(const SocketAddress& remote, std::chrono::milliseconds timeout);

  bool valid() const { return handle_.valid(); }
  void close() { handle_.close(); }

  // Reads what is there (at most buffer.size() bytes), waiting up to the receive time-out.
  // 0 means the peer closed its side.
  Result<std::size_t> read_some(std::span<std::uint8_t> buffer);
  // Reads exactly buffer.size() bytes; an error when the stream ends first.
  Status read_exact(std::span<std::uint8_t> buffer);
  // Writes every byte (waiting up to the send time-out for each part).
  Status write_all(std::span<const std::uint8_t> bytes);
  Status write_all(std::string_view text);

  Status set_receive_timeout(std::chrono::nanoseconds timeout);
  Status set_send_timeout(std::chrono::nanoseconds timeout);
  Status set_nodelay(bool on);
  // Waits (up to the receive time-out) until received bytes wait to be read, and leaves them
  // there; false when the peer closed its side first.
  Result<bool> wait_for_input();
  // True when received bytes wait to be read (a read now would not wait for them). Never waits;
  // another thread may be reading meanwhile.
  bool has_unread_input() const;
  // Ends the sending direction (the peer reads end of stream); the socket stays open.
  Status shutdown_write();
  // Ends both directions: the peer reads end of stream, and a read waiting in another thread
  // of this process returns. The socket stays open until closed.
  Status shutdown_both();

  Result<SocketAddress> peer_address() const;
  Result<SocketAddress> local_address() const;

  NativeSocket native() const { return handle_.native(); }

 private:
  SocketHandle handle_;
};

struct AcceptedConnection {
  TcpStream stream;
  SocketAddress peer;
};

class TcpListener {
 public:
  TcpListener() = default;
  // Binds and listens. SO_REUSEADDR is set on Linux (a restarted program can bind again while
  // old connections linger); on Windows that option would let another program steal the port,
  // so it is not set there.
  static Result<TcpListener> bind(const SocketAddress& local, int backlog = 64);

  bool valid() const { return handle_.valid(); }
  void close() { handle_.close(); }

  Result<AcceptedConnection> accept();
  // Waits at most `timeout` for a connection; nothing when none came.
  Result<std::optional<AcceptedConnection>> accept_for(std::chrono::milliseconds timeout);

  Result<SocketAddress> local_address() const;
  NativeSocket native() const { return handle_.native(); }

 private:
  explicit TcpListener(SocketHandle handle) : handle_(std::move(handle)) {}
  SocketHandle handle_;
};

// The system's message for the calling thread's last socket error ("<message> (os error N)").
std::string last_socket_error_text();

}  // namespace kq
