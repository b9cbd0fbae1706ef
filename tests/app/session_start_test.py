#!/usr/bin/env python3
"""The first frames of a streaming session reach a receiver that listens before the start.

Usage: session_start_test.py PATH_TO_KQSTREAMER
Runs inside a private network namespace (the CMake test wraps it in `unshare -rn`), with an X
server of its own (Xvfb, 1280x720) for the session's screen capture. The test listens on the main
video TCP port of 127.0.0.1, sets the target peer and the stream through POST /api/settings, starts
the session and reads the "KQT1" stream: its first frame must be frame 1, a key frame, over the
TCP connection, and FFmpeg's own decoder must decode it as a 1280x720 picture. A lost first
connection attempt must cost no frame either. The waits are generous (a busy machine can take
seconds); how soon the first frame arrives is measured by bench/session_start.
"""
import json
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_process_test as base  # noqa: E402
from webcam_process_test import DisplayApp  # noqa: E402

VIDEO_PORT = 47924
W, H = 1280, 720
KEY_FRAME = 1
CODEC_H264_ON_WIRE = 2
# Bounds that only a stuck session reaches, even on a busy machine.
CONNECTION_WITHIN_S = 60


def start_xvfb(width, height):
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (width, height),
         "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 0.2)
        if not ready:
            continue
        chunk = os.read(read_end, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    return proc, ":" + number.decode().strip() if number.strip() else None


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


class ScreenReceiverCase(base.AppTestCase):
    """An X server of the test's own (W x H) and a listener on the main video port."""
    TOOLS = ("Xvfb", "ffmpeg")

    def setUp(self):
        super().setUp()
        for tool in self.TOOLS:
            if shutil.which(tool) is None:
                self.skipTest(tool + " is not installed")
        self.xvfb, self.display = start_xvfb(W, H)
        if self.display is None:
            self.xvfb.kill()
            self.xvfb.wait()
            self.fail("Xvfb gave no display number")
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", VIDEO_PORT))
        self.listener.listen(4)

    def tearDown(self):
        self.listener.close()
        super().tearDown()
        self.xvfb.kill()
        self.xvfb.wait(timeout=10)


class SessionStart(ScreenReceiverCase):

    def first_frame(self, conn):
        header = read_exact(conn, 28)
        magic, number, _, width, height, codec, flags, _, length = struct.unpack("<IIQHHBBHI", header)
        self.assertEqual(header[:4], b"1TQK")
        return number, width, height, codec, flags, read_exact(conn, length)

    def lose_first_connection_attempt(self):
        """Drops the first SYN to the video port in this namespace; the next ones pass."""
        if shutil.which("nft") is None:
            self.skipTest("nft is not installed")
        rules = ("table inet kq_test {\n chain out {\n  type filter hook output priority 0;\n"
                 "  tcp dport %d tcp flags & (syn | ack) == syn quota until 60 bytes drop\n }\n}\n"
                 % VIDEO_PORT)
        loaded = subprocess.run(["nft", "-f", "-"], input=rules.encode(), capture_output=True)
        if loaded.returncode != 0:
            self.skipTest("nft cannot filter here: " + loaded.stderr.decode(errors="replace"))
        self.addCleanup(subprocess.run, ["nft", "delete", "table", "inet", "kq_test"],
                        capture_output=True)

    def test_the_receiver_gets_frame_one_a_key_frame_at_once(self):
        self.check_first_frame()

    def test_a_lost_first_connection_attempt_costs_no_frame(self):
        self.lose_first_connection_attempt()
        self.check_first_frame()

    def check_first_frame(self):
        with open(os.path.join(self.tmp.name, "config.json"), "w") as f:
            json.dump({"check_updates": False}, f)
        app = DisplayApp(self.tmp.name, self.display, "--no-window")
        self.apps.append(app)
        app.wait_address()
        settings = {"codec": "h264", "fps": 30, "bitrate_mbps": 10, "target_peer_ip": "127.0.0.1",
                    "resolution": "native"}
        self.assertEqual(app.json("POST", "/api/settings", settings)[0], 200)

        self.assertEqual(app.json("POST", "/api/start")[:2], (200, [("ok", True)]))
        self.listener.settimeout(CONNECTION_WITHIN_S)
        conn, _ = self.listener.accept()
        conn.settimeout(CONNECTION_WITHIN_S)
        number, width, height, codec, flags, payload = self.first_frame(conn)
        conn.close()
        app.json("POST", "/api/stop")

        self.assertEqual((number, flags & KEY_FRAME), (1, KEY_FRAME))
        self.assertEqual((width, height, codec), (W, H, CODEC_H264_ON_WIRE))
        # The key frame decodes on its own.
        probe = subprocess.run(["ffmpeg", "-v", "error", "-f", "h264", "-i", "-", "-f", "rawvideo",
                                "-pix_fmt", "gray", "-"], input=payload, capture_output=True,
                               check=True)
        self.assertEqual(len(probe.stdout), W * H)


if __name__ == "__main__":
    base.APP = os.path.abspath(sys.argv[1])
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(SessionStart)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
