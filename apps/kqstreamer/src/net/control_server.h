// The control server: pairing with the PIN and authentication with a token, for the computers
// of the local network that connect to the control port. Every connection has a thread of its
// own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "kq/net/socket.h"
#include "net/control_guards.h"
#include "net/net_env.h"
#include "net/shared_state.h"

namespace kq {

inline constexpr std::chrono::milliseconds kControlReadTimeout{10000};
// A connection that has neither paired nor authenticated within this time is closed: a real
// pairing or authentication takes well under a second.
inline constexpr std::chrono::seconds kControlSettleTime{5};
// A connection is in the middle of an exchange for this long at most after its first bytes
// arrive, and again after its hello is answered: a real peer reads its request at once, and
// sends its pairing request one round trip after the challenge. Meanwhile it keeps its place
// against newcomers while connections outside an exchange can give way.
inline constexpr std::chrono::seconds kControlExchangeTime{2};
inline constexpr std::size_t kMaxControlConnections = 32;
// Connections the system holds until they are accepted: room for hosts that keep reopening
// theirs by the hundred, so that a real peer's connection is not dropped on the way and made to
// try again a second or more later.
inline constexpr int kControlListenBacklog = 1024;
inline constexpr std::size_t kMaxControlConnectionsPerAddress = 4;
// A connection is closed after this many wrong pairing proofs.
inline constexpr int kMaxWrongProofsPerConnection = 3;

inline constexpr const char* kWrongPinText = "PIN incorrecto";
inline constexpr const char* kPairingBlockedText =
    "Demasiados intentos fallidos: el emparejamiento está bloqueado por un tiempo; un PIN nuevo en la "
    "otra computadora lo desbloquea";
inline constexpr const char* kSelfPairingText =
    "Esa es esta misma computadora: escribe la IP y el PIN de la otra computadora";
inline constexpr const char* kAuthRefusedText = "Equipo no emparejado o token vencido";

// Puts the record into the list: replaces the first entry with the same device id in its
// place, or appends it.
void upsert_paired_device(std::vector<PairedDevice>& devices, PairedDevice device);

// State shared by all connections of one server (the pairing limits live in SharedState).
struct ControlServerGuards {
  ConnectionLimiter limiter{kMaxControlConnections, kMaxControlConnectionsPerAddress};
  // Addresses whose media destination was refused for a full list (each logged once).
  FirstTimes refused_destinations{1024};
};

// Serves one accepted connection until a read fails, the peer sends too many wrong proofs, or
// the connection is still unsettled (neither paired nor authenticated) kControlSettleTime after
// it started.
// `slot` (when given) is the connection's place in the table: it answers each hello, pairing
// request and authentication as answering (and not at all once it was closed to make room), is
// in an exchange for kControlExchangeTime from its first bytes and from its first
// hello (until its pairing request), and is marked settled once the connection authenticates or
// pairs.
void handle_control_connection(SocketAddress peer, TcpStream& stream, std::shared_ptr<SharedState> state,
                               const NetEnv& env, ControlServerGuards& guards,
                               ConnectionLimiter::Slot* slot = nullptr);

// A bound control server. Tests bind to a port of their own and read it back.
class ControlServer {
 public:
  // Binds the listener to the environment's address and control port; a failure is logged
  // ("[RED] No se pudo abrir TCP {port}: {error}") and returned.
  static Result<std::unique_ptr<ControlServer>> bind(std::shared_ptr<SharedState> state, NetEnv env);

  std::uint16_t port() const;
  // Accepts until `stop` (when given) becomes true. Each connection gets a detached thread;
  // one that cannot get its thread, a peer outside the local network and a peer over the
  // connection limits are closed at once. When the table, or the address's share of it, is
  // full, an unsettled connection gives way to the new one (ConnectionLimiter).
  void serve(const std::atomic<bool>* stop = nullptr);
  std::size_t open_connections() { return guards_->limiter.open_connections(); }

  // Starts a connection's thread; false when no thread could be started (the work is then
  // dropped, which closes the connection). Replaceable so tests can refuse threads.
  using Spawner = std::function<bool(std::function<void()>)>;
  void set_spawner(Spawner spawner) { spawn_ = std::move(spawner); }
  static bool spawn_detached(std::function<void()> work);

 private:
  ControlServer(std::shared_ptr<SharedState> state, NetEnv env, TcpListener listener);
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<const NetEnv> env_;
  std::shared_ptr<ControlServerGuards> guards_;
  TcpListener listener_;
  Spawner spawn_ = spawn_detached;
};

// The thread body: bind, then serve.
void control_server(std::shared_ptr<SharedState> state, NetEnv env, const std::atomic<bool>* stop = nullptr);

}  // namespace kq
