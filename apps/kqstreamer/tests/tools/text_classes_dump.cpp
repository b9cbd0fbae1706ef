// Every code point's treatment in names and log lines, for libs/kqbase/tests/unicode_oracle.py,
// which compares it with Python's unicodedata. Prints the Unicode version of the tables, then
// "FIRST LAST DECISIONS" (hex code points) for each run of code points with the same decisions,
// the surrogates left out:
//   class  F format character, M nonspacing or enclosing mark, - any other
//   name   what clean_device_name makes of "a" + the character + "b": k kept, d dropped, s space
//   log    what log_safe makes of the character: k kept, e escaped, b doubled (the backslash)
// A decision that is none of these prints as "?".
#include <cstdio>
#include <string>

#include "config/log.h"
#include "kq/core/wide.h"
#include "kq/proto/device_name.h"
#include "kq/unicode_text.h"

namespace {

std::string decide(char32_t cp) {
  std::string c;
  kq::append_utf8(c, cp);
  std::string decisions;
  decisions += kq::is_format_character(cp) ? 'F' : kq::is_nonspacing_mark(cp) ? 'M' : '-';

  const std::string name = kq::clean_device_name("a" + c + "b");
  decisions += name == "a" + c + "b" ? 'k' : name == "ab" ? 'd' : name == "a b" ? 's' : '?';

  char escape[16];
  std::snprintf(escape, sizeof escape, cp <= 0xFFFF ? "\\u%04X" : "\\U%08X", static_cast<unsigned>(cp));
  const std::string logged = kq::log_safe(c);
  decisions += logged == c ? 'k' : logged == escape ? 'e' : logged == "\\\\" ? 'b' : '?';
  return decisions;
}

}  // namespace

int main() {
  std::printf("%s\n", kq::kUnicodeVersion);
  std::string run;
  char32_t first = 0, last = 0;
  const auto print_run = [&] {
    if (!run.empty()) std::printf("%X %X %s\n", static_cast<unsigned>(first), static_cast<unsigned>(last), run.c_str());
  };
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string decisions = decide(cp);
    if (decisions != run || cp != last + 1) {
      print_run();
      run = decisions;
      first = cp;
    }
    last = cp;
  }
  print_run();
  return 0;
}
