#!/usr/bin/env python3
"""The "Enviar webcam" switch in the running application: a streaming session with the webcam on
starts the webcam thread, which logs what it did with this computer's cameras, and
GET /api/devices lists the cameras.

Usage: webcam_process_test.py PATH_TO_KQSTREAMER
Runs inside a private network namespace (the CMake test wraps it in `unshare -rn`), with an X
server of its own (Xvfb) for the session's screen capture.
"""
import json
import os
import select
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_process_test as base  # noqa: E402


class DisplayApp(base.App):
    """The application with DISPLAY naming the test's X server."""

    def __init__(self, data_dir, display, *args):
        self.data_dir = data_dir
        self.requested_port = base.free_port()
        env = dict(os.environ, KQS_DATA=data_dir, DISPLAY=display)
        env.pop("WAYLAND_DISPLAY", None)
        # Never the desktop's own session bus: no icon appears on the tester's panel.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("XDG_RUNTIME_DIR", None)
        self.proc = subprocess.Popen([base.APP, "--port", str(self.requested_port), *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        self.port = None
        self.lines = []


class Webcam(base.AppTestCase):
    def setUp(self):
        super().setUp()
        if not os.access("/usr/bin/Xvfb", os.X_OK):
            self.skipTest("Xvfb is not installed")
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["/usr/bin/Xvfb", "-displayfd", str(write_end), "-screen", "0", "640x480x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.2)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.strip():
            self.xvfb.kill()
            self.xvfb.wait()
            self.fail("Xvfb gave no display number")
        self.display = ":" + number.decode().strip()

    def tearDown(self):
        super().tearDown()
        self.xvfb.kill()
        self.xvfb.wait(timeout=10)

    def log_lines(self):
        try:
            with open(os.path.join(self.tmp.name, "kqstreamer.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_a_session_with_the_webcam_on_runs_the_webcam_thread(self):
        with open(os.path.join(self.tmp.name, "config.json"), "w") as f:
            json.dump({"webcam_enabled": True, "codec": "h264", "target_peer_ip": "127.0.0.1"}, f)
        app = DisplayApp(self.tmp.name, self.display, "--no-window")
        self.apps.append(app)
        app.wait_address()

        status, body, _ = app.json("GET", "/api/devices")
        self.assertEqual(status, 200)
        webcams = base.as_dict(body)["webcams"]
        for camera in webcams:
            self.assertEqual(base.keys(camera), ["id", "name"])

        self.assertEqual(app.json("POST", "/api/start")[:2], (200, [("ok", True)]))
        webcam_lines = []
        deadline = time.monotonic() + 30
        while not webcam_lines and time.monotonic() < deadline:
            time.sleep(0.2)
            webcam_lines = [line for line in self.log_lines() if "[WEBCAM]" in line]
        self.assertTrue(webcam_lines, "no webcam line in the log: %r" % self.log_lines())
        if not webcams:
            # This computer has no camera: the thread says so and ends.
            self.assertTrue(webcam_lines[0].endswith(
                "[WEBCAM] Detenida: No se detectó ninguna webcam conectada"), webcam_lines)
        app.json("POST", "/api/stop")


if __name__ == "__main__":
    base.APP = sys.argv[1]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(Webcam)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
