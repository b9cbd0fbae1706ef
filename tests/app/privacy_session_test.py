#!/usr/bin/env python3
"""Privacy mode in the running application, on a private X server that this test starts.

Usage: privacy_session_test.py PATH_TO_KQSTREAMER
Runs inside a private network namespace (the CMake test wraps it in `unshare -rn`); it refuses to
run when it sees any network interface other than loopback. The application streams to
127.0.0.1 (its target peer); this test takes the frames on the main video TCP port, and FFmpeg's
own decoder turns them back into pictures, which must show the curtain: a dark background, a
cyan ring around the emblem at the curtain's centre, the title's light pixels, and movement from
one frame to the next. The privacy badge's window must be shown while privacy is on and hidden
when it is off.
"""
import http.client
import json
import math
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from app_process_test import free_port, only_loopback  # noqa: E402

APP = None
W, H = 960, 540
BADGE_TITLE = "KQ Streamer \u00b7 Privacidad"
VIDEO_PORT = 47924


def start_xvfb():
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (W, H), "-dpi", "96",
         "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    return proc, ":" + number.decode().strip()


def badge_map_state(display):
    """The badge window's map state ("IsViewable", "IsUnMapped"), or None when there is none."""
    env = dict(os.environ, DISPLAY=display)
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True,
                          text=True, check=False).stdout
    for line in tree.splitlines():
        if BADGE_TITLE in line:
            window = line.split()[0]
            info = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True,
                                  text=True, check=False).stdout
            for item in info.splitlines():
                if "Map State:" in item:
                    return item.split(":", 1)[1].strip()
    return None


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


class PrivacySession(unittest.TestCase):
    def setUp(self):
        if not only_loopback():
            self.fail("refusing to start the application outside a private network namespace")
        for tool in ("Xvfb", "xwininfo", "ffmpeg"):
            if shutil.which(tool) is None:
                self.skipTest(tool + " is not installed")
        self.tmp = tempfile.TemporaryDirectory()
        self.xvfb, self.display = start_xvfb()
        self.app = None

    def tearDown(self):
        if self.app is not None and self.app.poll() is None:
            self.app.kill()
            self.app.wait(timeout=10)
        if self.app is not None:
            self.app.stdout.close()
        self.xvfb.terminate()
        self.xvfb.wait(timeout=10)
        self.tmp.cleanup()

    def post(self, port, path):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("POST", path, body=b"{}", headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        body = json.loads(response.read().decode())
        conn.close()
        return response.status, body

    def test_privacy_sends_the_curtain_and_shows_the_badge(self):
        data = os.path.join(self.tmp.name, "data")
        os.makedirs(data)
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"codec": "h264", "fps": 30, "bitrate_mbps": 10, "resolution": "native",
                       "target_peer_ip": "127.0.0.1", "check_updates": False}, f)
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", VIDEO_PORT))
        listener.listen(4)

        env = dict(os.environ, KQS_DATA=data, DISPLAY=self.display)
        env.pop("WAYLAND_DISPLAY", None)
        # Never the desktop's own session bus: no icon appears on the tester's panel.
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("XDG_RUNTIME_DIR", None)
        self.app = subprocess.Popen([APP, "--no-window", "--port", str(free_port())],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        port = None
        buffer = b""
        deadline = time.monotonic() + 30
        while port is None and time.monotonic() < deadline:
            ready, _, _ = select.select([self.app.stdout], [], [], 0.2)
            if ready:
                buffer += os.read(self.app.stdout.fileno(), 4096)
                for line in buffer.decode("utf-8", "replace").splitlines():
                    if "página local en http://127.0.0.1:" in line:
                        port = int(line.rsplit(":", 1)[1].strip().strip("/"))
        self.assertIsNotNone(port, buffer)

        # The badge exists from start-up, hidden while privacy is off.
        self.assertTrue(wait_for(lambda: badge_map_state(self.display) is not None))
        self.assertEqual(badge_map_state(self.display), "IsUnMapped")
        self.assertEqual(self.post(port, "/api/privacy"), (200, {"ok": True, "privacy": True}))
        self.assertTrue(wait_for(lambda: badge_map_state(self.display) == "IsViewable"))

        self.assertEqual(self.post(port, "/api/start")[1].get("ok"), True)
        listener.settimeout(30)
        conn, _ = listener.accept()
        conn.settimeout(30)
        payloads = []
        while len(payloads) < 45:
            header = read_exact(conn, 28)
            magic, number, stamp, width, height, codec, flags, _, length = struct.unpack(
                "<IIQHHBBHI", header)
            self.assertEqual(header[:4], b"1TQK")
            self.assertEqual((width, height), (W, H))
            self.assertEqual(flags & 4, 4, "every frame is a privacy frame")
            self.assertEqual(flags & 2, 0)
            payloads.append(read_exact(conn, length))
        conn.close()

        stream = os.path.join(self.tmp.name, "curtain.h264")
        with open(stream, "wb") as f:
            f.write(b"".join(payloads))
        raw = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", stream, "-f", "rawvideo",
                              "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
        frame_bytes = W * H * 3
        self.assertGreaterEqual(len(raw) // frame_bytes, 40)
        frames = [raw[i * frame_bytes:(i + 1) * frame_bytes] for i in range(len(raw) // frame_bytes)]

        def px(frame, x, y):
            i = (y * W + x) * 3
            return frame[i], frame[i + 1], frame[i + 2]

        def mean(frame, points):
            values = [px(frame, x, y) for x, y in points]
            return [sum(v[c] for v in values) / len(values) for c in range(3)]

        m = min(W, H)
        cx, cy = W * 0.5, H * 0.41
        ring = [(int(cx + 0.155 * m * math.cos(a * math.pi / 12)),
                 int(cy + 0.155 * m * math.sin(a * math.pi / 12))) for a in range(24)]
        dark = [(x, y) for x in range(40, 120, 4) for y in range(440, 500, 4)]
        emblem = int(min(max(0.21 * m, 110), 260))
        title_top = 0.055 * m + emblem // 2 + int(cy)
        title_size = min(max(0.044 * m, 24), 56)
        title_rows = range(int(title_top) + 2, int(title_top + title_size))

        for index in (0, len(frames) // 2, len(frames) - 1):
            frame = frames[index]
            r, g, b = mean(frame, dark)
            self.assertLess(max(r, g, b), 40, "dark background, frame %d" % index)
            r, g, b = mean(frame, ring)
            self.assertLess(r, 70, "ring, frame %d" % index)
            self.assertGreater(g, 100, "ring, frame %d" % index)
            self.assertGreater(b, 120, "ring, frame %d" % index)
            light = sum(1 for y in title_rows for x in range(W // 4, 3 * W // 4)
                        if min(px(frame, x, y)) > 190)
            self.assertGreater(light, 60, "title pixels, frame %d" % index)
        # The picture moves: the ring's light runs around, the halo pulses.
        first, last = frames[0], frames[-1]
        change = sum(abs(a - b) for p in ring for a, b in zip(px(first, *p), px(last, *p)))
        self.assertGreater(change, 24 * 3 * 4)

        self.assertEqual(self.post(port, "/api/privacy"), (200, {"ok": True, "privacy": False}))
        self.assertTrue(wait_for(lambda: badge_map_state(self.display) == "IsUnMapped"))
        self.post(port, "/api/stop")
        listener.close()


if __name__ == "__main__":
    APP = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]], verbosity=2)
