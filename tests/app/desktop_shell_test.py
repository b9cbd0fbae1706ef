#!/usr/bin/env python3
"""The application's desktop integration on Linux, as a process: start at log-on (XDG autostart
entry), the OBS plug-in installer (and a real OBS 29 loading what it installed), the uninstall
mode, and the monitors and device name of the state answer.

Usage: desktop_shell_test.py PATH_TO_KQSTREAMER GROUP [PATH_TO_REAL_OBS_HOST]
Runs inside private network and process namespaces (the CMake test wraps it in
`unshare -rnpm --fork --mount-proc`): it refuses to run when it sees a network interface other
than loopback, and the processes it starts or ends are its own.
"""
import http.client
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_process_test import free_port, only_loopback, read_page_port  # noqa: E402

APP = None
REAL_OBS_HOST = None


class App:
    def __init__(self, program, env, *args, cwd=None):
        self.proc = subprocess.Popen([program, "--port", str(free_port()), "--no-window", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd)
        self.port = read_page_port(self.proc, 30.0)

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        data = None if body is None else json.dumps(body).encode()
        conn.request(method, path, body=data, headers={"Host": "127.0.0.1:%d" % self.port})
        response = conn.getresponse()
        raw = response.read()
        conn.close()
        return response.status, json.loads(raw.decode("utf-8"), object_pairs_hook=list)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def as_dict(pairs):
    return dict(pairs)


def tree(root):
    """Every path below root (relative), links shown as 'path -> target'."""
    out = []
    for base, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            full = os.path.join(base, name)
            rel = os.path.relpath(full, root)
            out.append(rel + (" -> " + os.readlink(full) if os.path.islink(full) else ""))
    return sorted(out)


class ShellTestCase(unittest.TestCase):
    def setUp(self):
        if not only_loopback():
            self.fail("refusing to start the application outside a private network namespace")
        self.tmp = tempfile.mkdtemp()
        self.home = os.path.join(self.tmp, "home")
        self.config = os.path.join(self.home, ".config")
        os.makedirs(self.config)
        self.apps = []
        self.children = []

    def tearDown(self):
        for app in self.apps:
            app.stop()
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait(timeout=10)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self, data_dir, **extra):
        env = dict(os.environ)
        env.update({"HOME": self.home, "KQS_DATA": data_dir})
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        # Never the desktop's own session bus: no icon appears on the tester's panel.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("XDG_RUNTIME_DIR", None)
        env.update(extra)
        return env

    def start(self, program=None, data_dir=None, **extra):
        app = App(program or APP, self.env(data_dir or os.path.join(self.tmp, "data"), **extra))
        self.apps.append(app)
        return app


class Autostart(ShellTestCase):
    def test_the_entry_is_created_reported_and_removed(self):
        # A program folder whose name needs every kind of quoting in an Exec line.
        folder = os.path.join(self.tmp, "Mis programas 'KQ' $HOME %u \\ \"x\"")
        os.makedirs(folder)
        program = os.path.join(folder, "KQStreamer")
        shutil.copy2(APP, program)
        app = self.start(program)
        entry = os.path.join(self.config, "autostart", "kq-streamer.desktop")

        state = as_dict(app.call("GET", "/api/state")[1])
        self.assertIs(state["autostart"], False)

        # An empty body switches it on.
        status, body = app.call("POST", "/api/autostart")
        self.assertEqual(status, 200)
        self.assertEqual(body, [("ok", True),
                                ("msg", "KQ Streamer se abrirá en la bandeja del sistema al iniciar sesión.")])
        self.assertIs(as_dict(app.call("GET", "/api/state")[1])["autostart"], True)

        # The entry, read by the desktop entry rules: the string value's escapes, then the Exec
        # quoting, which for these characters is a POSIX shell's double quoting (so a real shell
        # reads the arguments), then "%%".
        with open(entry, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "[Desktop Entry]")
        fields = dict(line.split("=", 1) for line in lines[1:])
        self.assertEqual(fields["Type"], "Application")
        self.assertEqual(fields["Name"], "KQ Streamer")
        exec_value = fields["Exec"].replace("\\\\", "\\")
        printed = subprocess.run(["sh", "-c", 'printf "%s\\0" ' + exec_value], capture_output=True, check=True)
        args = [a.decode().replace("%%", "%") for a in printed.stdout.split(b"\0")[:-1]]
        self.assertEqual(args, [program, "--startup"])

        # Switching on again replaces the entry; switching off removes it, twice in a row.
        self.assertEqual(app.call("POST", "/api/autostart", {"enabled": True})[0], 200)
        for _ in range(2):
            status, body = app.call("POST", "/api/autostart", {"enabled": False})
            self.assertEqual(status, 200)
            self.assertEqual(body, [("ok", True), ("msg", "KQ Streamer ya no se abrirá al iniciar sesión.")])
            self.assertFalse(os.path.lexists(entry))
            self.assertIs(as_dict(app.call("GET", "/api/state")[1])["autostart"], False)

    def test_xdg_config_home_is_followed_and_a_failed_removal_is_reported(self):
        xdg = os.path.join(self.tmp, "xdg")
        app = self.start(XDG_CONFIG_HOME=xdg)
        self.assertEqual(app.call("POST", "/api/autostart", {"enabled": True})[0], 200)
        entry = os.path.join(xdg, "autostart", "kq-streamer.desktop")
        self.assertTrue(os.path.isfile(entry))
        self.assertFalse(os.path.exists(os.path.join(self.config, "autostart")))
        # Something the entry's removal fails on (a folder in its place): the answer says so and
        # the state still reports it.
        os.unlink(entry)
        os.makedirs(os.path.join(entry, "inside"))
        status, body = app.call("POST", "/api/autostart", {"enabled": False})
        self.assertEqual(status, 200)
        body = as_dict(body)
        self.assertIs(body["ok"], False)
        self.assertTrue(body["msg"].startswith("No se pudo quitar el inicio al iniciar sesión: "), body["msg"])
        self.assertIs(as_dict(app.call("GET", "/api/state")[1])["autostart"], True)


class Plugin(ShellTestCase):
    def plugin_dir(self):
        return os.path.join(self.config, "obs-studio", "plugins", "kq-streamer")

    def test_install_puts_the_plugin_where_obs_loads_it(self):
        app = self.start()
        source = os.path.join(os.path.dirname(APP), "obs-plugin", "kq-streamer.so")
        self.assertTrue(os.path.isfile(source), "the build places the plug-in beside the program")
        # An older layout with the library directly in the plug-in's folder.
        os.makedirs(self.plugin_dir())
        with open(os.path.join(self.plugin_dir(), "kq-streamer.so"), "wb") as f:
            f.write(b"old")

        status, body = app.call("POST", "/api/obs-plugin/install", {})
        body = as_dict(body)
        self.assertEqual(status, 200, body)
        self.assertEqual(body["msg"], "Plugin de OBS 33 instalado en %s." % self.plugin_dir())
        obs = as_dict(body["obs"])
        installed = os.path.join(self.plugin_dir(), "bin", "64bit", "kq-streamer.so")
        self.assertEqual(obs["plugin_path"], installed)
        self.assertIs(obs["plugin_installed"], True)
        self.assertIs(obs["plugin_bundled"], True)
        self.assertIs(obs["obs_running"], False)
        with open(source, "rb") as a, open(installed, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(tree(self.plugin_dir()),
                         ["bin", "bin/64bit", "bin/64bit/kq-streamer.so", "data", "data/locale"])

        # A second installation replaces it and answers 200 again.
        self.assertEqual(app.call("POST", "/api/obs-plugin/install")[0], 200)

        if REAL_OBS_HOST is None:
            self.skipTest("no host program linked with the real libobs in this build")
        # A real OBS 29 finds it among the user's plug-ins and sees the three source types.
        script = ('exec 3>"$(mktemp)"; Xvfb -displayfd 3 -nolisten tcp >/dev/null 2>&1 & xpid=$!; '
                  'for i in $(seq 100); do d=$(cat /proc/self/fd/3 2>/dev/null); [ -n "$d" ] && break; sleep 0.1; done; '
                  'DISPLAY=:$d HOME=%s %s --installed-in %s; rc=$?; kill $xpid; exit $rc'
                  % (shlex.quote(self.home), shlex.quote(REAL_OBS_HOST), shlex.quote(self.config)))
        result = subprocess.run(["sh", "-c", script], capture_output=True, timeout=120)
        output = (result.stdout + result.stderr).decode("utf-8", "replace")
        self.assertEqual(result.returncode, 0, output)
        self.assertIn("found %s" % installed, output)

    def test_refused_while_obs_runs_and_for_a_linked_folder(self):
        app = self.start()
        # A process named "obs".
        fake = os.path.join(self.tmp, "bin", "obs")
        os.makedirs(os.path.dirname(fake))
        shutil.copy2("/bin/sleep", fake)
        obs = subprocess.Popen([fake, "60"])
        self.children.append(obs)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if as_dict(as_dict(app.call("GET", "/api/state")[1])["obs"])["obs_running"]:
                break
            time.sleep(0.1)
        status, body = app.call("POST", "/api/obs-plugin/install")
        self.assertEqual(status, 400)
        self.assertEqual(as_dict(body)["msg"], "Cierra OBS Studio antes de instalar o actualizar el plugin.")
        self.assertFalse(os.path.lexists(self.plugin_dir()))
        obs.kill()
        obs.wait()

        # The plug-in folder is a link to a folder elsewhere: nothing is written through it.
        elsewhere = os.path.join(self.tmp, "elsewhere")
        os.makedirs(elsewhere)
        os.makedirs(os.path.dirname(self.plugin_dir()))
        os.symlink(elsewhere, self.plugin_dir())
        status, body = app.call("POST", "/api/obs-plugin/install")
        self.assertEqual(status, 400, body)
        self.assertEqual(os.listdir(elsewhere), [])
        # So is a folder inside it.
        os.unlink(self.plugin_dir())
        os.makedirs(os.path.join(self.plugin_dir(), "bin"))
        os.symlink(elsewhere, os.path.join(self.plugin_dir(), "bin", "64bit"))
        self.assertEqual(app.call("POST", "/api/obs-plugin/install")[0], 400)
        self.assertEqual(os.listdir(elsewhere), [])

    def test_no_plugin_beside_the_program(self):
        folder = os.path.join(self.tmp, "solo")
        os.makedirs(folder)
        program = os.path.join(folder, "KQStreamer")
        shutil.copy2(APP, program)
        app = self.start(program)
        status, body = app.call("POST", "/api/obs-plugin/install")
        self.assertEqual(status, 400)
        self.assertEqual(as_dict(body)["msg"], "No se encontró %s/obs-plugin/kq-streamer.so junto a KQStreamer." % folder)
        self.assertIs(as_dict(as_dict(body)["obs"])["plugin_bundled"], False)


class Uninstall(ShellTestCase):
    def test_removes_what_the_program_made_and_nothing_else(self):
        root = os.path.join(self.tmp, "root")

        def make(path, data=b"x"):
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)

        # The program folder is named like the product but holds another program too, and an
        # icon the package does not bring.
        programs = os.path.join(root, "Programas", "KQStreamer-suite")
        os.makedirs(programs)
        shutil.copy2(APP, os.path.join(programs, "KQStreamer"))
        make("Programas/KQStreamer-suite/obs-plugin/kq-streamer.so")
        make("Programas/KQStreamer-suite/assets/kqstreamer_cian.ico")
        make("Programas/KQStreamer-suite/otro-programa")
        # A neighbour folder named like the product.
        make("Programas/streamer-neighbour/keep.txt")
        # The data folder in a folder of its own, with a link to a folder outside.
        make("LocalAppData/KQStreamer/data/config.json", b"{}")
        make("LocalAppData/KQStreamer/data/ventana/Default/Preferences")
        make("Outside/precious.txt")
        os.symlink(os.path.join(root, "Outside"), os.path.join(root, "LocalAppData/KQStreamer/data/link-out"))
        make("LocalAppData/Other/keep.txt")
        # The installed plug-in, a neighbour plug-in, and the autostart entry.
        make("home/.config/obs-studio/plugins/kq-streamer/bin/64bit/kq-streamer.so")
        make("home/.config/obs-studio/plugins/other/bin/64bit/other.so")
        make("home/.config/autostart/kq-streamer.desktop")
        make("home/.config/autostart/other.desktop")
        self.home = os.path.join(root, "home")
        data = os.path.join(root, "LocalAppData/KQStreamer/data")

        # A running copy of the program is ended first.
        running = self.start(os.path.join(programs, "KQStreamer"), data)

        result = subprocess.run([os.path.join(programs, "KQStreamer"), "--uninstall", "--yes"],
                                env=self.env(data), capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        running.proc.wait(timeout=10)
        self.assertIsNotNone(running.proc.returncode)

        # The data folder holds a link of the user's: it stays, with that link only.
        self.assertEqual(tree(root), sorted([
            "LocalAppData", "LocalAppData/Other", "LocalAppData/Other/keep.txt",
            "LocalAppData/KQStreamer", "LocalAppData/KQStreamer/data",
            "LocalAppData/KQStreamer/data/link-out -> " + os.path.join(root, "Outside"),
            "Outside", "Outside/precious.txt",
            "Programas", "Programas/KQStreamer-suite", "Programas/KQStreamer-suite/otro-programa",
            "Programas/KQStreamer-suite/assets", "Programas/KQStreamer-suite/assets/kqstreamer_cian.ico",
            "Programas/streamer-neighbour", "Programas/streamer-neighbour/keep.txt",
            "home", "home/.config", "home/.config/autostart", "home/.config/autostart/other.desktop",
            "home/.config/obs-studio", "home/.config/obs-studio/plugins",
            "home/.config/obs-studio/plugins/other", "home/.config/obs-studio/plugins/other/bin",
            "home/.config/obs-studio/plugins/other/bin/64bit",
            "home/.config/obs-studio/plugins/other/bin/64bit/other.so",
        ]))

    def test_program_folder_with_only_its_files_goes_and_a_linked_plugin_folder_stays(self):
        root = os.path.join(self.tmp, "root")
        programs = os.path.join(root, "KQ Streamer")
        os.makedirs(os.path.join(programs, "obs-plugin"))
        shutil.copy2(APP, os.path.join(programs, "KQStreamer"))
        elsewhere = os.path.join(root, "elsewhere")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "keep.so"), "wb") as f:
            f.write(b"x")
        self.home = os.path.join(root, "home")
        os.makedirs(os.path.join(self.home, ".config", "obs-studio", "plugins"))
        os.symlink(elsewhere, os.path.join(self.home, ".config", "obs-studio", "plugins", "kq-streamer"))
        # The data folder is the home folder itself: only the program's own files go.
        with open(os.path.join(self.home, "config.json"), "w") as f:
            f.write("{}")
        with open(os.path.join(self.home, "notas.txt"), "w") as f:
            f.write("mine")
        result = subprocess.run([os.path.join(programs, "KQStreamer"), "--uninstall", "--si"],
                                env=self.env(self.home), capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(tree(root), sorted([
            "elsewhere", "elsewhere/keep.so", "home", "home/.config", "home/.config/obs-studio",
            "home/.config/obs-studio/plugins", "home/.config/obs-studio/plugins/kq-streamer -> " + elsewhere,
            "home/notas.txt",
        ]))

    def test_a_users_folder_as_data_folder_keeps_the_users_files(self):
        # As a user would: from a home folder holding Documents/ and notes.txt, the program runs
        # once with KQS_DATA naming the working folder, a folder in it, a link to one, a folder
        # elsewhere or nothing (the default folder), and is then uninstalled from there.
        for data in [".", "", "Documents", "kq", "{root}/datos", None]:
            with self.subTest(KQS_DATA=data):
                root = tempfile.mkdtemp(dir=self.tmp)
                self.home = os.path.join(root, "home")
                os.makedirs(os.path.join(self.home, "Documents"))
                os.makedirs(os.path.join(self.home, ".local", "share"))
                with open(os.path.join(self.home, "Documents", "tesis.odt"), "w") as f:
                    f.write("mine")
                with open(os.path.join(self.home, "notes.txt"), "w") as f:
                    f.write("mine")
                os.symlink(os.path.join(self.home, "Documents"), os.path.join(self.home, "kq"))
                os.makedirs(os.path.join(root, "datos"))
                with open(os.path.join(root, "datos", "mine.txt"), "w") as f:
                    f.write("mine")
                programs = os.path.join(root, "programas")
                os.makedirs(programs)
                program = os.path.join(programs, "KQStreamer")
                shutil.copy2(APP, program)
                env = self.env("" if data is None else data.format(root=root))
                if data is None:
                    del env["KQS_DATA"]
                env.pop("XDG_DATA_HOME", None)

                app = App(program, env, cwd=self.home)
                app.stop()
                written = [p for p in tree(root) if p.endswith("config.json")]
                self.assertEqual(len(written), 1, tree(root))

                result = subprocess.run([program, "--uninstall", "--yes", "--no-elevate"], env=env, cwd=self.home,
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(tree(root), sorted([
                    "home", "home/Documents", "home/Documents/tesis.odt", "home/notes.txt", "home/.local",
                    "home/.local/share", "programas", "datos", "datos/mine.txt",
                    "home/kq -> %s/home/Documents" % root]))

    def test_a_data_folder_named_through_a_link_stays_however_it_is_spelled(self):
        # The link leads to a folder holding only what the program keeps there (an empty browser
        # profile folder, then what one run writes); a "/." or a step down and back up hides the
        # link from a look at the last name only.
        for data in ["lnk", "lnk/", "lnk/.", "lnk/ventana/.."]:
            with self.subTest(KQS_DATA=data):
                root = tempfile.mkdtemp(dir=self.tmp)
                self.home = os.path.join(root, "home")
                os.makedirs(self.home)
                solo = os.path.join(root, "solo")
                os.makedirs(os.path.join(solo, "ventana"))
                os.symlink(solo, os.path.join(self.home, "lnk"))
                programs = os.path.join(root, "programas")
                os.makedirs(programs)
                program = os.path.join(programs, "KQStreamer")
                shutil.copy2(APP, program)
                env = self.env(data)
                App(program, env, cwd=self.home).stop()
                self.assertIn("solo/config.json", tree(root))

                result = subprocess.run([program, "--uninstall", "--yes", "--no-elevate"], env=env, cwd=self.home,
                                        capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(tree(root), ["home", "home/lnk -> " + solo, "programas", "solo"])

    def test_without_yes_and_without_a_terminal_nothing_changes(self):
        folder = os.path.join(self.tmp, "KQStreamer")
        os.makedirs(folder)
        shutil.copy2(APP, os.path.join(folder, "KQStreamer"))
        before = tree(self.tmp)
        result = subprocess.run([os.path.join(folder, "KQStreamer"), "--uninstall"], stdin=subprocess.DEVNULL,
                                env=self.env(os.path.join(self.tmp, "data")), capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(tree(self.tmp), before)


class Facts(ShellTestCase):
    def test_monitors_from_randr_and_the_host_name(self):
        if shutil.which("Xvfb") is None:
            self.skipTest("Xvfb is needed")
        fd_file = os.path.join(self.tmp, "display")
        with open(fd_file, "w") as out:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(out.fileno()), "-nolisten", "tcp",
                                     "-screen", "0", "1600x900x24"], pass_fds=(out.fileno(),),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(xvfb)
        deadline = time.monotonic() + 20
        display = ""
        while time.monotonic() < deadline and not display:
            with open(fd_file) as f:
                display = f.read().strip()
            time.sleep(0.1)
        self.assertTrue(display, "Xvfb did not start")
        env = self.env(os.path.join(self.tmp, "data"), DISPLAY=":" + display)
        env.pop("COMPUTERNAME", None)
        env.pop("HOSTNAME", None)
        app = App(APP, env)
        self.apps.append(app)
        state = as_dict(app.call("GET", "/api/state")[1])
        # Xvfb's one screen is one RandR monitor named after its output.
        self.assertEqual(state["monitors"], [[("index", 0), ("name", "Monitor 1: screen (1600×900 · principal)"),
                                              ("width", 1600), ("height", 900), ("hdr", False)]])
        with open("/proc/sys/kernel/hostname") as f:
            host = f.read().strip()
        self.assertEqual(as_dict(state["config"])["device_name"], host)


class QuitSignal(ShellTestCase):
    def test_a_termination_signal_runs_the_quit_steps(self):
        import signal
        data = os.path.join(self.tmp, "data")
        app = self.start(data_dir=data)
        instance = os.path.join(data, "instancia.json")
        self.assertTrue(os.path.isfile(instance))
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.proc.wait(timeout=20), 0)
        self.assertFalse(os.path.exists(instance))


class DefaultBrowser(ShellTestCase):
    def test_without_chromium_the_page_opens_through_xdg_open(self):
        # A PATH with no Chromium and an xdg-open that records its arguments; a display is
        # named (none needs to answer: nothing but xdg-open is started).
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        record = os.path.join(self.tmp, "xdg-open.txt")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\necho \"$#:$*\" >> %s\n" % shlex.quote(record))
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        env = self.env(os.path.join(self.tmp, "data"), PATH=bin_dir, DISPLAY=":97")
        proc = subprocess.Popen([APP, "--port", str(free_port()), "--no-tray"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)
        self.children.append(proc)
        # The page address line, then the line that gives the address to open.
        import re
        import select
        output = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and b"en tu navegador\n" not in output:
            ready, _, _ = select.select([proc.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                output += chunk
        text = output.decode("utf-8", "replace")
        match = re.search(r"página local en (http://127\.0\.0\.1:\d+/)", text)
        self.assertIsNotNone(match, text)
        address = match.group(1)
        self.assertIn("KQ Streamer: abre %s en tu navegador\n" % address, text)
        while time.monotonic() < deadline and not os.path.exists(record):
            time.sleep(0.1)
        time.sleep(0.5)
        with open(record) as f:
            self.assertEqual(f.read(), "1:%s\n" % address)
        proc.kill()
        proc.wait(timeout=10)
        proc.stdout.close()


GROUPS = {"autostart": Autostart, "plugin": Plugin, "uninstall": Uninstall, "facts": Facts,
          "quit_signal": QuitSignal, "default_browser": DefaultBrowser}

if __name__ == "__main__":
    APP = sys.argv[1]
    if len(sys.argv) > 3 and sys.argv[3]:
        REAL_OBS_HOST = sys.argv[3]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[sys.argv[2]])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
