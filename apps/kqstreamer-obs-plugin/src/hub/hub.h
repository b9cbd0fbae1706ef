// HubState: where OBS's source callbacks and the plug-in's own threads meet. One per process,
// created on first use and never released. Every field has its own lock, held only to copy a
// value in or out; no OBS call, socket operation or file access happens under one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hub/command_gate.h"
#include "hub/paired_senders.h"
#include "hub/picture_senders.h"
#include "hub/sender_place.h"
#include "obsapi/obs_abi.h"
#include "hub/sender_registry.h"
#include "hub/thread_group.h"

namespace kq {

// A text behind its own lock.
class LockedText {
 public:
  std::string get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
  }
  // Replaces the text only when it differs; true when it changed.
  bool set_if_different(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (text_ == text) return false;
    text_.assign(text);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

struct VideoSourceEntry {
  std::string target;  // sender address; empty = automatic
  obs::Source* source = nullptr;
  bool auto_hdr = true;
};

struct WebcamSourceEntry {
  std::string target;
  obs::Source* source = nullptr;
  bool auto_hdr = false;  // always false for the webcam
};

struct AudioSourceEntry {
  std::string target;
  obs::Source* source = nullptr;
  std::uint16_t channel_id = 1;
};

// The live sources of one type, keyed by source id.
//
// Workers that push pictures or audio into OBS hold outputs() for the whole of a delivery
// (copy of the entries plus the output calls). remove() takes the same gate exclusively, so
// once a source's destroy callback has removed its entry, no worker still holds its handle:
// a source being destroyed is never written to.
template <class Entry>
class SourceMap {
 public:
  void insert(std::uint64_t id, Entry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.insert_or_assign(id, std::move(entry));
  }

  // Applies change to the entry with this id; false when there is none.
  bool update(std::uint64_t id, const std::function<void(Entry&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    change(it->second);
    return true;
  }

  // Waits for deliveries in progress, then removes the entry.
  void remove(std::uint64_t id) {
    std::unique_lock<std::shared_mutex> gate(output_gate_);
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(id);
  }

  std::vector<Entry> copy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> out;
    out.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) out.push_back(entry);
    return out;
  }

  std::optional<Entry> find(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

  // Held by a worker from copying the entries until its last output call returns.
  [[nodiscard]] std::shared_lock<std::shared_mutex> outputs() const {
    return std::shared_lock<std::shared_mutex>(output_gate_);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  mutable std::shared_mutex output_gate_;
};

// The senders whose video waits for a key frame, until the control client has reached them.
// Holds at most kMaxKeyframeWishes senders; a new one beyond that replaces the oldest wish of
// those standing lowest, never one standing higher than itself (hub/sender_place.h): strangers
// whose frames never decode ask for key frames too, and must not push out the wish of the
// sender whose picture is waiting.
inline constexpr std::size_t kMaxKeyframeWishes = 8;

class KeyframeWishes {
 public:
  void want(const std::string& sender, SenderPlace place = SenderPlace::Stranger) {
    if (sender.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = find(sender);
    if (found != wishes_.end()) {
      found->place = std::max(found->place, place);
      return;
    }
    if (wishes_.size() >= kMaxKeyframeWishes) {
      auto lowest = std::min_element(wishes_.begin(), wishes_.end(),
                                     [](const Wish& a, const Wish& b) { return a.place < b.place; });
      if (lowest->place > place) return;
      wishes_.erase(lowest);
    }
    wishes_.push_back(Wish{sender, place});
  }
  void want(const std::vector<std::string>& senders) {
    for (const std::string& sender : senders) want(sender);
  }
  bool any() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !wishes_.empty();
  }
  bool wanted(const std::string& sender) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return find(sender) != wishes_.end();
  }
  // The senders waiting, oldest wish first.
  std::vector<std::string> senders() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.reserve(wishes_.size());
    for (const Wish& wish : wishes_) out.push_back(wish.sender);
    return out;
  }
  // Removes the sender's wish; true when there was one.
  bool take(const std::string& sender) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = find(sender);
    if (found == wishes_.end()) return false;
    wishes_.erase(found);
    return true;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    wishes_.clear();
  }

 private:
  struct Wish {
    std::string sender;
    SenderPlace place = SenderPlace::Stranger;
  };
  std::vector<Wish>::iterator find(const std::string& sender) {
    return std::find_if(wishes_.begin(), wishes_.end(), [&](const Wish& w) { return w.sender == sender; });
  }
  std::vector<Wish>::const_iterator find(const std::string& sender) const {
    return std::find_if(wishes_.begin(), wishes_.end(), [&](const Wish& w) { return w.sender == sender; });
  }

  mutable std::mutex mutex_;
  std::vector<Wish> wishes_;
};

struct HubState {
  HubState() = default;
  HubState(const HubState&) = delete;
  HubState& operator=(const HubState&) = delete;

  LockedText selected_peer;  // target of the last created or updated video source
  LockedText current_peer;   // the main-video sender that sources on the automatic choice show
  // The sender whose control port last accepted this plug-in's auth; remote OBS commands are
  // taken from it, from selected_peer and from the senders of the paired-device store.
  LockedText authenticated_peer;

  SourceMap<VideoSourceEntry> video_sources;
  SourceMap<WebcamSourceEntry> webcam_sources;
  SourceMap<AudioSourceEntry> audio_sources;

  SenderRegistry senders;  // senders known from their beacons
  RemoteCommandGate remote_commands;  // the pace of remote OBS commands

  PictureSenders picture_senders;  // whose frames lately became pictures
  PairedSenders paired_senders;  // the senders this computer is paired with

  std::atomic<bool> started{false};
  std::atomic<bool> shutdown{false};
  KeyframeWishes keyframe_wishes;

  // Every thread the plug-in starts, so that unloading can wait for them.
  ThreadGroup threads;
};

// A counted reference to the process's hub, created on the first call.
std::shared_ptr<HubState> hub();

// The sender is paired with this computer: the paired-device store lists its address, or its
// control port accepted this plug-in's auth.
bool paired(HubState& hub, std::string_view sender, PairedSenders::Clock::time_point now = PairedSenders::Clock::now());

// Where the sender stands (hub/sender_place.h): chosen when a video or webcam source names it
// or it is paired; else pictures when its frames became pictures within kPicturesKeepPlaceFor;
// else a stranger. The one rule by which TCP connections, reassemblers, queued frames, decode
// streams and key-frame wishes give way.
SenderPlace place_of(HubState& hub, std::string_view sender,
                     PictureSenders::Clock::time_point now = PictureSenders::Clock::now());

// One id sequence for the sources of all three types; ids never repeat within a process.
std::uint64_t next_source_id();

}  // namespace kq
