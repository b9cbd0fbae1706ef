// The HTTPS client: address parsing, request headers and the Spanish error texts as tables; a
// scripted plain-HTTP server on loopback (both builds) for statuses, headers, sinks, the 64 MiB
// limit and the time-outs; and, on Linux, HTTPS servers with certificates made by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "kq/core/http_client.h"
#include "kq/net/socket.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// posix_spawn is given this environment, so the spawned server inherits the test's variables.
extern char** environ;
#endif

namespace kq {
namespace {

// Rows with ok set give the expected parse: a missing path becomes "/", the default ports are 443
// and 80, and an IPv6 host keeps its brackets. An empty port and 65536 are rejected, as are other
// schemes and an upper-case scheme.
TEST(HttpUrlParsing, Table) {
  struct Case {
    std::string url;
    bool ok;
    bool secure;
    std::string host;
    std::uint16_t port;
    std::string path;
  };
  const std::vector<Case> cases{
      {"https://host", true, true, "host", 443, "/"},
      {"http://host:8080/a?b=c", true, false, "host", 8080, "/a?b=c"},
      {"http://host:65535/x", true, false, "host", 65535, "/x"},
      {"http://[::1]/x", true, false, "[::1]", 80, "/x"},
      {"http://host:/x", false, false, "", 0, ""},
      {"http://host:65536/x", false, false, "", 0, ""},
      {"ftp://host/x", false, false, "", 0, ""},
      {"HTTPS://host/x", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    auto parsed = parse_http_url(c.url);
    ASSERT_EQ(parsed.ok(), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_EQ(parsed.error_text(), "URL no válida");
      // Nothing is opened for a malformed address: the client answers the same text.
      auto response = http_get(c.url, {}, HttpGetOptions{});
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error_text(), "URL no válida");
      continue;
    }
    EXPECT_EQ(parsed->secure, c.secure) << c.url;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->path, c.path) << c.url;
  }
}

// The first User-Agent entry, matched without regard to case, wins. Every User-Agent entry is
// dropped from the extra lines, which keep the caller's spelling and end in CRLF. An empty list
// gives kSuiteUserAgent.
TEST(HttpHeaders, UserAgentIsTakenOutOfTheExtraHeaders) {
  const HttpHeaders headers{{"user-agent", "UA/1"}, {"Cache-Control", "no-cache"}, {"User-Agent", "other"}};
  EXPECT_EQ(http_user_agent(headers), "UA/1");
  EXPECT_EQ(http_extra_header_lines(headers), "Cache-Control: no-cache\r\n");
  EXPECT_EQ(http_user_agent({}), std::string(kSuiteUserAgent));
}

// Only 12175 is given flags in this table, and the rows fix which flag combination picks which
// explanation. The host name passed in appears in the wrong-server text. A code with no
// explanation, such as 12005, gets just the number, and 12029 and 12030 share one text.
TEST(NetworkErrorText, Table) {
  const std::string secure = "error de red 12175 (conexión segura rechazada: ";
  const std::string date =
      "la fecha y hora de tu PC están mal: corrígelas en Configuración → Hora e idioma → Sincronizar ahora)";
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>> cases{
      {12002, 0, "error de red 12002 (tardó demasiado en responder: revisa tu internet)"},
      {12005, 0, "error de red 12005"},
      {12007, 0, "error de red 12007 (no se encontró el servidor (DNS): revisa tu internet o el DNS)"},
      {12029, 0, "error de red 12029 (no se pudo conectar: un firewall, antivirus o VPN lo está bloqueando)"},
      {12030, 0, "error de red 12030 (no se pudo conectar: un firewall, antivirus o VPN lo está bloqueando)"},
      {12180, 0, "error de red 12180 (el proxy automático de Windows falló: revisa Configuración → Red → Proxy)"},
      {12175, 0x20 | 0x08 | 0x10, secure + date},
      {12175, 0x08 | 0x10,
       secure + "Windows no confía en el certificado del sitio: casi siempre es el antivirus revisando conexiones "
                "seguras (escaneo HTTPS/SSL) o un proxy; también pasa si a Windows le faltan certificados raíz "
                "(Windows Update))"},
      {12175, 0x10 | 0x01, secure + "respondió un servidor que no es updates.example.com: revisa el antivirus, el proxy o el DNS)"},
      {12175, 0x01, secure + "no se pudo comprobar si el certificado sigue vigente: el firewall o la red bloquea esa consulta)"},
      {12175, 0x80000000u, secure + "Windows no pudo hacer la conexión segura (TLS 1.2/1.3): actualiza Windows)"},
      {12175, 0x04, secure + "falló la conexión segura: revisa la fecha y hora de tu PC y si el antivirus revisa conexiones HTTPS)"},
  };
  for (const auto& [code, flags, text] : cases) {
    EXPECT_EQ(network_error_text(code, flags, "updates.example.com"), text) << code << " " << flags;
  }
}

// A scripted HTTP server on loopback: each connection gets the next reply function, which
// writes whatever it likes on the stream. The request's head is kept.
class ScriptedServer {
 public:
  using Reply = std::function<void(TcpStream&)>;
  // Binding port 0 lets the system pick a free port, which is read back from local_address. The
  // serving thread starts only after port_ is set.
  explicit ScriptedServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    auto listener = TcpListener::bind(*SocketAddress::parse("127.0.0.1:0"));
    EXPECT_TRUE(listener);
    listener_ = std::move(listener).value();
    port_ = listener_.local_address()->port;
    thread_ = std::thread([this] { run(); });
  }
  // With stop_ set, the accept loop gives up within one 50 ms wait, so a test that connects fewer
  // times than there are replies does not hang the join. A reply that is still running is waited
  // for.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The request heads, up to and including the blank line, in order of connection. The thread
  // pushes each head before running its reply.
  std::vector<std::string> heads;

 private:
  // Replies are used in order, one per accepted connection. A failed accept, or stop_ being set,
  // drops the remaining replies.
  void run() {
    for (auto& reply : replies_) {
      std::optional<AcceptedConnection> accepted;
      while (!stop_ && !accepted) {
        auto next = listener_.accept_for(std::chrono::milliseconds(50));
        if (!next) return;
        accepted = std::move(*next);
      }
      if (!accepted) return;
      TcpStream& stream = accepted->stream;
      (void)stream.set_receive_timeout(std::chrono::seconds(1));
      // A client that stops reading without closing must not hold the script's writes forever.
      (void)stream.set_send_timeout(std::chrono::seconds(10));
      std::string head;
      std::uint8_t byte[1];
      // Reads one byte at a time so nothing past the blank line is consumed. A receive time-out or
      // a closed stream yields no single byte and ends the head early, but the reply still runs.
      while (head.find("\r\n\r\n") == std::string::npos && stream.read_some(byte).value_or(0) == 1) {
        head.push_back(static_cast<char>(byte[0]));
      }
      heads.push_back(head);
      reply(stream);
    }
  }

  std::vector<Reply> replies_;
  TcpListener listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Content-Length is taken from the body so the client reads exactly that many bytes. Connection:
// close keeps the client from reusing the socket.
ScriptedServer::Reply answer(std::string status_line, std::string body) {
  return [status_line, body](TcpStream& s) {
    (void)s.write_all(status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
  };
}

// A 404 must come back as a successful response carrying its status and body. The head checks
// prove the path and query go out unchanged and the caller's headers are sent as given.
TEST(HttpGet, AnyStatusIsASuccessAndTheCallersHeadersGoOut) {
  ScriptedServer server({answer("HTTP/1.1 404 Not Found", "<html>no está</html>")});
  auto response = http_get(server.url("/a/b?c=d"), {{"User-Agent", "KQStreamer/0.1.23 (actualizaciones)"},
                                                    {"Cache-Control", "no-cache"}},
                           HttpGetOptions{5000});
  ASSERT_TRUE(response) << response.error_text();
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "<html>no está</html>");
  ASSERT_EQ(server.heads.size(), 1u);
  const std::string& head = server.heads[0];
  EXPECT_EQ(head.rfind("GET /a/b?c=d HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: KQStreamer/0.1.23 (actualizaciones)\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << head;
}

// The sink returns true on its first call and false on its second, so the transfer stops after two
// pieces. Because a sink is set the body stays empty, and fewer than 600000 bytes delivered shows
// the stop was honoured.
TEST(HttpGet, ASinkThatStopsEndsTheTransferAsASuccess) {
  ScriptedServer server({answer("HTTP/1.1 200 OK", std::string(600000, 'k'))});
  int calls = 0;
  std::size_t bytes = 0;
  HttpChunkSink sink = [&](std::string_view piece) {
    EXPECT_GE(piece.size(), 1u);
    EXPECT_LE(piece.size(), kHttpChunkBytes);
    bytes += piece.size();
    return ++calls < 2;
  };
  HttpGetOptions options{5000};
  options.sink = &sink;
  auto response = http_get(server.url("/"), {}, options);
  ASSERT_TRUE(response) << response.error_text();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->body.empty());
  EXPECT_LT(bytes, 600000u);
}

TEST(HttpGet, ABodyInMemoryIsCutJustPast64MiB) {
  // 70 MiB, above the 64 MiB in-memory limit.
  constexpr std::size_t kSize = 70u << 20;
  ScriptedServer server({[](TcpStream& s) {
    (void)s.write_all("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
    const std::string block(1 << 20, 'm');
    for (std::size_t sent = 0; sent < kSize; sent += block.size()) {
      // A failing write_all, once the client has closed, ends the reply early.
      if (!s.write_all(block)) return;
    }
  }});
  auto response = http_get(server.url("/big"), {}, HttpGetOptions{20000});
  ASSERT_TRUE(response) << response.error_text();
  // The client stops after the chunk that crosses kHttpMemoryBodyLimit, so the body exceeds the
  // limit by at most one chunk. The cut still counts as a success.
  EXPECT_GT(response->body.size(), kHttpMemoryBodyLimit);
  EXPECT_LE(response->body.size(), kHttpMemoryBodyLimit + kHttpChunkBytes);
}

// Looks for an ntdll export named wine_get_version. Builds other than Windows always return false.
bool running_under_wine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// The 12002 text, shared by the phase time-out and the overall deadline.
const std::string kTimeoutText = "error de red 12002 (tardó demasiado en responder: revisa tu internet)";

TEST(HttpGet, AServerThatNeverAnswersTimesOut) {
  if (running_under_wine()) {
    GTEST_SKIP() << "wine's WinHttpReceiveResponse does not apply the receive time-out of WinHttpSetTimeouts";
  }
  // The reply sleeps 4 s without writing, longer than the 1000 ms time-out, so the client must
  // give up first.
  ScriptedServer server({[](TcpStream&) { std::this_thread::sleep_for(std::chrono::seconds(4)); }});
  auto response = http_get(server.url("/"), {}, HttpGetOptions{1000});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error_text(), kTimeoutText);
}

TEST(HttpGet, RefusalAndTheOverallDeadlineGiveTheirTexts) {
  const std::string& timeout = kTimeoutText;
  {
    // A server that keeps sending a byte now and then never trips a phase time-out; the
    // deadline ends it.
    ScriptedServer server({[](TcpStream& s) {
      (void)s.write_all("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      // Sixty bytes at 100 ms gaps take about 6 s, well past the 1.5 s deadline, while each gap
      // stays under the 3 s phase time-out. The promised 100000 bytes are never reached.
      for (int i = 0; i < 60 && s.write_all("x"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }});
    HttpGetOptions options{3000};
    options.deadline = std::chrono::milliseconds(1500);
    const auto started = std::chrono::steady_clock::now();
    auto response = http_get(server.url("/"), {}, options);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error_text(), timeout);
    // The deadline has to end the transfer long before the sender finishes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  // The listener releases its port when it closes, so connecting there is expected to be refused.
  std::uint16_t closed_port = 0;
  {
    auto listener = TcpListener::bind(*SocketAddress::parse("127.0.0.1:0"));
    ASSERT_TRUE(listener);
    closed_port = listener->local_address()->port;
  }
  auto refused = http_get("http://127.0.0.1:" + std::to_string(closed_port) + "/", {}, HttpGetOptions{3000});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(),
            "error de red 12029 (no se pudo conectar: un firewall, antivirus o VPN lo está bloqueando)");
}

// The server answers a TLS handshake with plain HTTP. Windows builds check only the "error de red"
// prefix; other builds expect the generic secure-failure text.
TEST(HttpGet, TlsToAServerThatSpeaksNoTlsIsASecureFailure) {
  ScriptedServer server({answer("HTTP/1.1 200 OK", "plain")});
  auto response = http_get("https://127.0.0.1:" + std::to_string(server.port()) + "/", {}, HttpGetOptions{3000});
  ASSERT_FALSE(response);
#ifdef _WIN32
  EXPECT_EQ(response.error_text().rfind("error de red ", 0), 0u) << response.error_text();
#else
  EXPECT_EQ(response.error_text(),
            "error de red 12175 (conexión segura rechazada: falló la conexión segura: revisa la fecha y hora de "
            "tu PC y si el antivirus revisa conexiones HTTPS)");
#endif
}

#ifndef _WIN32
// The Python HTTPS servers, ended when the test ends.
class HttpsServers {
 public:
  // Starts the server script with its stdin and stdout on pipes, then reads one line of the form
  // "PORTS a b c" giving the three servers' ports. Any failure leaves valid at 0, which the test
  // takes as a reason to skip.
  HttpsServers() {
    folder_ = std::filesystem::temp_directory_path() /
              ("kq-https-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder_);
    int out[2], in[2];
    // out carries the child's stdout to the test; in carries the test's writes to the child's
    // stdin.
    if (pipe(out) != 0 || pipe(in) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    // The child closes the pipe ends it does not use.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    std::string python = "/usr/bin/python3", script = KQ_CORE_TEST_SCRIPTS "/https_test_server.py",
                folder = folder_.string();
    char* argv[] = {python.data(), script.data(), folder.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends. stdin_ keeps the write end, so the child's stdin stays
    // open until the destructor closes it.
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    FILE* reader = fdopen(out[0], "r");
    int a = 0, b = 0, c = 0;
    // fscanf waits for the script's first output. A malformed line leaves all three ports at 0.
    if (reader && fscanf(reader, "PORTS %d %d %d", &a, &b, &c) == 3) {
      valid = static_cast<std::uint16_t>(a);
      expired = static_cast<std::uint16_t>(b);
      wrong_name = static_cast<std::uint16_t>(c);
    }
    if (reader) fclose(reader);
  }
  // Closes the child's stdin, sends SIGTERM and waits for the child so it is reaped. The folder is
  // then removed with the error ignored.
  ~HttpsServers() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string ca_file() const { return (folder_ / "ca.pem").string(); }
  std::uint16_t valid = 0, expired = 0, wrong_name = 0;

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// Without CURL_CA_BUNDLE the test CA is unknown, so the valid server is rejected. With it the same
// server succeeds, while the expired and wrong-name servers still fail with their own texts. The
// variable is cleared at the end so later tests see the default trust.
TEST(HttpsGet, CertificatesAreAlwaysVerified) {
  HttpsServers servers;
  if (!servers.valid) GTEST_SKIP() << "the HTTPS test servers did not start (python3-cryptography missing?)";
  auto get = [](std::uint16_t port) {
    return http_get("https://127.0.0.1:" + std::to_string(port) + "/", {}, HttpGetOptions{5000});
  };
  const std::string secure = "error de red 12175 (conexión segura rechazada: ";

  unsetenv("CURL_CA_BUNDLE");
  auto untrusted = get(servers.valid);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error_text().rfind(secure + "Windows no confía en el certificado del sitio", 0), 0u)
      << untrusted.error_text();

  setenv("CURL_CA_BUNDLE", servers.ca_file().c_str(), 1);
  auto trusted = get(servers.valid);
  ASSERT_TRUE(trusted) << trusted.error_text();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "hola por TLS");

  auto expired = get(servers.expired);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error_text().rfind(secure + "la fecha y hora de tu PC están mal", 0), 0u) << expired.error_text();

  auto wrong = get(servers.wrong_name);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error_text(),
            secure + "respondió un servidor que no es 127.0.0.1: revisa el antivirus, el proxy o el DNS)");
  unsetenv("CURL_CA_BUNDLE");
}
#endif

}  // namespace
}  // namespace kq
