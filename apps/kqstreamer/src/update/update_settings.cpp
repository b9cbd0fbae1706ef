/*
 * Supplies the update site's addresses, which the build may set by defining the two macros,
 * returns the host of an address through parse_http_url, and builds the headers sent with update
 * requests.
 */
#include "update/update_settings.h"

#ifndef KQ_UPDATE_MANIFEST_URL
#define KQ_UPDATE_MANIFEST_URL "https://updates.kqstreamer.example/kqstreamer/latest.json"
#endif
#ifndef KQ_UPDATE_PAGE_URL
#define KQ_UPDATE_PAGE_URL "https://kqstreamer.example/"
#endif

namespace kq {

std::string built_in_manifest_url() { return KQ_UPDATE_MANIFEST_URL; }
std::string built_in_product_page_url() { return KQ_UPDATE_PAGE_URL; }

std::string url_host(std::string_view url) {
  auto parsed = parse_http_url(url);
  return parsed ? parsed->host : std::string();
}

// For version "1.4.0" the User-Agent is "KQStreamer/1.4.0 (actualizaciones)".
HttpHeaders update_request_headers(std::string_view current_version) {
  return {{"User-Agent", std::string(kAppDescriptor.top_folder) + "/" + std::string(current_version) +
                             " (actualizaciones)"},
          {"Cache-Control", "no-cache"}};
}

}  // namespace kq
