// An in-memory environment for the network core, so that tests can run one or two instances
// in one process with ports of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kq/proto/crypto.h"
#include "net/net_env.h"
#include "net/shared_state.h"

namespace kq::net_test {

// Settings, stores and log of one test instance.
class FakeNode {
 public:
  // Starts with one audio channel so code that lists channels sees a non-empty list; the pin
  // defaults to 1234.
  explicit FakeNode(std::string device_id, std::string name, std::string pin = "1234") {
    settings_.device_id = std::move(device_id);
    settings_.device_name = std::move(name);
    settings_.pin = std::move(pin);
    channels_ = {AudioChannelInfo{1, "Juego", AudioChannelKind::app_include, "game.exe", false, 1.0f}};
  }

  // Every callback captures this, so the node must outlive any code holding the env. Each callback
  // takes lock_ so network threads and the test can read and change the stores at the same time.
  NetEnv env() {
    NetEnv e;
    e.bind_address = IpAddress::loopback_v4();
    e.beacon_destinations = {};
    e.multicast_group = IpAddress::any_v4();  // none: no group join outside a namespace
    e.settings = [this] {
      std::lock_guard<std::mutex> g(lock_);
      return settings_;
    };
    e.set_target_peer_ip = [this](const std::string& ip) {
      std::lock_guard<std::mutex> g(lock_);
      settings_.target_peer_ip = ip;
    };
    e.audio_channels = [this] {
      std::lock_guard<std::mutex> g(lock_);
      return channels_;
    };
    e.load_paired = [this] {
      std::lock_guard<std::mutex> g(lock_);
      return paired_.devices;
    };
    // Runs the caller's edit on the paired list under the lock and counts it as one save. It
    // always reports success, so tests use saves() to see how many writes happened.
    e.update_paired = [this](const std::function<void(std::vector<PairedDevice>&)>& change) {
      std::lock_guard<std::mutex> g(lock_);
      change(paired_.devices);
      ++saves_;
      return true;
    };
    e.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> g(lock_);
      log_.emplace_back(line);
    };
    e.random_hex = [this](std::size_t n) {
      std::lock_guard<std::mutex> g(lock_);
      std::string out;
      static const char* digits = "0123456789abcdef";
      // Produces 2*n hex digits, one pair per byte; n = 16 gives 32 characters. The generator is
      // seeded from random_device, so the output differs from run to run.
      for (std::size_t i = 0; i < 2 * n; ++i) out.push_back(digits[rng_() % 16]);
      return out;
    };
    // Real steady time shifted by advance(), so tests can jump past throttles and expiries without
    // sleeping.
    e.now = [this] { return std::chrono::steady_clock::now() + clock_offset_.load(); };
    // A fixed wall-clock value keeps timestamps the same in every run.
    e.unix_now = [] { return std::uint64_t{1700000000}; };
    return e;
  }

  NetSettings settings() {
    std::lock_guard<std::mutex> g(lock_);
    return settings_;
  }
  void update_settings(const std::function<void(NetSettings&)>& f) {
    std::lock_guard<std::mutex> g(lock_);
    f(settings_);
  }
  PairedStore paired() {
    std::lock_guard<std::mutex> g(lock_);
    return paired_;
  }
  void set_paired(PairedStore store) {
    std::lock_guard<std::mutex> g(lock_);
    paired_ = std::move(store);
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> g(lock_);
    return log_;
  }
  std::size_t count_log(std::string_view part) {
    std::size_t n = 0;
    // Counts lines that contain part, at most one per line. It scans a copy from log(), so the
    // lock is not held during the scan.
    for (const auto& line : log()) n += line.find(part) != std::string::npos;
    return n;
  }
  int saves() {
    std::lock_guard<std::mutex> g(lock_);
    return saves_;
  }
  // Moves this node's clock (the throttle's and the registry's) forward.
  void advance(std::chrono::steady_clock::duration d) { clock_offset_.store(clock_offset_.load() + d); }

 private:
  std::mutex lock_;
  NetSettings settings_;
  std::vector<AudioChannelInfo> channels_;
  PairedStore paired_;
  std::vector<std::string> log_;
  int saves_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};
  // Atomic because now() reads it without taking lock_.
  std::atomic<std::chrono::steady_clock::duration> clock_offset_{std::chrono::steady_clock::duration::zero()};
};

// Polls `done` until it holds or the time is up.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return done();
}

// A free port on 127.0.0.1 for TCP (the listener is closed again at once).
inline std::uint16_t free_tcp_port() {
  auto l = TcpListener::bind(SocketAddress{IpAddress::loopback_v4(), 0});
  // Port 0 lets the system pick a free port; the result is 0 when binding fails.
  return l ? l->local_address()->port : 0;
}
inline std::uint16_t free_udp_port() {
  auto s = UdpSocket::bind(SocketAddress{IpAddress::loopback_v4(), 0});
  return s ? s->local_address()->port : 0;
}

inline NetworkInfo loopback_network() { return NetworkInfo{"127.0.0.1", "lo", "", 1000, false}; }

}  // namespace kq::net_test
