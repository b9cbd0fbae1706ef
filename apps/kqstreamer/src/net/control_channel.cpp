#include "net/control_channel.h"

#include <array>
#include <vector>

namespace kq {

Result<ControlMsg> receive_control_msg(TcpStream& stream) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto st = stream.read_exact(prefix); !st) return st.error();
  std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                         (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (length < 1 || length > kMaxControlFrame) return make_error("mensaje de control fuera de rango");
  std::string body;
  constexpr std::size_t kStep = 64 * 1024;
  while (body.size() < length) {
    std::size_t old = body.size();
    std::size_t want = std::min<std::size_t>(kStep, length - old);
    body.resize(old + want);
    auto got = stream.read_some(std::span(reinterpret_cast<std::uint8_t*>(body.data() + old), want));
    if (!got) return got.error();
    if (*got == 0) return make_error("conexión cerrada por el otro equipo");
    body.resize(old + *got);
  }
  return control_msg_from_json(body);
}

Status send_control_msg(TcpStream& stream, const ControlMsg& msg) {
  std::string body = control_msg_to_json(msg);
  std::string frame;
  frame.reserve(body.size() + 4);
  auto n = static_cast<std::uint32_t>(body.size());
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  frame += body;
  return stream.write_all(frame);
}

}  // namespace kq
