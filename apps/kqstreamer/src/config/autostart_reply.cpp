/*
 * Reads two fields of an autostart reply, giving false or empty text when the reply isn't an
 * object or the field's type differs.
 */
#include "config/autostart_reply.h"

namespace kq {

bool autostart_flag(const JsonValue& reply) {
  const JsonValue* enabled = reply.is_object() ? reply.find("enabled") : nullptr;
  return enabled && enabled->is_bool() && enabled->as_bool();
}

std::string autostart_message(const JsonValue& reply) {
  const JsonValue* msg = reply.is_object() ? reply.find("msg") : nullptr;
  return msg && msg->is_string() ? msg->as_string() : std::string();
}

}  // namespace kq
