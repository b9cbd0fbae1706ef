/*
 * Drives the web API's request handler with a fake backend that records what it was asked, and
 * checks each route's status, JSON body and headers, and which backend calls it made. The call
 * helper builds the request, cuts the query string off the path and passes a quit action that does
 * nothing, so each test sets only a method, a target and a body. The later tests check text
 * helpers: monitor display names and their JSON, the keys of the GPU JSON, the Linux rewrite of
 * the built-in page, and naming a Linux display adapter from sysfs numbers and a pci.ids excerpt.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "web/api_routes.h"
#include "resources/assets.h"
#include "web/page_texts.h"
#include "web/system_info.h"

namespace {

using kq::ApiRequest;
using kq::HttpAnswer;
using kq::HttpMethod;
using kq::JsonValue;
using kq::Maybe;
using kq::ObsCommandOutcome;

// Records what the routes asked of it; answers what the test set.
class FakeBackend : public kq::ApiBackend {
 public:
  // Records only state, start, stop, privacy and OBS commands. An empty list means none of these
  // routes reached the backend.
  std::vector<std::string> calls;
  kq::Status start_result = kq::ok_status();
  ObsCommandOutcome obs_outcome = ObsCommandOutcome::Sent;
  // Set on every apply_settings call. Tests reset it first, so has_value shows the route called
  // the backend.
  std::optional<JsonValue> settings_patch;
  std::optional<std::vector<kq::AudioChannelInfo>> stored_channels;
  std::optional<bool> autostart_enable;
  // A marker that tells "never called" apart from a call with an empty version.
  std::string dismissed = "(not called)";
  std::string paired_ip, paired_pin;

  JsonValue state() override {
    calls.push_back("state");
    return JsonValue::object();
  }
  // Answering Unavailable makes the route reply 501 with this text as msg.
  Maybe<JsonValue> devices() override { return kq::Unavailable{"sin dispositivos"}; }
  Maybe<JsonValue> update_status() override {
    JsonValue v = JsonValue::object();
    v.set("state", "idle");
    return v;
  }
  kq::Status start_streaming() override {
    calls.push_back("start");
    return start_result;
  }
  void stop_streaming() override { calls.push_back("stop"); }
  Maybe<bool> toggle_privacy() override {
    calls.push_back("privacy");
    return true;
  }
  Maybe<kq::Result<std::string>> pair(const std::string& ip, const std::string& pin) override {
    paired_ip = ip;
    paired_pin = pin;
    // A PIN of "0000" fails with an error, so the route can be seen answering 400.
    if (pin == "0000") return kq::Result<std::string>(kq::make_error("PIN incorrecto"));
    return kq::Result<std::string>(std::string("Emparejado correctamente con PC (") + ip + ").");
  }
  Maybe<JsonValue> apply_settings(const JsonValue& patch) override {
    settings_patch = patch;
    JsonValue config = JsonValue::object();
    config.set("fps", JsonValue::from_u64(60));
    return config;
  }
  Maybe<JsonValue> set_channels(const std::vector<kq::AudioChannelInfo>& channels) override {
    stored_channels = channels;
    return kq::audio_channels_to_json(channels);
  }
  Maybe<std::string> regen_pin() override { return std::string("0427"); }
  Maybe<JsonValue> set_autostart(bool enable) override {
    autostart_enable = enable;
    JsonValue v = JsonValue::object();
    v.set("enabled", enable);
    v.set("msg", "hecho");
    return v;
  }
  Maybe<ObsCommandOutcome> send_obs_command(const std::string& action) override {
    calls.push_back("obs:" + action);
    return obs_outcome;
  }
  Maybe<JsonValue> update_check() override { return kq::Unavailable{"sin actualizaciones"}; }
  Maybe<JsonValue> update_install() override { return kq::Unavailable{"sin actualizaciones"}; }
  Maybe<bool> update_dismiss(const std::string& version) override {
    dismissed = version;
    return true;
  }
  Maybe<JsonValue> install_obs_plugin() override { return kq::Unavailable{"sin instalador"}; }
  Maybe<JsonValue> manual(const std::string&) override { return kq::Unavailable{"sin manual"}; }
};

HttpAnswer call(FakeBackend& backend, HttpMethod method, const std::string& target,
                const std::string& body = {}) {
  ApiRequest request;
  request.method = method;
  request.target = target;
  // Only the query is cut off the path. Nothing is decoded, so "%73" stays as written.
  request.path = target.substr(0, target.find('?'));
  request.body = body;
  // A quit action that does nothing, for routes that don't use it.
  kq::QuitAction quit = std::make_shared<const std::function<void()>>([] {});
  return kq::handle_http_request(request, backend, quit);
}

TEST(WebApiRoutes, UnknownMethodsAndPathsAre404WithoutTouchingTheBackend) {
  FakeBackend backend;
  // Matching is exact: case-sensitive, no trailing slash, no percent-decoding. HEAD is not served
  // as GET, "/" answers GET only, and quit answers POST only.
  const std::pair<HttpMethod, const char*> cases[] = {
      {HttpMethod::Head, "/"},          {HttpMethod::Options, "/api/state"},
      {HttpMethod::Put, "/api/start"},  {HttpMethod::Get, "/api/quit"},
      {HttpMethod::Post, "/"},          {HttpMethod::Get, "/API/STATE"},
      {HttpMethod::Get, "/api/state/"}, {HttpMethod::Get, "/api/%73tate"},
      {HttpMethod::Post, "/api/start/"}, {HttpMethod::Other, "/api/state"},
  };
  for (const auto& [method, target] : cases) {
    HttpAnswer answer = call(backend, method, target);
    EXPECT_EQ(answer.status, 404u) << target;
    EXPECT_EQ(answer.body, "{\"error\":\"not found\"}") << target;
  }
  EXPECT_TRUE(backend.calls.empty());
}

TEST(WebApiRoutes, JsonAnswersCarryTheirHeaders) {
  FakeBackend backend;
  // The query string plays no part in routing.
  HttpAnswer version = call(backend, HttpMethod::Get, "/api/version?x=1");
  EXPECT_EQ(version.status, 200u);
  EXPECT_EQ(version.body, "{\"app\":\"kqstreamer\",\"name\":\"KQ Streamer\",\"version\":\"0.1.23\"}");
  // Header lookup ignores case: the lowercase name finds the Content-Type header.
  ASSERT_NE(version.header("content-type"), nullptr);
  EXPECT_EQ(*version.header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_NE(version.header("Cache-Control"), nullptr);
  EXPECT_EQ(*version.header("Cache-Control"), "no-store");

  HttpAnswer page = call(backend, HttpMethod::Get, "/index.html");
  EXPECT_EQ(*page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(*page.header("Cache-Control"), "no-store");
  // "/" and "/index.html" serve the same page.
  EXPECT_EQ(page.body, call(backend, HttpMethod::Get, "/").body);
  // Each build's page names what it runs on.
  const std::string_view built_in = *kq::embedded_asset("index.html");
#ifdef _WIN32
  EXPECT_EQ(page.body, built_in);
#else
  // On Linux the built-in page goes through linux_page before it is served.
  EXPECT_EQ(page.body, kq::linux_page(built_in));
  EXPECT_NE(page.body.find("Abrir en la bandeja al iniciar sesión"), std::string::npos);
#endif

  // A route whose subsystem is missing says so honestly.
  HttpAnswer devices = call(backend, HttpMethod::Get, "/api/devices");
  // An Unavailable backend answer becomes 501 with ok false and the backend's text, and the answer
  // still carries no-store.
  EXPECT_EQ(devices.status, 501u);
  EXPECT_EQ(devices.body, "{\"ok\":false,\"msg\":\"sin dispositivos\"}");
  EXPECT_EQ(*devices.header("Cache-Control"), "no-store");
  // The backend's JSON is passed through as the body unchanged.
  EXPECT_EQ(call(backend, HttpMethod::Get, "/api/update").body, "{\"state\":\"idle\"}");
}

TEST(WebApiRoutes, StartStopPrivacyPin) {
  FakeBackend backend;
  EXPECT_EQ(call(backend, HttpMethod::Post, "/api/start").body, "{\"ok\":true}");
  backend.start_result = kq::make_error("Esta computadora está en modo PC de Streaming (receptor).");
  HttpAnswer refused = call(backend, HttpMethod::Post, "/api/start");
  // A failed start becomes 400, with the error text as msg.
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body,
            "{\"ok\":false,\"msg\":\"Esta computadora está en modo PC de Streaming (receptor).\"}");
  EXPECT_EQ(call(backend, HttpMethod::Post, "/api/stop").body, "{\"ok\":true}");
  EXPECT_EQ(call(backend, HttpMethod::Post, "/api/privacy").body, "{\"ok\":true,\"privacy\":true}");
  EXPECT_EQ(call(backend, HttpMethod::Post, "/api/pin/regen").body, "{\"ok\":true,\"pin\":\"0427\"}");
  // Pin regeneration is not recorded, so only these four calls appear.
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"start", "start", "stop", "privacy"}));
}

TEST(WebApiRoutes, PairPassesTextsOnAndReportsFailureAs400) {
  FakeBackend backend;
  HttpAnswer ok = call(backend, HttpMethod::Post, "/api/pair", R"({"ip":" 10.0.0.5 ","pin":"1234"})");
  EXPECT_EQ(ok.status, 200u);
  // The IP reaches the backend exactly as received, spaces included.
  EXPECT_EQ(backend.paired_ip, " 10.0.0.5 ");  // passed on as received; trimming is the pairing's
  EXPECT_EQ(ok.body, "{\"ok\":true,\"msg\":\"Emparejado correctamente con PC ( 10.0.0.5 ).\"}");
  HttpAnswer bad = call(backend, HttpMethod::Post, "/api/pair", R"({"ip":7,"pin":"0000"})");
  EXPECT_EQ(bad.status, 400u);
  // A non-string ip reaches the backend as the empty text, while the pin is still passed, and the
  // failed pairing answers 400.
  EXPECT_EQ(backend.paired_ip, "");
  EXPECT_EQ(bad.body, "{\"ok\":false,\"msg\":\"PIN incorrecto\"}");
}

TEST(WebApiRoutes, UnreadableBodiesReadAsNull) {
  FakeBackend backend;
  std::string big = "{\"fps\":30,\"pad\":\"" + std::string(300 * 1024, 'x') + "\"}";
  // An empty body, text that is not JSON, raw bytes ahead of the JSON, a body of over 300 KiB,
  // trailing text after the JSON and a literal null: each one must reach apply_settings as null,
  // with a 200 answer. The route never refuses a body; the backend decides what to do with it.
  const std::string bodies[] = {"", "abc", "\xff\xfe{}", big, "{\"fps\":30} x", "null"};
  for (const auto& body : bodies) {
    backend.settings_patch.reset();
    HttpAnswer answer = call(backend, HttpMethod::Post, "/api/settings", body);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "{\"ok\":true,\"config\":{\"fps\":60}}");
    ASSERT_TRUE(backend.settings_patch.has_value());
    EXPECT_TRUE(backend.settings_patch->is_null()) << body.substr(0, 20);
  }
  call(backend, HttpMethod::Post, "/api/settings", "{\"fps\":30}");
  // A readable object reaches the backend unchanged.
  EXPECT_EQ(kq::to_json_compact(*backend.settings_patch), "{\"fps\":30}");
}

TEST(WebApiRoutes, ChannelListIsCompletedElementByElement) {
  FakeBackend backend;
  // Each element is completed on its own. A missing or non-string name becomes "Canal", and an
  // unknown kind becomes app_include ("MIC" too, since kinds match case-sensitively). A
  // non-boolean muted becomes false and a non-number gain becomes 1.0. Id 70000 becomes 4464
  // (70000 − 65536). An id of -1 or 3.5 falls back to the element's 1-based position. The bare
  // number 7 becomes a default channel with id 6.
  HttpAnswer answer = call(backend, HttpMethod::Post, "/api/channels",
                           R"({"channels":[{},
                             {"id":70000,"name":"","kind":"mic","target":"x","muted":true,"gain":2.5},
                             {"id":-1,"name":5,"kind":"app_include","gain":"1"},
                             {"id":3.5,"kind":"device_loopback","gain":0},
                             {"id":0,"kind":"MIC","muted":"true"},
                             7,
                             {"kind":"device_exclude_app","gain":1e3}]})");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body,
            "{\"ok\":true,\"channels\":["
            "{\"id\":1,\"name\":\"Canal\",\"kind\":\"app_include\",\"target\":\"\",\"muted\":false,\"gain\":1.0},"
            "{\"id\":4464,\"name\":\"\",\"kind\":\"mic\",\"target\":\"x\",\"muted\":true,\"gain\":2.5},"
            "{\"id\":3,\"name\":\"Canal\",\"kind\":\"app_include\",\"target\":\"\",\"muted\":false,\"gain\":1.0},"
            "{\"id\":4,\"name\":\"Canal\",\"kind\":\"device_loopback\",\"target\":\"\",\"muted\":false,\"gain\":0.0},"
            "{\"id\":0,\"name\":\"Canal\",\"kind\":\"app_include\",\"target\":\"\",\"muted\":false,\"gain\":1.0},"
            "{\"id\":6,\"name\":\"Canal\",\"kind\":\"app_include\",\"target\":\"\",\"muted\":false,\"gain\":1.0},"
            "{\"id\":7,\"name\":\"Canal\",\"kind\":\"device_exclude_app\",\"target\":\"\",\"muted\":false,\"gain\":1000.0}"
            "]}");

  backend.stored_channels.reset();
  // An empty body, a channels value that is not an array, a top-level array or a key in the wrong
  // case is refused with 400, and nothing is stored.
  for (const char* body : {"", "{\"channels\":{}}", "{\"channels\":null}", "[]", "{\"Channels\":[]}"}) {
    HttpAnswer refused = call(backend, HttpMethod::Post, "/api/channels", body);
    EXPECT_EQ(refused.status, 400u) << body;
    EXPECT_EQ(refused.body, "{\"ok\":false,\"msg\":\"Lista inválida\"}") << body;
  }
  EXPECT_FALSE(backend.stored_channels.has_value());

  // A gain that no 32-bit float holds would be stored as infinity, written as null and refused
  // by every reader of channels.json and of the beacons: the whole list is refused. The largest
  // number whose nearest float is still finite is taken.
  for (const char* gain : {"1e39", "-1e39", "3.4028236e38", "1e308"}) {
    // The first element is valid; only the second has the oversized gain, yet the whole list must
    // be refused.
    const std::string body = std::string("{\"channels\":[{\"name\":\"A\"},{\"gain\":") + gain + "}]}";
    HttpAnswer refused = call(backend, HttpMethod::Post, "/api/channels", body);
    EXPECT_EQ(refused.status, 400u) << gain;
    EXPECT_EQ(refused.body, "{\"ok\":false,\"msg\":\"Lista inválida\"}") << gain;
  }
  EXPECT_FALSE(backend.stored_channels.has_value());
  HttpAnswer largest = call(backend, HttpMethod::Post, "/api/channels", "{\"channels\":[{\"gain\":3.4028235e38}]}");
  EXPECT_EQ(largest.status, 200u);
  ASSERT_TRUE(backend.stored_channels.has_value());
  // 3.4028235e38 rounds to the largest finite float.
  EXPECT_EQ(backend.stored_channels->at(0).gain, std::numeric_limits<float>::max());
  backend.stored_channels.reset();

  // An empty list is valid and is stored as empty.
  EXPECT_EQ(call(backend, HttpMethod::Post, "/api/channels", "{\"channels\":[]}").body,
            "{\"ok\":true,\"channels\":[]}");
}

TEST(WebApiRoutes, AutostartOnlyAnExplicitFalseSwitchesOff) {
  FakeBackend backend;
  // Only the JSON literal false switches autostart off. The string "false", 0, a missing key and
  // an empty body all switch it on.
  const std::pair<const char*, bool> cases[] = {
      {"", true}, {"{}", true}, {"{\"enabled\":true}", true}, {"{\"enabled\":\"false\"}", true},
      {"{\"enabled\":0}", true}, {"{\"enabled\":false}", false},
  };
  for (const auto& [body, enable] : cases) {
    backend.autostart_enable.reset();
    HttpAnswer answer = call(backend, HttpMethod::Post, "/api/autostart", body);
    EXPECT_EQ(answer.status, 200u);
    ASSERT_TRUE(backend.autostart_enable.has_value());
    EXPECT_EQ(*backend.autostart_enable, enable) << body;
  }
}

TEST(WebApiRoutes, RemoteObsCommandAnswers) {
  FakeBackend backend;
  // An action outside the accepted set, or a missing action, answers 400 before the backend is
  // called.
  HttpAnswer invalid = call(backend, HttpMethod::Post, "/api/obs-remote-cmd", R"({"action":"pause"})");
  EXPECT_EQ(invalid.status, 400u);
  EXPECT_EQ(invalid.body, "{\"ok\":false,\"error\":\"Acción no válida\"}");
  EXPECT_EQ(call(backend, HttpMethod::Post, "/api/obs-remote-cmd", "").status, 400u);
  EXPECT_TRUE(backend.calls.empty());  // nothing sent for an invalid action

  EXPECT_EQ(call(backend, HttpMethod::Post, "/api/obs-remote-cmd", R"({"action":"start_record"})").body,
            "{\"ok\":true}");
  backend.obs_outcome = ObsCommandOutcome::NoTarget;
  HttpAnswer none = call(backend, HttpMethod::Post, "/api/obs-remote-cmd", R"({"action":"stop_stream"})");
  // NoTarget becomes 400 and SendFailed becomes 500, each with its own error text.
  EXPECT_EQ(none.status, 400u);
  EXPECT_EQ(none.body, "{\"ok\":false,\"error\":\"No hay ningún OBS remoto detectado\"}");
  // A send that fails is a failure, not a success.
  backend.obs_outcome = ObsCommandOutcome::SendFailed;
  HttpAnswer failed = call(backend, HttpMethod::Post, "/api/obs-remote-cmd", R"({"action":"start_stream"})");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "{\"ok\":false,\"error\":\"No se pudo enviar el comando a OBS\"}");
  EXPECT_EQ(backend.calls,
            (std::vector<std::string>{"obs:start_record", "obs:stop_stream", "obs:start_stream"}));
}

TEST(WebApiRoutes, UpdateDismissTakesTheVersionText) {
  FakeBackend backend;
  EXPECT_EQ(call(backend, HttpMethod::Post, "/api/update/dismiss").body, "{\"ok\":true}");
  // With no body, the dismiss still runs, with an empty version.
  EXPECT_EQ(backend.dismissed, "");
  call(backend, HttpMethod::Post, "/api/update/dismiss", R"({"version":"0.2.0"})");
  EXPECT_EQ(backend.dismissed, "0.2.0");
  // The check route answers 501 because the fake backend reports updates as unavailable.
  EXPECT_EQ(call(backend, HttpMethod::Post, "/api/update/check").status, 501u);
}

TEST(WebApiRoutes, QuitAnswersFirstAndRunsTheActionAbout80msLater) {
  FakeBackend backend;
  std::atomic<int> runs{0};
  auto quit = std::make_shared<const std::function<void()>>([&] { runs.fetch_add(1); });
  ApiRequest request;
  request.method = HttpMethod::Post;
  request.path = request.target = "/api/quit";
  auto before = std::chrono::steady_clock::now();
  HttpAnswer answer = kq::handle_http_request(request, backend, quit);
  EXPECT_EQ(answer.body, "{\"ok\":true}");
  // The answer comes back before the quit action has run.
  EXPECT_EQ(runs.load(), 0);
  // Polls for up to 5 s so that a slow machine doesn't fail the test. The action must run exactly
  // once, and no sooner than 80 ms after the request.
  while (runs.load() == 0 && std::chrono::steady_clock::now() - before < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(80));
}

}  // namespace

namespace {

TEST(WebSystemInfo, MonitorNamesTable) {
  struct Case {
    kq::MonitorFacts facts;
    const char* name;
  };
  // Numbers are shown 1-based. The size is right minus left by bottom minus top: 6400 − 2560 =
  // 3840, and 0 − (−1920) = 1920. A negative height shows as 0. "principal" appears when the
  // monitor's corner is at 0,0, and HDR follows the final flag. An empty name is left out.
  const Case cases[] = {
      {{0, "DELL U2720Q", 0, 0, 2560, 1440, false}, "Monitor 1: DELL U2720Q (2560×1440 · principal)"},
      {{1, "LG HDR 4K", 2560, 0, 6400, 2160, true}, "Monitor 2: LG HDR 4K (3840×2160 · HDR)"},
      {{2, "", -1920, 0, 0, 1080, false}, "Monitor 3 (1920×1080)"},
      {{3, "", 0, 0, 0, -5, true}, "Monitor 4 (0×0 · principal · HDR)"},
  };
  for (const auto& c : cases) EXPECT_EQ(kq::monitor_display_name(c.facts), c.name);
  EXPECT_EQ(kq::to_json_compact(kq::monitor_json(cases[1].facts)),
            "{\"index\":1,\"name\":\"Monitor 2: LG HDR 4K (3840×2160 · HDR)\",\"width\":3840,"
            "\"height\":2160,\"hdr\":true}");
  auto gpu = kq::gpu_info_json();
  ASSERT_TRUE(gpu.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : gpu.as_object()) keys.push_back(key);
  // The key order of the GPU JSON is fixed, whatever machine runs the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"gpu_name", "is_nvidia", "hevc", "h264", "av1"}));
}

// Every Windows text of the replacement table is on the page exactly once (the page's own
// edits must keep the table in step); the Linux page names no Windows capture, encoder,
// log-on or ".exe" program, while the values the page's code reads (option values, element ids) stay.
TEST(WebPageTexts, TheLinuxPageTellsItsOwnTruth) {
  const std::string built_in(*kq::embedded_asset("index.html"));
  for (const kq::PageText& text : kq::kLinuxPageTexts) {
    const std::size_t at = built_in.find(text.windows_text);
    ASSERT_NE(at, std::string::npos) << text.windows_text;
    // The Spanish role text stands twice: in the markup and in the language table.
    const std::size_t times = text.windows_text.rfind("Captura pantalla", 0) == 0 ? 2 : 1;
    std::size_t count = 0;
    // Each search restarts one character after the previous match, so overlapping matches count as
    // well.
    for (std::size_t i = at; i != std::string::npos; i = built_in.find(text.windows_text, i + 1)) ++count;
    EXPECT_EQ(count, times) << text.windows_text;
  }
  const std::string page = kq::linux_page(built_in);
  for (const char* windows_only : {"DXGI", "WGC", "NVIDIA", "Windows", "HDR automático", " .exe", "cod.exe"}) {
    EXPECT_EQ(page.find(windows_only), std::string::npos) << windows_only;
  }
  for (const char* kept : {"value=\"dxgi\"", "value=\"wgc\"", "id=\"cmpDxgi\"", "id=\"autostartBox\"",
                           "Toda la pantalla (X11 — Recomendado)", "Captures the X11 screen or game window",
                           "✏️ Otra app (escribir el programa)…", "Escribe el programa (ej. firefox)"}) {
    EXPECT_NE(page.find(kept), std::string::npos) << kept;
  }
  // Applying linux_page to its own output changes nothing more, judged by size.
  EXPECT_EQ(page.size(), kq::linux_page(page).size()) << "replacing twice changes nothing more";
}

// The Linux GPU line from sysfs numbers, through an excerpt of the pci.ids database.
TEST(WebSystemInfo, DrmAdapterNames) {
  // Vendor lines begin in column 0, device lines with one tab and subsystem lines with two. The
  // first line is a comment and must not count as a vendor.
  const std::string pci_ids =
      "# comment 10de  Not a vendor\n"
      "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
      "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
      "10de  NVIDIA Corporation\n"
      "\t1e84  TU104 [GeForce RTX 2070 SUPER]\n"
      "\t\t1043 8707  subsystem, not a device\n"
      "\t2484  GA104 [GeForce RTX 3070]\n"
      "1234  Technical Corp.\n"
      "\t1111  Emulated VGA\n"
      "8086  Intel Corporation\n";
  struct Case {
    kq::DrmAdapter adapter;
    const char* name;
  };
  // The "0x" prefix, a trailing newline and uppercase hex digits all still match. An unlisted
  // device shows only the vendor. An unlisted vendor shows "GPU" and its number, with no driver
  // parentheses when the driver is empty. A subsystem number never matches as a device.
  const Case cases[] = {
      {{"0x10de", "0x2484\n", "nvidia"}, "NVIDIA GA104 [GeForce RTX 3070] (nvidia)"},
      {{"0x1002", "0x73BF", "amdgpu"}, "AMD Navi 21 [Radeon RX 6800/6800 XT / 6900 XT] (amdgpu)"},
      {{"0x8086", "0x9a49", "i915"}, "Intel (i915)"},                 // device not listed
      {{"0x1234", "0x1111", "bochs-drm"}, "Technical Corp. Emulated VGA (bochs-drm)"},
      {{"0x1af4", "0x1050", ""}, "GPU 1af4"},                         // vendor not listed, no driver
      {{"0x10de", "0x8707", "nvidia"}, "NVIDIA (nvidia)"},            // a subsystem number is no device
  };
  for (const auto& c : cases) EXPECT_EQ(kq::drm_adapter_name(c.adapter, pci_ids), c.name) << c.name;
  // With an empty database, vendor 10de still gets its short name, so such short names do not come
  // from the database text.
  EXPECT_EQ(kq::drm_adapter_name({"0x10de", "0x2484", "nvidia"}, ""), "NVIDIA (nvidia)");  // no database
}

}  // namespace
