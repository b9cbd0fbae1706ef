/*
 * Runs media reception on the UDP port until the hub's shutdown flag is set: it binds the socket,
 * reports the bound port, starts two decode workers and two TCP listeners whose queues share one
 * reception budget, and then sorts each datagram by kind. Remote commands and channel audio are
 * handled at once. Valid video fragments go to a per-sender reassembler, and each completed frame
 * is pushed to the main video queue with its sender and place. Key frames are wished for any
 * sender whose reassembler lost data and for any sender whose frames the queue dropped.
 */
#include "receive/media_receiver.h"

#include <vector>

#include "receive/data_files.h"
#include "hub/hub.h"
#include "kq/net/socket.h"
#include "receive/media_packets.h"
#include "receive/paired_store.h"
#include "receive/reassembly.h"
#include "receive/tcp_video.h"

namespace kq {

// Runs with the default ports, decoder factory, status report and paired-store path.
void media_thread(std::shared_ptr<HubState> hub) { media_thread_with(std::move(hub), MediaOptions{}); }

void media_thread_with(std::shared_ptr<HubState> hub, MediaOptions options) {
  SocketAddress local;
  local.port = options.ports.udp;
  Result<UdpSocket> bound = UdpSocket::bind(local);
  if (!bound) {
    // On a failed bind the callback hears 0, and the thread returns before any worker or listener
    // is started.
    if (options.bound) options.bound(0);
    return;
  }
  UdpSocket socket = std::move(bound).value();
  if (options.bound) {
    auto address = socket.local_address();
    // Reports the port actually bound, so binding port 0 tells the caller the port the system
    // chose.
    options.bound(address ? address->port : 0);
  }
  (void)socket.set_receive_buffer_size(4 * 1024 * 1024);
  (void)socket.set_receive_timeout(std::chrono::milliseconds(200));

  // The paired senders keep their places in reception (hub/sender_place.h).
  hub->paired_senders.look_with(paired_addresses_in(options.paired_store));
  // What reception holds at once is bounded per source and for both together.
  auto budget = options.budget != nullptr ? options.budget : std::make_shared<ReceptionBudget>(kReceptionBudgetBytes);
  // Both queues draw on the same budget, so main video and webcam reception are bounded together
  // as well as each on its own.
  auto video_queue = std::make_shared<FrameQueue>(8, kVideoQueueBytes, budget);
  auto webcam_queue = std::make_shared<FrameQueue>(4, kWebcamQueueBytes, budget);
  TcpReceptionOptions tcp;
  tcp.budget = budget;
  WorkerOptions video{WorkerKind::MainVideo, options.factory, options.report};
  // Each worker lambda captures the hub's shared_ptr by copy, which keeps the hub alive while that
  // thread runs.
  WorkerOptions webcam{WorkerKind::Webcam, options.factory, options.report};
  // A part that cannot get a thread is left out; OBS and the rest of reception go on.
  (void)hub->threads.start([hub, video_queue, video] { decode_worker(hub, video_queue, video); });
  (void)hub->threads.start([hub, video_queue, tcp, port = options.ports.video_tcp] {
    tcp_video_listener_with(hub, video_queue, port, tcp);
  });
  (void)hub->threads.start([hub, webcam_queue, webcam] { decode_worker(hub, webcam_queue, webcam); });
  (void)hub->threads.start([hub, webcam_queue, tcp, port = options.ports.webcam_tcp] {
    tcp_video_listener_with(hub, webcam_queue, port, tcp);
  });

  SenderReassemblers reassemblers;
  AudioRouting audio_routing;
  PairedStoreCache paired(options.paired_store);
  // One buffer is reused for every datagram; the span and any parsed audio samples point into it,
  // so each datagram is fully handled before the next receive.
  std::vector<std::uint8_t> buffer(4096);
  // The 200 ms receive time-out set above makes a quiet socket fail a receive, so the loop skips
  // the error and sees the shutdown flag at least that often.
  while (!hub->shutdown.load()) {
    Result<Datagram> got = socket.receive_from(buffer);
    if (!got) continue;
    const std::span<const std::uint8_t> datagram(buffer.data(), got->size);
    // The sender is the IP text without the port; it keys reassemblers, command permission, audio
    // routing and key-frame wishes.
    const std::string sender = got->from.ip.to_string();
    switch (classify_datagram(datagram)) {
      case DatagramKind::RemoteCommand:
        (void)handle_remote_command(*hub, paired, datagram, sender);
        break;
      case DatagramKind::ChannelAudio:
        // Audio that fails to parse is dropped without any reply.
        if (auto audio = parse_audio_packet(datagram)) (void)route_audio(*hub, audio_routing, *audio, sender);
        break;
      case DatagramKind::Other:
        // Only a fragment gets its sender a reassembler, and a sender standing lower never takes
        // the place of one standing higher.
        if (!acceptable_fragment(datagram)) break;
        const auto now = ReassemblyClock::now();
        FragmentReassembler* const found =
            reassemblers.of(sender, now, [&hub](const std::string& s) { return place_of(*hub, s); });
        if (found == nullptr) break;
        FragmentReassembler& reassembler = *found;
        if (auto frame = reassemble_fragment(reassembler, datagram, now)) {
          // Checked after the frame completes, so a frame delivered while an earlier loss is
          // unhealed still asks this sender for a key frame.
          if (reassembler.need_key_frame) hub->keyframe_wishes.want(sender);
          frame->sender_ip = sender;
          frame->place = place_of(*hub, sender);
          // The push reports the senders whose queued frames were dropped, and each of them is
          // asked for a key frame.
          hub->keyframe_wishes.want(video_queue->push(std::move(*frame)).dropped_senders);
        }
        break;
    }
  }
}

}  // namespace kq
