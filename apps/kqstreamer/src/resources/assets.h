// Files built into the program from apps/kqstreamer/assets: the web page, its images and the
// manuals, looked up by their file name ("index.html", "emblema.png", "manual_es.md", ...).
#pragma once

#include <optional>
#include <string_view>

namespace kq {

std::optional<std::string_view> embedded_asset(std::string_view name);

}  // namespace kq
