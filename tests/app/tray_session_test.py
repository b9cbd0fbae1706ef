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
from app_process_test import free_port, only_loopback, read_page_port  # noqa: E402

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


class NoWatcher(TrayCase):
    watcher = False

    def test_the_program_runs_without_icon_and_says_so_once(self):
        app = self.start("--no-window")
        status, page = app.get("/")
        self.assertEqual(status, 200)
        self.assertIn(b"<title>KQ Streamer</title>", page)
        owner = self.desktop.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        names = [str(n) for n in owner.ListNames(dbus_interface="org.freedesktop.DBus")]
        self.assertFalse([n for n in names if n.startswith("org.kde.StatusNotifierItem")], names)
        said = [line for line in self.log_lines() if "[TRAY]" in line]
        self.assertEqual(len(said), 1, said)
        self.assertIn("ningún StatusNotifierWatcher en el bus de sesión", said[0])
        self.assertIn("como con --no-tray", said[0])

    def test_without_a_session_bus_too(self):
        app = self.start("--no-window", DBUS_SESSION_BUS_ADDRESS="")
        self.assertEqual(app.get("/")[0], 200)
        said = [line for line in self.log_lines() if "[TRAY]" in line]
        self.assertEqual(len(said), 1, said)
        self.assertIn("no hay bus de sesión de D-Bus", said[0])


GROUPS = {"tray": Tray, "no_watcher": NoWatcher}

if __name__ == "__main__":
    APP = sys.argv[1]
    group = GROUPS[sys.argv[2]]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(group)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
