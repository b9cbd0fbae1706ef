/*
 * Turns one parsed API request into an HTTP answer: handle_http_request sends GET to handle_get
 * and POST to handle_post. Each handler compares the path against fixed strings and calls one
 * ApiBackend method. Backend results come back as Maybe values, and answer_or_unavailable turns
 * their Unavailable case into a 501 JSON answer before any route-specific build runs. POST routes
 * that need input parse request.body as JSON only on their own branch, and /api/channels goes
 * through channels_from_body, which fills in defaults element by element. The quit route answers
 * first and runs the quit action on a detached thread after delayed_action's pause.
 */
#include "web/api_routes.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "resources/assets.h"
#include "web/page_texts.h"
#include "web/request_body.h"

namespace kq {

namespace {

// Appends each listed pair to a fresh JSON object in list order; every small fixed answer in this
// file is built this way.
JsonValue object_of(std::initializer_list<std::pair<const char*, JsonValue>> members) {
  JsonValue value = JsonValue::object();
  for (const auto& [key, member] : members) value.append_member(key, member);
  return value;
}

HttpAnswer not_found() { return json_response(object_of({{"error", "not found"}}), 404); }

HttpAnswer unavailable(const Unavailable& what) {
  return json_response(object_of({{"ok", false}, {"msg", what.msg}}), 501);
}

// Maybe<T> holds either a T or an Unavailable. The Unavailable case short-circuits to 501, so
// build only ever receives a real value, moved out of the variant.
template <class T, class Build>
HttpAnswer answer_or_unavailable(Maybe<T> value, Build build) {
  if (auto* missing = std::get_if<Unavailable>(&value)) return unavailable(*missing);
  return build(std::get<T>(std::move(value)));
}

HttpAnswer pass_on(Maybe<JsonValue> value) {
  return answer_or_unavailable(std::move(value), [](JsonValue v) { return json_response(v); });
}

HttpAnswer ok_answer() { return json_response(object_of({{"ok", true}})); }

HttpAnswer failure(const std::string& msg, unsigned status = 400) {
  return json_response(object_of({{"ok", false}, {"msg", msg}}), status);
}

HttpAnswer image(const char* name) {
  auto png = embedded_asset(name);
  if (!png) return not_found();
  return image_response(*png);
}

// Serves the built-in index page, and a missing asset answers 404; on the non-Windows branch the
// static is initialized only after the asset was found, because the 404 return comes first.
HttpAnswer page() {
  auto html = embedded_asset("index.html");
  if (!html) return not_found();
#ifdef _WIN32
  return page_response(*html);
#else
  // The Linux build's own texts (capture, start at log-on), put in once.
  static const std::string linux_html = linux_page(*html);
  return page_response(linux_html);
#endif
}

// Paths match exactly, with the query already cut off by the caller; only /api/manual also
// receives request.target, query included.
HttpAnswer handle_get(const ApiRequest& request, ApiBackend& backend) {
  const std::string& path = request.path;
  if (path == "/" || path == "/index.html") return page();
  if (path == "/assets/logo.png") return image("logo.png");
  if (path == "/assets/emblema.png") return image("emblema.png");
  if (path == "/api/version") {
    return json_response(
        object_of({{"app", "kqstreamer"}, {"name", "KQ Streamer"}, {"version", KQ_VERSION_TEXT}}));
  }
  if (path == "/api/state") return json_response(backend.state());
  if (path == "/api/devices") return pass_on(backend.devices());
  if (path == "/api/update") return pass_on(backend.update_status());
  if (path == "/api/manual") return pass_on(backend.manual(request.target));
  return not_found();
}

// Only the four listed actions reach the backend. Anything else, including a missing action
// (value_or gives an empty string), answers 400 first.
HttpAnswer obs_remote_command(const JsonValue& body, ApiBackend& backend) {
  std::string action = body_string(body, "action").value_or("");
  if (action != "start_stream" && action != "stop_stream" && action != "start_record" &&
      action != "stop_record") {
    return json_response(object_of({{"ok", false}, {"error", "Acción no válida"}}), 400);
  }
  auto outcome = backend.send_obs_command(action);
  if (auto* missing = std::get_if<Unavailable>(&outcome)) return unavailable(*missing);
  // Sent gives 200 and NoTarget gives 400; SendFailed leaves the switch and reaches the 500 answer
  // below, which also covers any value outside the enum.
  switch (std::get<ObsCommandOutcome>(outcome)) {
    case ObsCommandOutcome::Sent:
      return ok_answer();
    case ObsCommandOutcome::NoTarget:
      return json_response(object_of({{"ok", false}, {"error", "No hay ningún OBS remoto detectado"}}),
                           400);
    case ObsCommandOutcome::SendFailed:
      break;
  }
  return json_response(object_of({{"ok", false}, {"error", "No se pudo enviar el comando a OBS"}}),
                       500);
}

// Routes that need no input never touch request.body, so start, stop, quit and the others work
// with an empty or malformed body.
HttpAnswer handle_post(const ApiRequest& request, ApiBackend& backend, const QuitAction& quit) {
  const std::string& path = request.path;
  // Routes that take a body read it once, here; the others never look at it.
  auto body = [&] { return read_json_body(request.body); };

  if (path == "/api/start") {
    Status started = backend.start_streaming();
    if (!started) return failure(started.error_text());
    return ok_answer();
  }
  if (path == "/api/stop") {
    backend.stop_streaming();
    return ok_answer();
  }
  if (path == "/api/quit") {
    // Detached so this handler returns its 200 at once; delayed_action takes its own copy of the
    // shared quit action, which keeps the function alive after this request is gone.
    std::thread(delayed_action, quit).detach();
    return ok_answer();
  }
  if (path == "/api/privacy") {
    return answer_or_unavailable(backend.toggle_privacy(), [](bool on) {
      return json_response(object_of({{"ok", true}, {"privacy", on}}));
    });
  }
  if (path == "/api/pair") {
    JsonValue value = body();
    // A missing ip or pin becomes an empty string and is passed on as such. A failed inner Result
    // becomes a 400 carrying its error text.
    auto paired = backend.pair(body_string(value, "ip").value_or(""), body_string(value, "pin").value_or(""));
    return answer_or_unavailable(std::move(paired), [](Result<std::string> result) {
      if (!result) return failure(result.error_text());
      return json_response(object_of({{"ok", true}, {"msg", *result}}));
    });
  }
  if (path == "/api/settings") {
    return answer_or_unavailable(backend.apply_settings(body()), [](JsonValue config) {
      return json_response(object_of({{"ok", true}, {"config", std::move(config)}}));
    });
  }
  if (path == "/api/channels") {
    // Validation comes before the backend call: a non-array "channels" or an unusable gain answers
    // 400 "Lista inválida", and nothing is stored.
    auto channels = channels_from_body(body());
    if (!channels) return failure("Lista inválida");
    return answer_or_unavailable(backend.set_channels(*channels), [](JsonValue stored) {
      return json_response(object_of({{"ok", true}, {"channels", std::move(stored)}}));
    });
  }
  if (path == "/api/pin/regen") {
    return answer_or_unavailable(backend.regen_pin(), [](std::string pin) {
      return json_response(object_of({{"ok", true}, {"pin", pin}}));
    });
  }
  if (path == "/api/autostart") {
    // Only an explicit false switches it off.
    bool enable = body_bool(body(), "enabled").value_or(true);
    return pass_on(backend.set_autostart(enable));
  }
  if (path == "/api/obs-remote-cmd") return obs_remote_command(body(), backend);
  if (path == "/api/update/check") return pass_on(backend.update_check());
  if (path == "/api/update/install") return pass_on(backend.update_install());
  if (path == "/api/update/dismiss") {
    std::string version = body_string(body(), "version").value_or("");
    return answer_or_unavailable(backend.update_dismiss(version), [](bool) { return ok_answer(); });
  }
  // The backend's own "ok" member picks the status: only a JSON boolean true gives 200, while a
  // missing or non-boolean "ok" gives 400. The backend's object is sent back unchanged either way.
  if (path == "/api/obs-plugin/install") {
    auto result = backend.install_obs_plugin();
    if (auto* missing = std::get_if<Unavailable>(&result)) return unavailable(*missing);
    JsonValue& answer = std::get<JsonValue>(result);
    const JsonValue* ok = answer.find("ok");
    bool success = ok && ok->is_bool() && ok->as_bool();
    return json_response(answer, success ? 200 : 400);
  }
  return not_found();
}

// An integer id keeps only its low 16 bits, so 65537 becomes 1. When the id is absent, not an
// integer, or as_u64 gives nothing, the id is the 1-based position: the third element gets 3.
std::uint16_t channel_id(const JsonValue* value, std::size_t index) {
  if (value && value->is_number() && value->is_integer()) {
    if (auto id = value->as_u64()) return static_cast<std::uint16_t>(*id & 0xFFFF);
  }
  return static_cast<std::uint16_t>((index + 1) & 0xFFFF);
}

// Unknown, missing or non-string kinds all fall back to app_include.
AudioChannelKind channel_kind(const JsonValue* value) {
  if (value && value->is_string()) {
    const std::string& kind = value->as_string();
    if (kind == "mic") return AudioChannelKind::mic;
    if (kind == "device_exclude_app") return AudioChannelKind::device_exclude_app;
    if (kind == "device_loopback") return AudioChannelKind::device_loopback;
  }
  return AudioChannelKind::app_include;
}

}  // namespace

// Every array element becomes exactly one channel, even one that is not an object. For such an
// element, field() returns null for each key, so all defaults apply: name "Canal", kind
// app_include, empty target, unmuted, gain 1. Only a bad gain rejects the list, and then it
// rejects all of it.
std::optional<std::vector<AudioChannelInfo>> channels_from_body(const JsonValue& body) {
  const JsonValue* list = body_array(body, "channels");
  if (!list) return std::nullopt;
  std::vector<AudioChannelInfo> channels;
  std::size_t index = 0;
  for (const JsonValue& element : list->as_array()) {
    auto field = [&](const char* key) -> const JsonValue* {
      return element.is_object() ? element.find(key) : nullptr;
    };
    const JsonValue* name = field("name");
    const JsonValue* target = field("target");
    const JsonValue* muted = field("muted");
    const JsonValue* gain = field("gain");
    AudioChannelInfo channel;
    channel.id = channel_id(field("id"), index);
    channel.name = name && name->is_string() ? name->as_string() : std::string("Canal");
    channel.kind = channel_kind(field("kind"));
    channel.target = target && target->is_string() ? target->as_string() : std::string();
    channel.muted = muted && muted->is_bool() && muted->as_bool();
    if (gain && gain->is_number()) {
      // channels.json, beacons and the control messages can only carry a finite gain: a number
      // that a 32-bit float cannot hold (1e39) makes the list unusable, as reading the file
      // would find it.
      // Past this, the nearest float is infinity.
      constexpr double kLargestRoundingToMax = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
      // A number that as_double cannot return falls back to gain 1.0.
      const double wanted = gain->as_double().value_or(1.0);
      // NaN, ±infinity, 1e39 and -1e39 (via fabs) all reject the whole list; any value that passes
      // casts to a finite float.
      if (!std::isfinite(wanted) || std::fabs(wanted) >= kLargestRoundingToMax) return std::nullopt;
      channel.gain = static_cast<float>(wanted);
    } else {
      channel.gain = 1.0f;
    }
    channels.push_back(std::move(channel));
    ++index;
  }
  return channels;
}

// HEAD and every other non-GET, non-POST method get 404, even on paths that GET serves.
HttpAnswer handle_http_request(const ApiRequest& request, ApiBackend& backend,
                               const QuitAction& quit) {
  switch (request.method) {
    case HttpMethod::Get: return handle_get(request, backend);
    case HttpMethod::Post: return handle_post(request, backend, quit);
    default: return not_found();
  }
}

// Takes the shared pointer by value, so the function outlives the caller's copy. A null pointer or
// an empty function makes the call a no-op after the pause.
void delayed_action(QuitAction action) {
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  if (action && *action) (*action)();
}

}  // namespace kq
