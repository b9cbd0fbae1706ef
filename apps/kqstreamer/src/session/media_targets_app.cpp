// send_targets over the application's runtime state, settings and paired-device store.
#include "config/paired_store.h"
#include "config/settings.h"
#include "net/shared_state.h"
#include "net/media_targets.h"

namespace kq {

std::vector<SocketAddress> send_targets() {
  std::vector<SocketAddress> authenticated = shared_state()->media_destinations.get();
  std::string target_peer_ip = config_snapshot().target_peer_ip;
  return compose_send_targets(std::move(authenticated), target_peer_ip, [] {
    std::vector<std::string> ips;
    for (const PairedDevice& device : load_paired_store()) ips.push_back(device.ip);
    return ips;
  });
}

}  // namespace kq
