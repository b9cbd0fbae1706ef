#include "decode/status_report.h"

#include <array>

#include "kq/net/socket.h"
#include "kq/proto/obs.h"

namespace kq {

std::string status_line(const StatusSnapshot& snapshot) {
  ObsIpcStatus status;
  status.obs_connected = true;
  status.receiving_from = snapshot.receiving_from;
  status.fps = snapshot.fps;
  status.width = snapshot.width;
  status.height = snapshot.height;
  status.codec = snapshot.codec;
  status.hdr = snapshot.hdr;
  return obs_ipc_status_line(status);
}

void status_report(const StatusSnapshot& snapshot, std::uint16_t port,
                   std::chrono::milliseconds reply_timeout) {
  SocketAddress to;
  to.ip = IpAddress::loopback_v4();
  to.port = port;
  Result<TcpStream> connected = TcpStream::connect(to, std::chrono::milliseconds(80));
  if (!connected) return;
  TcpStream stream = std::move(connected).value();
  (void)stream.set_send_timeout(reply_timeout);
  (void)stream.set_receive_timeout(reply_timeout);
  (void)stream.write_all(status_line(snapshot));
  // One answer line, read and discarded.
  std::array<std::uint8_t, 512> buffer{};
  std::size_t total = 0;
  while (total < 8192) {
    Result<std::size_t> got = stream.read_some(buffer);
    if (!got || *got == 0) break;
    total += *got;
    bool end = false;
    for (std::size_t i = 0; i < *got; ++i) end = end || buffer[i] == '\n';
    if (end) break;
  }
}

}  // namespace kq
