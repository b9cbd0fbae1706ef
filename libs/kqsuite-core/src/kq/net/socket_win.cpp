// Sockets over Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "kq/net/socket.h"
#include "kq/net/socket_address_native.h"
#include "kq/os_error.h"

#ifndef SIO_UDP_CONNRESET
// Supplies the control code when the SDK headers lack it; only UdpSocket::bind uses it.
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace kq {

namespace {

// SOCKET is an unsigned handle type; NativeSocket carries it as intptr_t.
SOCKET sock_of(NativeSocket s) { return static_cast<SOCKET>(s); }

// Winsock is started once per process, on the first socket made, and never cleaned up (the
// process's sockets live until it ends).
void ensure_winsock() {
  // A function-local static is initialised once even when several threads arrive together, so
  // WSAStartup runs a single time. Its outcome is not checked here; a failed start shows up as an
  // error from the first socket call.
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// Socket errors carry the system's text alone; callers put their own context in front.
Error socket_error(int code) { return Error{os_error_text(code)}; }
// WSAGetLastError must be read right after the failing Winsock call, before another call replaces
// it.
Error last_error() { return socket_error(WSAGetLastError()); }

using native::family_of;
using native::from_native;
using native::to_native;

// The protocol is passed explicitly, IPPROTO_UDP or IPPROTO_TCP, as every caller here does.
Result<SocketHandle> open_socket(int family, int type, int protocol) {
  ensure_winsock();
  // Overlapped so that SO_RCVTIMEO applies; never inherited by child processes.
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return last_error();
  return SocketHandle(static_cast<NativeSocket>(s));
}

Status set_int_option(NativeSocket s, int level, int name, int value) {
  // Winsock's setsockopt takes a char pointer, hence the cast; the int value is still passed by
  // address.
  if (setsockopt(sock_of(s), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return last_error();
  }
  return {};
}

Status set_timeout(NativeSocket s, int name, std::chrono::nanoseconds timeout) {
  // Winsock takes the time-out as a DWORD of milliseconds, not as a timeval.
  DWORD ms = 0;  // 0: no time-out
  if (timeout.count() > 0) {
    // The same round-up as on Linux: 1 ns gives 1 ms and 1'500'000 ns gives 2 ms. Anything beyond
    // the DWORD range is clamped to 0xFFFFFFFE ms.
    auto rounded = (timeout.count() + 999'999) / 1'000'000;
    ms = rounded > 0xFFFFFFFELL ? 0xFFFFFFFEu : static_cast<DWORD>(rounded);
  }
  if (setsockopt(sock_of(s), SOL_SOCKET, name, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) {
    return last_error();
  }
  return {};
}

Result<SocketAddress> query_address(NativeSocket s, bool peer) {
  sockaddr_storage storage{};
  // On Winsock the length is an int, not a socklen_t.
  int length = sizeof storage;
  int rc = peer ? getpeername(sock_of(s), reinterpret_cast<sockaddr*>(&storage), &length)
                : getsockname(sock_of(s), reinterpret_cast<sockaddr*>(&storage), &length);
  if (rc != 0) return last_error();
  auto address = from_native(storage);
  if (!address) return make_error(peer ? "getpeername" : "getsockname", "familia desconocida");
  return *address;
}

// FIONBIO with a non-zero mode makes the socket non-blocking, and zero restores blocking.
Status set_blocking(NativeSocket s, bool blocking) {
  u_long mode = blocking ? 0 : 1;
  if (ioctlsocket(sock_of(s), FIONBIO, &mode) != 0) return last_error();
  return {};
}

// Waits until the socket is readable (read true) or writable; false on time-out. A socket in
// the exception set (a failed connect) counts as ready, the caller reads SO_ERROR.
Result<bool> wait_ready(NativeSocket s, bool read, std::chrono::milliseconds timeout) {
  // The sets are built fresh on every call because select overwrites them with the ready subset.
  fd_set main_set;
  fd_set except_set;
  FD_ZERO(&main_set);
  FD_ZERO(&except_set);
  FD_SET(sock_of(s), &main_set);
  FD_SET(sock_of(s), &except_set);
  timeval tv{};
  // The time-out is split into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
  tv.tv_sec = static_cast<long>(timeout.count() / 1000);
  tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  // Winsock ignores select's first argument. The socket goes into the read or the write set
  // according to read, and always into the exception set, where a failed non-blocking connect
  // appears.
  int rc = select(0, read ? &main_set : nullptr, read ? nullptr : &main_set, &except_set, &tv);
  if (rc == SOCKET_ERROR) return last_error();
  // rc counts ready sockets across all sets; 0 means the time-out passed.
  return rc > 0;
}

}  // namespace

// Reads WSAGetLastError, so it must follow the failing call on the same thread.
std::string last_socket_error_text() { return os_error_text(WSAGetLastError()); }

void SocketHandle::close() {
  if (handle_ != kInvalidSocket) {
    // Winsock handles are closed with closesocket. Resetting the handle makes a later close or the
    // destructor do nothing.
    closesocket(sock_of(handle_));
    handle_ = kInvalidSocket;
  }
}

// ---- UDP ----

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local, Options options) {
  auto handle = open_socket(family_of(local), SOCK_DGRAM, IPPROTO_UDP);
  if (!handle) return handle.error();
  // Without this, an ICMP "port unreachable" for an earlier send makes the next receive fail
  // with WSAECONNRESET.
  BOOL report = FALSE;
  DWORD returned = 0;
  // The result is not checked; if the control fails, the socket is still returned.
  WSAIoctl(sock_of(handle->native()), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0,
           &returned, nullptr, nullptr);
  if (options.reuse_address) {
    // As on Linux, SO_REUSEADDR has to be set before bind to affect it.
    auto st = set_int_option(handle->native(), SOL_SOCKET, SO_REUSEADDR, 1);
    if (!st) return st.error();
  }
  sockaddr_storage storage{};
  int length = to_native(local, storage);
  // On this or any earlier failure return, the handle's destructor closes the socket.
  if (::bind(sock_of(handle->native()), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return last_error();
  }
  return UdpSocket(std::move(*handle));
}

Status UdpSocket::send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to) {
  sockaddr_storage storage{};
  int length = to_native(to, storage);
  // Winsock raises no SIGPIPE, so no flag is needed; a broken path simply returns SOCKET_ERROR.
  // The length is passed as an int, as Winsock takes it.
  int sent = sendto(sock_of(native()), reinterpret_cast<const char*>(bytes.data()),
                    static_cast<int>(bytes.size()), 0, reinterpret_cast<sockaddr*>(&storage), length);
  if (sent == SOCKET_ERROR) return last_error();
  // A datagram goes out whole or not at all, so a shorter count is reported.
  if (static_cast<std::size_t>(sent) != bytes.size()) return make_error("sendto", "envío incompleto");
  return {};
}

Result<Datagram> UdpSocket::receive_from(std::span<std::uint8_t> buffer) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  // Winsock has no MSG_TRUNC; an oversized datagram is reported by the error instead.
  int got = recvfrom(sock_of(native()), reinterpret_cast<char*>(buffer.data()),
                     static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&storage), &length);
  // A datagram longer than the buffer fails with WSAEMSGSIZE; its cut-down copy is dropped.
  if (got == SOCKET_ERROR) return last_error();
  auto from = from_native(storage);
  if (!from) return make_error("recvfrom", "familia desconocida");
  // got is not SOCKET_ERROR here, so it is non-negative and the cast keeps its value.
  return Datagram{static_cast<std::size_t>(got), *from};
}

// For UDP this only records the default peer, after which local_address shows the source address
// the system chose.
Status UdpSocket::connect(const SocketAddress& remote) {
  sockaddr_storage storage{};
  int length = to_native(remote, storage);
  if (::connect(sock_of(native()), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return last_error();
  }
  return {};
}

// After binding to port 0 this reports the port the system assigned.
Result<SocketAddress> UdpSocket::local_address() const { return query_address(native(), false); }

Status UdpSocket::set_broadcast(bool on) {
  return set_int_option(native(), SOL_SOCKET, SO_BROADCAST, on ? 1 : 0);
}

// ip_mreq holds IPv4 addresses only; the bytes are copied as stored, already in network order.
Status UdpSocket::join_multicast_v4(const IpAddress& group, const IpAddress& interface_address) {
  if (!group.is_v4() || !interface_address.is_v4()) {
    return make_error("IP_ADD_MEMBERSHIP", "se requiere IPv4");
  }
  ip_mreq request{};
  std::memcpy(&request.imr_multiaddr, group.bytes().data(), 4);
  std::memcpy(&request.imr_interface, interface_address.bytes().data(), 4);
  if (setsockopt(sock_of(native()), IPPROTO_IP, IP_ADD_MEMBERSHIP,
                 reinterpret_cast<const char*>(&request), sizeof request) != 0) {
    return last_error();
  }
  return {};
}

Status UdpSocket::set_multicast_loop(bool on) {
  return set_int_option(native(), IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

Status UdpSocket::set_multicast_ttl(int ttl) {
  return set_int_option(native(), IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

Status UdpSocket::set_receive_timeout(std::chrono::nanoseconds timeout) {
  return set_timeout(native(), SO_RCVTIMEO, timeout);
}

Status UdpSocket::set_receive_buffer_size(int bytes) {
  return set_int_option(native(), SOL_SOCKET, SO_RCVBUF, bytes);
}

// ---- TCP ----

Result<TcpStream> TcpStream::connect(const SocketAddress& remote, std::chrono::milliseconds timeout) {
  // A zero or negative time-out becomes 1 ms, the same floor as on Linux.
  if (timeout.count() < 1) timeout = std::chrono::milliseconds(1);
  auto handle = open_socket(family_of(remote), SOCK_STREAM, IPPROTO_TCP);
  if (!handle) return handle.error();
  NativeSocket s = handle->native();
  // Made non-blocking before connect so the call returns at once and the wait can be bounded by
  // select.
  auto st = set_blocking(s, false);
  if (!st) return st.error();
  sockaddr_storage storage{};
  int length = to_native(remote, storage);
  if (::connect(sock_of(s), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    int code = WSAGetLastError();
    // Winsock reports a pending connect as WSAEWOULDBLOCK; any other code is final.
    if (code != WSAEWOULDBLOCK) return socket_error(code);
    auto ready = wait_ready(s, false, timeout);
    if (!ready) return ready.error();
    // Neither set became ready within the time-out, so the result is WSAETIMEDOUT.
    if (!*ready) return socket_error(WSAETIMEDOUT);
    int so_error = 0;
    int so_length = sizeof so_error;
    // Ready may mean connected (writable) or failed (exception set). SO_ERROR tells them apart: 0
    // means connected, otherwise it holds the reason.
    if (getsockopt(sock_of(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_length) != 0) {
      return last_error();
    }
    if (so_error != 0) return socket_error(so_error);
  }
  // Blocking again so that later calls wait under the socket time-outs. This is also reached after
  // an immediate success.
  st = set_blocking(s, true);
  if (!st) return st.error();
  return TcpStream(std::move(*handle));
}

Result<std::size_t> TcpStream::read_some(std::span<std::uint8_t> buffer) {
  // recv takes an int length, so larger buffers are read at most 0x7FFFFFFF bytes at a time;
  // read_some may return fewer bytes in any case.
  int want = buffer.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(buffer.size());
  // A receive time-out comes back as SOCKET_ERROR, and 0 as end of stream.
  int got = recv(sock_of(native()), reinterpret_cast<char*>(buffer.data()), want, 0);
  if (got == SOCKET_ERROR) return last_error();
  return static_cast<std::size_t>(got);
}

Status TcpStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // Clamped to fit the int length; the loop sends the remainder in further passes.
    int want = bytes.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(bytes.size());
    int sent = send(sock_of(native()), reinterpret_cast<const char*>(bytes.data()), want, 0);
    if (sent == SOCKET_ERROR) return last_error();
    // A send that takes nothing is reported as WSAECONNRESET, so the loop never stalls.
    if (sent == 0) return socket_error(WSAECONNRESET);
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

Status TcpStream::set_receive_timeout(std::chrono::nanoseconds timeout) {
  return set_timeout(native(), SO_RCVTIMEO, timeout);
}

Status TcpStream::set_send_timeout(std::chrono::nanoseconds timeout) {
  return set_timeout(native(), SO_SNDTIMEO, timeout);
}

Status TcpStream::set_nodelay(bool on) {
  return set_int_option(native(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

Result<bool> TcpStream::wait_for_input() {
  char first = 0;
  // MSG_PEEK leaves the byte queued. The call blocks until a byte arrives, the peer closes (0), or
  // the receive time-out gives an error.
  int got = recv(sock_of(native()), &first, 1, MSG_PEEK);
  if (got == SOCKET_ERROR) return last_error();
  return got > 0;
}

bool TcpStream::has_unread_input() const {
  u_long unread = 0;
  // ioctlsocket fills a u_long with the byte count; a failing call reads as no input.
  return ioctlsocket(sock_of(native()), FIONREAD, &unread) == 0 && unread > 0;
}

Status TcpStream::shutdown_write() {
  if (shutdown(sock_of(native()), SD_SEND) != 0) return last_error();
  return {};
}

Status TcpStream::shutdown_both() {
  // SD_BOTH also wakes a recv blocked in another thread.
  if (shutdown(sock_of(native()), SD_BOTH) != 0) return last_error();
  return {};
}

Result<SocketAddress> TcpStream::peer_address() const { return query_address(native(), true); }
Result<SocketAddress> TcpStream::local_address() const { return query_address(native(), false); }

Result<TcpListener> TcpListener::bind(const SocketAddress& local, int backlog) {
  auto handle = open_socket(family_of(local), SOCK_STREAM, IPPROTO_TCP);
  if (!handle) return handle.error();
  // No SO_REUSEADDR here: on Windows it would let another socket take over the port. The
  // exclusive use keeps other programs from binding the same port on a more specific address
  // (not every system offers it; the listener works without).
  (void)set_int_option(handle->native(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  sockaddr_storage storage{};
  int length = to_native(local, storage);
  if (::bind(sock_of(handle->native()), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return last_error();
  }
  // backlog bounds the queue of connections not yet accepted.
  if (listen(sock_of(handle->native()), backlog) != 0) return last_error();
  return TcpListener(std::move(*handle));
}

Result<AcceptedConnection> TcpListener::accept() {
  sockaddr_storage storage{};
  int length = sizeof storage;
  // Winsock's accept takes no flags, so inheritance is cleared separately below.
  SOCKET s = ::accept(sock_of(native()), reinterpret_cast<sockaddr*>(&storage), &length);
  if (s == INVALID_SOCKET) return last_error();
  // Wrapped at once so the socket is closed if the address check below fails.
  SocketHandle handle(static_cast<NativeSocket>(s));
  // Accepted sockets take the listener's attributes; clear inheritance all the same.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  auto peer = from_native(storage);
  if (!peer) return make_error("accept", "familia desconocida");
  return AcceptedConnection{TcpStream(std::move(handle)), *peer};
}

Result<std::optional<AcceptedConnection>> TcpListener::accept_for(std::chrono::milliseconds timeout) {
  // read = true places the listener in the read set, where a pending connection shows as readable.
  auto ready = wait_ready(native(), true, timeout);
  if (!ready) return ready.error();
  // A time-out yields a successful result holding an empty optional, distinct from an error.
  if (!*ready) return std::optional<AcceptedConnection>{};
  auto accepted = accept();
  if (!accepted) return accepted.error();
  return std::optional<AcceptedConnection>(std::move(*accepted));
}

// After binding to port 0 this reports the port the system assigned.
Result<SocketAddress> TcpListener::local_address() const { return query_address(native(), false); }

}  // namespace kq
