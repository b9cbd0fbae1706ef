#include "net/control_server.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "config/log.h"
#include "kq/proto/crypto.h"
#include "kq/proto/device_name.h"
#include "net/control_channel.h"
#include "net/lan_address.h"

namespace kq {

namespace {

struct ControlSession {
  SocketAddress peer;
  std::string peer_ip;  // the address without port
  std::string nonce;
  bool authenticated = false;
  int wrong_proofs = 0;
  bool input_arrived = false;  // the first bytes came
  bool greeted = false;        // a hello was answered
  // Until then the connection waits for the next step of its exchange (see ConnectionLimiter).
  std::chrono::steady_clock::time_point in_exchange_until{};
};

void answer(TcpStream& stream, const ControlMsg& msg) {
  // A failed write does not end the connection: the next read fails instead.
  (void)send_control_msg(stream, msg);
}

// Returns false when the connection must be closed.
bool on_pair_request(ControlSession& session, const ControlMsg::PairRequest& request, TcpStream& stream,
                     const NetEnv& env, PairingThrottle& throttle) {
  auto now = env.now();
  if (throttle.blocked(session.peer_ip, now)) {
    // Each block is logged once, when it starts; the refusals inside it are not.
    answer(stream, ControlMsg::PairResponse{false, "", kPairingBlockedText});
    return ++session.wrong_proofs < kMaxWrongProofsPerConnection;
  }
  NetSettings settings = env.settings();
  if (request.device_id == settings.device_id) {
    // This computer talking to itself (through an address it did not know as its own): no
    // guess, and nothing to store.
    answer(stream, ControlMsg::PairResponse{false, "", kSelfPairingText});
    return true;
  }
  std::string expected = pin_proof(settings.pin, session.nonce, request.device_id);
  if (!constant_time_equal(request.pin_proof, expected)) {
    env.log("[CONTROL] PIN incorrecto de " + log_safe(request.name) + " (" + log_safe(request.device_id) +
            ") @ " + session.peer_ip);
    bool everyone = false;
    if (throttle.record_failure(session.peer_ip, now, &everyone)) {
      env.log("[CONTROL] " + session.peer_ip + " no podrá emparejarse durante " +
              block_length_text(throttle.address_blocked_for(session.peer_ip, now)) +
              " tras 10 intentos fallidos");
    }
    if (everyone) {
      env.log("[CONTROL] Emparejamiento bloqueado para todos los equipos durante " +
              block_length_text(throttle.everyone_blocked_for(now)) +
              ": 20 intentos fallidos en un minuto (un PIN nuevo lo levanta)");
    }
    answer(stream, ControlMsg::PairResponse{false, "", kWrongPinText});
    if (++session.wrong_proofs >= kMaxWrongProofsPerConnection) {
      env.log("[CONTROL] Conexión de " + session.peer_ip + " cerrada tras " +
              std::to_string(kMaxWrongProofsPerConnection) + " PIN incorrectos");
      return false;
    }
    return true;
  }
  throttle.record_success(session.peer_ip);

  std::string token = env.random_hex(24);
  // A failed save is not reported to the peer; the store keeps what it had.
  PairedDevice device{request.device_id, clean_device_name(request.name), session.peer_ip, token, env.unix_now()};
  (void)env.update_paired([&](std::vector<PairedDevice>& devices) { upsert_paired_device(devices, device); });
  env.log("[CONTROL] Emparejado con " + log_safe(request.name) + " (" + log_safe(request.device_id) + ") @ " +
          session.peer_ip);
  answer(stream, ControlMsg::PairResponse{true, token, ""});
  answer(stream, ControlMsg::ChannelList{env.audio_channels()});
  session.authenticated = true;
  return true;
}

void on_auth(ControlSession& session, const ControlMsg::Auth& auth, TcpStream& stream, SharedState& state,
             const NetEnv& env, ControlServerGuards& guards) {
  bool accepted = false;
  // A presented token that cannot be a token (the empty text included) never matches.
  if (is_valid_token(auth.token)) {
    for (const auto& device : env.load_paired()) {
      if (device.device_id == auth.device_id) {
        accepted = is_valid_token(device.token) && constant_time_equal(device.token, auth.token);
        break;
      }
    }
  }
  if (!accepted) {
    answer(stream, ControlMsg::AuthResult{false, kAuthRefusedText});
    return;
  }
  std::uint16_t media_port = auth.udp_media_port != 0 ? auth.udp_media_port : env.peer_ports.media;
  std::vector<AudioChannelInfo> channels;
  const SocketAddress destination{session.peer.ip, media_port};
  const bool refused = state.media_destinations.with([&](std::vector<SocketAddress>& list) {
    const bool added = add_media_destination(list, destination);
    const bool listed = added || std::find(list.begin(), list.end(), destination) != list.end();
    if (auth.udp_return_port != 0) {
      state.return_audio_target.set(session.peer_ip + ":" + std::to_string(auth.udp_return_port));
    }
    channels = env.audio_channels();
    return !listed;
  });
  if (refused && guards.refused_destinations.first(session.peer_ip)) {
    env.log("[CONTROL] " + session.peer_ip + " no recibirá video: ya hay " + std::to_string(kMaxMediaDestinations) +
            " destinos de medios (se avisa una vez por dirección)");
  }
  answer(stream, ControlMsg::AuthResult{true, ""});
  answer(stream, ControlMsg::ChannelList{std::move(channels)});
  session.authenticated = true;
}

}  // namespace

void upsert_paired_device(std::vector<PairedDevice>& devices, PairedDevice device) {
  for (auto& existing : devices) {
    if (existing.device_id == device.device_id) {
      existing = std::move(device);
      return;
    }
  }
  devices.push_back(std::move(device));
}

void handle_control_connection(SocketAddress peer, TcpStream& stream, std::shared_ptr<SharedState> state,
                               const NetEnv& env, ControlServerGuards& guards, ConnectionLimiter::Slot* slot) {
  (void)stream.set_receive_timeout(kControlReadTimeout);
  // A peer that never reads must not hold this thread (and its connection slot) in a send.
  (void)stream.set_send_timeout(kControlReadTimeout);
  ControlSession session;
  session.peer = peer;
  session.peer_ip = peer.ip.to_string();
  session.nonce = env.random_hex(12);

  const auto settle_by = env.now() + kControlSettleTime;
  bool settled = false;
  while (true) {
    if (!session.authenticated) {
      // An unsettled connection only has what is left of its time to settle.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(settle_by - env.now());
      if (left <= std::chrono::milliseconds(0)) return;
      (void)stream.set_receive_timeout(std::min(left, kControlReadTimeout));
    } else if (!settled) {
      settled = true;
      (void)stream.set_receive_timeout(kControlReadTimeout);
    }
    if (slot != nullptr && !session.input_arrived) {
      // The first request: from the moment its bytes arrive (while they still wait to be read)
      // the connection counts as in an exchange, however long this thread takes to read it.
      auto arrived = stream.wait_for_input();
      if (!arrived || !*arrived) return;
      session.input_arrived = true;
      slot->set_in_exchange_until(env.now() + kControlExchangeTime);
    }
    auto msg = receive_control_msg(stream);
    if (!msg) return;
    if (!session.authenticated && env.now() >= settle_by) return;  // came after its time
    const bool request = msg->get_if<ControlMsg::Hello>() != nullptr ||
                         msg->get_if<ControlMsg::PairRequest>() != nullptr ||
                         msg->get_if<ControlMsg::Auth>() != nullptr;
    // A connection closed to make room acts on no further request: a pairing is stored only
    // where its answer goes out.
    if (request && slot != nullptr && !slot->begin_answer(env.now())) return;
    bool keep = true;
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, ControlMsg::Hello>) {
            env.log("[CONTROL] Saludo de " + log_safe(m.name) + " (" + log_safe(m.device_id) + ") @ " +
                    session.peer_ip);
            answer(stream, ControlMsg::PairChallenge{session.nonce});
            // Only the first hello begins an exchange: more hellos do not lengthen it.
            if (!session.greeted) session.in_exchange_until = env.now() + kControlExchangeTime;
            session.greeted = true;
          } else if constexpr (std::is_same_v<T, ControlMsg::PairRequest>) {
            keep = on_pair_request(session, m, stream, env, state->pairing_limits);
            session.in_exchange_until = {};
          } else if constexpr (std::is_same_v<T, ControlMsg::Auth>) {
            on_auth(session, m, stream, *state, env, guards);
            session.in_exchange_until = {};
          } else if constexpr (std::is_same_v<T, ControlMsg::RequestKeyframe>) {
            if (session.authenticated) state->keyframe_request.store(true);
          } else if constexpr (std::is_same_v<T, ControlMsg::ReturnAudioToggle>) {
            if (session.authenticated) {
              if (m.enabled) {
                std::uint16_t port = m.listen_port != 0 ? m.listen_port : env.peer_ports.return_audio;
                state->return_audio_target.set(session.peer_ip + ":" + std::to_string(port));
              } else {
                state->return_audio_target.set(std::nullopt);
              }
            }
          } else if constexpr (std::is_same_v<T, ControlMsg::Ping>) {
            answer(stream, ControlMsg::Pong{m.ts_us});
          }
          // Every other message is ignored; the connection goes on.
        },
        msg->value);
    if (session.authenticated && slot != nullptr) {
      slot->mark_settled();
      slot = nullptr;
    } else if (request && slot != nullptr) {
      slot->end_answer(session.in_exchange_until);
    }
    if (!keep) return;
  }
}

ControlServer::ControlServer(std::shared_ptr<SharedState> state, NetEnv env, TcpListener listener)
    : state_(std::move(state)),
      env_(std::make_shared<const NetEnv>(std::move(env))),
      guards_(std::make_shared<ControlServerGuards>()),
      listener_(std::move(listener)) {}

Result<std::unique_ptr<ControlServer>> ControlServer::bind(std::shared_ptr<SharedState> state, NetEnv env) {
  auto listener = TcpListener::bind(SocketAddress{env.bind_address, env.ports.control}, kControlListenBacklog);
  if (!listener) {
    env.log("[RED] No se pudo abrir TCP " + std::to_string(env.ports.control) + ": " + listener.error_text());
    return listener.error();
  }
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(state), std::move(env), std::move(*listener)));
}

std::uint16_t ControlServer::port() const {
  auto local = listener_.local_address();
  return local ? local->port : 0;
}

void ControlServer::serve(const std::atomic<bool>* stop) {
  while (stop == nullptr || !stop->load()) {
    std::optional<AcceptedConnection> accepted;
    if (stop != nullptr) {
      auto got = listener_.accept_for(std::chrono::milliseconds(250));
      if (!got) continue;
      accepted = std::move(*got);
    } else {
      auto got = listener_.accept();
      if (!got) continue;
      accepted = std::move(*got);
    }
    if (!accepted) continue;
    if (!is_lan_address(accepted->peer.ip)) continue;  // closed when dropped
    auto work = std::make_shared<AcceptedConnection>(std::move(*accepted));
    // The table may end an idle connection from this thread: shutting it down wakes its
    // reader. It may also ask whether the peer's bytes wait to be read. Both functions keep the
    // connection alive, and the table drops them before the connection's slot is gone, so they
    // never reach a closed socket.
    auto slot = guards_->limiter.try_acquire(
        work->peer.ip.to_string(), env_->now(), [work] { (void)work->stream.shutdown_both(); },
        [work] { return work->stream.has_unread_input(); });
    if (!slot) continue;
    // The work owns the connection and its slot: when no thread takes it, dropping it closes
    // the connection and frees the slot, and the server goes on.
    auto held = std::make_shared<ConnectionLimiter::Slot>(std::move(slot));
    bool started = spawn_([work, held, state = state_, env = env_, guards = guards_]() mutable {
      handle_control_connection(work->peer, work->stream, std::move(state), *env, *guards, held.get());
      held.reset();  // leaves the table first: no close can reach the socket after this
      work.reset();
    });
    if (!started) env_->log("[CONTROL] No se pudo atender una conexión: sin hilo disponible");
  }
}

bool ControlServer::spawn_detached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void control_server(std::shared_ptr<SharedState> state, NetEnv env, const std::atomic<bool>* stop) {
  auto server = ControlServer::bind(std::move(state), std::move(env));
  if (!server) return;
  (*server)->serve(stop);
}

}  // namespace kq
