/*
 * Installs the OBS plug-in shipped beside the program into OBS's plug-in folder. It refuses at
 * once when OBS runs, when the library is missing beside the program, or when the destination is
 * unknown. The destination's folders are checked for links both before and after they are created.
 * Every file goes through copy_replacing, so each write lands in a new file renamed into place.
 * Errors come back as an outcome with a Spanish message instead of being thrown, and failed locale
 * copies are ignored.
 */
#include "update/plugin_installer.h"

#include <system_error>
#include <vector>

#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "kq/os_error.h"
#include "net/obs_link.h"
#include "net/obs_places.h"
#include "update/update_settings.h"

namespace kq {

namespace {

std::string shown(const std::filesystem::path& path) { return path_to_utf8(path); }

// The first link among `paths` (each checked without following it), if any.
const std::filesystem::path* first_link(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    if (entry_kind(path) == EntryKind::Link) return &path;
  }
  return nullptr;
}

// All missing levels are created, and a folder that already exists is not an error. The OS error
// text goes into the message.
Status make_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return make_error("No se pudo crear " + shown(folder), os_error_text(error.value()));
  return {};
}

// Copies to a temporary name beside `to` and renames it over `to`: a link standing at `to` is
// replaced, never written through, and a failed copy leaves the old file whole.
Status copy_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The whole source file is read into memory before anything is written.
  Result<std::string> bytes = read_file(from);
  if (!bytes) return bytes.error();
  return write_file_replace(to, *bytes);
}

}  // namespace

PluginInstallPaths system_plugin_paths() {
  PluginInstallPaths paths;
  paths.source_dir = program_dir() / "obs-plugin";
  // An empty destination is what install_obs_plugin later reports as HOME not being defined.
  paths.destination = obs_plugin_base().value_or(std::filesystem::path());
  paths.library_file = std::string(plugin_library_file());
  return paths;
}

PluginInstallOutcome install_obs_plugin(const PluginInstallPaths& paths, bool obs_is_running) {
  if (obs_is_running) return {false, kCloseObsFirst};
  const std::filesystem::path library_name = path_from_utf8(paths.library_file);
  const std::filesystem::path source_library = paths.source_dir / library_name;
  // Only a regular file passes, so a link or a folder at this name counts as missing.
  if (entry_kind(source_library) != EntryKind::File) {
    return {false, "No se encontró " + shown(source_library) + " junto a " +
                       std::string(kAppDescriptor.program_file) + "."};
  }
  if (paths.destination.empty()) return {false, "No se pudo crear la carpeta de plugins de OBS: HOME no está definido"};

  const std::filesystem::path library_dir = plugin_library_dir(paths.destination);
  const std::filesystem::path locale_dir = plugin_locale_dir(paths.destination);
  // These folders are checked before creation, so an existing link anywhere in the chain stops the
  // install before create_directories could follow it.
  const std::vector<std::filesystem::path> own_folders = {
      paths.destination, paths.destination / "bin", library_dir, paths.destination / "data", locale_dir};
  if (const auto* link = first_link(own_folders)) {
    return {false, "No se instaló el plugin: " + shown(*link) + " es un enlace y no una carpeta."};
  }

  // Each call also creates missing parents, which may include the destination and its bin and data
  // folders.
  if (Status made = make_folder(library_dir); !made) return {false, made.error_text()};
  if (Status made = make_folder(locale_dir); !made) return {false, made.error_text()};
  // A link created between the test and the creation is caught here, before anything is written.
  if (const auto* link = first_link(own_folders)) {
    return {false, "No se instaló el plugin: " + shown(*link) + " es un enlace y no una carpeta."};
  }

  Status copied = copy_replacing(source_library, library_dir / library_name);
  if (!copied) return {false, plugin_copy_error(copied.error_text())};

  // A library standing directly in the destination is removed only after the new copy is in place.
  // Only a regular file is touched, and a failed removal is ignored.
  const std::filesystem::path old_library = paths.destination / library_name;
  if (entry_kind(old_library) == EntryKind::File) {
    std::error_code ignored;
    std::filesystem::remove(old_library, ignored);
  }

  const std::filesystem::path source_locale = paths.source_dir / "data" / "locale";
  if (entry_kind(source_locale) == EntryKind::Folder) {
    std::error_code error;
    // Iteration stops quietly at the first iterator error, and files already copied stay.
    for (std::filesystem::directory_iterator it(source_locale, error), end; !error && it != end;
         it.increment(error)) {
      if (entry_kind(it->path()) != EntryKind::File) continue;  // one level, files only
      Status ignored = copy_replacing(it->path(), locale_dir / it->path().filename());
      (void)ignored;
    }
  }
  // Success is reported even when some locale files could not be copied.
  return {true, "Plugin de OBS 33 instalado en " + shown(paths.destination) + "."};
}

}  // namespace kq
