#include "net/control_guards.h"

#include <algorithm>
#include <tuple>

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
    // An address whose blocks have grown keeps its entry while there is room.
    if (e.failures.empty() && now >= e.blocked_until && e.blocks == 0) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

PairingThrottle::Clock::duration PairingThrottle::block_length(unsigned earlier_blocks) const {
  Clock::duration length = limits_.block;
  for (unsigned i = 0; i < earlier_blocks && length < limits_.longest_block; ++i) length *= 2;
  return std::min(length, limits_.longest_block);
}

bool PairingThrottle::start_block(Clock::time_point& until, unsigned& blocks, Clock::time_point now) const {
  if (now < until) {
    // In force: renewed with its own length, not a further block.
    until = std::max(until, now + block_length(blocks == 0 ? 0 : blocks - 1));
    return false;
  }
  until = now + block_length(blocks);
  if (blocks < 64) ++blocks;
  return true;
}

bool PairingThrottle::blocked(const std::string& address, Clock::time_point now) {
  return everyone_blocked(now) || address_blocked(address, now);
}

bool PairingThrottle::address_blocked(const std::string& address, Clock::time_point now) {
  return address_blocked_for(address, now) > Clock::duration::zero();
}

bool PairingThrottle::everyone_blocked(Clock::time_point now) {
  return everyone_blocked_for(now) > Clock::duration::zero();
}

PairingThrottle::Clock::duration PairingThrottle::address_blocked_for(const std::string& address,
                                                                      Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(address);
  if (it == entries_.end() || now >= it->second.blocked_until) return Clock::duration::zero();
  return it->second.blocked_until - now;
}

PairingThrottle::Clock::duration PairingThrottle::everyone_blocked_for(Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  return now < everyone_blocked_until_ ? everyone_blocked_until_ - now : Clock::duration::zero();
}

std::size_t PairingThrottle::blocked_addresses(Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  std::size_t count = 0;
  for (const auto& [address, e] : entries_) count += now < e.blocked_until ? 1 : 0;
  return count;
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
    const bool starts = start_block(everyone_blocked_until_, everyone_blocks_, now);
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
    e.failures.clear();
    return start_block(e.blocked_until, e.blocks, now);
  }
  return false;
}

void PairingThrottle::record_success(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  // Only the growth: failures within the window still count towards the next block.
  if (auto it = entries_.find(address); it != entries_.end()) it->second.blocks = 0;
  everyone_blocks_ = 0;
}

bool PairingThrottle::forget_all(Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  bool any = now < everyone_blocked_until_;
  for (const auto& [address, e] : entries_) any = any || now < e.blocked_until;
  entries_.clear();
  overall_failures_.clear();
  everyone_blocked_until_ = {};
  everyone_blocks_ = 0;
  return any;
}

JsonValue pairing_block_json(PairingThrottle& throttle, PairingThrottle::Clock::time_point now) {
  const auto left = throttle.everyone_blocked_for(now);
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  JsonValue out = JsonValue::object();
  out.append_member("blocked", left > PairingThrottle::Clock::duration::zero());
  out.append_member("blocked_s", JsonValue::from_u64(static_cast<std::uint64_t>(seconds)));
  out.append_member("blocked_addresses", JsonValue::from_u64(throttle.blocked_addresses(now)));
  return out;
}

std::string block_length_text(PairingThrottle::Clock::duration length) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(length).count();
  if (seconds < 120) return std::to_string(seconds) + " s";
  const auto minutes = seconds / 60;
  if (minutes < 120) return std::to_string(minutes) + " min";
  std::string text = std::to_string(minutes / 60) + " h";
  if (minutes % 60 != 0) text += " " + std::to_string(minutes % 60) + " min";
  return text;
}

bool FirstTimes::first(const std::string& key) {
  std::lock_guard<std::mutex> guard(lock_);
  if (seen_.size() >= capacity_ || seen_.count(key) != 0) return false;
  seen_.insert(key);
  return true;
}

void ConnectionLimiter::Slot::reset() {
  if (owner_ != nullptr) owner_->release(id_);
  owner_ = nullptr;
}

void ConnectionLimiter::Slot::mark_settled() {
  if (owner_ != nullptr) owner_->settle(id_);
}

bool ConnectionLimiter::Slot::begin_answer(Clock::time_point now) {
  return owner_ != nullptr && owner_->begin_answer(id_, now);
}

void ConnectionLimiter::Slot::end_answer(Clock::time_point in_exchange_until) {
  if (owner_ != nullptr) owner_->end_answer(id_, in_exchange_until);
}

void ConnectionLimiter::Slot::set_in_exchange_until(Clock::time_point until) {
  if (owner_ != nullptr) owner_->set_in_exchange_until(id_, until);
}

namespace {

// Where a connection comes in the order of giving way, by what it is doing: the greater gives
// way first (see ConnectionLimiter).
enum class Standing { in_exchange = 0, first_moments = 1, busy_in_exchange = 2, silent = 3 };

}  // namespace

void ConnectionLimiter::count_open(const std::string& address, Clock::time_point now) {
  auto it = opens_.find(address);
  if (it == opens_.end()) {
    if (opens_.size() >= kMaxCountedAddresses) {
      std::erase_if(opens_, [&](const auto& item) { return now - item.second.window_start >= 2 * kBusyWindow; });
    }
    if (opens_.size() >= kMaxCountedAddresses) {
      opens_.erase(std::min_element(opens_.begin(), opens_.end(), [](const auto& a, const auto& b) {
        return std::max(a.second.in_window, a.second.in_previous_window) <
               std::max(b.second.in_window, b.second.in_previous_window);
      }));
    }
    it = opens_.emplace(address, Opens{now, 0, 0}).first;
  }
  Opens& opens = it->second;
  if (now - opens.window_start >= kBusyWindow) {
    // A new window; the one before counts only when it just ended.
    opens.in_previous_window = now - opens.window_start < 2 * kBusyWindow ? opens.in_window : 0;
    opens.in_window = 0;
    opens.window_start = now;
  }
  ++opens.in_window;
}

bool ConnectionLimiter::busy(const std::string& address, Clock::time_point now) const {
  auto it = opens_.find(address);
  if (it == opens_.end()) return false;
  const Opens& opens = it->second;
  const Clock::duration since = now - opens.window_start;
  if (since >= 2 * kBusyWindow) return false;
  if (since >= kBusyWindow) return opens.in_window >= kBusyOpens;
  return opens.in_window >= kBusyOpens || opens.in_previous_window >= kBusyOpens;
}

bool ConnectionLimiter::close_to_make_room(const std::string* address, Clock::time_point now) {
  // How many unsettled connections each address holds: the one holding most gives way.
  std::map<std::string_view, std::size_t> unsettled;
  for (const auto& [id, e] : entries_) {
    if (!e.closing && !e.settled) ++unsettled[e.address];
  }
  Entry* chosen = nullptr;
  std::tuple<bool, std::size_t, Standing> chosen_key;
  Clock::time_point chosen_since{};
  for (auto& [id, e] : entries_) {
    if (e.closing || e.settled) continue;
    if (address != nullptr && e.address != *address) continue;
    const bool in_exchange = now < e.in_exchange_until || (e.has_unread_input && e.has_unread_input());
    const bool busy_address = busy(e.address, now);
    Standing standing = Standing::silent;
    if (in_exchange) {
      standing = busy_address ? Standing::busy_in_exchange : Standing::in_exchange;
    } else if (!e.spoke && !busy_address && now - e.opened < kFirstBytesGrace) {
      standing = Standing::first_moments;
    }
    // The greater key gives way first; on equal keys the older (entries go in the order they
    // were opened: on equal times the first opened stays chosen).
    const auto key = std::tuple(!e.answering, unsettled[e.address], standing);
    const Clock::time_point since = e.answering ? e.answering_since : e.opened;
    if (chosen != nullptr && (key < chosen_key || (key == chosen_key && since >= chosen_since))) continue;
    chosen = &e;
    chosen_key = key;
    chosen_since = since;
  }
  if (chosen == nullptr) return false;
  chosen->closing = true;
  if (chosen->close) chosen->close();
  return true;
}

ConnectionLimiter::Slot ConnectionLimiter::try_acquire(const std::string& address, Clock::time_point now,
                                                       std::function<void()> close,
                                                       std::function<bool()> has_unread_input) {
  std::lock_guard<std::mutex> guard(lock_);
  count_open(address, now);
  // Connections already closed to make room no longer count: their threads are ending.
  std::size_t total = 0, mine = 0;
  for (const auto& [id, e] : entries_) {
    if (e.closing) continue;
    ++total;
    if (e.address == address) ++mine;
  }
  if (mine >= max_per_address_) {
    if (!close_to_make_room(&address, now)) return Slot();
    --total;
  } else if (total >= max_total_) {
    if (!close_to_make_room(nullptr, now)) return Slot();
  }
  const std::uint64_t id = next_id_++;
  Entry entry;
  entry.address = address;
  entry.opened = now;
  entry.close = std::move(close);
  entry.has_unread_input = std::move(has_unread_input);
  entries_.emplace(id, std::move(entry));
  return Slot(this, id);
}

std::size_t ConnectionLimiter::open_connections() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

void ConnectionLimiter::release(std::uint64_t id) {
  std::function<void()> close;
  std::function<bool()> has_unread_input;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    close = std::move(it->second.close);
    has_unread_input = std::move(it->second.has_unread_input);
    entries_.erase(it);
  }
  // Whatever the functions hold goes after the lock is released.
}

void ConnectionLimiter::settle(std::uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.settled = true;
}

bool ConnectionLimiter::begin_answer(std::uint64_t id, Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.closing) return false;
  it->second.spoke = true;
  it->second.answering = true;
  it->second.answering_since = now;
  return true;
}

void ConnectionLimiter::end_answer(std::uint64_t id, Clock::time_point in_exchange_until) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.answering = false;
  it->second.in_exchange_until = in_exchange_until;
}

void ConnectionLimiter::set_in_exchange_until(std::uint64_t id, Clock::time_point until) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second.spoke = true;
  it->second.in_exchange_until = until;
}

}  // namespace kq
