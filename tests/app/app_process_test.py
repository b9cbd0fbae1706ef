#!/usr/bin/env python3
"""The KQStreamer application as a process: start-up, local web API, guard, single instance, quit.

Usage: app_process_test.py PATH_TO_KQSTREAMER GROUP
Runs inside a private network namespace (the CMake test wraps it in `unshare -rn`); it refuses to
run when it sees any network interface other than loopback.
"""
import hashlib
import hmac
import http.client
import json
import os
import select
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

APP = None

STATE_KEYS = [
    "version", "demo", "streaming", "privacy", "last_error", "config", "channels", "audio_levels",
    "audio_capture", "network", "peers", "paired", "stats", "obs", "obs_ipc", "remote_obs", "gpu",
    "autostart", "monitors", "pairing",
]


def only_loopback():
    # /proc/net/dev lists the interfaces of this process's own network namespace.
    with open("/proc/net/dev") as f:
        names = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    return names == ["lo"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_page_port(proc, timeout):
    """Reads the program's standard output until the page address line; returns its port."""
    deadline = time.monotonic() + timeout
    buffer = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.1)
        if ready:
            chunk = os.read(proc.stdout.fileno(), 4096)
            if not chunk:
                break
            buffer += chunk
            for line in buffer.decode("utf-8", "replace").splitlines():
                if "página local en http://127.0.0.1:" in line:
                    return int(line.rsplit(":", 1)[1].strip().strip("/"))
    raise AssertionError("no page address; output so far: %r" % buffer)


class App:
    """One running application with its own data folder."""

    def __init__(self, data_dir, *args, port=None, extra_env=None):
        self.data_dir = data_dir
        self.requested_port = port or free_port()
        env = dict(os.environ)
        env["KQS_DATA"] = data_dir
        # Start at log-on and the plug-in installer write below HOME: never the real one.
        env["HOME"] = os.path.join(data_dir, "home")
        env.pop("XDG_CONFIG_HOME", None)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        # Never the desktop's own session bus: no icon appears on the tester's panel.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("XDG_RUNTIME_DIR", None)
        env.update(extra_env or {})
        self.proc = subprocess.Popen(
            [APP, "--port", str(self.requested_port), *args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.port = None
        self.lines = []

    def wait_address(self, timeout=20.0):
        """Reads standard output until the page address line; returns the bound port."""
        self.port = read_page_port(self.proc, timeout)
        return self.port

    def request(self, method, path, body=None, headers=None, host=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.putrequest(method, path, skip_host=not host, skip_accept_encoding=True)
        for name, value in (headers or []):
            conn.putheader(name, value)
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            conn.putheader("Content-Length", str(len(data)))
        conn.endheaders(data)
        response = conn.getresponse()
        raw = response.read()
        conn.close()
        return response, raw

    def json(self, method, path, body=None, headers=None):
        response, raw = self.request(method, path, body, headers)
        return response.status, json.loads(raw.decode("utf-8"), object_pairs_hook=list), response

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


def keys(pairs):
    return [k for k, _ in pairs]


def as_dict(pairs):
    return dict(pairs)


class AppTestCase(unittest.TestCase):
    def setUp(self):
        if not only_loopback():
            self.fail("refusing to start the application outside a private network namespace")
        self.tmp = tempfile.TemporaryDirectory()
        self.apps = []

    def tearDown(self):
        for app in self.apps:
            app.stop()
        self.tmp.cleanup()

    def start(self, *args, data_dir=None, port=None):
        app = App(data_dir or self.tmp.name, *args, port=port)
        self.apps.append(app)
        app.wait_address()
        return app


class VersionState(AppTestCase):
    def test_version_and_state_with_their_exact_keys(self):
        app = self.start("--no-window")
        response, raw = app.request("GET", "/api/version")
        self.assertEqual(response.status, 200)
        self.assertEqual(raw, b'{"app":"kqstreamer","name":"KQ Streamer","version":"0.1.23"}')
        self.assertEqual(response.getheader("Content-Type"), "application/json; charset=utf-8")
        self.assertEqual(response.getheader("Cache-Control"), "no-store")

        status, state, response = app.json("GET", "/api/state?x=1")
        self.assertEqual(status, 200)
        self.assertEqual(response.getheader("Cache-Control"), "no-store")
        self.assertEqual(keys(state), STATE_KEYS)
        values = as_dict(state)
        self.assertEqual(values["version"], "0.1.23")
        self.assertIs(values["demo"], False)
        self.assertIs(values["streaming"], False)
        self.assertIs(values["privacy"], False)
        self.assertIsNone(values["remote_obs"])
        self.assertEqual(len(values["config"]), 26)
        self.assertEqual(keys(values["network"]),
                         ["local_ip", "adapter_name", "is_wifi", "link_mbps", "warning"])
        self.assertEqual(keys(values["stats"]),
                         ["fps", "width", "height", "bitrate_mbps", "rtt_ms", "dropped_packets", "codec",
                          "hdr", "capture_mode", "privacy", "connected_peer"])
        self.assertEqual(keys(values["obs"]),
                         ["obs_installed", "obs_running", "plugin_installed", "plugin_bundled", "plugin_path"])
        self.assertEqual(keys(values["gpu"]), ["gpu_name", "is_nvidia", "hevc", "h264", "av1"])
        self.assertEqual(values["audio_capture"], [])
        self.assertEqual(keys(values["pairing"]), ["blocked", "blocked_s", "blocked_addresses"])
        self.assertIsInstance(values["autostart"], bool)

        # Start-up completed the settings and the channel list and wrote both back at once.
        config = as_dict(values["config"])
        self.assertEqual(len(config["device_id"]), 16)
        self.assertRegex(config["pin"], r"^[0-9]{4}$")
        with open(os.path.join(self.tmp.name, "config.json")) as f:
            self.assertEqual(json.load(f)["pin"], config["pin"])
        with open(os.path.join(self.tmp.name, "channels.json")) as f:
            self.assertEqual(len(json.load(f)), 3)
        self.assertEqual(len(values["channels"]), 3)

    def test_role_from_the_command_line_is_saved_and_a_bad_pin_renewed(self):
        with open(os.path.join(self.tmp.name, "config.json"), "w") as f:
            json.dump({"pin": "12345", "device_id": "00112233aabbccdd"}, f)
        app = self.start("--demo", "--no-window", "--role", "receiver")
        config = as_dict(as_dict(app.json("GET", "/api/state")[1])["config"])
        self.assertEqual(config["role"], "receiver")
        self.assertEqual(config["device_id"], "00112233aabbccdd")
        self.assertRegex(config["pin"], r"^[0-9]{4}$")
        with open(os.path.join(self.tmp.name, "config.json")) as f:
            saved = json.load(f)
        self.assertEqual((saved["role"], saved["pin"]), ("receiver", config["pin"]))
        # The receiving side refuses to stream.
        status, body, _ = app.json("POST", "/api/start")
        self.assertEqual((status, body), (400, [("ok", False),
                                                ("msg", "Esta computadora está en modo PC de Streaming (receptor).")]))

    def test_page_and_unknown_routes(self):
        app = self.start("--demo", "--no-window")
        response, raw = app.request("GET", "/")
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Content-Type"), "text/html; charset=utf-8")
        self.assertIn(b"KQ Streamer", raw)
        for method, path in [("GET", "/api/quit"), ("POST", "/"), ("HEAD", "/"),
                             ("GET", "/API/STATE"), ("GET", "/api/state/"), ("OPTIONS", "/api/state")]:
            response, raw = app.request(method, path)
            self.assertEqual(response.status, 404, (method, path))
            if method != "HEAD":
                self.assertEqual(raw, b'{"error":"not found"}')


class Actions(AppTestCase):
    def test_every_action_route_against_the_demo_session(self):
        app = self.start("--demo", "--no-window")
        self.assertEqual(app.json("POST", "/api/start")[:2], (200, [("ok", True)]))
        self.assertEqual(app.json("POST", "/api/start")[:2], (200, [("ok", True)]))
        state = as_dict(app.json("GET", "/api/state")[1])
        self.assertIs(state["demo"], True)
        self.assertIs(state["streaming"], True)
        self.assertEqual(state["last_error"], "")
        self.assertEqual(app.json("POST", "/api/stop")[:2], (200, [("ok", True)]))
        self.assertIs(as_dict(app.json("GET", "/api/state")[1])["streaming"], False)

        status, body, _ = app.json("POST", "/api/obs-remote-cmd", {"action": "pause"})
        self.assertEqual((status, body), (400, [("ok", False), ("error", "Acción no válida")]))
        status, body, _ = app.json("POST", "/api/obs-remote-cmd", {"action": "start_stream"})
        self.assertEqual((status, body), (400, [("ok", False), ("error", "No hay ningún OBS remoto detectado")]))

        status, body, _ = app.json("POST", "/api/channels", {"channels": {}})
        self.assertEqual((status, body), (400, [("ok", False), ("msg", "Lista inválida")]))
        status, body, _ = app.json("POST", "/api/channels", {"channels": [{}, {"id": 70000, "kind": "mic"}]})
        self.assertEqual(status, 200)
        stored = as_dict(body)["channels"]
        self.assertEqual([as_dict(c)["id"] for c in stored], [1, 4464])
        self.assertEqual([as_dict(c)["kind"] for c in stored], ["app_include", "mic"])
        with open(os.path.join(self.tmp.name, "channels.json")) as f:
            self.assertEqual([c["name"] for c in json.load(f)], ["Canal", "Canal"])

        status, body, _ = app.json("POST", "/api/privacy")
        self.assertEqual((status, body), (200, [("ok", True), ("privacy", True)]))
        self.assertIs(as_dict(app.json("GET", "/api/state")[1])["privacy"], True)
        self.assertEqual(app.json("POST", "/api/privacy")[1], [("ok", True), ("privacy", False)])

        pin_before = as_dict(as_dict(app.json("GET", "/api/state")[1])["config"])["pin"]
        other_pin = "1111" if pin_before != "1111" else "2222"
        status, body, _ = app.json("POST", "/api/settings", {"fps": 500, "lang": "en", "pin": other_pin})
        self.assertEqual(status, 200)
        config = as_dict(as_dict(body)["config"])
        self.assertEqual((config["fps"], config["lang"]), (120, "en"))
        self.assertEqual(config["pin"], pin_before)  # the PIN is not a setting of this route
        with open(os.path.join(self.tmp.name, "config.json")) as f:
            self.assertEqual(json.load(f)["fps"], 120)

        status, body, _ = app.json("POST", "/api/pin/regen")
        pin = as_dict(body)["pin"]
        self.assertEqual(status, 200)
        self.assertRegex(pin, r"^[0-9]{4}$")
        with open(os.path.join(self.tmp.name, "config.json")) as f:
            self.assertEqual(json.load(f)["pin"], pin)

        # A remote OBS command to the target peer goes out as one "KQC1" datagram.
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as obs:
            obs.bind(("127.0.0.1", 47922))
            obs.settimeout(5)
            app.json("POST", "/api/settings", {"target_peer_ip": "127.0.0.1"})
            status, body, _ = app.json("POST", "/api/obs-remote-cmd", {"action": "stop_record"})
            self.assertEqual((status, body), (200, [("ok", True)]))
            self.assertEqual(obs.recv(2048), b'KQC1{"action":"stop_record"}')

        # Pairing with nobody there fails with the pairing client's text.
        status, body, _ = app.json("POST", "/api/pair", {"ip": "127.0.0.1", "pin": "1234"})
        self.assertEqual(status, 400)
        self.assertEqual(keys(body), ["ok", "msg"])
        self.assertIs(as_dict(body)["ok"], False)

    def test_the_demo_session_fills_figures_and_meters(self):
        app = self.start("--demo", "--no-window")
        app.json("POST", "/api/start")
        deadline = time.monotonic() + 5
        state = {}
        while time.monotonic() < deadline:
            state = as_dict(app.json("GET", "/api/state")[1])
            if as_dict(state["stats"])["fps"] > 0 and len(state["audio_levels"]) == 3:
                break
            time.sleep(0.1)
        stats = as_dict(state["stats"])
        self.assertGreater(stats["fps"], 0)
        self.assertGreater(stats["width"], 0)
        self.assertEqual(sorted(k for k, _ in state["audio_levels"]), ["1", "2", "3"])
        for _, level in state["audio_levels"]:
            self.assertTrue(0 <= level <= 1)
        app.json("POST", "/api/stop")
        state = as_dict(app.json("GET", "/api/state")[1])
        self.assertIs(state["streaming"], False)
        time.sleep(0.6)  # longer than the simulator's period: no figures come back after a stop
        self.assertEqual(as_dict(as_dict(app.json("GET", "/api/state")[1])["stats"])["fps"], 0)

        # Routes whose subsystem is not in this build say so, and never with a success.
        for path in ["/api/update/check", "/api/update/install", "/api/update/dismiss",
                     "/api/autostart", "/api/obs-plugin/install"]:
            status, body, _ = app.json("POST", path)
            self.assertIn(status, (200, 400, 501), path)
            if status == 501:
                self.assertEqual(keys(body), ["ok", "msg"], path)
                self.assertIs(as_dict(body)["ok"], False)
        for path in ["/api/update", "/api/devices"]:
            status, body, _ = app.json("GET", path)
            self.assertIn(status, (200, 501), path)


class Guard(AppTestCase):
    def test_foreign_host_and_origin_get_403(self):
        app = self.start("--demo", "--no-window")
        port = app.port
        refused = [
            [("Host", "evil.example")],
            [("Host", "127.0.0.1.evil:80")],
            [("Host", "Localhost:%d" % port)],
            [("Host", "localhost:%d" % (port + 1))],
            [("Host", "127.0.0.1:%d" % port), ("Origin", "http://evil.example")],
            [("Host", "127.0.0.1:%d" % port), ("Origin", "http://127.0.0.1:%d" % (port + 1))],
            [("Host", "127.0.0.1:%d" % port), ("Origin", "null")],
            [("Host", "127.0.0.1:%d" % port), ("Origin", "https://127.0.0.1:%d" % port)],
        ]
        for headers in refused:
            response, raw = app.request("POST", "/api/start", headers=headers, host=False)
            self.assertEqual(response.status, 403, headers)
            self.assertEqual(raw, b'{"error":"forbidden"}')
            self.assertEqual(response.getheader("Cache-Control"), "no-store")
        # Nothing of the refused starts happened.
        self.assertIs(as_dict(app.json("GET", "/api/state")[1])["streaming"], False)

        allowed = [
            [("Host", "127.0.0.1:%d" % port)],
            [("Host", "localhost:%d" % port), ("Origin", "http://localhost:%d" % port)],
            [("Host", "127.0.0.1"), ("Origin", "http://127.0.0.1:%d" % port)],
            [],
        ]
        for headers in allowed:
            response, _ = app.request("GET", "/api/version", headers=headers, host=False)
            self.assertEqual(response.status, 200, headers)


class SingleInstance(AppTestCase):
    def test_second_start_finds_the_first_and_exits(self):
        first = self.start("--no-window")
        with open(os.path.join(self.tmp.name, "instancia.json"), "rb") as f:
            text = f.read()
        self.assertEqual(text, b'{"pid":%d,"port":%d,"version":"0.1.23"}' % (first.proc.pid, first.port))

        env = dict(os.environ, KQS_DATA=self.tmp.name)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        # Never the desktop's own session bus: no icon appears on the tester's panel.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("XDG_RUNTIME_DIR", None)
        second = subprocess.run([APP, "--port", str(free_port())], env=env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0)
        # It raised (here: showed the address of) the first instance's window and started nothing.
        self.assertIn(("http://127.0.0.1:%d/" % first.port).encode(), second.stdout)
        self.assertNotIn("página local".encode(), second.stdout)
        self.assertIsNone(first.proc.poll())
        with open(os.path.join(self.tmp.name, "instancia.json"), "rb") as f:
            self.assertEqual(f.read(), text)

    def test_a_stale_file_does_not_stop_a_start(self):
        dead = free_port()
        with open(os.path.join(self.tmp.name, "instancia.json"), "w") as f:
            f.write('{"pid":1,"port":%d,"version":"0.1.23"}' % dead)
        app = self.start()
        with open(os.path.join(self.tmp.name, "instancia.json")) as f:
            self.assertEqual(json.load(f)["pid"], app.proc.pid)

    def test_demo_writes_no_instance_file(self):
        self.start("--demo", "--no-window")
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "instancia.json")))


class Quit(AppTestCase):
    def test_quit_answers_then_ends_with_code_0_and_removes_the_file(self):
        app = self.start("--no-window")
        path = os.path.join(self.tmp.name, "instancia.json")
        self.assertTrue(os.path.exists(path))
        status, body, _ = app.json("POST", "/api/quit")
        self.assertEqual((status, body), (200, [("ok", True)]))
        self.assertEqual(app.proc.wait(timeout=10), 0)
        self.assertFalse(os.path.exists(path))

    def test_quit_leaves_a_file_of_another_instance(self):
        app = self.start("--no-window")
        path = os.path.join(self.tmp.name, "instancia.json")
        with open(path, "w") as f:
            f.write('{"pid":%d,"port":1,"version":"0.1.23"}' % (app.proc.pid + 1))
        app.json("POST", "/api/quit")
        self.assertEqual(app.proc.wait(timeout=10), 0)
        self.assertTrue(os.path.exists(path))


class Ports(AppTestCase):
    def test_a_taken_port_moves_to_the_next(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            if port > 65000:
                self.skipTest("port too high for this check")
            app = self.start("--demo", "--no-window", port=port)
            self.assertEqual(app.port, port + 1)

    def test_a_start_port_above_65510_is_fatal(self):
        env = dict(os.environ, KQS_DATA=self.tmp.name)
        result = subprocess.run([APP, "--demo", "--no-window", "--port", "65511"], env=env,
                                capture_output=True, timeout=30)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("No se pudo iniciar servidor HTTP local".encode(), result.stderr)


def control_exchange(source, message, port=47921):
    """Connects from `source` (a 127.x address of the namespace) and returns (socket, challenge)."""
    conn = socket.socket()
    conn.settimeout(5)
    conn.bind((source, 0))
    conn.connect(("127.0.0.1", port))
    send_control(conn, message)
    return conn, read_control(conn)


def send_control(conn, message):
    body = json.dumps(message).encode()
    conn.sendall(struct.pack(">I", len(body)) + body)


def read_control(conn):
    def exact(n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise AssertionError("connection closed")
            data += chunk
        return data
    (length,) = struct.unpack(">I", exact(4))
    return json.loads(exact(length).decode("utf-8"))


def try_pin(source, pin, device_id="intruso"):
    """One pairing attempt from `source`; returns the pair_response."""
    hello = {"type": "hello", "device_id": device_id, "name": "X", "os": "windows", "role": "receiver",
             "version": "0.1.23"}
    conn, challenge = control_exchange(source, hello)
    with conn:
        proof = hmac.new(pin.encode(), (challenge["nonce"] + ":" + device_id).encode(), hashlib.sha256).hexdigest()
        send_control(conn, {"type": "pair_request", "device_id": device_id, "name": "X", "pin_proof": proof})
        return read_control(conn)


def timed_version(port, timeout=5.0):
    """One GET /api/version on a new connection; returns the seconds it took."""
    began = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("GET", "/api/version")
    response = conn.getresponse()
    body = response.read()
    conn.close()
    if response.status != 200 or b"kqstreamer" not in body:
        raise AssertionError("unexpected answer %d %r" % (response.status, body))
    return time.monotonic() - began


class Crowd:
    """Local connections that hold the page's server: idle, trickling or reconnecting."""

    def __init__(self, port, count, kind):
        self.port, self.kind = port, kind
        self.stop = False
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def run(self):
        while not self.stop:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    if self.kind == "trickle":
                        s.sendall(b"GET /api/state HTTP/1.1\r\nX-Slow: ")
                    while not self.stop:
                        if self.kind == "trickle":
                            s.sendall(b"a")
                        ready, _, _ = select.select([s], [], [], 0.5)
                        if ready and not s.recv(4096):
                            break  # closed by the server
            except OSError:
                pass
            if self.kind != "reconnect":
                while not self.stop:
                    time.sleep(0.1)

    def end(self):
        self.stop = True
        for t in self.threads:
            t.join(timeout=5)


class Hostile(AppTestCase):
    def test_guesses_from_many_addresses_block_pairing_for_everyone(self):
        app = self.start("--no-window")
        pin = as_dict(as_dict(app.json("GET", "/api/state")[1])["config"])["pin"]
        wrong = [p for p in ("%04d" % n for n in range(10000)) if p != pin]
        answers = []
        deadline = time.monotonic() + 20
        for i in range(30):
            while True:  # the control server may still be starting
                try:
                    answers.append(try_pin("127.0.%d.%d" % (1 + i // 200, 2 + i % 200), wrong[i]))
                    break
                except ConnectionRefusedError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
        self.assertTrue(all(a["type"] == "pair_response" and a["ok"] is False for a in answers))
        blocked = ("Demasiados intentos fallidos: el emparejamiento está bloqueado por un tiempo; un PIN "
                   "nuevo en la otra computadora lo desbloquea")
        self.assertEqual([a["error"] for a in answers[:20]], ["PIN incorrecto"] * 20)
        self.assertEqual([a["error"] for a in answers[20:]], [blocked] * 10)
        # The right PIN from an address that never guessed is refused too.
        right = try_pin("127.0.50.1", pin)
        self.assertEqual((right["ok"], right["token"], right["error"]), (False, "", blocked))
        paired = os.path.join(self.tmp.name, "paired.json")
        if os.path.exists(paired):
            with open(paired, "rb") as f:
                self.assertNotIn(b"intruso", f.read())

    def test_the_page_answers_while_local_connections_crowd_it(self):
        app = self.start("--demo", "--no-window")
        for kind in ("idle", "trickle", "reconnect"):
            crowd = Crowd(app.port, 100, kind)
            try:
                time.sleep(1.0)
                answered = 0
                slowest = 0.0
                for _ in range(40):
                    try:
                        slowest = max(slowest, timed_version(app.port, timeout=2.0))
                        answered += 1
                    except (OSError, http.client.HTTPException, AssertionError):
                        pass
                self.assertEqual(answered, 40, kind)
                self.assertLess(slowest, 1.0, kind)
            finally:
                crowd.end()

    def test_a_slow_action_does_not_hold_the_page(self):
        # A computer that takes the control connection and never answers: pairing with it waits
        # for the challenge. Its address is routed to this namespace's loopback without being an
        # address of an interface, so the program takes it for another computer.
        subprocess.run(["ip", "route", "replace", "local", "10.77.0.9/32", "dev", "lo", "table", "local"],
                       check=True)
        silent = socket.socket()
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        silent.bind(("10.77.0.9", 47921))
        silent.listen(4)
        try:
            app = self.start("--demo", "--no-window")
            result = {}
            pairing = threading.Thread(target=lambda: result.update(
                answer=app.json("POST", "/api/pair", {"ip": "10.77.0.9", "pin": "1234"})[:2]))
            began = time.monotonic()
            pairing.start()
            time.sleep(0.3)
            self.assertLess(timed_version(app.port), 1.0)
            status, state, _ = app.json("GET", "/api/state")
            self.assertEqual(status, 200)
            self.assertTrue(pairing.is_alive(), "the pairing should still be waiting")
            pairing.join(timeout=20)
            self.assertGreater(time.monotonic() - began, 2.0)
            self.assertEqual(result["answer"][0], 400)
        finally:
            silent.close()

    def test_the_page_refuses_to_be_framed(self):
        app = self.start("--demo", "--no-window")
        for path in ("/", "/index.html"):
            response, _ = app.request("GET", path)
            self.assertEqual(response.getheader("X-Frame-Options"), "DENY")
            self.assertEqual(response.getheader("Content-Security-Policy"), "frame-ancestors 'none'")

    def test_a_huge_device_name_and_channel_list_still_leave_readable_beacons(self):
        # Broadcasts on the namespace's loopback reach a listener beside the program's own.
        route = subprocess.run(["ip", "route", "add", "255.255.255.255/32", "dev", "lo"], capture_output=True)
        if route.returncode != 0 and b"File exists" not in route.stderr:
            self.skipTest("no broadcast route in this namespace: %r" % route.stderr)
        heard = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        heard.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        heard.bind(("0.0.0.0", 47920))
        heard.settimeout(0.5)
        try:
            app = self.start("--no-window")
            device_id = as_dict(as_dict(app.json("GET", "/api/state")[1])["config"])["device_id"]
            name = "\u202eSala " + "x" * 70000
            status, body, _ = app.json("POST", "/api/settings", {"device_name": name})
            self.assertEqual(status, 200)
            stored = as_dict(as_dict(body)["config"])["device_name"]
            self.assertEqual(stored, ("Sala " + "x" * 70000)[:64])
            channels = [{"id": i + 1, "name": "Canal %d " % i + "y" * 300} for i in range(200)]
            self.assertEqual(app.json("POST", "/api/channels", {"channels": channels})[0], 200)
            deadline = time.monotonic() + 10
            beacon = None
            while time.monotonic() < deadline and beacon is None:
                try:
                    data, _ = heard.recvfrom(65536)
                except socket.timeout:
                    continue
                text = json.loads(data.decode("utf-8"))
                fields = text if isinstance(text, dict) else {}
                if fields.get("device_id") == device_id and fields.get("name") == stored and fields.get("channels"):
                    beacon = (data, fields)
            self.assertIsNotNone(beacon, "no beacon with the new name and channels")
            data, fields = beacon
            self.assertLessEqual(len(data), 8192)
            self.assertEqual([c["id"] for c in fields["channels"]], list(range(1, len(fields["channels"]) + 1)))
        finally:
            heard.close()

    def test_temporary_files_left_by_a_killed_save_are_removed_at_start(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        live = os.getpid()
        update = os.path.join(self.tmp.name, "actualizacion")
        os.makedirs(update)
        files = {
            "config.json.%d.7.tmp" % dead.pid: False,        # holds the PIN; its writer is gone
            "paired.json.%d.0.tmp" % dead.pid: False,
            "channels.json.%d.2.tmp" % live: True,           # a running process may still rename it
            "config.json.%d.9.tmp" % live: False,            # but not an hour-old one
            "notas.tmp": True,                               # not a name the program makes
            "config.json.x.1.tmp": True,
            os.path.join("actualizacion", "estado.json.%d.1.tmp" % dead.pid): False,
        }
        for name in files:
            path = os.path.join(self.tmp.name, name)
            with open(path, "w") as f:
                f.write('{"pin":"1234"}')
            os.chmod(path, 0o600)
        hour_ago = time.time() - 3600
        os.utime(os.path.join(self.tmp.name, "config.json.%d.9.tmp" % live), (hour_ago, hour_ago))
        self.start("--demo", "--no-window")
        for name, kept in files.items():
            self.assertEqual(os.path.exists(os.path.join(self.tmp.name, name)), kept, name)

    def test_hostile_values_of_the_web_patches(self):
        app = self.start("--demo", "--no-window")
        status, body, _ = app.json("POST", "/api/channels", {"channels": [{"name": "Juego", "gain": 1.5}]})
        self.assertEqual(status, 200)
        response, raw = app.request("POST", "/api/channels", b'{"channels":[{"name":"Roto","gain":1e39}]}')
        self.assertEqual((response.status, raw), (400, '{"ok":false,"msg":"Lista inválida"}'.encode()))
        status, body, _ = app.json("POST", "/api/settings",
                                   {"device_name": "Sala\u0000\u001b[2J\r\n", "return_audio_volume": 1e39})
        self.assertEqual(status, 200)
        config = as_dict(as_dict(body)["config"])
        self.assertEqual((config["device_name"], config["return_audio_volume"]), ("Sala[2J", 2.0))
        path = os.path.join(self.tmp.name, "config.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        app.stop()

        # After a restart the user's channels are still there, nothing was moved aside.
        again = self.start("--demo", "--no-window")
        channels = as_dict(again.json("GET", "/api/state")[1])["channels"]
        self.assertEqual([(as_dict(c)["name"], as_dict(c)["gain"]) for c in channels], [("Juego", 1.5)])
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "channels.json.bad")))
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "config.json.bad")))
        self.assertEqual(as_dict(as_dict(again.json("GET", "/api/state")[1])["config"])["device_name"], "Sala[2J")


GROUPS = {
    "hostile": Hostile,
    "version_state": VersionState,
    "actions": Actions,
    "guard": Guard,
    "single_instance": SingleInstance,
    "quit": Quit,
    "ports": Ports,
}


def run_group(group):
    """Runs one group of tests and ends the process with its outcome."""
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(group)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    APP = sys.argv[1]
    run_group(GROUPS[sys.argv[2]])
