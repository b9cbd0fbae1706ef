// What the updater knows about this application and its update site: the fixed descriptor, the
// addresses chosen at build time and the request headers of every update download.
#pragma once

#include <string>
#include <string_view>

#include "kq/core/http_client.h"

namespace kq {

struct AppDescriptor {
  std::string_view id = "kqstreamer";
  std::string_view display_name = "KQ Streamer";
  std::string_view top_folder = "KQStreamer";
#ifdef _WIN32
  std::string_view program_file = "KQStreamer.exe";
#else
  std::string_view program_file = "KQStreamer";
#endif
  // Installation entries an update never touches.
  std::string_view keep[2] = {"data", "tools"};
  // An installation entry that stays in place unless the package brings a new copy.
  std::string_view extra_keep = "notas_para_tevo.md";
};

inline constexpr AppDescriptor kAppDescriptor{};

// The entries a release package lays out beside the program file: the OBS plug-in and the
// manuals, and what earlier releases laid out (the assets folder, the tray icon). An update
// treats these as the installation's own when it has no record of its entries.
inline constexpr std::string_view kReleaseEntries[] = {"assets", "obs-plugin", "manual", "kqstreamer_cian.ico"};

// The update site's addresses as the build sets them.
std::string built_in_manifest_url();
std::string built_in_product_page_url();

// The update public key text built into the program file (64 hexadecimal digits and a line
// feed). Defined beside the program's entry, so each program build carries its own key.
std::string_view built_in_update_public_key();

// The host part of an address ("" when it is not an http(s) address).
std::string url_host(std::string_view url);

// User-Agent "KQStreamer/<version> (actualizaciones)" and Cache-Control "no-cache".
HttpHeaders update_request_headers(std::string_view current_version);

}  // namespace kq
