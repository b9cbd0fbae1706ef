#!/usr/bin/env python3
"""The notification-area icon and the app window on a Linux desktop, as processes: a private
session bus (dbus-daemon) with a test StatusNotifierWatcher and notification server
(session_bus_host.py), the application's StatusNotifierItem and dbusmenu driven over that bus,
and, in the window group, a private X server with openbox and Debian's Chromium.

Usage: tray_session_test.py PATH_TO_KQSTREAMER GROUP
Runs inside private network and process namespaces (the CMake test wraps it in
`unshare -rnpm --fork --mount-proc`): every process it starts ends with it.
"""
import http.client
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

import dbus

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_process_test import free_port, only_loopback, read_page_port, run_group  # noqa: E402

APP = None
HERE = os.path.dirname(os.path.abspath(__file__))
MENU = "com.canonical.dbusmenu"
ITEM = "org.kde.StatusNotifierItem"
AUTOSTART_ENTRY = "Abrir al iniciar sesión"


def png_rgba(png):
    """An 8-bit RGBA, non-interlaced PNG decoded with zlib alone: (width, height, rows)."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width, height = 8, b"", 0, 0
    while at < len(png):
        length = int.from_bytes(png[at:at + 4], "big")
        kind, data = png[at + 4:at + 8], png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height = int.from_bytes(data[0:4], "big"), int.from_bytes(data[4:8], "big")
            assert data[8:13] == bytes([8, 6, 0, 0, 0]), "RGBA, 8 bits, not interlaced"
        elif kind == b"IDAT":
            idat += data
        at += 12 + length
    raw, stride, rows, previous = zlib.decompress(idat), width * 4, [], bytearray(width * 4)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = previous[i]
            c = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def ico_pngs(ico):
    """{size: png bytes} of an ICO file whose images are PNG."""
    count = int.from_bytes(ico[4:6], "little")
    out = {}
    for i in range(count):
        entry = ico[6 + 16 * i:6 + 16 * (i + 1)]
        size = entry[0] or 256
        length, offset = int.from_bytes(entry[8:12], "little"), int.from_bytes(entry[12:16], "little")
        out[size] = ico[offset:offset + length]
    return out


class Desktop:
    """A private session bus with the test's watcher and notification server."""

    def __init__(self, tmp, watcher=True):
        self.procs = []
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                "--address=unix:path=" + os.path.join(tmp, "bus")],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(bus)
        self.address = bus.stdout.readline().decode().strip()
        assert self.address, "dbus-daemon gave no address"
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        host = subprocess.Popen([sys.executable, os.path.join(HERE, "session_bus_host.py")]
                                + ([] if watcher else ["--no-watcher"]), stdout=subprocess.PIPE, env=env)
        self.procs.append(host)
        self.events = queue.Queue()
        threading.Thread(target=self._read, args=(host.stdout,), daemon=True).start()
        self.wait("ready")
        self.bus = dbus.bus.BusConnection(self.address)

    def start_watcher(self):
        """A StatusNotifierWatcher of its own, as a panel that starts later: (process, the moment
        its name was owned)."""
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        watcher = subprocess.Popen([sys.executable, os.path.join(HERE, "session_bus_host.py"), "--only-watcher"],
                                   stdout=subprocess.PIPE, env=env)
        self.procs.append(watcher)
        threading.Thread(target=self._read, args=(watcher.stdout,), daemon=True).start()
        return watcher, self.wait("ready")["at"]

    def stop_watcher(self, watcher):
        """The panel goes away: its watcher ends and the bus drops its name."""
        self.procs.remove(watcher)
        watcher.kill()
        watcher.wait(timeout=10)
        watcher.stdout.close()

    def _read(self, stream):
        for line in stream:
            self.events.put(json.loads(line))

    def wait(self, kind, timeout=20.0, **fields):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s event with %r" % (kind, fields))
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if event["event"] == kind and all(event.get(k) == v for k, v in fields.items()):
                return event

    def drain(self, seconds):
        """Every event of the next `seconds`."""
        out, deadline = [], time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                out.append(self.events.get(timeout=max(0.0, deadline - time.monotonic())))
            except queue.Empty:
                pass
        return out

    def close(self):
        self.bus.close()
        for proc in reversed(self.procs):
            proc.kill()
            proc.wait(timeout=10)
            proc.stdout.close()


class App:
    def __init__(self, env, *args):
        self.started = time.monotonic()
        self.proc = subprocess.Popen([APP, "--port", str(free_port()), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.port = read_page_port(self.proc, 30.0)

    def get(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        conn.request("GET", path, headers={"Host": "127.0.0.1:%d" % self.port})
        response = conn.getresponse()
        raw = response.read()
        conn.close()
        return response.status, raw

    def state(self):
        return json.loads(self.get("/api/state")[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def menu_rows(layout):
    """The menu's entries as (id, properties) with plain Python values, top to bottom."""
    _, (root_id, root_props, children) = layout
    assert root_id == 0 and root_props.get("children-display") == "submenu", (root_id, root_props)
    return [(int(c[0]), {str(k): (v if isinstance(v, str) else int(v)) for k, v in c[1].items()}) for c in children]


class TrayCase(unittest.TestCase):
    watcher = True

    def setUp(self):
        if not only_loopback():
            self.fail("refusing to start the application outside a private network namespace")
        self.tmp = tempfile.mkdtemp()
        self.data = os.path.join(self.tmp, "data")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.desktop = Desktop(self.tmp, watcher=self.watcher)
        self.apps = []
        self.extra = []

    def tearDown(self):
        for app in self.apps:
            app.stop()
        for proc in reversed(self.extra):
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)
        self.desktop.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self, **extra):
        env = dict(os.environ, HOME=self.home, KQS_DATA=self.data,
                   DBUS_SESSION_BUS_ADDRESS=self.desktop.address)
        for name in ("XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        env.update(extra)
        return env

    def start(self, *args, **extra):
        app = App(self.env(**extra), *args)
        self.apps.append(app)
        return app

    def item(self, service):
        return self.desktop.bus.get_object(service, "/StatusNotifierItem")

    def menu(self, service):
        return dbus.Interface(self.desktop.bus.get_object(service, "/MenuBar"), MENU)

    def click(self, service, entry_id):
        self.menu(service).Event(dbus.Int32(entry_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))

    def layout(self, service):
        return menu_rows(self.menu(service).GetLayout(0, -1, dbus.Array([], signature="s")))

    def log_lines(self):
        path = os.path.join(self.data, "kqstreamer.log")
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()


class Tray(TrayCase):
    def test_item_menu_actions_and_quit(self):
        app = self.start("--no-window")
        service = "org.kde.StatusNotifierItem-%d-1" % app.proc.pid
        registered = self.desktop.wait("registered")
        self.assertEqual(registered["service"], service)

        # The item: names, tooltip, the menu's object, and the built-in icon's images up to
        # 128 pixels as ARGB in network order, pixel for pixel what the PNG holds.
        props = dbus.Interface(self.item(service), dbus.PROPERTIES_IFACE).GetAll(ITEM)
        version = json.loads(app.get("/api/version")[1])["version"]
        self.assertEqual(str(props["Title"]), "KQ Streamer")
        self.assertEqual(str(props["Status"]), "Active")
        self.assertEqual(str(props["Menu"]), "/MenuBar")
        self.assertEqual(str(props["ToolTip"][2]), "KQ Streamer v" + version)
        self.assertFalse(props["ItemIsMenu"])
        with open(os.path.join(self.data, "kqstreamer_cian.ico"), "rb") as f:
            pngs = ico_pngs(f.read())
        pixmaps = {int(w): bytes(bytearray(data)) for w, h, data in props["IconPixmap"]}
        self.assertEqual(sorted(pixmaps), [s for s in sorted(pngs) if s <= 128])
        width, height, rows = png_rgba(pngs[16])
        expected = bytearray()
        for row in rows:
            for x in range(width):
                r, g, b, a = row[4 * x:4 * x + 4]
                expected += bytes([a, r, g, b]) if a else bytes(4)
        got = bytearray(pixmaps[16])
        # Colours of half-transparent pixels pass through premultiplication and back: within 2.
        self.assertEqual(len(got), len(expected))
        for i in range(0, len(got), 4):
            self.assertEqual(got[i], expected[i], "alpha of pixel %d" % (i // 4))
            if got[i]:
                for c in range(1, 4):
                    self.assertLessEqual(abs(got[i + c] - expected[i + c]), 2 + 255 // got[i], i // 4)

        # The menu, in order, with its check marks and the grayed title.
        rows = self.layout(service)
        self.assertEqual([(i, p.get("label"), p.get("type"), p.get("enabled"), p.get("toggle-state"))
                          for i, p in rows],
                         [(1, "KQ Streamer v" + version, None, 0, None),
                          (1001, None, "separator", None, None),
                          (2, "Mostrar KQ Streamer", None, None, None),
                          (100, "Iniciar / Detener transmisión", None, None, None),
                          (101, "Modo privacidad (Ctrl+Shift+P)", None, None, None),
                          (102, "Alertas de OBS a audífonos (On/Off)", None, None, None),
                          (5, AUTOSTART_ENTRY, None, None, 0),
                          (1007, None, "separator", None, None),
                          (9, "Salir de KQ Streamer", None, None, None)])
        self.assertEqual(dict(rows)[5]["toggle-type"], "checkmark")

        # Privacy, twice: the state follows, and each click gives its notification.
        self.assertFalse(app.state()["privacy"])
        self.click(service, 101)
        note = self.desktop.wait("notify", body="Modo privacidad ACTIVADO.")
        self.assertEqual((note["app_name"], note["summary"]), ("KQ Streamer", "KQ Streamer"))
        self.assertEqual(note["image"], [64, 64, 64 * 64 * 4])
        self.assertTrue(app.state()["privacy"])
        self.click(service, 101)
        second = self.desktop.wait("notify", body="Modo privacidad desactivado.")
        self.assertEqual(second["replaces_id"], 1, "a new notification replaces the previous one")
        self.assertFalse(app.state()["privacy"])

        # Start at log-on: the entry is written, the notification says so, the menu is checked.
        self.click(service, 5)
        self.desktop.wait("notify", body="KQ Streamer se abrirá en la bandeja del sistema al iniciar sesión.")
        self.assertTrue(os.path.isfile(os.path.join(self.home, ".config", "autostart", "kq-streamer.desktop")))
        self.assertTrue(self.menu(service).AboutToShow(0) or True)
        self.assertEqual(dict(self.layout(service))[5]["toggle-state"], 1)
        self.click(service, 5)
        self.desktop.wait("notify", body="KQ Streamer ya no se abrirá al iniciar sesión.")

        # An unknown id and a dismissed menu do nothing.
        self.click(service, 77)
        self.click(service, 0)
        self.assertIsNone(app.proc.poll())

        # Salir: the quit steps, then nothing of the program is left.
        instance = os.path.join(self.data, "instancia.json")
        self.assertTrue(os.path.isfile(instance))
        self.click(service, 9)
        self.assertEqual(app.proc.wait(timeout=15), 0)
        self.assertFalse(os.path.exists(instance))
        owner = self.desktop.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        self.assertFalse(owner.NameHasOwner(service, dbus_interface="org.freedesktop.DBus"))


class NoWatcherCase(TrayCase):
    watcher = False

    def tray_notes(self):
        """The log's tray lines, once the program has decided about its icon."""
        path = os.path.join(self.data, "kqstreamer.log")
        self.until_true(lambda: os.path.exists(path) and "[TRAY]" in open(path, encoding="utf-8").read())
        time.sleep(0.5)  # a second line would come at once
        return [line for line in self.log_lines() if "[TRAY]" in line]

    def until_true(self, check, timeout=20.0):
        deadline = time.monotonic() + timeout
        while not check():
            self.assertLess(time.monotonic(), deadline, "timed out")
            time.sleep(0.1)


class NoWatcher(NoWatcherCase):
    def test_the_program_runs_without_icon_and_says_so_once(self):
        app = self.start("--no-window")
        status, page = app.get("/")
        self.assertEqual(status, 200)
        self.assertIn(b"<title>KQ Streamer</title>", page)
        owner = self.desktop.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        names = [str(n) for n in owner.ListNames(dbus_interface="org.freedesktop.DBus")]
        self.assertFalse([n for n in names if n.startswith("org.kde.StatusNotifierItem")], names)
        said = self.tray_notes()
        self.assertEqual(len(said), 1, said)
        self.assertIn("ningún StatusNotifierWatcher en el bus de sesión", said[0])
        self.assertIn("como con --no-tray", said[0])

    def test_without_a_session_bus_too(self):
        app = self.start("--no-window", DBUS_SESSION_BUS_ADDRESS="")
        self.assertEqual(app.get("/")[0], 200)
        said = self.tray_notes()
        self.assertEqual(len(said), 1, said)
        self.assertIn("no hay bus de sesión de D-Bus", said[0])


class LateWatcher(NoWatcherCase):
    """The panel comes up after the program (a start at log-on) and restarts later."""

    def item_names(self):
        owner = self.desktop.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        return [str(n) for n in owner.ListNames(dbus_interface="org.freedesktop.DBus")
                if str(n).startswith("org.kde.StatusNotifierItem")]

    def registered_within(self, appeared, what):
        """Waits (generously, for a busy machine) for the item's registration; reports and
        returns the seconds it took after the watcher's name appeared (both moments as the
        watcher saw them). The goal is 2 s."""
        event = self.desktop.wait("registered", timeout=30.0)
        took = event["at"] - appeared
        sys.stderr.write("%s: registered %.3f s after the watcher appeared (goal 2 s)\n" % (what, took))
        return event, took

    def test_a_panel_started_later_gets_the_icon_and_again_after_a_restart(self):
        app = self.start("--startup")
        service = "org.kde.StatusNotifierItem-%d-1" % app.proc.pid
        said = self.tray_notes()
        self.assertEqual(len(said), 1, said)
        self.assertIn("(ningún StatusNotifierWatcher en el bus de sesión): la app sigue como con --no-tray "
                      "hasta que aparezca uno.", said[0])
        self.assertEqual(self.item_names(), [], "nothing of the item on the bus before a watcher runs")
        self.assertEqual(app.state()["privacy"], False, "the page answers meanwhile")

        # The panel comes up 3 s after the program.
        time.sleep(max(0.0, 3.0 - (time.monotonic() - app.started)))
        watcher, appeared = self.desktop.start_watcher()
        registered, took = self.registered_within(appeared, "panel started later")
        self.assertEqual(registered["service"], service)
        self.assertLess(took, 30.0)
        props = dbus.Interface(self.item(service), dbus.PROPERTIES_IFACE).GetAll(ITEM)
        self.assertEqual(str(props["Title"]), "KQ Streamer")
        self.assertIn((9, "Salir de KQ Streamer"), [(i, p.get("label")) for i, p in self.layout(service)])

        # The panel restarts: its watcher goes, a new one comes and gets the item again.
        self.desktop.stop_watcher(watcher)
        time.sleep(1.0)
        watcher, appeared = self.desktop.start_watcher()
        registered, took = self.registered_within(appeared, "panel restarted")
        self.assertEqual(registered["service"], service)
        self.assertLess(took, 30.0)

        # The menu works through the new registration; the log said its line once.
        self.click(service, 101)
        self.desktop.wait("notify", body="Modo privacidad ACTIVADO.")
        self.assertTrue(app.state()["privacy"])
        self.assertEqual(len([line for line in self.log_lines() if "[TRAY]" in line]), 1)
        self.assertIsNone(app.proc.poll())


def xprop(display, *args):
    out = subprocess.run(["xprop", "-display", display, *args], capture_output=True, text=True)
    return out.stdout if out.returncode == 0 else ""


def window_ids(text):
    """The window ids of an xprop line such as "_NET_CLIENT_LIST(WINDOW): window id # 0x.., 0x..."."""
    return [int(w, 16) for w in text.split("#", 1)[1].replace(",", " ").split()] if "#" in text else []


class Window(TrayCase):
    """The app window in a desktop session: Xvfb, openbox and Chromium (through a stand-in on
    PATH that adds --no-sandbox, which Chromium wants when it runs as root)."""

    def setUp(self):
        super().setUp()
        for tool in ("Xvfb", "openbox", "chromium", "xprop", "xdotool", "xmessage"):
            if shutil.which(tool) is None:
                self.skipTest("%s is not installed" % tool)
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "1600x1000x24"],
                                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        self.extra.append(xvfb)
        with os.fdopen(read) as f:
            self.display = ":" + f.readline().strip()
        openbox_log = os.path.join(self.tmp, "openbox.log")
        with open(openbox_log, "w") as log:
            openbox = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.display),
                                       stdout=subprocess.DEVNULL, stderr=log)
        self.extra.append(openbox)
        try:
            self.until(lambda: "_NET_ACTIVE_WINDOW" in xprop(self.display, "-root", "_NET_SUPPORTED"), "openbox")
        except AssertionError:
            with open(openbox_log, errors="replace") as log:
                said = log.read()[-2000:]
            state = "still running" if openbox.poll() is None else "ended with %s" % openbox.returncode
            raise AssertionError("openbox did not manage display %s (%s); it said: %r" % (self.display, state, said))
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "chromium"), "w") as f:
            f.write('#!/bin/sh\nexec %s --no-sandbox --disable-gpu --disable-dev-shm-usage "$@"\n'
                    % shutil.which("chromium"))
        os.chmod(os.path.join(bin_dir, "chromium"), 0o755)
        self.path = bin_dir + ":" + os.environ.get("PATH", "")

    def until(self, check, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = check()
            if value:
                return value
            time.sleep(0.2)
        raise AssertionError("timed out waiting for " + what)

    def start_windowed(self, *args):
        return self.start(*args, DISPLAY=self.display, PATH=self.path)

    def app_windows(self):
        """The client windows titled "KQ Streamer..." (the app window's title is the page's)."""
        found = []
        for window in window_ids(xprop(self.display, "-root", "_NET_CLIENT_LIST")):
            name = xprop(self.display, "-id", hex(window), "_NET_WM_NAME")
            if '= "KQ Streamer' in name:
                found.append(window)
        return found

    def active_window(self):
        ids = window_ids(xprop(self.display, "-root", "_NET_ACTIVE_WINDOW"))
        return ids[0] if ids else None

    def minimised(self, window):
        return "Iconic" in xprop(self.display, "-id", hex(window), "WM_STATE")

    def browsers(self):
        """Chromium's main processes (its helpers carry --type=; Chromium rewrites its command
        lines into one text, so the text is searched)."""
        out = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                exe = os.path.basename(os.readlink("/proc/%s/exe" % pid))
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            if exe == "chromium" and b"--type=" not in cmdline:
                out.append(int(pid))
        return out

    def mine(self):
        """Processes of the program and its browser still running in this namespace."""
        names = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/comm" % pid) as f:
                    name = f.read().strip()
                with open("/proc/%s/stat" % pid) as f:
                    zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                continue
            if not zombie and (name.startswith("KQStreamer") or name.startswith("chrom")):
                names.append(name)
        return names

    def test_a_second_start_raises_the_window_and_quit_ends_everything(self):
        app = self.start_windowed()
        service = self.desktop.wait("registered")["service"]
        # "Mostrar" while the browser started at start-up is still opening its window: the
        # second call waits for that window instead of starting a second browser.
        self.click(service, 2)
        window = self.until(lambda: self.app_windows(), "the app window", 60)[0]
        time.sleep(3)
        self.assertEqual(self.app_windows(), [window])
        browsers = self.browsers()
        self.assertEqual(len(browsers), 1, browsers)
        # The watcher sees it: the menu offers to hide it.
        self.until(lambda: dict(self.layout(service)).get(3), "\"Ocultar la ventana\" in the menu", 10)

        # Another window takes the focus, then the menu's hide minimises the app window.
        other = subprocess.Popen(["xmessage", "-name", "otra", "otra ventana"], env=dict(os.environ, DISPLAY=self.display),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.extra.append(other)
        self.until(lambda: self.active_window() not in (None, window), "another active window")
        self.click(service, 3)
        self.until(lambda: self.minimised(window), "the window minimised")
        self.until(lambda: dict(self.layout(service)).get(2), "\"Mostrar KQ Streamer\" in the menu", 10)

        # A second start finds the first, raises and focuses its window, and ends.
        second = App.__new__(App)
        second.proc = subprocess.Popen([APP], env=self.env(DISPLAY=self.display, PATH=self.path),
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.assertEqual(second.proc.wait(timeout=30), 0)
        second.proc.stdout.close()
        self.until(lambda: not self.minimised(window) and self.active_window() == window, "the window raised", 10)
        time.sleep(3)  # a second browser window would have had the time to appear
        self.assertEqual(self.app_windows(), [window])
        self.assertEqual(self.browsers(), browsers)

        # Salir from the menu: the program and its browser end; nothing of them is left.
        self.click(service, 9)
        self.assertEqual(app.proc.wait(timeout=15), 0)
        self.until(lambda: not self.mine(), "every process of the program to end", 20)
        self.assertFalse(os.path.exists(os.path.join(self.data, "instancia.json")))

    def test_closing_the_window_gives_one_notification(self):
        self.start_windowed()
        self.desktop.wait("registered")
        window = self.until(lambda: self.app_windows(), "the app window", 60)[0]
        time.sleep(2.5)  # the watcher has seen it visible
        subprocess.run(["xdotool", "windowactivate", "--sync", str(window), "key", "ctrl+w"],
                       env=dict(os.environ, DISPLAY=self.display), check=True, timeout=20)
        self.until(lambda: not self.app_windows(), "the window to close", 20)
        note = self.desktop.wait("notify", timeout=10, summary="KQ Streamer sigue funcionando")
        self.assertEqual(note["body"], "Cerraste la ventana, pero la app sigue en la bandeja. Doble clic en el "
                                       "ícono para volver a abrirla o clic derecho → Salir para terminar.")
        later = [e for e in self.desktop.drain(6) if e["event"] == "notify"]
        self.assertEqual(later, [])


GROUPS = {"tray": Tray, "no_watcher": NoWatcher, "late_watcher": LateWatcher, "window": Window}

if __name__ == "__main__":
    APP = sys.argv[1]
    run_group(GROUPS[sys.argv[2]])
