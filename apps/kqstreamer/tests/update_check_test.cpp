// The update check and the update state: signed manifests (signed by Python's cryptography
// package over its own canonical JSON, see tests/update/sign_manifest.py), every error text of
// the check, estado.json across a restart, and the status object.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kq/json.h"
#include "update/update_check.h"
#include "update/update_state.h"
#include "update_fixtures.inc"
#include "update_test_support.h"

namespace kq {
namespace {

using namespace update_testing;

// Replaces only the first occurrence; the tests use it to alter one field of a signed manifest
// (e.g. "0.1.24" to "0.1.25") so that its signature no longer matches. The text must contain
// `from`: otherwise `find` gives npos and `std::string::replace` throws out_of_range.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Each test gets a fresh state over its own scratch root, with every fetch answered by `server_`.
// `check` sets the fake server's body and status right before the call, so the next fetch returns
// them.
class UpdateCheck : public ScratchTest {
 protected:
  // Builds a new state over the same root and the same fake server; the tests call it again to
  // stand for a restart that reads back what the earlier state left in the work folder.
  std::shared_ptr<UpdateState> make_state() {
    UpdateHooks hooks;
    hooks.fetch = server_.fetch();
    return init_update_state(test_config(root()), hooks);
  }
  // Defaults to a manual check answered with HTTP 200 and returns the status object that
  // `check_for_update` gives back.
  JsonValue check(const std::string& body, bool automatic = false, std::uint16_t status = 200) {
    server_.body = body;
    server_.status = status;
    return check_for_update(*state_, automatic);
  }
  // The scratch folder is set up before the state is built over it.
  void SetUp() override {
    ScratchTest::SetUp();
    state_ = make_state();
  }
  // The data folder's update work folder, where these tests expect estado.json, manifiesto.json
  // and resultado.json.
  fs::path work() const { return root() / "datos" / "actualizacion"; }

  FakeServer server_;
  std::shared_ptr<UpdateState> state_;
};

// With nothing on disk and no check run: phase idle, no offer, no result and last_check 0.
TEST_F(UpdateCheck, FirstStartStatus) {
  EXPECT_EQ(to_json_compact(update_status_json(*state_)),
            R"({"current":"0.1.23","phase":"idle","pct":0,"msg":"","latest":null,"available":false,)"
            R"("dismissed":false,"waiting":false,"busy":[],"last_check":0,"result":null})");
}

// A signed newer manifest gives phase "available" with its details under "latest". Exactly one
// fetch is made, to the built-in manifest address with the two headers shown and a timeout value
// of 10000.
TEST_F(UpdateCheck, ASignedNewerManifestBecomesTheOffer) {
  JsonValue status = check(kSignedNewer);
  EXPECT_EQ(status.find("phase")->as_string(), "available");
  EXPECT_EQ(status.find("msg")->as_string(), "Hay una versión nueva: v0.1.24");
  EXPECT_TRUE(status.find("available")->as_bool());
  // Changes newer than 0.1.23 only; an entry without a version counts as version 0; an empty
  // page gives the product page.
  EXPECT_EQ(to_json_compact(*status.find("latest")),
            R"({"version":"0.1.24","date":"2026-12-01","url":"https://127.0.0.1/KQStreamer_v0.1.24.zip",)"
            R"("size":123,"sha256":"abababababababababababababababababababababababababababababababab",)"
            R"("page":"https://www.example.com/kqstreamer/","changes":[{"version":"0.1.24","notes":["a"]},)"
            R"({"version":"v0.2.0"}],"signed":true})");
  EXPECT_TRUE(status.find("last_check")->is_number());
  ASSERT_EQ(server_.headers.size(), 1u);
  EXPECT_EQ(server_.headers[0], (HttpHeaders{{"User-Agent", "KQStreamer/0.1.23 (actualizaciones)"},
                                             {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(server_.urls[0], "https://updates.example.com/kqstreamer/latest.json");
  EXPECT_EQ(server_.timeouts[0], 10000);
}

// One row of the outcome table; `records_time` says whether last_check must have moved away from 0
// after the check.
struct CheckCase {
  std::string name;
  std::string body;
  std::uint16_t status;
  std::string phase;
  std::string msg;
  bool records_time;
};

// Most error texts follow the wording of Python exceptions. In this table the last five cases (a
// body that is not an object, a signature that is not hex text, undecodable bytes, an HTTP error)
// leave last_check at 0. Every earlier case sets it, even when the manifest is rejected.
TEST_F(UpdateCheck, EveryOutcomeOfAManualCheck) {
  const std::string fail = "No se pudo buscar actualizaciones: ";
  const std::string bad_sig = fail + "la firma de la actualización no es válida; no se instalará nada";
  const std::vector<CheckCase> cases{
      {"same version", kSignedSame, 200, "uptodate", "Ya tienes la versión más reciente.", true},
      {"tampered", replace_once(kSignedNewer, "0.1.24", "0.1.25"), 200, "error", bad_sig, true},
      {"empty sig", R"({"manifest":{"version":"0.1.24"},"sig":""})", 200, "error", bad_sig, true},
      {"short sig", R"({"manifest":{"version":"0.1.24"},"sig":"abcd"})", 200, "error", bad_sig, true},
      {"other app", kSignedOtherApp, 200, "error",
       fail + "el archivo de versión es de otra app de la suite; no se instalará nada", true},
      {"no version", kSignedNoVersion, 200, "error", fail + "respuesta sin versión", true},
      {"null manifest", R"({"manifest":null,"sig":""})", 200, "error", fail + "respuesta sin versión", true},
      {"list manifest", R"({"manifest":[1],"sig":""})", 200, "error",
       fail + "'list' object has no attribute 'get'", true},
      {"changes text", kSignedChangesText, 200, "error", fail + "'str' object has no attribute 'get'", true},
      {"changes int", kSignedChangesInt, 200, "error", fail + "'int' object is not iterable", true},
      {"changes mixed", kSignedChangesMixed, 200, "error", fail + "'int' object has no attribute 'get'", true},
      {"number version", kSignedNumberVersion, 200, "available", "Hay una versión nueva: v2", true},
      {"array body", "[1,2]", 200, "error", fail + "'list' object has no attribute 'get'", false},
      {"int sig", R"({"manifest":{"version":"1"},"sig":5})", 200, "error",
       fail + "fromhex() argument must be str, not int", false},
      {"hex sig", R"({"manifest":{"version":"1"},"sig":"zz"})", 200, "error",
       fail + "non-hexadecimal number found in fromhex() arg at position 0", false},
      {"latin-1", "{\"a\":\"\xff\"}", 200, "error",
       fail + "'utf-8' codec can't decode bytes: byte 0xff in position 6: invalid start byte", false},
      {"not found", "<html>404</html>", 404, "error", fail + "HTTP Error 404", false},
  };
  // Before each case, phase, last_check and latest are reset under the state's lock, so no case
  // sees the previous one's outcome. The "earlier offer" marker shows whether a rejected manifest
  // touched latest.
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> guard(state_->lock());
      state_->fields().phase = "idle";
      state_->fields().last_check = JsonValue::from_u64(0);
      state_->fields().latest = JsonValue("earlier offer");
    }
    JsonValue status = check(c.body, false, c.status);
    EXPECT_EQ(status.find("phase")->as_string(), c.phase);
    EXPECT_EQ(status.find("msg")->as_string(), c.msg);
    // The expectation is that last_check differs from 0 exactly when the case records the time.
    EXPECT_EQ(*status.find("last_check") != JsonValue::from_u64(0), c.records_time);
    // A rejected manifest never replaces the earlier offer.
    if (c.phase == "error") {
      EXPECT_EQ(*status.find("latest"), JsonValue("earlier offer"));
    }
    // A numeric version reports phase "available" with the message "v2", yet the test expects the
    // "available" flag to stay false.
    if (c.name == "number version") {
      EXPECT_FALSE(status.find("available")->as_bool());
    }
  }
}

TEST_F(UpdateCheck, ChangesAreCutAtTwelveAndZeroMeansNone) {
  JsonValue status = check(kSignedTwentyChanges);
  const auto& changes = status.find("latest")->find("changes")->as_array();
  ASSERT_EQ(changes.size(), 12u);
  EXPECT_EQ(changes.front().find("version")->as_string(), "0.1.24");
  EXPECT_EQ(changes.back().find("version")->as_string(), "0.1.35");
  status = check(kSignedChangesZero);
  EXPECT_EQ(status.find("latest")->find("changes")->size(), 0u);
}

// A failing automatic check leaves phase idle, the message empty and last_check at 0; the same
// failure in a manual check shows the fake server's error after the common prefix.
// `server_.during` then runs inside the fetch: the status already reads "checking", and the nested
// check returns without fetching. That makes three fetches in all, two failed and one successful.
TEST_F(UpdateCheck, AnAutomaticCheckFailsQuietlyAndABusyUpdaterIsNotDisturbed) {
  server_.error = "error de red 12007 (no se encontró el servidor (DNS): revisa tu internet o el DNS)";
  JsonValue status = check("", true);
  EXPECT_EQ(status.find("phase")->as_string(), "idle");
  EXPECT_EQ(status.find("msg")->as_string(), "");
  EXPECT_EQ(*status.find("last_check"), JsonValue::from_u64(0));
  status = check("", false);
  EXPECT_EQ(status.find("msg")->as_string(), "No se pudo buscar actualizaciones: " + *server_.error);

  // While a check runs: the page sees "checking" with the site's host, and a second check only
  // answers the status.
  server_.error.reset();
  JsonValue seen, second;
  server_.during = [&] {
    seen = update_status_json(*state_);
    second = check_for_update(*state_, false);
  };
  check(kSignedNewer);
  EXPECT_EQ(seen.find("phase")->as_string(), "checking");
  EXPECT_EQ(seen.find("msg")->as_string(), "Buscando actualizaciones en updates.example.com…");
  EXPECT_EQ(second.find("phase")->as_string(), "checking");
  EXPECT_EQ(server_.urls.size(), 3u);
}

// A manual failure stays shown after a failing automatic check. A manual request made during an
// automatic check answers "checking" without fetching again. The three fetches are the 503 manual,
// the 503 automatic and the 502 automatic.
TEST_F(UpdateCheck, AnAutomaticCheckNeverHidesAManualChecksOutcome) {
  const std::string failure = "No se pudo buscar actualizaciones: HTTP Error 503";
  // A manual check fails, then the automatic one fails too: the manual error stays.
  JsonValue status = check("", false, 503);
  EXPECT_EQ(status.find("msg")->as_string(), failure);
  status = check("", true, 503);
  EXPECT_EQ(status.find("phase")->as_string(), "error");
  EXPECT_EQ(status.find("msg")->as_string(), failure);

  // A manual request during the automatic check joins it (one fetch) and gets its error shown.
  JsonValue joined;
  server_.during = [&] { joined = check_for_update(*state_, false); };
  server_.status = 502;
  status = check_for_update(*state_, true);
  EXPECT_EQ(joined.find("phase")->as_string(), "checking");
  EXPECT_EQ(status.find("phase")->as_string(), "error");
  EXPECT_EQ(status.find("msg")->as_string(), "No se pudo buscar actualizaciones: HTTP Error 502");
  EXPECT_EQ(server_.urls.size(), 3u);
}

// The spawn hook stores the check's body instead of running it. So `check_for_update_now` answers
// "checking" with no fetch yet, and three calls store only one body. Running that body does the
// fetch and makes the offer available; only then does a new request store a second body.
TEST_F(UpdateCheck, TheManualCheckRunsOffTheRequestAndIsNeverDoubled) {
  std::vector<std::function<void()>> started;
  UpdateHooks hooks;
  hooks.fetch = server_.fetch();
  hooks.spawn = [&started](std::function<void()> body) { started.push_back(std::move(body)); };
  auto state = init_update_state(test_config(root()), hooks);
  server_.body = kSignedNewer;

  // The route answers at once with "checking"; asking again while it runs starts nothing.
  for (int i = 0; i < 3; ++i) {
    JsonValue status = check_for_update_now(state);
    EXPECT_EQ(status.find("phase")->as_string(), "checking");
    EXPECT_EQ(status.find("msg")->as_string(), "Buscando actualizaciones en updates.example.com…");
  }
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(server_.urls.empty());
  started[0]();
  EXPECT_EQ(server_.urls.size(), 1u);
  EXPECT_EQ(update_status_json(*state).find("phase")->as_string(), "available");

  // Once it is over, a new request starts a new check.
  EXPECT_EQ(check_for_update_now(state).find("phase")->as_string(), "checking");
  EXPECT_EQ(started.size(), 2u);
  started[1]();
  EXPECT_EQ(server_.urls.size(), 2u);
}

// `KQ_UPDATE_URL` replaces the manifest address while set. It is removed before the expectation,
// so the second check uses the built-in address again.
TEST_F(UpdateCheck, TheManifestAddressComesFromKqUpdateUrlWhenSet) {
#ifdef _WIN32
  _putenv_s("KQ_UPDATE_URL", "http://127.0.0.1:9/m.json");
#else
  setenv("KQ_UPDATE_URL", "http://127.0.0.1:9/m.json", 1);
#endif
  check(kSignedSame);
#ifdef _WIN32
  _putenv_s("KQ_UPDATE_URL", "");
#else
  unsetenv("KQ_UPDATE_URL");
#endif
  check(kSignedSame);
  EXPECT_EQ(server_.urls, (std::vector<std::string>{"http://127.0.0.1:9/m.json",
                                                    "https://updates.example.com/kqstreamer/latest.json"}));
}

// After a dismissal, estado.json holds exactly last_check, latest and dismissed, in that order,
// and estado.tmp is gone. A new state restores the same offer and the dismissal. Once
// manifiesto.json is edited or removed, a new state drops the offer.
TEST_F(UpdateCheck, TheOfferSurvivesARestartOnlyWithItsSignedManifest) {
  check(kSignedNewer);
  dismiss_update(*state_, "0.1.24");
  const JsonValue offer = *update_status_json(*state_).find("latest");
  JsonValue estado = parse_json(text_of(work() / "estado.json")).value_or(JsonValue());
  ASSERT_TRUE(estado.is_object());
  std::vector<std::string> keys;
  for (const auto& member : estado.as_object()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"last_check", "latest", "dismissed"}));
  EXPECT_FALSE(fs::exists(work() / "estado.tmp"));

  JsonValue again = update_status_json(*make_state());
  EXPECT_EQ(*again.find("latest"), offer);
  EXPECT_TRUE(again.find("dismissed")->as_bool());

  // Someone edits the kept manifest (or estado.json alone): the offer is dropped.
  put(work() / "manifiesto.json", replace_once(text_of(work() / "manifiesto.json"), "0.1.24", "0.1.99"));
  EXPECT_TRUE(update_status_json(*make_state()).find("latest")->is_null());
  fs::remove(work() / "manifiesto.json");
  EXPECT_TRUE(update_status_json(*make_state()).find("latest")->is_null());
}

// The key file beside the program is ignored: with an unusable `public_key_text` the validly
// signed manifest still fails the signature check.
TEST_F(UpdateCheck, OnlyTheBuiltInKeyCounts) {
  // A key file beside the program is not read, even when the built-in key text is unusable.
  put(root() / "programa" / "clave_actualizaciones.pub", KQ_UPDATE_TEST_PUBLIC_KEY "\n");
  UpdateConfig config = test_config(root());
  config.public_key_text = "not a key";
  UpdateHooks hooks;
  hooks.fetch = server_.fetch();
  auto keyless = init_update_state(config, hooks);
  server_.body = kSignedNewer;
  JsonValue status = check_for_update(*keyless, false);
  EXPECT_EQ(status.find("msg")->as_string(),
            "No se pudo buscar actualizaciones: la firma de la actualización no es válida; no se instalará nada");
}

// Dismissing with an empty version leaves the 0.1.24 offer available and not dismissed.
TEST_F(UpdateCheck, DismissalAndTheResultOfTheLastInstallation) {
  check(kSignedNewer);
  dismiss_update(*state_, "");
  JsonValue status = update_status_json(*state_);
  EXPECT_TRUE(status.find("available")->as_bool());
  EXPECT_FALSE(status.find("dismissed")->as_bool());

  // A result file is reported by the first new state and then deleted, so the following start
  // reports none.
  put(work() / "resultado.json", R"({"ok":true,"version":"0.1.24"})");
  EXPECT_EQ(to_json_compact(*update_status_json(*make_state()).find("result")), R"({"ok":true,"version":"0.1.24"})");
  EXPECT_FALSE(fs::exists(work() / "resultado.json"));
  EXPECT_TRUE(update_status_json(*make_state()).find("result")->is_null());
  // The apply step's own folder in the installation is read when the data folder has none.
  put(root() / "programa" / "data" / "actualizacion" / "resultado.json", R"({"ok":false})");
  EXPECT_EQ(to_json_compact(*update_status_json(*make_state()).find("result")), R"({"ok":false})");
  // A malformed result stays for the next start.
  put(work() / "resultado.json", "{");
  EXPECT_TRUE(update_status_json(*make_state()).find("result")->is_null());
  EXPECT_TRUE(fs::exists(work() / "resultado.json"));
}

// `json_value_text` renders values the way Python's str() does: None, True, False, strings without
// quotes, compact arrays and objects, and floats such as 1.0 and 1e-05 kept as written.
TEST(UpdateJsonText, ScriptLanguageForms) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"null", "None"}, {"true", "True"}, {"false", "False"}, {"12", "12"}, {"-3", "-3"},
      {"1.0", "1.0"},   {"1e-05", "1e-05"}, {"\"0.1.24\"", "0.1.24"}, {"[1, {\"a\": 2}]", "[1,{\"a\":2}]"}};
  for (const auto& [json, text] : cases) {
    auto value = parse_json(json);
    ASSERT_TRUE(value) << json;
    EXPECT_EQ(json_value_text(*value), text) << json;
  }
}

}  // namespace
}  // namespace kq
