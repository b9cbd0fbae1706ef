// The paired-device store, paired.json in the data folder. Loading, changing and saving happen
// under one process-wide lock; the file is replaced whole (temporary file and rename), is
// readable by its owner only on Linux (it holds the pairing tokens), and a paired.json that
// exists but cannot be read is never overwritten: forgetting every pairing because of one
// failed read is worse than refusing one save.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kq/proto/records.h"

namespace kq {

// The devices of paired.json in file order; empty when the file is missing or unusable.
std::vector<PairedDevice> load_paired_store();

// Replaces the store's devices with `devices`. False (nothing written, the reason logged) when
// the existing file cannot be read; an existing file whose content is unusable is first kept
// as paired.json.bad.
bool save_paired_store(const std::vector<PairedDevice>& devices);

// Loads the devices, lets `change` edit them and saves the result, all under the store's lock,
// so that concurrent pairings never lose each other's entries. The change is not applied and
// nothing is written when the existing file cannot be read (false).
bool update_paired_store(const std::function<void(std::vector<PairedDevice>&)>& change);

// The exact text of paired.json.
std::string paired_file_text(const std::vector<PairedDevice>& devices);

}  // namespace kq
