#include "config/paired_store.h"

#include <filesystem>
#include <mutex>

#include "config/data_file.h"
#include "config/data_folder.h"
#include "config/log.h"
#include "kq/core/files.h"

namespace kq {
namespace {

std::mutex& paired_store_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path paired_path() { return data_folder() / "paired.json"; }

enum class StoreState { missing, ok, unreadable, unusable };

struct StoreFile {
  StoreState state = StoreState::missing;
  std::vector<PairedDevice> devices;
  std::string error;
};

StoreFile read_store_file(const std::filesystem::path& path) {
  StoreFile file;
  Result<std::string> text = read_file(path);
  if (!text) {
    std::error_code error;
    const bool exists = std::filesystem::exists(path, error);
    file.state = !exists && !error ? StoreState::missing : StoreState::unreadable;
    file.error = text.error_text();
    return file;
  }
  Result<PairedStore> store = read_paired_store(*text);
  if (!store) {
    file.state = StoreState::unusable;
    file.error = store.error_text();
    return file;
  }
  file.state = StoreState::ok;
  file.devices = std::move(store->devices);
  return file;
}

// Whether the file on disk may be replaced; moves an unusable one aside first. Called with the
// store's lock held.
bool may_replace(const std::filesystem::path& path, const StoreFile& current) {
  if (current.state == StoreState::unreadable) {
    write_log("[CONTROL] paired.json no se pudo leer (" + current.error +
              "); no se guarda para no perder los dispositivos emparejados");
    return false;
  }
  if (current.state == StoreState::unusable) {
    Status kept = keep_bad_copy(path);
    if (!kept) {
      write_log("[CONTROL] paired.json no es válido y no se pudo apartar (" + kept.error_text() +
                "); no se guarda");
      return false;
    }
    write_log("[CONTROL] paired.json no es válido (" + log_safe(current.error) +
              "); se guardó como paired.json.bad");
  }
  return true;
}

bool write_store(const std::filesystem::path& path, const std::vector<PairedDevice>& devices) {
  Status saved = save_data_file(path, paired_file_text(devices), FileAccess::OwnerOnly);
  if (!saved) write_log("[CONTROL] No se pudo guardar paired.json: " + saved.error_text());
  return saved.ok();
}

}  // namespace

std::string paired_file_text(const std::vector<PairedDevice>& devices) {
  return to_json_pretty(to_json_value(PairedStore{devices}));
}

std::vector<PairedDevice> load_paired_store() {
  std::lock_guard<std::mutex> guard(paired_store_lock());
  StoreFile file = read_store_file(paired_path());
  return file.state == StoreState::ok ? std::move(file.devices) : std::vector<PairedDevice>{};
}

bool save_paired_store(const std::vector<PairedDevice>& devices) {
  const std::filesystem::path path = paired_path();
  std::lock_guard<std::mutex> guard(paired_store_lock());
  if (!may_replace(path, read_store_file(path))) return false;
  return write_store(path, devices);
}

bool update_paired_store(const std::function<void(std::vector<PairedDevice>&)>& change) {
  const std::filesystem::path path = paired_path();
  std::lock_guard<std::mutex> guard(paired_store_lock());
  StoreFile current = read_store_file(path);
  if (!may_replace(path, current)) return false;
  std::vector<PairedDevice> devices =
      current.state == StoreState::ok ? std::move(current.devices) : std::vector<PairedDevice>{};
  change(devices);
  return write_store(path, devices);
}

}  // namespace kq
