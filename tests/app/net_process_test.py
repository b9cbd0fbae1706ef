#!/usr/bin/env python3
"""The application's network side as a process: the LAN address without a default route, pairing
with itself, pairing blocks lifted by a new PIN, a real peer served while other hosts crowd the
control port, the channels' capture state, and --help.

Usage: net_process_test.py PATH_TO_KQSTREAMER GROUP
Runs inside a private network namespace (the CMake test wraps it in `unshare -rn`); it refuses to
run when it sees any network interface other than loopback before it adds its own. The only
interfaces it adds are a veth pair whose two ends both stay inside the namespace.
"""
import hashlib
import hmac
import json
import multiprocessing
import os
import select
import shutil
import subprocess
import sys
import socket
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_process_test as base  # noqa: E402
from app_process_test import (AppTestCase, as_dict, keys, only_loopback, read_control,  # noqa: E402
                              send_control, try_pin)
from privacy_session_test import start_xvfb, wait_for  # noqa: E402

SELF_PAIRING = "Esa es esta misma computadora: escribe la IP y el PIN de la otra computadora"
BLOCKED = ("Demasiados intentos fallidos: el emparejamiento está bloqueado por un tiempo; un PIN nuevo en la "
           "otra computadora lo desbloquea")


def state_of(app):
    return as_dict(app.json("GET", "/api/state")[1])


def read_log(data_dir):
    path = os.path.join(data_dir, "kqstreamer.log")
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def try_pin_when_up(source, pin, device_id="intruso", timeout=20.0):
    """try_pin, waiting for the control server to listen."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return try_pin(source, pin, device_id)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


class LanAddress(AppTestCase):
    """A computer on a cable or switch without a router: no default route, one private address."""

    def setUp(self):
        super().setUp()
        for command in (["ip", "link", "add", "kqcable", "type", "veth", "peer", "name", "kqpeer"],
                        ["ip", "addr", "add", "192.168.77.5/24", "dev", "kqcable"],
                        ["ip", "link", "set", "kqpeer", "up"],
                        ["ip", "link", "set", "kqcable", "up"]):
            subprocess.run(command, check=True)
        self.addCleanup(subprocess.run, ["ip", "link", "del", "kqcable"], check=False)

    def test_the_interface_address_is_announced_and_pairing_with_it_is_refused(self):
        app = self.start("--no-window")
        self.assertEqual(as_dict(state_of(app)["network"])["local_ip"], "192.168.77.5")

        # The user types this computer's own address (shown on its page), or loopback.
        for ip in ("192.168.77.5", "127.0.0.1", "[::1]"):
            status, body, _ = app.json("POST", "/api/pair", {"ip": ip, "pin": "1234"})
            self.assertEqual((status, body), (400, [("ok", False), ("msg", SELF_PAIRING)]), ip)
        state = state_of(app)
        self.assertEqual(state["paired"], [])
        self.assertEqual(as_dict(state["config"])["target_peer_ip"], "")
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "paired.json")))
        self.assertNotIn("[CONTROL] Saludo de", read_log(self.tmp.name), "no connection was made")


class PairingBlock(AppTestCase):
    def test_a_new_pin_lifts_a_block_of_everyone(self):
        app = self.start("--no-window")
        state = state_of(app)
        self.assertEqual(state["pairing"], [("blocked", False), ("blocked_s", 0), ("blocked_addresses", 0)])
        pin = as_dict(state["config"])["pin"]
        wrong = [p for p in ("%04d" % n for n in range(10000)) if p != pin]
        answers = [try_pin_when_up("127.0.1.%d" % (2 + i), wrong[i]) for i in range(20)]
        self.assertEqual([a["error"] for a in answers], ["PIN incorrecto"] * 20)

        # One host keeps pairing blocked for everyone: the right PIN is refused, and the page
        # says so.
        right = try_pin("127.0.2.1", pin, "sala")
        self.assertEqual((right["ok"], right["error"]), (False, BLOCKED))
        pairing = as_dict(state_of(app)["pairing"])
        self.assertIs(pairing["blocked"], True)
        self.assertTrue(55 <= pairing["blocked_s"] <= 60, pairing)

        # The user's way out: a new PIN on the page lifts the block at once.
        status, body, _ = app.json("POST", "/api/pin/regen", {})
        self.assertEqual(status, 200)
        new_pin = as_dict(body)["pin"]
        self.assertIs(as_dict(state_of(app)["pairing"])["blocked"], False)
        old = try_pin("127.0.2.2", pin, "sala")
        self.assertEqual((old["ok"], old["error"]), (False, "PIN incorrecto") if pin != new_pin else (True, ""))
        fresh = try_pin("127.0.2.3", new_pin, "sala")
        self.assertEqual((fresh["ok"], fresh["error"]), (True, ""))
        self.assertEqual(len(fresh["token"]), 48)

        log = read_log(self.tmp.name)
        self.assertEqual(log.count("Emparejamiento bloqueado para todos los equipos durante 60 s"), 1)
        self.assertEqual(log.count("PIN nuevo: se levantan los bloqueos de emparejamiento"), 1)


class Rotators:
    """Hosts that hold the control port: `per_address` connections from each address, each
    opened again as soon as the server closes it. With `hello` each connection says hello first,
    with `ping` it sends a ping instead; with neither the connection stays silent. They run in a
    process of their own, as other computers would: the real peer's requests never wait behind
    their threads."""

    def __init__(self, addresses, per_address, port=47921, hello=True, ping=False):
        context = multiprocessing.get_context("fork")  # started before this process has threads
        self.port = port
        self.hello = hello
        self.ping = ping
        self.stopping = context.Event()
        self.connected = context.Value("L", 0)
        self.process = context.Process(target=self.run_all, args=(addresses, per_address), daemon=True)
        self.process.start()

    @property
    def connects(self):
        return self.connected.value

    def run_all(self, addresses, per_address):
        threads = [threading.Thread(target=self.run, args=(a,), daemon=True)
                   for a in addresses for _ in range(per_address)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def run(self, source):
        hello = {"type": "hello", "device_id": "rotador", "name": "R", "os": "windows", "role": "receiver",
                 "version": "0.1.23"}
        while not self.stopping.is_set():
            try:
                with socket.socket() as s:
                    s.settimeout(5)
                    s.bind((source, 0))
                    s.connect(("127.0.0.1", self.port))
                    with self.connected.get_lock():
                        self.connected.value += 1
                    if self.ping:
                        send_control(s, {"type": "ping", "ts_us": 1})
                    elif self.hello:
                        send_control(s, hello)
                    while not self.stopping.is_set():
                        ready, _, _ = select.select([s], [], [], 0.5)
                        if ready and not s.recv(4096):
                            break  # closed by the server: open it again at once
            except OSError:
                time.sleep(0.01)

    def end(self):
        self.stopping.set()
        self.process.join(timeout=20)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()


def connect_from(source, delay):
    """A control connection from `source`, after which its peer waits `delay` seconds before
    its first bytes, as a peer on a busy computer does."""
    conn = socket.socket()
    conn.settimeout(10)
    conn.bind((source, 0))
    conn.connect(("127.0.0.1", 47921))
    if delay > 0:
        time.sleep(delay)
    return conn


def authenticate(source, device_id, token, delay=0.0):
    """One "auth" from `source` on a new connection; returns the answer."""
    with connect_from(source, delay) as conn:
        send_control(conn, {"type": "auth", "device_id": device_id, "token": token, "udp_media_port": 47922,
                            "udp_return_port": 47923})
        return read_control(conn)


def pair(source, pin, device_id, delay=0.0):
    """One pairing from `source` on a new connection; returns the pair_response."""
    with connect_from(source, delay) as conn:
        send_control(conn, {"type": "hello", "device_id": device_id, "name": "Sala", "os": "windows",
                            "role": "receiver", "version": "0.1.23"})
        nonce = read_control(conn)["nonce"]
        proof = hmac.new(pin.encode(), (nonce + ":" + device_id).encode(), hashlib.sha256).hexdigest()
        send_control(conn, {"type": "pair_request", "device_id": device_id, "name": "Sala", "pin_proof": proof})
        return read_control(conn)


def real_peer_attempts(pin, token, attempts, delay=0.0):
    """The real peer at 127.0.9.1, paired with `token`, alternates an "auth" with the last token
    it received and a new pairing, half a second apart, each `delay` seconds after connecting.
    Returns, for each attempt, "ok" or what went wrong."""
    outcomes = []
    for attempt in range(attempts):
        try:
            if attempt % 2 == 0:
                answer = authenticate("127.0.9.1", "sala", token, delay)
                ok = answer.get("type") == "auth_result" and answer.get("ok") is True
            else:
                answer = pair("127.0.9.1", pin, "sala", delay)
                ok = answer.get("type") == "pair_response" and answer.get("ok") is True
                if ok:
                    token = answer["token"]
            outcomes.append("ok" if ok else "answer %s: %s" % (answer.get("type"), answer.get("error")))
        except (OSError, AssertionError, ValueError, KeyError) as e:
            outcomes.append("lost: %r" % e)
        time.sleep(0.5)
    return outcomes


class ControlCrowd(AppTestCase):
    def real_peer_among(self, crowd, attempts, delay=0.0):
        """The real peer pairs once, then, while `crowd` runs, makes `attempts` (see
        real_peer_attempts). Returns their outcomes and how many connections the crowd made."""
        app = self.start("--no-window")
        pin = as_dict(state_of(app)["config"])["pin"]
        first = try_pin_when_up("127.0.9.1", pin, "sala")
        self.assertIs(first["ok"], True)
        rotators = crowd()
        try:
            time.sleep(7.0)  # past the time an unsettled connection is given
            outcomes = real_peer_attempts(pin, first["token"], attempts, delay)
            connects = rotators.connects
        finally:
            rotators.end()
        # Whatever was answered was answered right: above all, the server never holds a token
        # from a pairing whose answer the peer did not get, which would refuse its next "auth".
        self.assertEqual([o for o in outcomes if o.startswith("answer")], [], outcomes)
        return outcomes, connects

    def test_a_real_peer_is_served_while_ten_addresses_rotate_their_connections(self):
        # Ten hosts with four connections each (more than the server's table) say hello and
        # reopen every connection the server closes.
        outcomes, connects = self.real_peer_among(
            lambda: Rotators(["127.0.8.%d" % (1 + i) for i in range(10)], 4), 10)
        self.assertGreater(connects, 80, "the crowd kept reopening its connections")
        self.assertGreaterEqual(outcomes.count("ok"), 9, outcomes)

    def test_a_real_peer_is_served_while_a_hundred_addresses_each_hold_a_silent_connection(self):
        # A hundred hosts, one connection each (together three times the server's table), that
        # never send a request and reopen every connection the server closes: every one of them
        # ties with the real peer for the address holding the most.
        outcomes, connects = self.real_peer_among(
            lambda: Rotators(["127.0.8.%d" % (1 + i) for i in range(100)], 1, hello=False), 20)
        self.assertGreater(connects, 1000, "the crowd kept reopening its connections")
        self.assertEqual(outcomes, ["ok"] * 20)
    def test_a_peer_slow_to_speak_is_served_while_a_hundred_addresses_ping_on_four_connections_each(self):
        # A hundred hosts, four connections each, that ping on every connection and reopen every
        # connection the server closes; the peer's first bytes come 100 ms after it connects, as
        # on a busy computer.
        outcomes, connects = self.real_peer_among(
            lambda: Rotators(["127.0.8.%d" % (1 + i) for i in range(100)], 4, ping=True), 20, delay=0.1)
        self.assertGreater(connects, 1000, "the crowd kept reopening its connections")
        self.assertGreaterEqual(outcomes.count("ok"), 16, outcomes)


class CaptureState(unittest.TestCase):
    """Channels that cannot capture (no PulseAudio to reach) say so in the state."""

    def setUp(self):
        if not only_loopback():
            self.fail("refusing to start the application outside a private network namespace")
        if shutil.which("Xvfb") is None:
            self.skipTest("Xvfb is not installed")
        self.tmp = tempfile.TemporaryDirectory()
        self.xvfb, self.display = start_xvfb()
        self.app = None

    def tearDown(self):
        if self.app is not None:
            self.app.stop()
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)
        self.tmp.cleanup()

    def test_each_channel_shows_whether_it_captures_waits_or_fails(self):
        data = self.tmp.name
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"codec": "h264", "fps": 30, "bitrate_mbps": 5, "resolution": "native",
                       "target_peer_ip": "127.0.0.1", "check_updates": False}, f)
        with open(os.path.join(data, "channels.json"), "w") as f:
            json.dump([{"id": 1, "name": "Juego", "kind": "app_include", "target": "juego-que-no-corre.exe",
                        "muted": False, "gain": 1.0},
                       {"id": 2, "name": "Micro", "kind": "mic", "target": "", "muted": False, "gain": 1.0}], f)
        # A PulseAudio server that is not there: every connection is refused.
        self.app = base.App(data, "--no-window", extra_env={
            "PULSE_SERVER": "unix:" + os.path.join(data, "no-pulse-here"), "DISPLAY": self.display})
        self.app.wait_address()
        self.assertEqual(as_dict(state_of(self.app))["audio_capture"], [])
        status, body, _ = self.app.json("POST", "/api/start")
        self.assertEqual(as_dict(body).get("ok"), True, body)

        def capture():
            return {k: as_dict(v) for k, v in as_dict(state_of(self.app))["audio_capture"]}

        self.assertTrue(wait_for(lambda: set(capture()) == {"1", "2"}), capture())
        states = capture()
        self.assertEqual(states["1"], {"state": "waiting", "text": "Esperando que abra juego-que-no-corre.exe"})
        self.assertEqual(states["2"]["state"], "error")
        self.assertIn("PulseAudio", states["2"]["text"])
        # Beside the levels, which stay as they were.
        pairs = self.app.json("GET", "/api/state")[1]
        self.assertEqual(keys(pairs)[7:9], ["audio_levels", "audio_capture"])
        state = as_dict(pairs)
        self.assertEqual(as_dict(state["audio_levels"]), {"1": 0.0, "2": 0.0})

        self.app.json("POST", "/api/stop")
        self.assertTrue(wait_for(lambda: capture() == {}), capture())


class Help(unittest.TestCase):
    def test_help_prints_the_options_and_ends_before_anything_else(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data")
            env = dict(os.environ, KQS_DATA=data, HOME=os.path.join(tmp, "home"))
            env.pop("DISPLAY", None)
            outputs = []
            for option in ("--help", "-h"):
                done = subprocess.run([base.APP, "--demo", option, "--port", "1"], env=env, capture_output=True,
                                      timeout=10)
                self.assertEqual(done.returncode, 0, done.stderr)
                outputs.append(done.stdout.decode("utf-8"))
            self.assertEqual(outputs[0], outputs[1])
            lines = outputs[0].splitlines()
            for option in ("--help, -h", "--port", "--role", "--no-window", "--startup", "--no-tray", "--demo",
                           "--uninstall", "--yes, --si", "--no-elevate", "--apply-update"):
                self.assertEqual(sum(1 for line in lines if line.strip().startswith(option + " ")), 1, option)
            self.assertFalse(os.path.exists(data), "nothing was written")
            self.assertFalse(os.path.exists(os.path.join(tmp, "home")))

    def test_unknown_options_stay_ignored(self):
        with tempfile.TemporaryDirectory() as tmp:
            app = base.App(tmp, "--demo", "--no-window", "--una-opcion-nueva", "--help-me")
            try:
                app.wait_address()
                self.assertEqual(app.json("GET", "/api/version")[0], 200)
            finally:
                app.stop()


GROUPS = {"lan_address": LanAddress, "pairing_block": PairingBlock, "control_crowd": ControlCrowd,
          "capture_state": CaptureState, "help": Help}

if __name__ == "__main__":
    base.APP = os.path.abspath(sys.argv[1])
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(GROUPS[sys.argv[2]])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
