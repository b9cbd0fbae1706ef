/*
 * Implements OBS's callbacks for three input source types: main video, webcam and one audio
 * channel. The callbacks only keep each instance's entry in the hub's video, webcam or audio
 * table, keyed by an id from next_source_id. Create allocates a SourceContext that OBS holds as
 * the instance's private data, update rewrites the entry under that id, and destroy removes the
 * entry and frees the context. The property pages list discovered senders; on the audio page, the
 * channel list follows the chosen sender through a modified callback. Each SourceInfo is built
 * once as a function-local static and registered in a fixed order.
 */
#include "obs/sources.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "hub/hub.h"
#include "obs/obs_text.h"
#include "receive/sender_directory.h"

namespace kq {
namespace {

// These are the names OBS shows; audio_update renames only sources whose names still begin with
// "KQ Streamer" or "KQ Audio -".
constexpr const char* kVideoName = "KQ Streamer - Video";
constexpr const char* kWebcamName = "KQ Streamer - Webcam";
constexpr const char* kAudioName = "KQ Streamer - Audio (Canal)";

std::string read_string(const ObsApi& api, obs::Data* settings, const char* key) {
  return text_from_obs(api.obs_data_get_string(settings, key));
}

// Values below 2, including 0 and negatives, become channel 1, and large values are clamped: 70000
// becomes 65535.
std::uint16_t read_channel(const ObsApi& api, obs::Data* settings) {
  const long long value = api.obs_data_get_int(settings, "channel_id");
  if (value < 2) return 1;
  return static_cast<std::uint16_t>(std::min<long long>(value, std::numeric_limits<std::uint16_t>::max()));
}

// A null pointer stays null, and every callback checks for that.
SourceContext* context_of(void* data) { return static_cast<SourceContext*>(data); }

// A live picture, like a capture card's: OBS shows the newest decoded picture at its next
// frame instead of queueing pictures and replaying them on their timestamps (which delays
// every picture by the queue). An OBS without the function keeps its buffered behaviour.
void show_newest_picture(const ObsApi& api, obs::Source* source) {
  // The function is optional; when it is missing the source keeps OBS's buffered playback.
  if (api.obs_source_set_async_unbuffered != nullptr && source != nullptr) {
    api.obs_source_set_async_unbuffered(source, true);
  }
}

// ---- video ---------------------------------------------------------------------------------

const char* video_get_name(void*) { return kVideoName; }

// Returns null when the OBS functions are not installed, so no entry is created.
void* video_create(obs::Data* settings, obs::Source* source) {
  const ObsApi* api = obs_api();
  if (api == nullptr) return nullptr;
  auto state = hub();
  const std::uint64_t id = next_source_id();
  std::string target = read_source_target(*api, settings);
  const bool auto_hdr = api->obs_data_get_bool(settings, "auto_hdr");
  // Every video create or update overwrites the hub's selected peer, even with an empty target, so
  // the video source touched last decides it. The stats reporter also reads this value.
  state->selected_peer.set(target);
  // The target is moved into the entry only after selected_peer has taken its copy.
  state->video_sources.insert(id, VideoSourceEntry{std::move(target), source, auto_hdr});
  show_newest_picture(*api, source);
  return new SourceContext{id, source};
}

void video_update(void* data, obs::Data* settings) {
  const ObsApi* api = obs_api();
  SourceContext* context = context_of(data);
  if (api == nullptr || context == nullptr) return;
  auto state = hub();
  std::string target = read_source_target(*api, settings);
  const bool auto_hdr = api->obs_data_get_bool(settings, "auto_hdr");
  state->selected_peer.set(target);
  // Only the entry with this instance's id changes; the source pointer stored at create is kept.
  state->video_sources.update(context->id, [&](VideoSourceEntry& entry) {
    entry.target = std::move(target);
    entry.auto_hdr = auto_hdr;
  });
}

void video_destroy(void* data) {
  SourceContext* context = context_of(data);
  if (context == nullptr) return;
  // The entry is removed before the context is deleted, so the hub never holds an id whose context
  // has been freed.
  hub()->video_sources.remove(context->id);
  delete context;
}

// ---- webcam --------------------------------------------------------------------------------

const char* webcam_get_name(void*) { return kWebcamName; }

void* webcam_create(obs::Data* settings, obs::Source* source) {
  const ObsApi* api = obs_api();
  if (api == nullptr) return nullptr;
  auto state = hub();
  const std::uint64_t id = next_source_id();
  // A webcam entry always starts with its HDR flag off, and webcam_update never changes it.
  state->webcam_sources.insert(id, WebcamSourceEntry{read_source_target(*api, settings), source, false});
  show_newest_picture(*api, source);
  return new SourceContext{id, source};
}

void webcam_update(void* data, obs::Data* settings) {
  const ObsApi* api = obs_api();
  SourceContext* context = context_of(data);
  if (api == nullptr || context == nullptr) return;
  // Webcams share the video sources' target rule but do not touch selected_peer.
  std::string target = read_source_target(*api, settings);
  hub()->webcam_sources.update(context->id,
                               [&](WebcamSourceEntry& entry) { entry.target = std::move(target); });
}

void webcam_destroy(void* data) {
  SourceContext* context = context_of(data);
  if (context == nullptr) return;
  hub()->webcam_sources.remove(context->id);
  delete context;
}

// Serves both the video and the webcam types.
void video_defaults(obs::Data* settings) {
  const ObsApi* api = obs_api();
  if (api == nullptr) return;
  api->obs_data_set_default_string(settings, "peer_ip", "");
  api->obs_data_set_default_string(settings, "manual_ip", "");
  api->obs_data_set_default_bool(settings, "auto_hdr", true);
}

void add_sender_items(const ObsApi& api, obs::Property* list, HubState& state) {
  for (const SenderChoice& sender : sender_choices(state)) {
    // A sender whose name or address holds a NUL is left out of the list rather than shown cut
    // short.
    auto label = text_for_obs(sender.name + " (" + sender.ip + ")");
    auto value = text_for_obs(sender.ip);
    if (!label || !value) continue;
    api.obs_property_list_add_string(list, label->c_str(), value->c_str());
  }
}

// Does nothing else; returning true asks OBS to lay out the page again, which rebuilds the sender
// list from the senders discovered by then.
bool refresh_sender_list(obs::Properties*, obs::Property*, void*) { return true; }

obs::Properties* video_properties(void*) {
  const ObsApi* api = obs_api();
  if (api == nullptr) return nullptr;
  auto state = hub();
  obs::Properties* props = api->obs_properties_create();
  obs::Property* list = api->obs_properties_add_list(props, "peer_ip", "PC / Mac emisora (red local)",
                                                     obs::COMBO_TYPE_LIST, obs::COMBO_FORMAT_STRING);
  // The first item carries the empty value, which matches the default of "peer_ip".
  api->obs_property_list_add_string(list, "Autom\xC3\xA1tica (primera PC detectada)", "");
  add_sender_items(*api, list, *state);
  api->obs_properties_add_text(props, "manual_ip", "IP manual (opcional)", obs::TEXT_DEFAULT);
  api->obs_properties_add_bool(props, "auto_hdr", "HDR Passthrough autom\xC3\xA1tico (Rec.2100 PQ)");
  api->obs_properties_add_button(props, "refresh_btn", "Actualizar lista de equipos", refresh_sender_list);
  return props;
}

// ---- audio ---------------------------------------------------------------------------------

const char* audio_get_name(void*) { return kAudioName; }

// Returns null when the OBS functions are not installed, so no entry is created.
void* audio_create(obs::Data* settings, obs::Source* source) {
  const ObsApi* api = obs_api();
  if (api == nullptr) return nullptr;
  auto state = hub();
  const std::uint64_t id = next_source_id();
  // Unlike video, the audio target comes from "peer_ip" only; there is no manual address.
  state->audio_sources.insert(
      id, AudioSourceEntry{read_string(*api, settings, "peer_ip"), source, read_channel(*api, settings)});
  return new SourceContext{id, source};
}

void audio_update(void* data, obs::Data* settings) {
  const ObsApi* api = obs_api();
  SourceContext* context = context_of(data);
  if (api == nullptr || context == nullptr) return;
  auto state = hub();
  std::string target = read_string(*api, settings, "peer_ip");
  const std::uint16_t channel = read_channel(*api, settings);
  // target is copied rather than moved because the new name below is built from it.
  state->audio_sources.update(context->id, [&](AudioSourceEntry& entry) {
    entry.target = target;
    entry.channel_id = channel;
  });

  // Rename only a source that still carries one of the plug-in's own names.
  const std::string current = text_from_obs(api->obs_source_get_name(context->source));
  const std::string_view name(current);
  if (!name.starts_with("KQ Streamer") && !name.starts_with("KQ Audio -")) return;
  const std::string wanted = audio_source_name(channel, target);
  // An unchanged name is not set again.
  if (wanted == current) return;
  // A name holding a NUL is not applied.
  if (auto copy = text_for_obs(wanted)) api->obs_source_set_name(context->source, copy->c_str());
}

void audio_destroy(void* data) {
  SourceContext* context = context_of(data);
  if (context == nullptr) return;
  hub()->audio_sources.remove(context->id);
  delete context;
}

void audio_defaults(obs::Data* settings) {
  const ObsApi* api = obs_api();
  if (api == nullptr) return;
  api->obs_data_set_default_string(settings, "peer_ip", "");
  api->obs_data_set_default_int(settings, "channel_id", 1);
}

// The channel list's items: the channels of the sender `target` names ("Automática" for "").
void fill_channel_items(const ObsApi& api, obs::Property* channels, HubState& state, const std::string& target) {
  for (const ChannelChoice& channel : channel_list_for(state, target)) {
    // Each label is "#" plus the channel id, a separator and the channel name; the item's value is
    // the numeric id that read_channel reads back.
    auto label = text_for_obs("#" + std::to_string(channel.id) + " \xC2\xB7 " + channel.name);
    if (!label) continue;
    api.obs_property_list_add_int(channels, label->c_str(), channel.id);
  }
}

// Another sender chosen on the page: its channels replace the list.
bool audio_sender_changed(obs::Properties* props, obs::Property*, obs::Data* settings) {
  const ObsApi* api = obs_api();
  // Returning false when the functions are missing tells OBS that no relayout is needed.
  if (api == nullptr || api->obs_properties_get == nullptr || api->obs_property_list_clear == nullptr) return false;
  obs::Property* channels = api->obs_properties_get(props, "channel_id");
  if (channels == nullptr) return false;
  // The old channels are cleared first, so the list holds only the channels of the newly chosen
  // sender.
  api->obs_property_list_clear(channels);
  fill_channel_items(*api, channels, *hub(), read_string(*api, settings, "peer_ip"));
  return true;
}

obs::Properties* audio_properties(void* data) {
  const ObsApi* api = obs_api();
  if (api == nullptr) return nullptr;
  auto state = hub();
  // The channels offered are those of the sender the source names ("Automática" when none).
  std::string target;
  // With no instance data the target stays empty, and the list offers the channels for "".
  if (const SourceContext* context = context_of(data); context != nullptr) {
    if (const auto entry = state->audio_sources.find(context->id)) target = entry->target;
  }
  obs::Properties* props = api->obs_properties_create();
  obs::Property* peers = api->obs_properties_add_list(props, "peer_ip", "PC / Mac emisora",
                                                      obs::COMBO_TYPE_LIST, obs::COMBO_FORMAT_STRING);
  api->obs_property_list_add_string(peers, "Autom\xC3\xA1tica", "");
  add_sender_items(*api, peers, *state);
  // Without this optional function the channel list changes only when the page is built again.
  if (api->obs_property_set_modified_callback != nullptr) {
    api->obs_property_set_modified_callback(peers, audio_sender_changed);
  }
  obs::Property* channels = api->obs_properties_add_list(
      props, "channel_id", "Canal de audio independiente", obs::COMBO_TYPE_LIST, obs::COMBO_FORMAT_INT);
  fill_channel_items(*api, channels, *state, target);
  return props;
}

obs::SourceInfo make_info(const char* id, std::uint32_t flags, obs::IconType icon) {
  // Value-initialising sets every callback and field not set below to null or zero.
  obs::SourceInfo info{};
  info.id = id;
  info.type = obs::SOURCE_TYPE_INPUT;
  info.output_flags = flags;
  info.icon_type = icon;
  info.version = 1;
  return info;
}

}  // namespace

// A "manual_ip" that is only white space falls back to "peer_ip". A non-blank one is returned
// trimmed, so the hub never holds surrounding spaces.
std::string read_source_target(const ObsApi& api, obs::Data* settings) {
  const std::string manual = read_string(api, settings, "manual_ip");
  const std::string_view trimmed = trim_unicode_space(manual);
  if (!trimmed.empty()) return std::string(trimmed);
  return read_string(api, settings, "peer_ip");
}

// Prefers scRGB, then extended 709, otherwise sRGB; for example, an offer of {SRGB, 709_EXTENDED}
// yields 709_EXTENDED. A missing or empty list also yields sRGB.
obs::ColorSpace source_color_space(void*, std::size_t count, const obs::ColorSpace* offered) {
  if (offered == nullptr || count == 0) return obs::CS_SRGB;
  const obs::ColorSpace* end = offered + count;
  if (std::find(offered, end, obs::CS_709_SCRGB) != end) return obs::CS_709_SCRGB;
  if (std::find(offered, end, obs::CS_709_EXTENDED) != end) return obs::CS_709_EXTENDED;
  return obs::CS_SRGB;
}

std::string audio_source_name(std::uint16_t channel, const std::string& target) {
  std::string channel_name = "Canal " + std::to_string(channel);
  // When the sender's list has no channel with this id, the generic name stays: channel 3 gives
  // "KQ Audio - Canal 3".
  for (const ChannelChoice& choice : channel_list_for(*hub(), target)) {
    if (choice.id == channel) {
      channel_name = choice.name;
      break;
    }
  }
  return "KQ Audio - " + channel_name;
}

const obs::SourceInfo& video_source_info() {
  // The record is built on the first call and then lives for the rest of the process, so the
  // pointer passed at registration stays valid.
  static const obs::SourceInfo info = [] {
    obs::SourceInfo i = make_info("kq_streamer_video", obs::SOURCE_VIDEO | obs::SOURCE_ASYNC,
                                  obs::ICON_TYPE_WINDOW_CAPTURE);
    i.get_name = video_get_name;
    i.create = video_create;
    i.destroy = video_destroy;
    i.update = video_update;
    i.get_defaults = video_defaults;
    i.get_properties = video_properties;
    i.video_get_color_space = source_color_space;
    return i;
  }();
  return info;
}

const obs::SourceInfo& webcam_source_info() {
  // The webcam reuses the video defaults and property page but sets no colour-space callback.
  static const obs::SourceInfo info = [] {
    obs::SourceInfo i = make_info("kq_streamer_webcam", obs::SOURCE_VIDEO | obs::SOURCE_ASYNC,
                                  obs::ICON_TYPE_WINDOW_CAPTURE);
    i.get_name = webcam_get_name;
    i.create = webcam_create;
    i.destroy = webcam_destroy;
    i.update = webcam_update;
    i.get_defaults = video_defaults;
    i.get_properties = video_properties;
    return i;
  }();
  return info;
}

const obs::SourceInfo& audio_source_info() {
  static const obs::SourceInfo info = [] {
    // An audio-only type, so the async-video flag is not set.
    obs::SourceInfo i = make_info("kq_streamer_audio", obs::SOURCE_AUDIO, obs::ICON_TYPE_COLOR);
    i.get_name = audio_get_name;
    i.create = audio_create;
    i.destroy = audio_destroy;
    i.update = audio_update;
    i.get_defaults = audio_defaults;
    i.get_properties = audio_properties;
    return i;
  }();
  return info;
}

// Registers the types in a fixed order: video, webcam, then audio.
void register_sources(const ObsApi& api) {
  // The size passed is that of this shorter record, which tells OBS how much of the record is
  // filled.
  api.obs_register_source_s(&video_source_info(), sizeof(obs::SourceInfo));
  api.obs_register_source_s(&webcam_source_info(), sizeof(obs::SourceInfo));
  api.obs_register_source_s(&audio_source_info(), sizeof(obs::SourceInfo));
}

}  // namespace kq
