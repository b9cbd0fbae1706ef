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
  return everyone_blocked(now) || address_blocked(address, now);
}

bool PairingThrottle::address_blocked(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(address);
  return it != entries_.end() && now < it->second.blocked_until;
}

bool PairingThrottle::everyone_blocked(Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  return now < everyone_blocked_until_;
}

bool PairingThrottle::record_failure(const std::string& address, Clock::time_point now,
                                     bool* everyone_block_started) {
  std::lock_guard<std::mutex> guard(lock_);
  if (everyone_block_started != nullptr) *everyone_block_started = false;
  // The overall count: its own window, bounded by the limit itself.
  while (!overall_failures_.empty() && now - overall_failures_.front() >= limits_.window) {
    overall_failures_.pop_front();
  }
  overall_failures_.push_back(now);
  if (overall_failures_.size() >= limits_.max_failures_overall) {
    const bool starts = now >= everyone_blocked_until_;
    everyone_blocked_until_ = now + limits_.block;
    overall_failures_.clear();
    if (everyone_block_started != nullptr) *everyone_block_started = starts;
  }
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
  if (owner_ != nullptr) owner_->release(id_);
  owner_ = nullptr;
}

void ConnectionLimiter::Slot::mark_settled() {
  if (owner_ != nullptr) owner_->settle(id_);
}

bool ConnectionLimiter::close_oldest_idle(const std::string* address, Clock::time_point now) {
  Entry* oldest = nullptr;
  for (auto& [id, e] : entries_) {
    if (e.closing || e.settled || now - e.opened < idle_after_) continue;
    if (address != nullptr && e.address != *address) continue;
    if (oldest == nullptr || e.opened < oldest->opened) oldest = &e;
  }
  if (oldest == nullptr) return false;
  oldest->closing = true;
  if (oldest->close) oldest->close();
  return true;
}

ConnectionLimiter::Slot ConnectionLimiter::try_acquire(const std::string& address, Clock::time_point now,
                                                       std::function<void()> close) {
  std::lock_guard<std::mutex> guard(lock_);
  // Connections already closed to make room no longer count: their threads are ending.
  std::size_t total = 0, mine = 0;
  for (const auto& [id, e] : entries_) {
    if (e.closing) continue;
    ++total;
    if (e.address == address) ++mine;
  }
  if (mine >= max_per_address_) {
    if (!close_oldest_idle(&address, now)) return Slot();
    --total;
  } else if (total >= max_total_) {
    if (!close_oldest_idle(nullptr, now)) return Slot();
  }
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, Entry{address, now, false, false, std::move(close)});
  return Slot(this, id);
}

std::size_t ConnectionLimiter::open_connections() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

void ConnectionLimiter::release(std::uint64_t id) {
  std::function<void()> close;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    close = std::move(it->second.close);
    entries_.erase(it);
  }
  // Whatever the close holds goes after the lock is released.
}

void ConnectionLimiter::settle(std::uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.settled = true;
}

}  // namespace kq
