// The media receiver: the thread on UDP port 47922. It starts the rest of media reception (the
// two decode workers and the two TCP video listeners) and then sorts every datagram: remote
// commands, channel audio, and video fragments for the reassembler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "receive/data_files.h"
#include "decode/decode_worker.h"
#include "decode/reception_budget.h"

namespace kq {

struct HubState;

struct MediaPorts {
  std::uint16_t udp = 47922;
  std::uint16_t video_tcp = 47924;
  std::uint16_t webcam_tcp = 47926;
};

struct MediaOptions {
  MediaPorts ports;
  DecoderFactory factory = create_decoder;
  std::function<void(const StatusSnapshot&)> report = [](const StatusSnapshot& s) { status_report(s); };
  // Told the UDP port bound (0 when binding failed); tests bind port 0.
  std::function<void(std::uint16_t)> bound;
  // The memory budget of reception (none: one of kReceptionBudgetBytes); tests look at it.
  std::shared_ptr<ReceptionBudget> budget;
  // The paired-device store: its senders' remote commands are obeyed, and they keep their
  // places in reception.
  std::filesystem::path paired_store = paired_store_path();
};

void media_thread(std::shared_ptr<HubState> hub);
void media_thread_with(std::shared_ptr<HubState> hub, MediaOptions options);

}  // namespace kq
