// The audio channel list: its defaults, the process-wide list behind the channel-list lock, and
// channels.json.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kq/proto/records.h"
#include "kq/result.h"

namespace kq {

// "Juego (Warzone)" (cod.exe), "Discord" (Discord.exe) and "Micrófono" (default microphone).
std::vector<AudioChannelInfo> default_audio_channels();

// A copy of the process-wide list (made from the defaults on first use when the start-up has
// not installed one).
std::vector<AudioChannelInfo> get_audio_channels();

// Replaces the process-wide list (stored exactly as given) and saves it to channels.json.
void set_audio_channels(const std::vector<AudioChannelInfo>& channels);

// Makes `channels` the process-wide list unless one exists already.
void install_audio_channels(const std::vector<AudioChannelInfo>& channels);

// A field-by-field copy.
std::vector<AudioChannelInfo> clone_audio_channels(const std::vector<AudioChannelInfo>& channels);

// The exact text of channels.json (pretty JSON array, "[]" when empty, no final line feed).
std::string channels_file_text(const std::vector<AudioChannelInfo>& channels);

// Writes channels.json in the data folder (folder created; temporary file renamed over it);
// failures are silent.
void save_channels_file(const std::vector<AudioChannelInfo>& channels);

// channels.json's text: a JSON array of channel records, only white space after it.
Result<std::vector<AudioChannelInfo>> read_channels_file_text(std::string_view text);

// Reads channels.json; when it is missing or unusable the default list is used (an unusable
// file is first kept as channels.json.bad, and when it cannot be moved aside nothing is
// written). Saves and returns the result.
std::vector<AudioChannelInfo> load_channels_file();

// load_channels_file, then install_audio_channels; returns the process-wide list.
std::vector<AudioChannelInfo> load_startup_channels();

}  // namespace kq
