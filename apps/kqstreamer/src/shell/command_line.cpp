/*
 * Turns a raw command line into arguments and then into start options. split_command_line skips
 * the program name and applies the Windows quoting rules. parse_options looks for exact flag
 * matches and reads the values of --role and --port, with parse_port checking the port.
 */
#include "shell/command_line.h"

#include <algorithm>

namespace kq {

std::vector<std::string> split_command_line(std::string_view line) {
  std::size_t i = 0;
  // The program name: quotes only toggle quoting; it ends at a space or tab outside quotes.
  bool quoted = false;
  while (i < line.size()) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      break;
    }
    ++i;
  }

  std::vector<std::string> args;
  std::string current;
  bool in_arg = false;
  // Quoting starts over for the arguments, whatever state the program name left.
  quoted = false;
  while (i < line.size()) {
    char c = line[i];
    if ((c == ' ' || c == '\t') && !quoted) {
      if (in_arg) {
        args.push_back(current);
        current.clear();
        in_arg = false;
      }
      ++i;
      continue;
    }
    // This is set before any character is kept, so a lone pair of quotes still yields an empty
    // argument.
    in_arg = true;
    if (c == '\\') {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Backslashes before a quote are halved. With three, one backslash is kept and the quote
        // is literal, so a\\\"b gives a\"b. Backslashes not followed by a quote are all kept as
        // they are.
        current.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          current.push_back('"');
          ++i;
        }
        // An even count leaves the quote to toggle quoting below.
      } else {
        current.append(slashes, '\\');
      }
      continue;
    }
    if (c == '"') {
      // Inside quotes, two quotes in a row give one literal quote and quoting stays on.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        current.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  // The last argument has no trailing space to end it.
  if (in_arg) args.push_back(current);
  return args;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A limit of ten digits keeps the uint64 sum from overflowing, and a lone "+" is empty here and
  // fails. Leading zeros are allowed, so "0008870" gives 8870, while "65536" fails the range check
  // below.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

namespace {

bool has(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// The argument after the first occurrence of `option` among those that have a follower.
std::optional<std::string> value_after(const std::vector<std::string>& args, std::string_view option) {
  // Only the first match counts: with "--role bad --role sender" the role stays unset, and an
  // option given as the last argument is ignored.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) return args[i + 1];
  }
  return std::nullopt;
}

}  // namespace

CommandLineOptions parse_options(const std::vector<std::string>& args) {
  CommandLineOptions options;
  options.demo = has(args, "--demo");
  options.no_window = has(args, "--no-window");
  options.startup = has(args, "--startup");
  options.no_tray = has(args, "--no-tray");
  options.uninstall = has(args, "--uninstall");
  options.silent = has(args, "--yes") || has(args, "--si");
  options.no_elevate = has(args, "--no-elevate");
  // Any other text leaves role unset.
  if (auto role = value_after(args, "--role")) {
    if (*role == "sender" || *role == "receiver" || *role == "both") options.role = *role;
  }
  if (auto port = value_after(args, "--port")) {
    // A port that does not parse falls back to 8870 rather than leaving the option out. A value
    // that is another flag, as in "--port --demo", is taken here, while has still sees --demo.
    options.port = parse_port(*port).value_or(kDefaultHttpPort);
  }
  return options;
}

bool wants_help(const std::vector<std::string>& args) { return has(args, "--help") || has(args, "-h"); }

std::string help_text() {
  return "Uso: KQStreamer [opciones]\n"
         "  --help, -h                          muestra estas opciones y termina\n"
         "  --port N                            primer puerto de la página local (8870; se prueban 25 seguidos)\n"
         "  --role sender|receiver|both         papel de esta computadora (se guarda en la configuración)\n"
         "  --no-window                         no abre la ventana ni busca otra copia en marcha\n"
         "  --startup                           no abre la ventana al arrancar\n"
         "  --no-tray                           sin icono en el área de notificación\n"
         "  --demo                              transmisión simulada, sin buscar otra copia ni actualizaciones\n"
         "  --uninstall                         desinstala el programa\n"
         "  --yes, --si                         desinstala sin preguntar\n"
         "  --no-elevate                        desinstala sin pedir derechos de administrador\n"
         "  --apply-update NUEVA DESTINO [PID]  aplica una actualización descargada (uso del actualizador)\n"
         "  --version V                         versión que se instala (con --apply-update)\n"
         "  --from-version V                    versión que se reemplaza (con --apply-update)\n"
         "  --quiet                             sin mensajes (con --apply-update)\n"
         "  --no-relaunch                       no vuelve a abrir el programa (con --apply-update)\n"
         "Las opciones desconocidas se ignoran.\n";
}

}  // namespace kq
