// The pairing client: pairs this computer with another one running the application, given its
// address and the PIN it shows.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "net/net_env.h"
#include "net/shared_state.h"

namespace kq {

inline constexpr std::chrono::seconds kPairConnectTimeout{3};
inline constexpr std::chrono::milliseconds kPairAnswerTimeout{4000};

// Speaks to the control port of `ip`: hello, the challenge, the proof of `pin`, the answer. On
// success stores the other computer (its discovered identity when a device with exactly this
// address is listed, else "ip-" + address) with the received token, makes the address the
// target peer, tells the other side whether return audio is wanted, and returns
// "Emparejado correctamente con {name} ({ip})."; otherwise returns the error text and stores
// nothing. An address of this computer itself (NetEnv::own_addresses) is refused before any
// connection. A token that is not 48 lower-case hex characters is refused.
Result<std::string> pair_with_receiver(std::string_view ip, std::string_view pin, SharedState& state,
                                       const NetEnv& env);

// Tells the paired computer at the target peer's address whether this one wants its return
// audio now: a control connection authenticated with the token stored at pairing, then the
// return-audio request with the current setting. Pairing says it once; this carries a later
// change of the setting. Errors: no target peer, the target not paired, the connection or the
// authentication refused.
Status announce_return_audio(const NetEnv& env);

// The same on a short thread of its own, its failure logged; only for a sender (or both).
void announce_return_audio_async(const NetEnv& env);

}  // namespace kq
