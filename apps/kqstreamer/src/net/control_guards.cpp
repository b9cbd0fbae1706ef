#include "net/control_guards.h"

namespace kq {

bool is_valid_token(std::string_view token) {
  if (token.size() != 48) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void PairingThrottle::forget_old(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    while (!e.failures.empty() && now - e.failures.front() >= limits_.window) e.failures.pop_front();
    if (e.failures.empty() && now >= e.blocked_until) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool PairingThrottle::blocked(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(address);
  return it != entries_.end() && now < it->second.blocked_until;
}

bool PairingThrottle::record_failure(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  if (entries_.size() >= limits_.max_addresses) forget_old(now);
  if (entries_.size() >= limits_.max_addresses && entries_.find(address) == entries_.end()) {
    // Still full of live entries: forget the address touched longest ago.
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_touch < oldest->second.last_touch) oldest = it;
    }
    entries_.erase(oldest);
  }
  Entry& e = entries_[address];
  e.last_touch = now;
  while (!e.failures.empty() && now - e.failures.front() >= limits_.window) e.failures.pop_front();
  e.failures.push_back(now);
  if (e.failures.size() >= limits_.max_failures) {
    bool starts = now >= e.blocked_until;
    e.blocked_until = now + limits_.block;
    e.failures.clear();
    return starts;
  }
  return false;
}

void ConnectionLimiter::Slot::reset() {
  if (owner_ != nullptr) owner_->release(address_);
  owner_ = nullptr;
}

ConnectionLimiter::Slot ConnectionLimiter::try_acquire(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  std::size_t& mine = per_address_[address];
  if (total_ >= max_total_ || mine >= max_per_address_) {
    if (mine == 0) per_address_.erase(address);
    return Slot();
  }
  ++total_;
  ++mine;
  return Slot(this, address);
}

std::size_t ConnectionLimiter::open_connections() {
  std::lock_guard<std::mutex> guard(lock_);
  return total_;
}

void ConnectionLimiter::release(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  --total_;
  auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

}  // namespace kq
