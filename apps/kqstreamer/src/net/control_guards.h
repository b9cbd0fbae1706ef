// Limits that keep the control server standing against a hostile local network: pairing
// attempts per source address and across all addresses, connections in total and per
// address, and the token form.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "kq/json.h"

namespace kq {

// Tokens are exactly 48 lower-case hex characters (24 random bytes); anything else, the empty
// text included, is never a token.
bool is_valid_token(std::string_view token);

// Failed pairing proofs. An address with `max_failures` failures within `window` is refused
// pairing for a while from its last failure. Guesses spread over many addresses meet the
// overall limit: `max_failures_overall` failures within `window`, whatever their addresses,
// refuse pairing to everyone for a while. The first block (of an address, or of everyone)
// lasts `block`; each further one after another full window of failures lasts twice as long
// as the one before, up to `longest_block`, so that guessing the 4-digit PIN takes months
// instead of hours. A successful pairing forgets the growth of its address's blocks and of the
// overall ones; a new PIN lifts every block and forgets every failure.
class PairingThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t max_failures = 10;
    Clock::duration window = std::chrono::seconds(60);
    Clock::duration block = std::chrono::seconds(60);
    Clock::duration longest_block = std::chrono::hours(8);
    std::size_t max_addresses = 4096;  // memory bound: the oldest address is forgotten
    std::size_t max_failures_overall = 20;
  };

  PairingThrottle() : PairingThrottle(Limits{}) {}
  explicit PairingThrottle(Limits limits) : limits_(limits) {}

  // True while the address may not try a pairing proof (its own block or everyone's).
  bool blocked(const std::string& address, Clock::time_point now);
  // True while the address itself is blocked.
  bool address_blocked(const std::string& address, Clock::time_point now);
  // True while pairing is refused to every address.
  bool everyone_blocked(Clock::time_point now);
  // How long the address's own block, or everyone's, still lasts (zero when there is none).
  Clock::duration address_blocked_for(const std::string& address, Clock::time_point now);
  Clock::duration everyone_blocked_for(Clock::time_point now);
  // How many addresses are blocked now.
  std::size_t blocked_addresses(Clock::time_point now);
  // Records one failure; true when this failure starts a block of the address.
  // `everyone_block_started` (when given) tells whether it started the block of everyone.
  // A failure that meets a limit while its block is in force only renews that block.
  bool record_failure(const std::string& address, Clock::time_point now,
                      bool* everyone_block_started = nullptr);
  // A completed pairing from the address: its next block, and the next block of everyone,
  // are first blocks again.
  void record_success(const std::string& address);
  // The PIN changed: earlier guesses say nothing about it. Lifts every block and forgets every
  // failure; true when a block was in force.
  bool forget_all(Clock::time_point now);

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;
    Clock::time_point blocked_until{};
    Clock::time_point last_touch{};
    unsigned blocks = 0;  // blocks started so far; the next lasts block x 2^blocks
  };
  void forget_old(Clock::time_point now);
  // Starts a block (or renews the one in force); true when a new block started.
  bool start_block(Clock::time_point& until, unsigned& blocks, Clock::time_point now) const;
  Clock::duration block_length(unsigned earlier_blocks) const;

  Limits limits_;
  std::mutex lock_;
  std::map<std::string, Entry> entries_;
  std::deque<Clock::time_point> overall_failures_;
  Clock::time_point everyone_blocked_until_{};
  unsigned everyone_blocks_ = 0;
};

// {"blocked": pairing refused to everyone now, "blocked_s": whole seconds it still lasts
// (rounded up), "blocked_addresses": how many addresses are refused on their own}.
JsonValue pairing_block_json(PairingThrottle& throttle, PairingThrottle::Clock::time_point now);

// A block's length for the log and the page: "60 s", "4 min", "2 h 8 min".
std::string block_length_text(PairingThrottle::Clock::duration length);

// Remembers keys seen, to do something only the first time for each: at most `capacity` keys,
// after which nothing is new any more.
class FirstTimes {
 public:
  explicit FirstTimes(std::size_t capacity) : capacity_(capacity) {}
  // True the first time a key is offered (while there is room).
  bool first(const std::string& key);

 private:
  std::size_t capacity_;
  std::mutex lock_;
  std::set<std::string> seen_;
};

// The table of open control connections. A slot is held for a connection's whole life. A
// connection that has authenticated or paired is settled and is never closed to make room.
// A newcomer always finds a place while any connection is unsettled: when its address's share
// is full, one of that address's connections is closed, else, when the table is full, one of
// any address. The one closed is chosen in this order:
// - one that is not answering a request it read whole (a hello, a pairing request or an
//   authentication), so that a pairing is stored together with its answer unless every other
//   candidate is answering too (then the one answering longest goes: a real peer's answer takes
//   moments, one whose peer stopped reading waits);
// - one of the address holding the most unsettled connections;
// - by what the connection is doing, and whether its address is busy (it opened at least
//   kBusyOpens connections within a kBusyWindow):
//   1. one outside an exchange and past its first moments (or of a busy address, which gets
//      none);
//   2. one of a busy address in an exchange;
//   3. one in its first moments (kFirstBytesGrace after it was opened, before its first bytes
//      arrived) of an address that is not busy: a peer on a busy computer may send its first
//      bytes a little after connecting;
//   4. one in an exchange of an address that is not busy.
//   A connection is in an exchange while its peer's bytes wait to be read, for a short while
//   after its first bytes arrived (`set_in_exchange_until`), and, once its hello was answered,
//   until its pairing request comes or its time for it ends;
// - the oldest.
// Hosts that keep reopening connections, whether they send nothing on them or begin an exchange
// on each, make their addresses busy and thus only displace each other, while a real peer, which
// opens a connection now and then, keeps its connection from its first moment on, while its
// address holds no more than theirs. Hosts that begin an exchange on every connection, from
// as many addresses as the table holds and each opening fewer than kBusyOpens connections within
// a kBusyWindow, take their turns with a real peer's connections, oldest first. With only settled
// connections left to close, the newcomer is refused.
class ConnectionLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a new connection counts as not yet silent while its first bytes have not arrived.
  static constexpr Clock::duration kFirstBytesGrace = std::chrono::seconds(1);
  // An address that opened this many connections within one window is busy, during that window
  // and the next.
  static constexpr std::size_t kBusyOpens = 12;
  static constexpr Clock::duration kBusyWindow = std::chrono::seconds(5);
  // Memory bound of the opened-connection counts: past it, stale counts and then the lowest go.
  static constexpr std::size_t kMaxCountedAddresses = 1024;

  ConnectionLimiter(std::size_t max_total, std::size_t max_per_address)
      : max_total_(max_total), max_per_address_(max_per_address) {}

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        reset();
        owner_ = other.owner_;
        id_ = other.id_;
        other.owner_ = nullptr;
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    ~Slot() { reset(); }
    // Leaves the table; after this the connection's close is never called.
    void reset();
    // The connection read a whole request and is about to answer it: it gives way last until
    // end_answer or mark_settled. False when it was closed to make room already: it then acts on
    // nothing more.
    bool begin_answer(Clock::time_point now);
    // The answer is out; the connection is in an exchange until `in_exchange_until` (a time
    // already past: it is not).
    void end_answer(Clock::time_point in_exchange_until);
    // The connection's first request is arriving: it is in an exchange until `until`.
    void set_in_exchange_until(Clock::time_point until);
    // The connection authenticated or paired: it is never closed to make room.
    void mark_settled();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class ConnectionLimiter;
    Slot(ConnectionLimiter* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    ConnectionLimiter* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // A held slot, or an empty one when there is no room and no connection that may be closed.
  // `close` ends the connection from another thread (it must not block); `has_unread_input`
  // tells whether its peer's bytes wait to be read (it must not block either). Both are called
  // under the table's lock, so never after the slot was reset.
  Slot try_acquire(const std::string& address, Clock::time_point now = Clock::now(),
                   std::function<void()> close = {}, std::function<bool()> has_unread_input = {});
  std::size_t open_connections();

 private:
  struct Entry {
    std::string address;
    Clock::time_point opened;
    std::function<void()> close;
    std::function<bool()> has_unread_input;
    bool settled = false;
    bool spoke = false;  // its first bytes arrived
    bool answering = false;
    Clock::time_point answering_since{};
    Clock::time_point in_exchange_until{};
    bool closing = false;  // closed to make room; still in the table until its thread ends
  };
  // Connections an address opened in the current window of kBusyWindow and in the one before.
  struct Opens {
    Clock::time_point window_start{};
    std::size_t in_window = 0;
    std::size_t in_previous_window = 0;
  };
  void count_open(const std::string& address, Clock::time_point now);
  bool busy(const std::string& address, Clock::time_point now) const;
  void release(std::uint64_t id);
  void settle(std::uint64_t id);
  bool begin_answer(std::uint64_t id, Clock::time_point now);
  void end_answer(std::uint64_t id, Clock::time_point in_exchange_until);
  void set_in_exchange_until(std::uint64_t id, Clock::time_point until);
  // Closes one unsettled connection, of `address` when given, in the order above; false when
  // there is none.
  bool close_to_make_room(const std::string* address, Clock::time_point now);

  std::size_t max_total_;
  std::size_t max_per_address_;
  std::mutex lock_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;
  std::map<std::string, Opens, std::less<>> opens_;
};

}  // namespace kq
