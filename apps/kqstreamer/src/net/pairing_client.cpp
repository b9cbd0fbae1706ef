#include "net/pairing_client.h"

#include <thread>

#include "config/log.h"
#include "kq/proto/crypto.h"
#include "net/control_channel.h"
#include "net/control_guards.h"
#include "net/control_server.h"
#include "net/device_list.h"
#include "net/local_interfaces.h"

namespace kq {

Result<std::string> pair_with_receiver(std::string_view ip, std::string_view pin, SharedState& state,
                                       const NetEnv& env) {
  const std::string typed(ip);
  const std::uint16_t port = env.peer_ports.control;
  auto address = SocketAddress::parse(typed + ":" + std::to_string(port));
  if (!address) return make_error("IP inválida");
  // Pairing with itself would store this computer as its own peer and make itself the target.
  if (env.own_addresses && is_own_address(address->ip, env.own_addresses())) return make_error(kSelfPairingText);

  auto stream = TcpStream::connect(*address, kPairConnectTimeout);
  if (!stream) {
    return make_error("No se pudo conectar a " + typed + ":" + std::to_string(port) + ": " + stream.error_text());
  }
  (void)stream->set_receive_timeout(kPairAnswerTimeout);

  NetSettings settings = env.settings();
  if (auto st = send_control_msg(*stream, ControlMsg::Hello{settings.device_id, settings.device_name, env.os_name,
                                                   settings.role, kAppVersion});
      !st) {
    return st.error();
  }
  auto challenge = receive_control_msg(*stream);
  if (!challenge) return challenge.error();
  const auto* pair_challenge = (*challenge).get_if<ControlMsg::PairChallenge>();
  if (pair_challenge == nullptr) return make_error("Respuesta inesperada del equipo remoto");

  std::string proof = pin_proof(pin, pair_challenge->nonce, settings.device_id);
  if (auto st = send_control_msg(*stream, ControlMsg::PairRequest{settings.device_id, settings.device_name, proof}); !st) {
    return st.error();
  }
  auto response = receive_control_msg(*stream);
  if (!response) return response.error();
  const auto* pair_response = (*response).get_if<ControlMsg::PairResponse>();
  if (pair_response == nullptr) return make_error("Respuesta de emparejamiento inválida");
  if (!pair_response->ok) {
    return make_error(pair_response->error.empty() ? std::string("PIN incorrecto") : pair_response->error);
  }
  // The token is presented later as a secret; a malformed one (an empty one above all) would
  // let the other side be impersonated with a guessable value.
  if (!is_valid_token(pair_response->token)) return make_error("Respuesta de emparejamiento inválida");

  PairedDevice device{"ip-" + typed, typed, typed, pair_response->token, env.unix_now()};
  for (const auto& peer : list_peers(state, env)) {
    if (peer.ip == typed) {
      device.device_id = peer.device_id;
      device.name = peer.name;
      break;
    }
  }
  std::string name = device.name;
  (void)env.update_paired([&](std::vector<PairedDevice>& devices) { upsert_paired_device(devices, device); });
  env.set_target_peer_ip(typed);
  (void)send_control_msg(*stream, ControlMsg::ReturnAudioToggle{settings.return_audio_enabled, env.ports.return_audio});
  // Closing a connection with unread bytes (the channel list sent after the answer) would reset
  // it, and the other side could lose the return-audio request still queued for it. End the
  // sending side and read until the other side closes (briefly) before closing.
  (void)stream->shutdown_write();
  (void)stream->set_receive_timeout(std::chrono::milliseconds(1000));
  std::uint8_t sink[4096];
  for (int i = 0; i < 64; ++i) {
    auto got = stream->read_some(sink);
    if (!got || *got == 0) break;
  }
  return "Emparejado correctamente con " + name + " (" + typed + ").";
}

Status announce_return_audio(const NetEnv& env) {
  const NetSettings settings = env.settings();
  if (settings.target_peer_ip.empty()) return make_error("Sin equipo de streaming conectado");
  std::string token;
  for (const PairedDevice& device : env.load_paired()) {
    if (device.ip == settings.target_peer_ip) {
      token = device.token;
      break;
    }
  }
  if (!is_valid_token(token)) return make_error(settings.target_peer_ip + " no está emparejado");
  auto address = SocketAddress::parse(settings.target_peer_ip + ":" + std::to_string(env.peer_ports.control));
  if (!address) return make_error("IP inválida");
  auto stream = TcpStream::connect(*address, kPairConnectTimeout);
  if (!stream) return make_error("No se pudo conectar a " + settings.target_peer_ip + ": " + stream.error_text());
  (void)stream->set_receive_timeout(kPairAnswerTimeout);
  // No media and no return port in the authentication: the request below alone decides.
  if (auto st = send_control_msg(*stream, ControlMsg::Auth{settings.device_id, token, 0, 0}); !st) return st.error();
  auto answer = receive_control_msg(*stream);
  if (!answer) return answer.error();
  const auto* result = (*answer).get_if<ControlMsg::AuthResult>();
  if (result == nullptr || !result->ok) return make_error("Autenticación rechazada por " + settings.target_peer_ip);
  if (auto st = send_control_msg(*stream, ControlMsg::ReturnAudioToggle{settings.return_audio_enabled,
                                                                        env.ports.return_audio});
      !st) {
    return st.error();
  }
  // As after pairing: end the sending side and read until the other side closes, so the request
  // is not lost to a reset.
  (void)stream->shutdown_write();
  (void)stream->set_receive_timeout(std::chrono::milliseconds(1000));
  std::uint8_t sink[4096];
  for (int i = 0; i < 64; ++i) {
    auto got = stream->read_some(sink);
    if (!got || *got == 0) break;
  }
  return {};
}

void announce_return_audio_async(const NetEnv& env) {
  if (env.settings().role == PeerRole::receiver) return;
  std::thread([env] {
    Status told = announce_return_audio(env);
    if (!told && env.log) env.log("[AUDIO] Retorno: " + log_safe(told.error_text(), 400));
  }).detach();
}

}  // namespace kq
