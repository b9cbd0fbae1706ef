// The playback and recording devices and the applications that play sound, as the channel
// editor offers them (GET /api/devices "render", "capture", "processes"), and the search for
// the process of a channel's target application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq/core/process.h"
#include "kq/json.h"

namespace kq {

enum class EndpointFlow : std::uint8_t { render = 0, capture = 1 };

struct AudioEndpointInfo {
  std::string id;
  std::string name;
  bool is_default = false;

  bool operator==(const AudioEndpointInfo&) const = default;
};

struct AudioAppInfo {
  std::string exe;
  std::string title;
  std::uint32_t pid = 0;
  bool active = false;

  bool operator==(const AudioAppInfo&) const = default;
};

// One audio session (a stream an application plays) as the platform reports it.
struct AudioSessionEntry {
  std::uint32_t pid = 0;
  std::string display_name;  // may be empty or an indirect "@..." reference
  bool active = false;       // playing now
};

// The name an endpoint gets when its friendly name cannot be read.
inline constexpr const char* kEndpointFallbackName = "Dispositivo de audio";

// The active endpoints of a data flow in the platform's order, the default one marked. Never
// fails: a failure gives a shorter or empty list.
std::vector<AudioEndpointInfo> list_audio_endpoints(EndpointFlow flow);

// The platform's audio sessions on active playback devices (system sounds left out).
std::vector<AudioSessionEntry> list_audio_sessions();

// The applications worth offering, sorted (list_audio_apps = build_audio_app_list of the
// process list and the sessions).
std::vector<AudioAppInfo> list_audio_apps();

// The list from a process snapshot and the sessions: every session's application (one entry
// per executable name, active when any of its sessions is), then the well-known applications
// running without a session; the program itself never; sorted by audio_app_order.
std::vector<AudioAppInfo> build_audio_app_list(const std::vector<ProcessEntry>& processes,
                                               const std::vector<AudioSessionEntry>& sessions);

// Active entries first, then by title in Unicode lower case (byte order of UTF-8, a prefix
// first).
bool audio_app_order(const AudioAppInfo& a, const AudioAppInfo& b);

// The file name without every trailing ".exe" and then every trailing ".EXE".
std::string app_title_from_exe(std::string_view exe);

JsonValue audio_endpoint_list_json(const std::vector<AudioEndpointInfo>& list);
JsonValue audio_app_list_json(const std::vector<AudioAppInfo>& list);

// The process of a channel's target: the needle is the target trimmed of Unicode white space
// and lower-cased; the first application of `apps` whose lower-cased executable name contains
// it, else the first process (id 5 or more) of `processes` whose name does. Nothing for an
// empty needle.
std::optional<std::uint32_t> find_target_process(std::string_view target,
                                                 const std::vector<AudioAppInfo>& apps,
                                                 const std::vector<ProcessEntry>& processes);

// find_target_process over list_audio_apps and list_processes.
std::optional<std::uint32_t> resolve_target_process(std::string_view target);

// The failure text when the target's process is not running.
std::string waiting_for_app_text(std::string_view target);

}  // namespace kq
