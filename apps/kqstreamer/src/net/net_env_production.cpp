// The network core's environment in the running application.
#include <chrono>

#include "config/channels.h"
#include "config/identity.h"
#include "config/log.h"
#include "config/paired_store.h"
#include "config/settings.h"
#include "net/local_interfaces.h"
#include "net/net_env.h"
#include "net/shared_state.h"

namespace kq {

NetEnv production_net_env() {
  NetEnv env;
  // The destinations use the default discovery port (47920); changing env.ports.discovery
  // afterwards does not change them.
  env.beacon_destinations = default_beacon_destinations(env.ports.discovery);
  env.own_addresses = [] {
    std::vector<IpAddress> own = own_interface_addresses();
    // The address this computer announces counts as its own too, when it parses, so pairing with
    // it is refused as well.
    if (auto announced = IpAddress::parse(shared_state()->network.get().local_ip)) own.push_back(*announced);
    return own;
  };
  // Each call takes a new configuration snapshot, so a settings change is seen at the next call.
  env.settings = [] {
    AppConfig config = config_snapshot();
    NetSettings s;
    s.device_id = config.device_id;
    s.device_name = config.device_name;
    s.role = config.role;
    s.pin = config.pin;
    s.return_audio_enabled = config.return_audio_enabled;
    s.target_peer_ip = config.target_peer_ip;
    return s;
  };
  // The result of storing the target is discarded.
  env.set_target_peer_ip = [](const std::string& ip) { (void)set_target_peer_ip(ip); };
  env.audio_channels = [] { return get_audio_channels(); };
  env.load_paired = [] { return load_paired_store(); };
  env.update_paired = [](const std::function<void(std::vector<PairedDevice>&)>& change) {
    return update_paired_store(change);
  };
  env.log = [](std::string_view line) { write_log(line); };
  env.random_hex = [](std::size_t n) { return random_hex(n); };
  env.now = [] { return std::chrono::steady_clock::now(); };
  // The seconds are converted to an unsigned count.
  env.unix_now = []() -> std::uint64_t {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before the epoch gives a negative count, which is returned as 0 rather than
    // wrapping to a huge value.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
  };
  return env;
}

}  // namespace kq
