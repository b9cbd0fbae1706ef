/*
 * Holds the platform-independent parts of the HTTP client: URL splitting, the User-Agent rule for
 * request headers, and the Spanish error texts. Error texts are keyed to WinHTTP's numbers and
 * secure-failure flags, onto which the Linux client maps its own errors. The same address and the
 * same header list therefore parse, send and fail with the same wording on both platforms.
 */
#include "kq/core/http_client.h"

#include "kq/ascii.h"

namespace kq {

namespace {

Error invalid_url() { return Error{"URL no válida"}; }

// Several flag bits can be set at once; only the first match is named, in this order: date, then
// authority, name, revocation, channel. Flags 0x28 give the date advice. No known bit gives the
// generic advice.
std::string secure_failure_reason(std::uint32_t flags, std::string_view site_host) {
  if (flags & kSecureFailCertDate) {
    return "la fecha y hora de tu PC están mal: corrígelas en Configuración → Hora e idioma → "
           "Sincronizar ahora";
  }
  if (flags & kSecureFailInvalidCa) {
    return "Windows no confía en el certificado del sitio: casi siempre es el antivirus revisando "
           "conexiones seguras (escaneo HTTPS/SSL) o un proxy; también pasa si a Windows le faltan "
           "certificados raíz (Windows Update)";
  }
  if (flags & kSecureFailCertName) {
    return "respondió un servidor que no es " + std::string(site_host) +
           ": revisa el antivirus, el proxy o el DNS";
  }
  if (flags & kSecureFailRevocation) {
    return "no se pudo comprobar si el certificado sigue vigente: el firewall o la red bloquea esa "
           "consulta";
  }
  if (flags & kSecureFailChannel) {
    return "Windows no pudo hacer la conexión segura (TLS 1.2/1.3): actualiza Windows";
  }
  return "falló la conexión segura: revisa la fecha y hora de tu PC y si el antivirus revisa "
         "conexiones HTTPS";
}

}  // namespace

Result<HttpUrl> parse_http_url(std::string_view url) {
  HttpUrl parsed;
  std::string_view rest;
  if (url.substr(0, 8) == "https://") {
    parsed.secure = true;
    parsed.port = 443;
    rest = url.substr(8);
  } else if (url.substr(0, 7) == "http://") {
    parsed.port = 80;
    rest = url.substr(7);
  } else {
    return invalid_url();
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  parsed.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The last colon is used, so "[::1]:8080" gives host "[::1]" and port 8080. In a bare "[::1]"
  // the tail "1]" is not all digits, so the whole stays the host with the default port.
  std::size_t colon = authority.rfind(':');
  parsed.host = std::string(authority);
  if (colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    bool all_digits = true;
    for (char c : digits) {
      if (c < '0' || c > '9') all_digits = false;
    }
    if (all_digits) {
      // An empty tail ("host:") passes the digit test vacuously and is rejected here. The 5-digit
      // cap keeps the sum from overflowing before the 65535 check.
      if (digits.empty() || digits.size() > 5) return invalid_url();
      unsigned value = 0;
      for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return invalid_url();
      parsed.port = static_cast<std::uint16_t>(value);
      parsed.host = std::string(authority.substr(0, colon));
    }
  }
  return parsed;
}

bool is_user_agent_header(std::string_view name) { return ascii_iequals(name, "User-Agent"); }

std::string http_user_agent(const HttpHeaders& headers) {
  for (const auto& [name, value] : headers) {
    // The first User-Agent wins; later ones are ignored.
    if (ascii_iequals(name, "User-Agent")) return value;
  }
  return std::string(kSuiteUserAgent);
}

std::string http_extra_header_lines(const HttpHeaders& headers) {
  std::string lines;
  for (const auto& [name, value] : headers) {
    // User-Agent is left out because http_user_agent supplies it. Other names and values are
    // copied exactly as given.
    if (ascii_iequals(name, "User-Agent")) continue;
    lines += name + ": " + value + "\r\n";
  }
  return lines;
}

std::string network_error_text(std::uint32_t code, std::uint32_t secure_flags,
                               std::string_view site_host) {
  std::string text = "error de red " + std::to_string(code);
  const char* explanation = nullptr;
  switch (code) {
    case kNetErrTimeout: explanation = "tardó demasiado en responder: revisa tu internet"; break;
    case kNetErrNameNotResolved:
      explanation = "no se encontró el servidor (DNS): revisa tu internet o el DNS";
      break;
    case kNetErrCannotConnect:
    case kNetErrConnectionError:
      explanation = "no se pudo conectar: un firewall, antivirus o VPN lo está bloqueando";
      break;
    case kNetErrSecureFailure:
      // A refused secure connection returns early; its flag-based reason takes the place of a
      // fixed explanation.
      return text + " (conexión segura rechazada: " + secure_failure_reason(secure_flags, site_host) + ")";
    case kNetErrProxyAutodetect:
      explanation = "el proxy automático de Windows falló: revisa Configuración → Red → Proxy";
      break;
    default: break;
  }
  // Codes without an explanation give only the number, such as "error de red 12345".
  if (explanation) text += std::string(" (") + explanation + ")";
  return text;
}

}  // namespace kq
