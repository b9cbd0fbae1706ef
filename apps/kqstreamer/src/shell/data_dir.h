// The application's data folder: KQS_DATA when set, else %LOCALAPPDATA%\KQStreamer\data (on
// Linux $XDG_DATA_HOME/KQStreamer/data or ~/.local/share/KQStreamer/data), else "data" beside the
// program.
#pragma once

#include <filesystem>

namespace kq {

std::filesystem::path shell_data_folder();

}  // namespace kq
