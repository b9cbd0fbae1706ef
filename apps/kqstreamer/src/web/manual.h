// The built-in manual: a small Markdown dialect turned into HTML for the page's help view.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kq/json.h"

namespace kq {

struct ManualTocEntry {
  std::string id;
  std::string title;
};

struct ManualHtml {
  std::string html;
  std::vector<ManualTocEntry> toc;
};

// Converts the manual's Markdown (headings ## and ###, lists, quotes, tables, bold, italic,
// code, links) to HTML with a table of contents of the ## headings.
ManualHtml markdown_to_html(std::string_view markdown);

// Inline HTML of one text: escaped, with **bold**, *italic*, `code` and [links](https://...).
std::string markdown_inline(std::string_view text);

// A unique id for a heading, recorded in `used`: "¿Qué hace?" gives "que-hace", a repeat "-2".
std::string heading_id(std::string_view title, std::set<std::string>& used);

// The manual's language from the request target: the text after "lang=" up to "&".
// Returns true for English ("en" exactly), false for Spanish.
bool manual_wants_english(std::string_view request_target);

// The answer of GET /api/manual: the manual file beside the program (folder "manual", then
// "paquete/manual"), else the built-in one, with {{VERSION}} and {{CONTACT}} filled in.
JsonValue manual_answer(std::string_view request_target, const std::filesystem::path& program_dir);

}  // namespace kq
