/*
 * Builds command-line and script text for helper processes: Windows command lines that
 * CommandLineToArgvW splits back into the same arguments, the parameters of an elevated restart,
 * PowerShell single-quoted literals, and the UTF-8 output prefix. It also joins captured output
 * and words the time-out message. None of it starts a process.
 */
#include "kq/core/process.h"

#include "kq/core/wide.h"

namespace kq {
namespace {

void append_quoted_argument(std::string& out, std::string_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (quote) out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled and one more escapes the quote: a\"b becomes
      // a\\\"b.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  if (quote) {
    out.append(backslashes * 2, '\\');
    out.push_back('"');
  } else {
    out.append(backslashes, '\\');
  }
}

}  // namespace

Result<std::string> windows_command_line(std::string_view program,
                                         const std::vector<std::string>& args) {
  if (program.find('\0') != std::string_view::npos ||
      program.find('"') != std::string_view::npos) {
    return make_error("línea de comandos", "nombre de programa no válido");
  }
  std::string line = "\"";
  line.append(program);
  line.push_back('"');
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) {
      return make_error("línea de comandos", "argumento con un carácter nulo");
    }
    line.push_back(' ');
    append_quoted_argument(line, arg);
  }
  return line;
}

std::string elevated_parameters(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) {
    text += '"';
    text += arg;
    text += "\" ";
  }
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  // Only the final separating space is trimmed; {"a","b c"} gives "a" "b c", and no arguments give
  // an empty text.
  return text.substr(begin, end - begin);
}

std::string powershell_literal(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      out.append(text.substr(i, 3));
      out.append(text.substr(i, 3));
      // With the loop's own step, this moves past all three bytes of the character.
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  out += "'";
  return out;
}

std::string join_command_output(std::string_view out, std::string_view err) {
  return utf8_lossy(out) + utf8_lossy(err);
}

std::string timeout_text(std::chrono::milliseconds timeout) {
  return "El proceso no terminó en " + std::to_string(timeout.count()) +
         " ms y se detuvo.";
}

std::vector<std::string> powershell_utf8_args(const std::vector<std::string>& args) {
  std::vector<std::string> out = args;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    // Only the first "-Command" gets the prefix; one that is last, with no script after it,
    // changes nothing.
    if (out[i] == "-Command") {
      out[i + 1] = std::string(kPowerShellUtf8Prefix) + out[i + 1];
      break;
    }
  }
  return out;
}

}  // namespace kq
