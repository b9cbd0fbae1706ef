#include "receive/tcp_video.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "hub/hub.h"
#include "kq/proto/media.h"
#include "decode/frame_memory.h"
#include "receive/socket_wait.h"
#include "receive/tcp_delivery.h"
#include "hub/wait.h"

namespace kq {

namespace {

constexpr std::size_t kFirstPayloadStep = 64 * 1024;

using Clock = std::chrono::steady_clock;

}  // namespace

struct TcpConnectionEntry {
  TcpConnectionEntry(std::shared_ptr<TcpStream> s, IpAddress from)
      : stream(std::move(s)), peer(from), delivery(Clock::now()) {}
  void add(std::size_t bytes, std::size_t frames) {
    std::lock_guard<std::mutex> lock(mutex);
    delivery.add(Clock::now(), bytes, frames);
  }
  TcpDelivery::Rank rank(Clock::time_point now, SenderPlace place) {
    std::lock_guard<std::mutex> lock(mutex);
    return delivery.rank(now, place);
  }
  std::shared_ptr<TcpStream> stream;
  const IpAddress peer;
  std::atomic<bool> replaced{false};

 private:
  std::mutex mutex;
  TcpDelivery delivery;
};

void TcpFrameParser::release_buffer() {
  FrameBytes().swap(payload_);  // frees the memory, not only the contents
  if (budget_ != nullptr) budget_->give_back(reserved_);
  reserved_ = 0;
}

Status TcpFrameParser::feed(std::span<const std::uint8_t> bytes,
                            const std::function<void(ReceivedFrame&&)>& deliver) {
  if (failed_) return *failed_;
  while (!bytes.empty()) {
    if (!have_header_) {
      const std::size_t take = std::min(bytes.size(), sizeof(header_) - header_filled_);
      std::memcpy(header_ + header_filled_, bytes.data(), take);
      header_filled_ += take;
      bytes = bytes.subspan(take);
      if (header_filled_ < sizeof(header_)) break;
      const auto h = decode_tcp_video_frame_header(std::span<const std::uint8_t>(header_, sizeof(header_)));
      if (h->magic != kMagicTcpVideo) failed_ = make_error("magic TCP video inválido");
      else if (h->codec < 1 || h->codec > 3) failed_ = make_error("codec inválido");
      else if (h->payload_len < 1 || h->payload_len > kMaxVideoFrameBytes)
        failed_ = make_error("tamaño de frame TCP fuera de rango");
      if (failed_) return *failed_;
      have_header_ = true;
      length_ = h->payload_len;
      frame_ = ReceivedFrame{};
      frame_.frame_no = h->frame_no;
      frame_.timestamp_us = h->timestamp_us;
      frame_.width = h->width;
      frame_.height = h->height;
      frame_.codec = static_cast<std::uint8_t>(h->codec - 1);
      frame_.flags = h->flags;
      payload_.clear();
      payload_filled_ = 0;
      skipping_ = false;
    }
    // The buffer grows with the bytes that came, doubling, never past the announced length,
    // and only while the budget has room; otherwise the rest of the frame is read past.
    const std::size_t want = length_ - payload_filled_;
    const std::size_t take = std::min(bytes.size(), want);
    if (!skipping_ && payload_filled_ + take > payload_.size()) {
      std::size_t next = std::max<std::size_t>(kFirstPayloadStep, payload_.size() * 2);
      next = std::max(next, payload_filled_ + take);
      next = std::min<std::size_t>(next, length_);
      // While the buffer moves, the old one and the new one are both held: the budget
      // counts both until the move is done.
      if (budget_ != nullptr && !budget_->try_take(next)) {
        release_buffer();
        skipping_ = true;
        ++skipped_frames_;
      } else {
        FrameBytes grown;
        grown.reserve(next);
        grown.assign(payload_.begin(), payload_.begin() + static_cast<std::ptrdiff_t>(payload_filled_));
        grown.resize(next);
        FrameBytes().swap(payload_);
        payload_ = std::move(grown);
        if (budget_ != nullptr) budget_->give_back(reserved_);
        reserved_ = next;
      }
    }
    if (!skipping_) std::memcpy(payload_.data() + payload_filled_, bytes.data(), take);
    payload_filled_ += take;
    bytes = bytes.subspan(take);
    if (payload_filled_ == length_) {
      payload_filled_ = 0;
      have_header_ = false;
      header_filled_ = 0;
      if (skipping_) {
        skipping_ = false;
        frame_ = ReceivedFrame{};
        continue;
      }
      payload_.resize(length_);
      frame_.payload = std::move(payload_);
      payload_ = {};
      // The frame's bytes are the queue's to count from here on.
      if (budget_ != nullptr) budget_->give_back(reserved_);
      reserved_ = 0;
      deliver(std::move(frame_));
      frame_ = ReceivedFrame{};
    }
  }
  return ok_status();
}

void tcp_video_reader_with(std::shared_ptr<HubState> hub, std::shared_ptr<FrameQueue> queue,
                           std::string peer, std::shared_ptr<TcpStream> stream,
                           std::shared_ptr<TcpConnectionEntry> entry, const TcpReceptionOptions& options) {
  std::vector<std::uint8_t> buffer(512 * 1024);
  TcpFrameParser parser(options.budget);
  Clock::time_point last_frame = Clock::now();
  std::size_t frames = 0;
  const auto deliver = [&](ReceivedFrame&& frame) {
    last_frame = Clock::now();
    ++frames;
    frame.sender_ip = peer;
    frame.place = place_of(*hub, peer);
    // A full queue drops the frame; frames dropped for lack of memory ask their senders for a
    // key frame.
    hub->keyframe_wishes.want(queue->push(std::move(frame)).dropped_senders);
  };
  std::size_t skipped = 0;
  const auto wait_step = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(500), options.idle_timeout);
  while (!hub->shutdown.load() && (entry == nullptr || !entry->replaced.load())) {
    if (Clock::now() - last_frame >= options.idle_timeout) break;  // no complete frame for too long
    Result<bool> ready = wait_readable(stream->native(), wait_step);
    if (!ready) break;
    if (!*ready) continue;  // a half-read frame is kept
    Result<std::size_t> got = stream->read_some(buffer);
    if (!got || *got == 0) break;
    frames = 0;
    const bool fed = parser.feed(std::span<const std::uint8_t>(buffer.data(), *got), deliver).ok();
    if (entry != nullptr) entry->add(*got, frames);
    if (!fed) break;
    if (parser.skipped_frames() != skipped) {
      skipped = parser.skipped_frames();
      hub->keyframe_wishes.want(peer);
    }
  }
}

void tcp_video_listener(std::shared_ptr<HubState> hub, std::shared_ptr<FrameQueue> queue,
                        std::uint16_t port, std::function<void(std::uint16_t)> bound) {
  tcp_video_listener_with(std::move(hub), std::move(queue), port, TcpReceptionOptions{}, std::move(bound));
}

void tcp_video_listener_with(std::shared_ptr<HubState> hub, std::shared_ptr<FrameQueue> queue,
                             std::uint16_t port, TcpReceptionOptions options,
                             std::function<void(std::uint16_t)> bound) {
  SocketAddress local;
  local.port = port;
  Result<TcpListener> listening = TcpListener::bind(local);
  if (!listening) {
    if (bound) bound(0);
    return;
  }
  TcpListener listener = std::move(listening).value();
  if (bound) bound(listener.local_address() ? listener.local_address()->port : 0);

  // The open connections. An entry leaves the table before its stream can be closed, so a
  // shutdown made under the table's lock always reaches a live socket.
  struct Table {
    std::mutex mutex;
    std::vector<std::shared_ptr<TcpConnectionEntry>> entries;
    void remove(const std::shared_ptr<TcpConnectionEntry>& entry) {
      std::lock_guard<std::mutex> lock(mutex);
      std::erase(entries, entry);
    }
  };
  auto table = std::make_shared<Table>();
  auto shared_options = std::make_shared<const TcpReceptionOptions>(std::move(options));
  const auto place_of_peer = [&hub](const IpAddress& peer, Clock::time_point now) {
    return place_of(*hub, peer.to_string(), now);
  };
  while (!hub->shutdown.load()) {
    auto accepted = listener.accept_for(std::chrono::milliseconds(50));
    if (!accepted) {
      if (!wait_unless_shutdown(*hub, std::chrono::milliseconds(200))) break;
      continue;
    }
    if (!*accepted) continue;
    AcceptedConnection connection = std::move(**accepted);
    auto stream = std::make_shared<TcpStream>(std::move(connection.stream));
    auto entry = std::make_shared<TcpConnectionEntry>(stream, connection.peer.ip);
    {
      std::lock_guard<std::mutex> lock(table->mutex);
      // An address that used its share gives way among its own connections; a full port
      // among all. The one that delivered least lately goes (see TcpDelivery).
      const auto same_address = [&](const auto& e) { return e->peer == entry->peer; };
      const bool share_used = static_cast<std::size_t>(std::count_if(table->entries.begin(), table->entries.end(),
                                                                      same_address)) >= shared_options->max_per_address;
      if (share_used || table->entries.size() >= shared_options->max_connections) {
        const auto now = Clock::now();
        std::vector<std::size_t> among;
        std::vector<TcpDelivery::Rank> ranks;
        for (std::size_t i = 0; i < table->entries.size(); ++i) {
          const auto& candidate = table->entries[i];
          if (share_used && !same_address(candidate)) continue;
          among.push_back(i);
          ranks.push_back(candidate->rank(now, place_of_peer(candidate->peer, now)));
        }
        const std::optional<std::size_t> gives_way = connection_giving_way(ranks, place_of_peer(entry->peer, now));
        if (!gives_way) continue;  // turned away: closed on leaving scope
        auto& leaving = table->entries[among[*gives_way]];
        leaving->replaced.store(true);
        (void)leaving->stream->shutdown_both();  // wakes its reader
        table->entries.erase(table->entries.begin() + static_cast<std::ptrdiff_t>(among[*gives_way]));
      }
      table->entries.push_back(entry);
    }
    (void)stream->set_nodelay(true);
    std::string peer = connection.peer.ip.to_string();
    Status started = hub->threads.start([hub, queue, peer, stream, entry, table, shared_options]() mutable {
      tcp_video_reader_with(hub, queue, peer, stream, entry, *shared_options);
      table->remove(entry);
      entry.reset();
      stream.reset();
      // The connection's buffers are gone: let the system have their memory back.
      release_free_memory();
    });
    if (!started) {
      table->remove(entry);
      stream->close();  // no thread for it: the sender sees the connection end
    }
  }
}

}  // namespace kq
