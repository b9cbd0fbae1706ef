// Limits that keep the control server standing against a hostile local network: pairing
// attempts per source address, connections in total and per address, and the token form.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kq {

// Tokens are exactly 48 lower-case hex characters (24 random bytes); anything else, the empty
// text included, is never a token.
bool is_valid_token(std::string_view token);

// Failed pairing proofs per source address. An address with `max_failures` failures within
// `window` is refused pairing for `block` from its last failure.
class PairingThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t max_failures = 10;
    Clock::duration window = std::chrono::seconds(60);
    Clock::duration block = std::chrono::seconds(60);
    std::size_t max_addresses = 4096;  // memory bound: the oldest address is forgotten
  };

  PairingThrottle() : PairingThrottle(Limits{}) {}
  explicit PairingThrottle(Limits limits) : limits_(limits) {}

  // True while the address may not try a pairing proof.
  bool blocked(const std::string& address, Clock::time_point now);
  // Records one failure; true when this failure starts a block.
  bool record_failure(const std::string& address, Clock::time_point now);

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;
    Clock::time_point blocked_until{};
    Clock::time_point last_touch{};
  };
  void forget_old(Clock::time_point now);

  Limits limits_;
  std::mutex lock_;
  std::map<std::string, Entry> entries_;
};

// Counts the open control connections. A slot is held for a connection's whole life.
class ConnectionLimiter {
 public:
  ConnectionLimiter(std::size_t max_total, std::size_t max_per_address)
      : max_total_(max_total), max_per_address_(max_per_address) {}

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(other.owner_), address_(std::move(other.address_)) {
      other.owner_ = nullptr;
    }
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = other.owner_;
        address_ = std::move(other.address_);
        other.owner_ = nullptr;
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    ~Slot() { reset(); }
    void reset();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class ConnectionLimiter;
    Slot(ConnectionLimiter* owner, std::string address) : owner_(owner), address_(std::move(address)) {}
    ConnectionLimiter* owner_ = nullptr;
    std::string address_;
  };

  // A held slot, or an empty one when the total or the address's share is used up.
  Slot try_acquire(const std::string& address);
  std::size_t open_connections();

 private:
  void release(const std::string& address);

  std::size_t max_total_;
  std::size_t max_per_address_;
  std::mutex lock_;
  std::size_t total_ = 0;
  std::map<std::string, std::size_t> per_address_;
};

}  // namespace kq
