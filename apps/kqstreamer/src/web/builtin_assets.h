// Data built into the program that the local web server serves: the page and its two images.
#pragma once

#include <string_view>

namespace kq {

std::string_view builtin_page_html();
// Empty while the picture is not part of this build (the route then answers 404).
std::string_view builtin_logo_png();
std::string_view builtin_emblem_png();

}  // namespace kq
