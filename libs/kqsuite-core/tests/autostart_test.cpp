/*
 * Checks the texts that autostart produces. These are the PowerShell script that registers a
 * scheduled task at logon, and the JSON reply and messages about switching it on and off, which
 * differ between Windows and Linux builds. Also covered are the rule that decides from schtasks
 * exit codes whether switching off worked, and the XDG autostart folder and desktop entry with its
 * Exec quoting.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kq/core/autostart.h"
#include "kq/json.h"

namespace {

TEST(AutostartScript, RegistersTheLogOnTaskWithQuotesDoubled) {
  // Every single quote in a path is doubled, which is how a PowerShell single-quoted literal holds
  // one. The task starts the program with --startup after a 20 s delay (PT20S), with no time
  // limit, and a new start is ignored while one instance runs.
  EXPECT_EQ(kq::autostart_task_script("C:\\Users\\O'Neil\\KQ\\KQStreamer.exe", "C:\\Users\\O'Neil\\KQ", "KQ Streamer"),
            "$a = New-ScheduledTaskAction -Execute 'C:\\Users\\O''Neil\\KQ\\KQStreamer.exe' -Argument '--startup' "
            "-WorkingDirectory 'C:\\Users\\O''Neil\\KQ';$t = New-ScheduledTaskTrigger -AtLogOn -User $env:USERNAME; "
            "$t.Delay = 'PT20S';$p = New-ScheduledTaskPrincipal -UserId $env:USERNAME -LogonType Interactive "
            "-RunLevel Highest;$s = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries "
            "-ExecutionTimeLimit ([TimeSpan]::Zero) -MultipleInstances IgnoreNew -StartWhenAvailable;"
            "Register-ScheduledTask -TaskName 'KQ Streamer' -Action $a -Trigger $t -Principal $p -Settings $s "
            "-Description 'Abre KQ Streamer en la bandeja del sistema al iniciar sesion.' -Force | Out-Null");
}

TEST(AutostartScript, TypographicQuotesInThePathAreDoubledToo) {
  // PowerShell ends a single-quoted literal at any of U+2018 to U+201B as well as at '.
  const std::string script =
      kq::autostart_task_script("C:\\Users\\Ana\xE2\x80\x99s\\KQStreamer.exe", "C:\\Users\\Ana\xE2\x80\x98s", "KQ Streamer");
  // Each three-byte quote sequence appears twice in the script, exactly as an ASCII quote would.
  EXPECT_NE(script.find("-Execute 'C:\\Users\\Ana\xE2\x80\x99\xE2\x80\x99s\\KQStreamer.exe' -Argument"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("-WorkingDirectory 'C:\\Users\\Ana\xE2\x80\x98\xE2\x80\x98s';$t"), std::string::npos)
      << script;
}

// Each build names its own moment: Windows starts the program with the system, a Linux desktop
// with the user's session (where no administrator is involved).
#ifdef _WIN32
constexpr const char* kEnabledReply = R"({"ok":true,"msg":"KQ Streamer se abrirá en la bandeja del sistema al iniciar Windows."})";
// kEnabledReply is compared with compact JSON, so the member order ok then msg is part of the
// contract.
constexpr const char* kDisabledText = "KQ Streamer ya no se abrirá al iniciar Windows.";
constexpr const char* kEnableFailure =
    "No se pudo activar el inicio con Windows (requiere ejecutar KQ Streamer como administrador). ";
constexpr const char* kDisableFailure = "No se pudo quitar el inicio con Windows: ERROR: Acceso denegado.";
#else
constexpr const char* kEnabledReply = R"({"ok":true,"msg":"KQ Streamer se abrirá en la bandeja del sistema al iniciar sesión."})";
constexpr const char* kDisabledText = "KQ Streamer ya no se abrirá al iniciar sesión.";
constexpr const char* kEnableFailure = "No se pudo activar el inicio de KQ Streamer al iniciar sesión. ";
constexpr const char* kDisableFailure = "No se pudo quitar el inicio al iniciar sesión: ERROR: Acceso denegado.";
#endif

TEST(AutostartReplies, TextsAndMemberOrder) {
  EXPECT_EQ(kq::to_json_compact(kq::autostart_reply(true, kq::autostart_enabled_text("KQ Streamer"))), kEnabledReply);
  EXPECT_EQ(kq::autostart_disabled_text("KQ Streamer"), kDisabledText);
  const std::string prefix = kEnableFailure;
  // Trimmed, at most 200 characters (not bytes), the space kept when there is no output.
  EXPECT_EQ(kq::autostart_enable_failure_text("KQ Streamer", ""), prefix);
  // Output is trimmed at both ends, carriage returns and line feeds included, before it is
  // appended.
  EXPECT_EQ(kq::autostart_enable_failure_text("KQ Streamer", " \r\nAcceso denegado.\r\n"), prefix + "Acceso denegado.");
  std::string long_output;
  // 150 two-byte "ñ" plus 150 "a" make 300 characters in 450 bytes. Keeping 200 characters leaves
  // 150 "ñ" and 50 "a" (350 bytes), while a byte limit would have kept only 100 "ñ".
  for (int i = 0; i < 150; ++i) long_output += "ñ";
  for (int i = 0; i < 150; ++i) long_output += "a";
  std::string expected;
  for (int i = 0; i < 150; ++i) expected += "ñ";
  expected += std::string(50, 'a');
  EXPECT_EQ(kq::autostart_enable_failure_text("KQ Streamer", long_output), prefix + expected);
  // Disabling failures are trimmed the same way, after their own fixed prefix.
  EXPECT_EQ(kq::autostart_disable_failure_text("  ERROR: Acceso denegado.  \n"), kDisableFailure);
}

TEST(AutostartReplies, SwitchingOffSucceedsOnlyWhenTheTaskIsGone) {
  struct Case {
    // An exit code of -1 stands for a command that could not be started at all.
    int delete_code;
    std::optional<int> query_code;
    bool ok;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, true},  // deleted
      {1, 1, true},             // there was no task to delete
      {1, 0, false},            // the task is still there (no rights)
      {-1, -1, false},          // schtasks could not even start: nothing was done
      {1, -1, false},           // the query could not run: unknown, not a success
      {-1, 1, false},
  };
  // In these cases success needs a delete code of 0, or a delete code of 1 with a query code of 1.
  // A delete that never started fails even when the query finds no task.
  for (const Case& c : cases) {
    EXPECT_EQ(kq::autostart_disable_succeeded(c.delete_code, c.query_code), c.ok)
        << c.delete_code << " " << c.query_code.value_or(99);
  }
}

TEST(XdgAutostart, FolderAndEntry) {
  // A relative config folder is ignored in favour of home plus ".config"; with neither folder
  // known there is no result.
  EXPECT_EQ(kq::xdg_autostart_dir(std::string("/x/cfg"), std::string("/home/u")), std::filesystem::path("/x/cfg/autostart"));
  EXPECT_EQ(kq::xdg_autostart_dir(std::string("relative"), std::string("/home/u")),
            std::filesystem::path("/home/u/.config/autostart"));
  EXPECT_EQ(kq::xdg_autostart_dir(std::nullopt, std::string("/home/u")), std::filesystem::path("/home/u/.config/autostart"));
  EXPECT_FALSE(kq::xdg_autostart_dir(std::nullopt, std::nullopt).has_value());

  struct Case {
    std::string argument;
    std::string written;
  };
  // In the written text, a $, ` or " gains two backslashes, a backslash becomes four, and % is
  // doubled. The Exec quoting adds one backslash and the desktop file's string escaping doubles
  // every backslash.
  const std::vector<Case> cases = {
      {"/opt/KQ/KQStreamer", "\"/opt/KQ/KQStreamer\""},
      {"/a b/c", "\"/a b/c\""},
      {"/$HOME/`x`", "\"/\\\\$HOME/\\\\`x\\\\`\""},
      {"/q\"/%u", "\"/q\\\\\"/%%u\""},
      {"/back\\slash", "\"/back\\\\\\\\slash\""},
  };
  for (const Case& c : cases) EXPECT_EQ(kq::desktop_exec_quote(c.argument), c.written) << c.argument;

  // The entry starts the program with --startup, outside a terminal, with a 20 s delay like the
  // Windows task.
  EXPECT_EQ(kq::xdg_autostart_entry("/opt/KQ/KQStreamer", "KQ Streamer").value(),
            "[Desktop Entry]\nType=Application\nName=KQ Streamer\nComment=Abre KQ Streamer al iniciar sesion.\n"
            "Exec=\"/opt/KQ/KQStreamer\" --startup\nTerminal=false\nX-GNOME-Autostart-Delay=20\n");
  // A line break in the path would start a new key of the entry: refused.
  EXPECT_FALSE(kq::xdg_autostart_entry("/opt/x\nExec=/bin/evil", "KQ Streamer").has_value());
}

}  // namespace
