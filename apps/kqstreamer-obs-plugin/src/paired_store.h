// The paired-device store of the sender application on this computer, read fresh whenever it
// is needed; the plug-in never writes it.
#pragma once

#include <filesystem>

#include "kq/proto/records.h"

namespace kq {

// The store in the file; an empty device list when the file is missing, unreadable, too large
// or not a store (only white space may follow the document).
PairedStore load_paired_store_from(const std::filesystem::path& path);

}  // namespace kq
