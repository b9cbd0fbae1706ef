// Control messages and their framing on the control connection (TCP 47921).
//
// A frame is a 4-byte big-endian length N (1..1,048,576) followed by N bytes of compact JSON
// holding one ControlMsg: {"type":"<name>", <fields in order>}. The reader also takes the
// fields in any order, the "type" anywhere, and the array form ["<name>", field values...];
// members that are no field of the message are dropped; every field is required.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kq/proto/byte_stream.h"
#include "kq/proto/records.h"
#include "kq/result.h"

namespace kq {

// Largest body a reader accepts.
inline constexpr std::uint32_t kMaxControlBody = 1048576;
// Error of a frame length of 0 or above kMaxControlBody.
inline constexpr const char* kControlRangeText = "mensaje de control fuera de rango";

struct ControlMsg {
  struct Hello {
    std::string device_id;
    std::string name;
    std::string os;
    PeerRole role = PeerRole::sender;
    std::string version;
    bool operator==(const Hello&) const = default;
  };
  struct PairChallenge {
    std::string nonce;
    bool operator==(const PairChallenge&) const = default;
  };
  struct PairRequest {
    std::string device_id;
    std::string name;
    std::string pin_proof;
    bool operator==(const PairRequest&) const = default;
  };
  struct PairResponse {
    bool ok = false;
    std::string token;
    std::string error;
    bool operator==(const PairResponse&) const = default;
  };
  struct Auth {
    std::string device_id;
    std::string token;
    std::uint16_t udp_media_port = 0;
    std::uint16_t udp_return_port = 0;
    bool operator==(const Auth&) const = default;
  };
  struct AuthResult {
    bool ok = false;
    std::string error;
    bool operator==(const AuthResult&) const = default;
  };
  struct ChannelList {
    std::vector<AudioChannelInfo> channels;
    bool operator==(const ChannelList&) const = default;
  };
  struct StreamConfig {
    VideoCodec codec = VideoCodec::hevc;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    ColorMode color = ColorMode::sdr709;
    bool privacy = false;
    bool operator==(const StreamConfig&) const = default;
  };
  struct RequestKeyframe {
    bool operator==(const RequestKeyframe&) const = default;
  };
  struct ReturnAudioToggle {
    bool enabled = false;
    std::uint16_t listen_port = 0;
    bool operator==(const ReturnAudioToggle&) const = default;
  };
  struct Ping {
    std::uint64_t ts_us = 0;
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    std::uint64_t ts_us = 0;
    bool operator==(const Pong&) const = default;
  };
  struct Stats {
    StreamStats stats;
    bool operator==(const Stats&) const = default;
  };

  // The alternatives in their fixed order.
  using Value = std::variant<Hello, PairChallenge, PairRequest, PairResponse, Auth, AuthResult,
                             ChannelList, StreamConfig, RequestKeyframe, ReturnAudioToggle, Ping,
                             Pong, Stats>;

  Value value;

  // Holds a default Hello until assigned.
  ControlMsg() : value(Hello{}) {}
  template <class T>
    requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::decay_t<T>, ControlMsg>)
  ControlMsg(T&& alternative) : value(std::forward<T>(alternative)) {}

  // The "type" name: "hello", "pair_challenge", ..., "stats".
  std::string_view type_name() const;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  bool operator==(const ControlMsg&) const = default;
};

// The compact JSON text of a message (floats as their shortest 32-bit text, null when not
// finite). {"type":"request_keyframe"} and {"type":"ping","ts_us":0}, for example.
std::string control_msg_to_json(const ControlMsg& message);

// One message from the bytes of a frame body. Errors about syntax, about "type" and trailing
// data end in " at line L column C"; errors in the fields carry the message alone.
Result<ControlMsg> control_msg_from_json(std::string_view body);

// Writes one frame: the 4 length bytes, then the body, as two sends. The length is not
// compared with the reader's limit.
Status write_control_msg(ByteStream& stream, const ControlMsg& message);

// Reads one frame. Errors: kUnexpectedEndText, the stream's own error (time-out included),
// kControlRangeText for a length of 0 or above kMaxControlBody (no body byte is read), or the
// JSON reader's message. After an error the stream's position is undefined. The body buffer
// grows as its bytes arrive, so an announced length costs nothing until it is sent.
Result<ControlMsg> read_control_msg(ByteStream& stream);

}  // namespace kq
