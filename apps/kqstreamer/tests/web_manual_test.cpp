/*
 * Tests the manual pipeline. Markdown inline markup and blocks are turned into escaped HTML,
 * headings get unique ids, and the manual answer is built from the built-in text or from files in
 * a temporary program directory. The fixture gives each test its own directory, and the tests
 * check which file wins and what happens when it is unreadable or empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "resources/assets.h"
#include "web/manual.h"

namespace {

namespace fs = std::filesystem;

TEST(ManualInline, Table) {
  struct Case {
    const char* markdown;
    const char* html;
  };
  // A lone asterisk between spaces or at the end stays text. An opener with no closer is closed at
  // the end of the text, but a backtick with no closer stays text. Links keep only https, mailto
  // and "#" targets, and all text, including text inside a link, is HTML-escaped.
  const Case cases[] = {
      {"**negrita con *cursiva* dentro**", "<b>negrita con <i>cursiva</i> dentro</b>"},
      {"a * b", "a * b"},
      {"fin *", "fin *"},
      {"pala*bra", "pala<i>bra</i>"},
      {"**abierto", "<b>abierto</b>"},
      {"usa `cod.exe` aquí", "usa <code>cod.exe</code> aquí"},
      {"sin `cierre", "sin `cierre"},
      {"`<b>`", "<code>&lt;b&gt;</code>"},
      {"[web](https://a.example/x)", "<a href=\"https://a.example/x\" target=\"_blank\">web</a>"},
      {"[mail](mailto:yo@a.example)", "<a href=\"mailto:yo@a.example\" target=\"_blank\">mail</a>"},
      {"[ir](#audio)", "<a href=\"#audio\" target=\"_blank\">ir</a>"},
      {"[web](http://a.example)", "[web](http://a.example)"},
      {"[vacío]()", "[vacío]()"},
      {"<script>\"&\"</script>", "&lt;script&gt;&quot;&amp;&quot;&lt;/script&gt;"},
      {"[x](https://a.example/\"onclick=\")",
       "<a href=\"https://a.example/&quot;onclick=&quot;\" target=\"_blank\">x</a>"},
  };
  for (const Case& c : cases) EXPECT_EQ(kq::markdown_inline(c.markdown), c.html) << c.markdown;
}

// The same set is shared across calls and records every id handed out, so repeats, even in another
// case, get "-2", "-3" and so on.
TEST(ManualHeadingId, Table) {
  std::set<std::string> used;
  EXPECT_EQ(kq::heading_id("Audio", used), "audio");
  EXPECT_EQ(kq::heading_id("Audio", used), "audio-2");
  EXPECT_EQ(kq::heading_id("audio", used), "audio-3");
  EXPECT_EQ(kq::heading_id("¿Qué hace?", used), "que-hace");
  EXPECT_EQ(kq::heading_id("ÁRBOL Ñandú Über", used), "arbol-nandu-uber");
  // When no letters or digits are left, the id is "s".
  EXPECT_EQ(kq::heading_id("?!…", used), "s");
  // Some accented letters fold to ASCII (Á, Ñ, Ü above) and others, like è and û here, act as
  // separators. A run of separators becomes one dash, and spaces at either end are trimmed.
  EXPECT_EQ(kq::heading_id("Crème brûlée", used), "cr-me-br-lee");
  EXPECT_EQ(kq::heading_id("  H.265 / HEVC  ", used), "h-265-hevc");
}

TEST(ManualBlocks, ListsQuotesHeadingsAndParagraphs) {
  const char* markdown =
      "<!-- manual-version: 9 -->\r\n"
      "# Título · v1\r\n"
      "\n"
      "## ¿Qué hace?\n"
      "una línea\n"
      "  otra línea  \n"
      "\n"
      "- uno\n"
      "texto dentro de la lista\n"
      "- dos\n"
      "1. primero\n"
      "2. segundo\n"
      "> cita uno\n"
      "> cita dos\n"
      "### Detalle\n"
      "## Audio\n"
      "---\n"
      "## Audio\n";
  // The version comment is dropped and CRLF endings are read like LF. A single "#" line is plain
  // paragraph text. Lines next to each other join into one paragraph with their edge spaces
  // trimmed. A non-item line inside a list becomes a paragraph inside that list. Changing from "-"
  // to "1." closes the list and starts an ordered one. Each ">" line is its own blockquote.
  kq::ManualHtml manual = kq::markdown_to_html(markdown);
  EXPECT_EQ(manual.html,
            "<p># Título · v1</p>\n"
            "<h2 id=\"que-hace\">¿Qué hace?</h2>\n"
            "<p>una línea otra línea</p>\n"
            "<ul>\n"
            "<li>uno</li>\n"
            "<p>texto dentro de la lista</p>\n"
            "<li>dos</li>\n"
            "</ul>\n"
            "<ol>\n"
            "<li>primero</li>\n"
            "<li>segundo</li>\n"
            "</ol>\n"
            "<blockquote>cita uno</blockquote>\n"
            "<blockquote>cita dos</blockquote>\n"
            "<h3 id=\"detalle\">Detalle</h3>\n"
            "<h2 id=\"audio\">Audio</h2>\n"
            "<p>---</p>\n"
            "<h2 id=\"audio-2\">Audio</h2>\n");
  // Only the three "##" headings are in the table of contents. The "###" heading gets an id but no
  // entry.
  ASSERT_EQ(manual.toc.size(), 3u);
  EXPECT_EQ(manual.toc[0].id, "que-hace");
  EXPECT_EQ(manual.toc[0].title, "¿Qué hace?");
  EXPECT_EQ(manual.toc[2].id, "audio-2");
}

TEST(ManualBlocks, Tables) {
  kq::ManualHtml manual = kq::markdown_to_html(
      "| Método | Ventaja |\n"
      "|:---|---:|\n"
      "| **DXGI** | rápido | extra |\n"
      "texto\n");
  // The alignment row is consumed and leaves no alignment in the HTML. A body row with an extra
  // cell keeps it, and the first line that is not a table row ends the table.
  EXPECT_EQ(manual.html,
            "<table><thead><tr><th>Método</th><th>Ventaja</th></tr></thead><tbody>"
            "<tr><td><b>DXGI</b></td><td>rápido</td><td>extra</td></tr></tbody></table>\n"
            "<p>texto</p>\n");
}

class ManualAnswer : public ::testing::Test {
 protected:
  // The directory is named after the current test, so tests never share files. It is emptied
  // before use in case an earlier run left files there.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           (std::string("kq-manual-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((dir_ / relative).parent_path());
    // Binary mode keeps "\n" as written, and the raw bytes (such as the non-UTF-8 ones below) are
    // stored unchanged.
    std::ofstream(dir_ / relative, std::ios::binary) << text;
  }

  fs::path dir_;
};

TEST_F(ManualAnswer, LanguageChoiceAndBuiltInManuals) {
  // Only the exact value "en" selects English, in any position of the query. Other cases, other
  // languages and regional tags fall back to Spanish.
  EXPECT_TRUE(kq::manual_wants_english("/api/manual?lang=en"));
  EXPECT_TRUE(kq::manual_wants_english("/api/manual?x=1&lang=en&y=2"));
  for (const char* target : {"/api/manual", "/api/manual?lang=EN", "/api/manual?lang=fr",
                             "/api/manual?lang=en-US", "/api/manual?lang=es"}) {
    EXPECT_FALSE(kq::manual_wants_english(target)) << target;
  }

  kq::JsonValue english = kq::manual_answer("/api/manual?lang=en", dir_);
  ASSERT_TRUE(english.find("ok")->as_bool());
  const std::string& html = english.find("html")->as_string();
  EXPECT_NE(html.find("<p># KQ Streamer · v0.1.23</p>"), std::string::npos);
  EXPECT_EQ(html.find("{{"), std::string::npos);
  // The empty directory has no manual files, so this is the built-in English manual. Its "{{"
  // placeholders are all replaced, and its table of contents has seven entries.
  EXPECT_EQ(english.find("toc")->size(), 7u);

  kq::JsonValue spanish = kq::manual_answer("/api/manual", dir_);
  EXPECT_NE(spanish.find("html")->as_string().find("<h2 id=\"que-hace-kq-streamer\">"),
            std::string::npos);
  ASSERT_TRUE(kq::embedded_asset("manual_es.md").has_value());
}

TEST(ManualText, UninstallIsTheCommandLineOption) {
  // The tray has no uninstall item: both manuals give the option, for each system.
  for (const char* name : {"manual_es.md", "manual_en.md"}) {
    // value() throws if the asset is missing, so a missing manual fails this test instead of
    // matching nothing.
    const std::string text(kq::embedded_asset(name).value());
    EXPECT_NE(text.find("`KQStreamer.exe --uninstall`"), std::string::npos) << name;
    EXPECT_NE(text.find("`./KQStreamer --uninstall`"), std::string::npos) << name;
    for (const char* tray : {"**Desinstalar**", "tray icon menu", "del icono junto al reloj elige"}) {
      EXPECT_EQ(text.find(tray), std::string::npos) << name << ": " << tray;
    }
  }
}

TEST_F(ManualAnswer, FilesBesideTheProgramComeFirst) {
  write("paquete/manual/manual_es.md", "## Paquete\n");
  EXPECT_EQ(kq::manual_answer("/api/manual", dir_).find("html")->as_string(),
            "<h2 id=\"paquete\">Paquete</h2>\n");
  // The file in "manual/" takes priority over the one in "paquete/manual/". "{{VERSION}}" is
  // replaced before the heading id is made, so "Propio 0.1.23" gives "propio-0-1-23".
  write("manual/manual_es.md", "## Propio {{VERSION}}\n");
  EXPECT_EQ(kq::manual_answer("/api/manual", dir_).find("html")->as_string(),
            "<h2 id=\"propio-0-1-23\">Propio 0.1.23</h2>\n");
  // A file that is not UTF-8 counts as missing.
  write("manual/manual_es.md", "## \xff\xfe\n");
  EXPECT_EQ(kq::manual_answer("/api/manual", dir_).find("html")->as_string(),
            "<h2 id=\"paquete\">Paquete</h2>\n");
  // An empty file is the "not found" answer.
  write("manual/manual_es.md", "");
  // An empty file does not fall back to the "paquete" file as the non-UTF-8 one did. It gives ok
  // false, a fixed Spanish message and an empty table of contents.
  EXPECT_EQ(kq::to_json_compact(kq::manual_answer("/api/manual", dir_)),
            R"({"ok":false,"html":"<p>Manual no encontrado.</p>","toc":[]})");
}

}  // namespace
