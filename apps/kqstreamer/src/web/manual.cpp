/*
 * Turns the manual's Markdown into HTML and a table of contents, and builds the JSON answer that
 * carries them. manual_answer picks a language from the request target, reads the file from one of
 * two folders beside the program or takes the built-in asset, fills in the placeholders and hands
 * the text to Converter. Converter reads the text one trimmed line at a time and keeps three
 * pending blocks (a paragraph, a list and a table), which it closes when a line of another kind, a
 * blank line or the end arrives. Each block's text goes through markdown_inline, and headings get
 * ids from heading_id, with one set of used ids per conversion.
 */
#include "web/manual.h"

#include <cstdint>
#include <fstream>
#include <sstream>

#include "resources/assets.h"

#ifndef KQ_VERSION_TEXT
// These defaults apply only when the build does not define the macros.
#define KQ_VERSION_TEXT "0.1.23"
#endif
#ifndef KQ_CONTACT_ADDRESS
#define KQ_CONTACT_ADDRESS ""
#endif

namespace kq {
namespace {

// Decodes the UTF-8 code point at `at` (the reader is lenient: a bad byte reads as itself).
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
  unsigned char b0 = static_cast<unsigned char>(text[at]);
  auto cont = [&](std::size_t i) -> int {
    if (at + i >= text.size()) return -1;
    unsigned char b = static_cast<unsigned char>(text[at + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Overlong forms are not rejected. For example, bytes C3 A9 give ((0x03 << 6) | 0x29) = 0xE9
  // with length 2.
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && cont(1) >= 0) {
    length = 2;
    return static_cast<char32_t>(((b0 & 0x1F) << 6) | cont(1));
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) >= 0 && cont(2) >= 0) {
    length = 3;
    return static_cast<char32_t>(((b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2));
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) >= 0 && cont(2) >= 0 && cont(3) >= 0) {
    length = 4;
    return static_cast<char32_t>(((b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3));
  }
  // This covers a bad lead byte or a missing continuation: the byte stands for itself and the
  // caller advances by one, so decoding always makes progress.
  length = 1;
  return b0;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    out.push_back(decode_at(text, i, length));
    i += length;
  }
  return out;
}

// Leading and trailing Unicode white space removed.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 1;
    if (!is_unicode_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // If the bytes from start do not decode to exactly end - start, the tail is malformed and
    // trimming stops. For example, "a" followed by C2 A0: start walks back to the C2, the decoded
    // value 0xA0 is in the space list and spans both bytes, so end becomes 1.
    std::size_t length = 1;
    char32_t c = decode_at(text, start, length);
    if (start + length != end || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Lower case for the letters that can matter to a heading id: ASCII, Latin-1 capitals, the
// Kelvin sign. Every other letter turns into "-" whatever its case.
char32_t to_lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x212A) return 'k';
  return c;
}

class Converter {
 public:
  ManualHtml run(std::string_view markdown) {
    std::size_t start = 0;
    // The `<=` together with the break lets the last line be handled even without a trailing
    // newline; empty input is handled as one empty line, which only flushes.
    while (start <= markdown.size()) {
      std::size_t end = markdown.find('\n', start);
      if (end == std::string_view::npos) end = markdown.size();
      std::string_view line = markdown.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Lines are trimmed, so indentation carries no meaning and nested lists come out flat.
      handle(trim(line));
      if (end == markdown.size()) break;
      start = end + 1;
    }
    // The end of the text closes every pending block, just as a blank line does.
    flush_paragraph();
    close_list();
    flush_table();
    return std::move(result_);
  }

 private:
  void handle(std::string_view line) {
    // A one-line HTML comment is dropped without flushing anything, so it does not split a
    // paragraph or a list.
    if (line.size() >= 4 && starts_with(line, "<!--") && ends_with(line, "-->")) return;
    if (line.empty()) {
      flush_paragraph();
      close_list();
      flush_table();
      return;
    }
    // A line is a table row only when it both starts and ends with '|'. Any other line ends the
    // current table.
    if (line.front() == '|' && line.back() == '|') {
      flush_paragraph();
      close_list();
      table_row(line);
      return;
    }
    flush_table();
    // "### " never matches "## " because its third character is '#', so the order of these checks
    // is safe for both levels.
    if (starts_with(line, "## ")) {
      heading(line.substr(3), "h2", true);
    } else if (starts_with(line, "### ")) {
      heading(line.substr(4), "h3", false);
    } else if (starts_with(line, "- ")) {
      flush_paragraph();
      open_list("ul");
      list_item(line.substr(2));
    } else if (starts_with(line, "> ")) {
      flush_paragraph();
      close_list();
      // Each quoted line becomes its own blockquote element; consecutive "> " lines are not
      // merged.
      html() += "<blockquote>" + markdown_inline(line.substr(2)) + "</blockquote>\n";
    } else if (std::size_t dot = numbered_prefix(line); dot != std::string_view::npos) {
      flush_paragraph();
      open_list("ol");
      // The item text starts after ". ". For example, "12. Abrir" gives dot = 2 and the item
      // "Abrir".
      list_item(line.substr(dot + 2));
    } else {
      paragraph_.emplace_back(line);
    }
  }

  // Position of the first ". " when everything before it is one or more ASCII digits.
  static std::size_t numbered_prefix(std::string_view line) {
    std::size_t dot = line.find(". ");
    if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
    for (std::size_t i = 0; i < dot; ++i) {
      if (line[i] < '0' || line[i] > '9') return std::string_view::npos;
    }
    return dot;
  }

  void heading(std::string_view title, const char* tag, bool in_toc) {
    flush_paragraph();
    close_list();
    std::string id = heading_id(title, used_ids_);
    // The table of contents keeps the raw title text; only the HTML heading goes through
    // markdown_inline.
    if (in_toc) result_.toc.push_back({id, std::string(title)});
    html() += std::string("<") + tag + " id=\"" + id + "\">" + markdown_inline(title) + "</" +
              tag + ">\n";
  }

  void table_row(std::string_view line) {
    // Every run of leading and trailing bars is stripped before splitting. For example, "| a | b
    // |" gives " a | b " and the cells "a" and "b".
    std::size_t begin = line.find_first_not_of('|');
    std::size_t end = line.find_last_not_of('|');
    std::string_view inner = begin == std::string_view::npos
                                 ? std::string_view()
                                 : line.substr(begin, end - begin + 1);
    std::vector<std::string> cells;
    std::size_t start = 0;
    while (true) {
      std::size_t bar = inner.find('|', start);
      std::string_view cell = inner.substr(start, bar == std::string_view::npos ? inner.size() - start : bar - start);
      cells.emplace_back(trim(cell));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    bool separator = true;
    for (const std::string& cell : cells) {
      // A row made only of ':' and '-' cells is the header separator and is dropped. A row with
      // any empty cell is kept as data.
      if (cell.empty() || cell.find_first_not_of(":-") != std::string::npos) separator = false;
    }
    if (!separator) table_.push_back(std::move(cells));
  }

  void open_list(const char* kind) {
    // The comparison is by content, so a "- " line after a numbered line closes the ol and opens a
    // ul.
    if (list_kind_ != kind) {
      close_list();
      html() += std::string("<") + kind + ">\n";
      list_kind_ = kind;
    }
  }

  void list_item(std::string_view text) { html() += "<li>" + markdown_inline(text) + "</li>\n"; }

  void close_list() {
    if (!list_kind_.empty()) {
      html() += "</" + list_kind_ + ">\n";
      list_kind_.clear();
    }
  }

  void flush_paragraph() {
    if (paragraph_.empty()) return;
    std::string joined;
    // The lines of one paragraph are joined with single spaces before inline conversion, so
    // markers such as ** can span lines.
    for (std::size_t i = 0; i < paragraph_.size(); ++i) {
      if (i > 0) joined += ' ';
      joined += paragraph_[i];
    }
    html() += "<p>" + markdown_inline(joined) + "</p>\n";
    paragraph_.clear();
  }

  void flush_table() {
    if (table_.empty()) return;
    std::string& out = html();
    out += "<table><thead><tr>";
    // The first kept row becomes the header. Rows are written with as many cells as they had, with
    // no padding to a common width.
    for (const std::string& cell : table_[0]) out += "<th>" + markdown_inline(cell) + "</th>";
    out += "</tr></thead><tbody>";
    for (std::size_t row = 1; row < table_.size(); ++row) {
      out += "<tr>";
      for (const std::string& cell : table_[row]) out += "<td>" + markdown_inline(cell) + "</td>";
      out += "</tr>";
    }
    out += "</tbody></table>\n";
    table_.clear();
  }

  std::string& html() { return result_.html; }

  ManualHtml result_;
  std::vector<std::string> paragraph_;
  std::vector<std::vector<std::string>> table_;
  std::string list_kind_;
  std::set<std::string> used_ids_;
};

// Returns nothing when the file cannot be opened or read or is not valid UTF-8, so manual_answer
// moves on to its next source.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return std::nullopt;
  std::string text = content.str();
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Skipping past the inserted text keeps a replacement that contains `from` from being scanned
    // again and looping forever.
    at += to.size();
  }
}

}  // namespace

std::string markdown_inline(std::string_view raw) {
  // Escaping runs first, so markers are found in the escaped text and a quote inside a link target
  // arrives as &quot;.
  const std::string text = escape_html(raw);
  std::string out;
  bool bold = false;
  bool italic = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // "**" toggles bold; a tag left open at the end is closed after the loop.
    if (c == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      out += bold ? "</b>" : "<b>";
      bold = !bold;
      i += 2;
    } else if (c == '*') {
      if (italic) {
        out += "</i>";
        italic = false;
      } else if (std::size_t length = 1;
                 i + 1 == text.size() || is_unicode_space(decode_at(text, i + 1, length))) {
        out += '*';
      } else {
        out += "<i>";
        italic = true;
      }
      ++i;
    } else if (c == '`') {
      std::size_t close = text.find('`', i + 1);
      if (close == std::string::npos) {
        out += '`';
        ++i;
      } else {
        // Text between backticks is copied without marker processing, so '*' inside code stays
        // literal.
        out += "<code>" + text.substr(i + 1, close - i - 1) + "</code>";
        i = close + 1;
      }
    } else if (c == '[') {
      std::size_t middle = text.find("](", i + 1);
      std::size_t close = middle == std::string::npos ? std::string::npos : text.find(')', middle + 2);
      std::string_view target;
      if (close != std::string::npos) target = std::string_view(text).substr(middle + 2, close - middle - 2);
      // Only https:, mailto: and in-page "#" targets become links. Anything else leaves '['
      // literal and scanning resumes just after it.
      if (!target.empty() && (starts_with(target, "https://") || starts_with(target, "mailto:") ||
                              starts_with(target, "#"))) {
        // The link text is copied as is, without bold, italic or code processing.
        out += "<a href=\"" + std::string(target) + "\" target=\"_blank\">" +
               text.substr(i + 1, middle - i - 1) + "</a>";
        i = close + 1;
      } else {
        out += '[';
        ++i;
      }
    } else {
      out += c;
      ++i;
    }
  }
  if (italic) out += "</i>";
  if (bold) out += "</b>";
  return out;
}

std::string heading_id(std::string_view title, std::set<std::string>& used) {
  std::string id;
  for (char32_t c : decode(title)) {
    c = to_lower(c);
    char mapped = 0;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) mapped = static_cast<char>(c);
    else if (c == U'á') mapped = 'a';
    else if (c == U'é') mapped = 'e';
    else if (c == U'í') mapped = 'i';
    else if (c == U'ñ') mapped = 'n';
    else if (c == U'ó') mapped = 'o';
    else if (c == U'ú' || c == U'ü') mapped = 'u';
    if (mapped != 0) {
      id += mapped;
    } else if (id.empty() || id.back() != '-') {
      id += '-';
    }
  }
  std::size_t begin = id.find_first_not_of('-');
  std::size_t end = id.find_last_not_of('-');
  id = begin == std::string::npos ? std::string() : id.substr(begin, end - begin + 1);
  // A title with no usable character still gets the id "s".
  if (id.empty()) id = "s";
  std::string unique = id;
  // Repeats get "-2", "-3" and so on. For example, a third "Uso" becomes "uso-3", and an id
  // already taken by a title such as "Uso 2" is skipped in the same way.
  for (int n = 2; used.count(unique) != 0; ++n) unique = id + "-" + std::to_string(n);
  used.insert(unique);
  return unique;
}

ManualHtml markdown_to_html(std::string_view markdown) { return Converter().run(markdown); }

bool manual_wants_english(std::string_view target) {
  std::size_t at = target.find("lang=");
  if (at == std::string_view::npos) return false;
  std::string_view rest = target.substr(at + 5);
  // Only the text after the first "lang=" counts, and it is cut at any later "lang=" or '&'. For
  // example, "?lang=en&x=1" gives "en", and a target without "lang=" gives Spanish.
  rest = rest.substr(0, rest.find("lang="));
  rest = rest.substr(0, rest.find('&'));
  return rest == "en";
}

JsonValue manual_answer(std::string_view request_target, const std::filesystem::path& program_dir) {
  const bool english = manual_wants_english(request_target);
  const char* file_name = english ? "manual_en.md" : "manual_es.md";
  std::optional<std::string> text = read_utf8_file(program_dir / "manual" / file_name);
  // An empty but readable file in the first folder is used as is; it does not fall back to later
  // sources and leads to the not-found answer below.
  if (!text) text = read_utf8_file(program_dir / "paquete" / "manual" / file_name);
  if (!text) {
    std::optional<std::string_view> built_in = embedded_asset(file_name);
    text = built_in ? std::string(*built_in) : std::string();
  }

  JsonValue answer = JsonValue::object();
  // The failure answer keeps the same three keys, with an empty toc, so the page can read both
  // answers the same way.
  if (text->empty()) {
    answer.set("ok", false);
    answer.set("html", "<p>Manual no encontrado.</p>");
    answer.set("toc", JsonValue::array());
    return answer;
  }
  // The placeholders are replaced before conversion, so the inserted values are HTML-escaped with
  // the rest of the text.
  replace_all(*text, "{{VERSION}}", KQ_VERSION_TEXT);
  replace_all(*text, "{{CONTACT}}", KQ_CONTACT_ADDRESS);
  ManualHtml manual = markdown_to_html(*text);
  JsonValue toc = JsonValue::array();
  for (const ManualTocEntry& entry : manual.toc) {
    JsonValue item = JsonValue::object();
    item.set("id", entry.id);
    item.set("title", entry.title);
    toc.push_back(std::move(item));
  }
  answer.set("ok", true);
  answer.set("html", std::move(manual.html));
  answer.set("toc", std::move(toc));
  return answer;
}

}  // namespace kq
