#!/usr/bin/env python3
"""Every change of a screen that stands still in between reaches the receiver.

Usage: still_screen_changes_test.py PATH_TO_KQSTREAMER CODEC
Runs inside a private network namespace (the CMake test wraps it in `unshare -rn`), with an X
server of its own (Xvfb). The application streams its screen in CODEC at 60 fps to 127.0.0.1;
the test takes the "KQT1" frames on the main video port with their arrival times. Meanwhile it
fills the whole screen with a new grey every 300-600 ms, nothing changing in between (the
encoder sees long runs of the same picture, which it may send as repeats). FFmpeg's own decoder
then turns the frames back into pictures, one per frame, and each grey must show in a picture
that arrived within CHANGE_SEEN_WITHIN_S of the change, with at most CHANGE_SEEN_WITHIN_FRAMES
frames between the change being on the screen and that picture.
"""
import json
import os
import random
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_process_test as base  # noqa: E402
from session_start_test import ScreenReceiverCase, read_exact  # noqa: E402
from webcam_process_test import DisplayApp  # noqa: E402

CODEC = None
VIDEO_PORT = 47924
W, H = 1280, 720
# Generous for a busy machine: a change is normally seen within a few frame intervals.
CHANGE_SEEN_WITHIN_S = 2.0
# Frames of the stream after the change before it shows: a few pictures in the encoder, whatever
# the machine's speed (a frame that repeats the still picture meanwhile is a frame too).
CHANGE_SEEN_WITHIN_FRAMES = 15
# Far apart in luma (BT.709 limited range: 16 + 219 x grey / 255), consecutive ones farther.
GREYS = [180, 30, 240, 90, 150, 60, 210, 120, 0, 195, 45, 225]
LUMA_TOLERANCE = 8
MAX_PAYLOAD = 16 * 1024 * 1024
DECODE_W, DECODE_H = 64, 36
DEMUXERS = {"h264": "h264", "hevc": "hevc", "av1": "obu"}


def luma_of(grey):
    return 16 + (219 * grey + 127) // 255


class Receiver(threading.Thread):
    """Reads "KQT1" frames until the connection ends; keeps (arrival, payload)."""

    def __init__(self, listener):
        super().__init__(daemon=True)
        self.listener = listener
        self.frames = []
        self.error = None
        self.conn = None

    def run(self):
        try:
            self.conn, _ = self.listener.accept()
            self.conn.settimeout(10)
            while True:
                header = read_exact(self.conn, 28)
                _, _, _, width, height, _, _, _, length = struct.unpack("<IIQHHBBHI", header)
                if header[:4] != b"1TQK" or (width, height) != (W, H) or length > MAX_PAYLOAD:
                    raise AssertionError("unexpected frame header %r" % header)
                payload = read_exact(self.conn, length)
                self.frames.append((time.monotonic(), payload))
        except (EOFError, OSError, AssertionError) as e:
            self.error = e


class StillScreenChanges(ScreenReceiverCase):
    TOOLS = ("Xvfb", "xsetroot", "ffmpeg")

    def setUp(self):
        super().setUp()
        self.listener.settimeout(30)

    def fill_screen(self, grey):
        subprocess.run(["xsetroot", "-display", self.display, "-solid",
                        "#%02x%02x%02x" % (grey, grey, grey)], check=True)

    def decode(self, frames):
        """The luma at the centre of each decoded picture, one per frame."""
        stream = os.path.join(self.tmp.name, "stream." + CODEC)
        with open(stream, "wb") as f:
            f.write(b"".join(payload for _, payload in frames))
        raw = subprocess.run(
            ["ffmpeg", "-v", "error", "-f", DEMUXERS[CODEC], "-i", stream, "-fps_mode",
             "passthrough", "-vf", "scale=%d:%d" % (DECODE_W, DECODE_H), "-pix_fmt", "yuv420p",
             "-f", "rawvideo", "-"], capture_output=True, check=True).stdout
        size = DECODE_W * DECODE_H * 3 // 2
        centre = (DECODE_H // 2) * DECODE_W + DECODE_W // 2
        return [raw[i + centre] for i in range(0, len(raw) - size + 1, size)]

    def wait_for_first_frame(self, receiver):
        deadline = time.monotonic() + 30
        while not receiver.frames and receiver.is_alive() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(receiver.frames, "no frame within 30 s of the start (%r)" % receiver.error)

    def test_every_change_of_a_still_screen_is_seen(self):
        with open(os.path.join(self.tmp.name, "config.json"), "w") as f:
            json.dump({"check_updates": False}, f)
        app = DisplayApp(self.tmp.name, self.display, "--no-window")
        self.apps.append(app)
        app.wait_address()
        settings = {"codec": CODEC, "fps": 60, "bitrate_mbps": 40,
                    "target_peer_ip": "127.0.0.1", "resolution": "native"}
        self.assertEqual(app.json("POST", "/api/settings", settings)[0], 200)
        receiver = Receiver(self.listener)
        receiver.start()
        self.assertEqual(app.json("POST", "/api/start")[:2], (200, [("ok", True)]))
        # Xvfb clears its root window when its last client leaves, so a grey painted before the
        # program captures the screen would be gone again: the screen is painted once the first
        # frame is in, while the program holds its connection. The stream settles on that still
        # screen before the first change.
        self.wait_for_first_frame(receiver)
        self.fill_screen(GREYS[-1])
        time.sleep(3)

        pace = random.Random(7)
        changes = []
        for grey in GREYS[:-1]:
            # The change is on the screen once the X client has ended (it waits for the server).
            asked = time.monotonic()
            self.fill_screen(grey)
            changes.append((asked, time.monotonic(), grey))
            time.sleep(pace.uniform(0.3, 0.6))
        time.sleep(CHANGE_SEEN_WITHIN_S + 0.5)
        app.json("POST", "/api/stop")
        receiver.join(timeout=15)
        self.assertFalse(receiver.is_alive(), "the stream did not end after the stop")
        if not isinstance(receiver.error, EOFError):
            self.assertIsNone(receiver.error)

        frames = list(receiver.frames)
        lumas = self.decode(frames)
        self.assertEqual(len(lumas), len(frames), "one decoded picture per frame")
        late = []
        for asked, done, grey in changes:
            seen = [i for i, (arrival, _) in enumerate(frames)
                    if arrival >= asked and abs(lumas[i] - luma_of(grey)) <= LUMA_TOLERANCE]
            if not seen:
                late.append("grey %d: never" % grey)
                continue
            delay = frames[seen[0]][0] - asked
            frames_later = sum(1 for arrival, _ in frames[:seen[0]] if arrival >= done)
            if delay > CHANGE_SEEN_WITHIN_S or frames_later > CHANGE_SEEN_WITHIN_FRAMES:
                late.append("grey %d: %.2f s, %d frames later" % (grey, delay, frames_later))
        self.assertEqual(late, [], "changes not seen within %.1f s and %d frames (%d frames, "
                         "%d bytes)" % (CHANGE_SEEN_WITHIN_S, CHANGE_SEEN_WITHIN_FRAMES,
                                        len(frames), sum(len(p) for _, p in frames)))


if __name__ == "__main__":
    base.APP = os.path.abspath(sys.argv[1])
    CODEC = sys.argv[2]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(StillScreenChanges)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
