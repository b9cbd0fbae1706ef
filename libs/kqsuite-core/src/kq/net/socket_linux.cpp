// Sockets over the POSIX API.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kq/net/socket.h"
#include "kq/net/socket_address_native.h"
#include "kq/os_error.h"

namespace kq {

namespace {

// NativeSocket is an intptr_t, while POSIX calls take an int descriptor.
int fd_of(NativeSocket s) { return static_cast<int>(s); }

// Socket errors carry the system's text alone ("Connection refused (os error 111)"); callers put
// their own context in front.
Error socket_error(std::string_view /*step*/, int code) { return Error{os_error_text(code)}; }

// errno must be read right after the failing call, before anything else can overwrite it; each
// caller does so at once.
Error last_error(std::string_view step) { return socket_error(step, errno); }

using native::family_of;
using native::from_native;
using native::to_native;

// SOCK_CLOEXEC sets close-on-exec in the same call that creates the socket, so an exec in another
// thread never passes the descriptor on. type may also carry SOCK_NONBLOCK, as TcpStream::connect
// passes.
Result<SocketHandle> open_socket(int family, int type) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error("socket");
  return SocketHandle(fd);
}

// The value is passed by address as an int, the size setsockopt expects for flag and count
// options.
Status set_int_option(NativeSocket s, int level, int name, int value, std::string_view step) {
  if (::setsockopt(fd_of(s), level, name, &value, sizeof value) != 0) return last_error(step);
  return {};
}

// A zero or negative time-out leaves tv zeroed, which the system reads as no time-out. 1 ns rounds
// up to 1 ms (tv_usec 1000); 2'500'000'000 ns gives 2500 ms, that is tv_sec 2 and tv_usec 500000.
Status set_timeout(NativeSocket s, int name, std::chrono::nanoseconds timeout, std::string_view step) {
  timeval tv{};
  if (timeout.count() > 0) {
    // Whole milliseconds, rounded up.
    auto ms = (timeout.count() + 999'999) / 1'000'000;
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(fd_of(s), SOL_SOCKET, name, &tv, sizeof tv) != 0) return last_error(step);
  return {};
}

// One routine serves both getpeername and getsockname. length starts at the full storage size so
// either family fits, and from_native rejects any family other than IPv4 and IPv6.
Result<SocketAddress> query_address(NativeSocket s, bool peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  int rc = peer ? ::getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&storage), &length)
                : ::getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&storage), &length);
  if (rc != 0) return last_error(peer ? "getpeername" : "getsockname");
  auto address = from_native(storage);
  if (!address) return make_error(peer ? "getpeername" : "getsockname", "familia desconocida");
  return *address;
}

// Waits until the socket is ready for `events`; false on time-out.
Result<bool> wait_ready(NativeSocket s, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd_of(s), events, 0};
  while (true) {
    // The time-out is passed as int milliseconds. A retry after a signal (EINTR) starts the full
    // wait again.
    int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return last_error("poll");
    // rc is the count of ready descriptors: 0 means the time-out passed. poll also reports error
    // and hang-up states without their being asked for, so a failed connect counts as ready and
    // its caller reads SO_ERROR.
    return rc > 0;
  }
}

}  // namespace

// Reads errno, so it must follow the failing socket call on the same thread.
std::string last_socket_error_text() { return os_error_text(errno); }

// Resetting to kInvalidSocket makes a second close, or the destructor after an explicit close, do
// nothing.
void SocketHandle::close() {
  if (handle_ != kInvalidSocket) {
    ::close(fd_of(handle_));
    handle_ = kInvalidSocket;
  }
}

// ---- UDP ----

Result<UdpSocket> UdpSocket::bind(const SocketAddress& local, Options options) {
  // The socket's family follows the local address: binding "[::]:0" gives an IPv6 socket.
  auto handle = open_socket(family_of(local), SOCK_DGRAM);
  if (!handle) return handle.error();
  // SO_REUSEADDR has to be set before bind to affect it.
  if (options.reuse_address) {
    auto st = set_int_option(handle->native(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
    if (!st) return st.error();
  }
  sockaddr_storage storage{};
  socklen_t length = to_native(local, storage);
  // On this or any earlier failure return, the handle's destructor closes the socket.
  if (::bind(fd_of(handle->native()), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return last_error("bind");
  }
  return UdpSocket(std::move(*handle));
}

Status UdpSocket::send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to) {
  sockaddr_storage storage{};
  socklen_t length = to_native(to, storage);
  while (true) {
    // MSG_NOSIGNAL turns what would be a SIGPIPE into an EPIPE error; EINTR retries the same
    // datagram.
    ssize_t sent = ::sendto(fd_of(native()), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                            reinterpret_cast<sockaddr*>(&storage), length);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return last_error("sendto");
    // A datagram goes out whole or not at all, so a shorter count is reported rather than sent
    // again in parts.
    if (static_cast<std::size_t>(sent) != bytes.size()) return make_error("sendto", "envío incompleto");
    return {};
  }
}

Result<Datagram> UdpSocket::receive_from(std::span<std::uint8_t> buffer) {
  while (true) {
    // storage and length are reset on each pass because recvfrom overwrites length.
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // MSG_TRUNC makes the call return the datagram's real length, so a datagram that did not
    // fit is recognised and dropped instead of being handed on cut short.
    ssize_t got = ::recvfrom(fd_of(native()), buffer.data(), buffer.size(), MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&storage), &length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return last_error("recvfrom");
    // With MSG_TRUNC, got is the real datagram length. A 1500-byte datagram read into 1024 bytes
    // returns 1500 while only 1024 bytes were copied; the datagram is already consumed, so
    // EMSGSIZE is returned.
    if (static_cast<std::size_t>(got) > buffer.size()) {
      return socket_error("recvfrom", EMSGSIZE);
    }
    auto from = from_native(storage);
    if (!from) return make_error("recvfrom", "familia desconocida");
    return Datagram{static_cast<std::size_t>(got), *from};
  }
}

// For UDP this only records the default peer, after which local_address shows the source address
// the system chose.
Status UdpSocket::connect(const SocketAddress& remote) {
  sockaddr_storage storage{};
  socklen_t length = to_native(remote, storage);
  if (::connect(fd_of(native()), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return last_error("connect");
  }
  return {};
}

// After binding to port 0 this reports the port the system assigned.
Result<SocketAddress> UdpSocket::local_address() const { return query_address(native(), false); }

Status UdpSocket::set_broadcast(bool on) {
  return set_int_option(native(), SOL_SOCKET, SO_BROADCAST, on ? 1 : 0, "SO_BROADCAST");
}

// ip_mreq holds IPv4 addresses only, so both arguments must be IPv4. Their bytes are copied as
// stored, already in network order.
Status UdpSocket::join_multicast_v4(const IpAddress& group, const IpAddress& interface_address) {
  if (!group.is_v4() || !interface_address.is_v4()) {
    return make_error("IP_ADD_MEMBERSHIP", "se requiere IPv4");
  }
  ip_mreq request{};
  std::memcpy(&request.imr_multiaddr, group.bytes().data(), 4);
  std::memcpy(&request.imr_interface, interface_address.bytes().data(), 4);
  if (::setsockopt(fd_of(native()), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
    return last_error("IP_ADD_MEMBERSHIP");
  }
  return {};
}

Status UdpSocket::set_multicast_loop(bool on) {
  return set_int_option(native(), IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0, "IP_MULTICAST_LOOP");
}

Status UdpSocket::set_multicast_ttl(int ttl) {
  return set_int_option(native(), IPPROTO_IP, IP_MULTICAST_TTL, ttl, "IP_MULTICAST_TTL");
}

Status UdpSocket::set_receive_timeout(std::chrono::nanoseconds timeout) {
  return set_timeout(native(), SO_RCVTIMEO, timeout, "SO_RCVTIMEO");
}

Status UdpSocket::set_receive_buffer_size(int bytes) {
  return set_int_option(native(), SOL_SOCKET, SO_RCVBUF, bytes, "SO_RCVBUF");
}

// ---- TCP ----

Result<TcpStream> TcpStream::connect(const SocketAddress& remote, std::chrono::milliseconds timeout) {
  // A zero or negative time-out becomes 1 ms, because poll would return at once for 0 and wait
  // forever for a negative value.
  if (timeout.count() < 1) timeout = std::chrono::milliseconds(1);
  // Created non-blocking so that connect returns at once with EINPROGRESS and the wait can be
  // bounded by poll.
  auto handle = open_socket(family_of(remote), SOCK_STREAM | SOCK_NONBLOCK);
  if (!handle) return handle.error();
  int fd = fd_of(handle->native());
  sockaddr_storage storage{};
  socklen_t length = to_native(remote, storage);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // Any other error, such as a refusal detected at once, is final.
    if (errno != EINPROGRESS) return last_error("connect");
    auto ready = wait_ready(handle->native(), POLLOUT, timeout);
    if (!ready) return ready.error();
    // No writability within the time-out is reported as ETIMEDOUT.
    if (!*ready) return socket_error("connect", ETIMEDOUT);
    int so_error = 0;
    socklen_t so_length = sizeof so_error;
    // Writable does not mean connected: SO_ERROR holds the outcome, for example ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_length) != 0) return last_error("connect");
    if (so_error != 0) return socket_error("connect", so_error);
  }
  // Clears O_NONBLOCK so that later reads and writes block under the socket time-outs. This is
  // also reached when connect succeeded immediately.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return last_error("fcntl");
  return TcpStream(std::move(*handle));
}

Result<std::size_t> TcpStream::read_some(std::span<std::uint8_t> buffer) {
  while (true) {
    // A receive time-out comes back from recv as an error (EAGAIN or EWOULDBLOCK), while 0 passes
    // through as end of stream.
    ssize_t got = ::recv(fd_of(native()), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return last_error("recv");
    return static_cast<std::size_t>(got);
  }
}

Status TcpStream::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // send may take fewer bytes than given, so the loop sends the rest. MSG_NOSIGNAL avoids
    // SIGPIPE on a closed connection.
    ssize_t sent = ::send(fd_of(native()), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return last_error("send");
    // A send that takes nothing is reported as EPIPE, so the loop never stalls.
    if (sent == 0) return socket_error("send", EPIPE);
    bytes = bytes.subspan(static_cast<std::size_t>(sent));
  }
  return {};
}

Status TcpStream::set_receive_timeout(std::chrono::nanoseconds timeout) {
  return set_timeout(native(), SO_RCVTIMEO, timeout, "SO_RCVTIMEO");
}

Status TcpStream::set_send_timeout(std::chrono::nanoseconds timeout) {
  return set_timeout(native(), SO_SNDTIMEO, timeout, "SO_SNDTIMEO");
}

Status TcpStream::set_nodelay(bool on) {
  return set_int_option(native(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "TCP_NODELAY");
}

Result<bool> TcpStream::wait_for_input() {
  while (true) {
    std::uint8_t first = 0;
    // MSG_PEEK leaves the byte queued. The call blocks like a plain recv until a byte arrives, the
    // peer closes (0), or the receive time-out gives an error.
    ssize_t got = ::recv(fd_of(native()), &first, 1, MSG_PEEK);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return last_error("recv");
    return got > 0;
  }
}

bool TcpStream::has_unread_input() const {
  int unread = 0;
  // A failing ioctl, such as on a closed handle, reads as no input.
  return ::ioctl(fd_of(native()), FIONREAD, &unread) == 0 && unread > 0;
}

Status TcpStream::shutdown_write() {
  if (::shutdown(fd_of(native()), SHUT_WR) != 0) return last_error("shutdown");
  return {};
}

Status TcpStream::shutdown_both() {
  // SHUT_RDWR also wakes a recv blocked in another thread, which then returns 0.
  if (::shutdown(fd_of(native()), SHUT_RDWR) != 0) return last_error("shutdown");
  return {};
}

Result<SocketAddress> TcpStream::peer_address() const { return query_address(native(), true); }
Result<SocketAddress> TcpStream::local_address() const { return query_address(native(), false); }

Result<TcpListener> TcpListener::bind(const SocketAddress& local, int backlog) {
  auto handle = open_socket(family_of(local), SOCK_STREAM);
  if (!handle) return handle.error();
  // Set on every listener, before bind.
  auto st = set_int_option(handle->native(), SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR");
  if (!st) return st.error();
  sockaddr_storage storage{};
  socklen_t length = to_native(local, storage);
  if (::bind(fd_of(handle->native()), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    return last_error("bind");
  }
  // backlog bounds the queue of connections not yet accepted.
  if (::listen(fd_of(handle->native()), backlog) != 0) return last_error("listen");
  return TcpListener(std::move(*handle));
}

Result<AcceptedConnection> TcpListener::accept() {
  while (true) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // accept4 sets close-on-exec on the new descriptor in the same call, so it is never inherited.
    int fd = ::accept4(fd_of(native()), reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return last_error("accept");
    // Wrapped at once so the descriptor is closed if the address check below fails.
    SocketHandle handle(fd);
    auto peer = from_native(storage);
    if (!peer) return make_error("accept", "familia desconocida");
    return AcceptedConnection{TcpStream(std::move(handle)), *peer};
  }
}

Result<std::optional<AcceptedConnection>> TcpListener::accept_for(std::chrono::milliseconds timeout) {
  // Waits only for a pending connection; accept then takes it with a blocking call.
  auto ready = wait_ready(native(), POLLIN, timeout);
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
