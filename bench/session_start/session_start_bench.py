#!/usr/bin/env python3
"""How soon the first frame of a streaming session reaches a receiver that listens before the
start: from POST /api/start to the whole first "KQT1" frame on the main video TCP port, with a
fresh application for every start, and again with the first connection attempt (SYN) dropped.
Run it inside a private network namespace (run.sh does); it starts its own Xvfb (1280x720).

Usage: session_start_bench.py PATH_TO_KQSTREAMER [STARTS]
"""
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "app"))
import app_process_test as app_test  # noqa: E402
import session_start_test as start_test  # noqa: E402
from webcam_process_test import DisplayApp  # noqa: E402

SETTINGS = {"codec": "h264", "fps": 30, "bitrate_mbps": 10, "target_peer_ip": "127.0.0.1",
            "resolution": "native"}
DROP_FIRST_SYN = ("table inet kq_bench {\n chain out {\n  type filter hook output priority 0;\n"
                  "  tcp dport %d tcp flags & (syn | ack) == syn quota until 60 bytes drop\n }\n}\n"
                  % start_test.VIDEO_PORT)


def one_start(display, listener):
    """Seconds from POST /api/start to the whole first frame, and that frame's number and flags."""
    with tempfile.TemporaryDirectory() as data:
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"check_updates": False}, f)
        app = DisplayApp(data, display, "--no-window")
        try:
            app.wait_address(60)
            app.json("POST", "/api/settings", SETTINGS)
            started = time.monotonic()
            app.json("POST", "/api/start")
            conn, _ = listener.accept()
            conn.settimeout(60)
            header = start_test.read_exact(conn, 28)
            length = int.from_bytes(header[24:28], "little")
            start_test.read_exact(conn, length)
            took = time.monotonic() - started
            number = int.from_bytes(header[4:8], "little")
            flags = header[21]
            conn.close()
            app.json("POST", "/api/stop")
            return took, number, flags
        finally:
            app.stop()


def main():
    app_test.APP = os.path.abspath(sys.argv[1])
    starts = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    if not app_test.only_loopback():
        sys.exit("refusing to run outside a private network namespace")
    xvfb, display = start_test.start_xvfb(start_test.W, start_test.H)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", start_test.VIDEO_PORT))
    listener.listen(4)
    listener.settimeout(60)
    try:
        with open("/proc/loadavg") as f:
            print("load average at the start: " + " ".join(f.read().split()[:3]))
        cases = [("plain", False)]
        if shutil.which("nft") is not None:
            cases.append(("first SYN dropped", True))
        for name, drop in cases:
            times, not_first = [], 0
            for _ in range(starts):
                if drop:
                    subprocess.run(["nft", "-f", "-"], input=DROP_FIRST_SYN.encode(), check=True)
                try:
                    took, number, flags = one_start(display, listener)
                finally:
                    if drop:
                        subprocess.run(["nft", "delete", "table", "inet", "kq_bench"], capture_output=True)
                times.append(took * 1000)
                not_first += number != 1 or not flags & start_test.KEY_FRAME
            times.sort()
            print("%-18s %d starts: median %.0f ms, p90 %.0f ms, max %.0f ms; first frame not frame 1 "
                  "or not a key frame: %d" % (name, starts, statistics.median(times),
                                              times[min(len(times) - 1, int(len(times) * 0.9))],
                                              times[-1], not_first))
    finally:
        listener.close()
        xvfb.kill()
        xvfb.wait()


if __name__ == "__main__":
    main()
