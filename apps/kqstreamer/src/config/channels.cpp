/*
 * Holds the process-wide audio channel list in a lazily filled, mutex-guarded slot and keeps
 * channels.json in step with it. set_audio_channels stores a list and takes a generation under one
 * lock, then saves outside it through save_data_file, which drops saves older than one already
 * written. load_channels_file reads the file under the file's own lock, sets an unusable one aside
 * and writes back what it uses; load_startup_channels installs that list only when the slot is
 * still empty.
 */
#include "config/channels.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "config/data_file.h"
#include "config/data_folder.h"
#include "config/log.h"
#include "kq/core/files.h"

namespace kq {
namespace {

struct ChannelState {
  std::mutex lock;
  std::optional<std::vector<AudioChannelInfo>> channels;  // guarded by lock
  std::uint64_t generation = 0;                           // guarded by lock
};

// Function-local static: built on first use, with thread-safe initialisation.
ChannelState& channel_state() {
  static ChannelState state;
  return state;
}

std::filesystem::path channels_path() { return data_folder() / "channels.json"; }

}  // namespace

std::vector<AudioChannelInfo> default_audio_channels() {
  // The literal is split after the escape so that 'f' is not read as a further hex digit.
  return {
      {1, "Juego (Warzone)", AudioChannelKind::app_include, "cod.exe", false, 1.0f},
      {2, "Discord", AudioChannelKind::app_include, "Discord.exe", false, 1.0f},
      {3, "Micr\xC3\xB3" "fono", AudioChannelKind::mic, "", false, 1.0f},
  };
}

std::vector<AudioChannelInfo> clone_audio_channels(const std::vector<AudioChannelInfo>& channels) {
  return channels;
}

std::vector<AudioChannelInfo> get_audio_channels() {
  ChannelState& state = channel_state();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.channels) state.channels = default_audio_channels();
  // A copy is returned so callers never touch the shared list outside the lock.
  return clone_audio_channels(*state.channels);
}

void set_audio_channels(const std::vector<AudioChannelInfo>& channels) {
  std::vector<AudioChannelInfo> copy = clone_audio_channels(channels);
  ChannelState& state = channel_state();
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.channels = std::move(copy);
    // Taken under the lock that stores the list, so a later store always has a larger number.
    // Example: stores 4 and 5 race; if 5 is saved first, the save carrying 4 writes nothing.
    generation = ++state.generation;
  }
  (void)save_data_file(channels_path(), channels_file_text(channels), FileAccess::Default,
                       generation);
}

void install_audio_channels(const std::vector<AudioChannelInfo>& channels) {
  ChannelState& state = channel_state();
  std::lock_guard<std::mutex> guard(state.lock);
  if (!state.channels) state.channels = clone_audio_channels(channels);
}

std::string channels_file_text(const std::vector<AudioChannelInfo>& channels) {
  return to_json_pretty(audio_channel_list_to_json(channels));
}

void save_channels_file(const std::vector<AudioChannelInfo>& channels) {
  (void)save_data_file(channels_path(), channels_file_text(channels));
}

Result<std::vector<AudioChannelInfo>> read_channels_file_text(std::string_view text) {
  Result<JsonValue> parsed = parse_json(text);
  if (!parsed) return parsed.error();
  if (!parsed->is_array()) return make_error("channels.json", "expected an array");
  return read_audio_channel_list(*parsed);
}

std::vector<AudioChannelInfo> load_channels_file() {
  const std::filesystem::path path = channels_path();
  std::optional<std::vector<AudioChannelInfo>> loaded;
  bool may_write = true;
  {
    // The file's lock is held across reading and setting aside, so no save replaces the file in
    // between.
    std::lock_guard<std::mutex> guard(data_file_lock(path));
    Result<std::string> text = read_file(path);
    if (text) {
      Result<std::vector<AudioChannelInfo>> channels = read_channels_file_text(*text);
      if (channels) loaded = std::move(channels).value();
    }
    std::error_code error;
    // A missing file just gives the defaults; an unusable one, or one whose existence cannot be
    // checked, is moved aside first.
    if (!loaded && (std::filesystem::exists(path, error) || error)) {
      Status kept = keep_bad_copy(path);
      if (kept) {
        write_log("[AUDIO] channels.json no se pudo leer; se guardó como channels.json.bad y se "
                  "usan los canales por defecto");
      } else {
        may_write = false;
        write_log("[AUDIO] channels.json no se pudo leer ni apartar (" + kept.error_text() +
                  "); se usan los canales por defecto sin sobrescribirlo");
      }
    }
  }
  std::vector<AudioChannelInfo> channels = loaded ? std::move(*loaded) : default_audio_channels();
  // Runs after the lock is released, since the save takes that same non-recursive lock.
  if (may_write) save_channels_file(channels);
  return channels;
}

std::vector<AudioChannelInfo> load_startup_channels() {
  // If set_audio_channels already filled the list, the loaded one is dropped and that list is
  // returned.
  install_audio_channels(load_channels_file());
  return get_audio_channels();
}

}  // namespace kq
