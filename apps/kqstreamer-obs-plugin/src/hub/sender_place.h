// How firmly a sender holds its place in reception's bounded tables: TCP connections of a full
// port, fragment reassemblers, decode streams, frames in a full queue, key-frame wishes. A
// newcomer takes a place only from a sender standing lower than itself, or, failing that, from
// one standing as high as itself; never from one standing higher. Anybody on the LAN can send
// frames; only a real sender sends frames that decode, and only the user's own senders are named
// by a source, paired with this computer or authenticated by this plug-in.
#pragma once

#include <cstdint>

namespace kq {

enum class SenderPlace : std::uint8_t {
  Stranger = 0,  // nothing known of it
  Pictures = 1,  // its frames became pictures within the last 10 s
  Chosen = 2,    // a source names it, it is paired with this computer, or it accepted this plug-in's auth
};

}  // namespace kq
