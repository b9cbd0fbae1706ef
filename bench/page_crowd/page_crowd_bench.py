#!/usr/bin/env python3
"""How long GET /api/version takes on a new connection while 100 local connections crowd the
page's server: idle ones, ones that trickle a request a byte at a time, and ones that reconnect
as soon as they are closed. Runs the program in --demo mode; run it inside a private network
namespace (run.sh does).

Usage: page_crowd_bench.py PATH_TO_KQSTREAMER [REQUESTS]
"""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "app"))
import app_process_test as app_test  # noqa: E402


def main():
    app_test.APP = sys.argv[1]
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    if not app_test.only_loopback():
        sys.exit("refusing to run outside a private network namespace")
    with tempfile.TemporaryDirectory() as data:
        app = app_test.App(data, "--demo", "--no-window")
        try:
            app.wait_address()
            for kind in ("idle", "trickle", "reconnect"):
                crowd = app_test.Crowd(app.port, 100, kind)
                try:
                    time.sleep(1.0)
                    times, failed = [], 0
                    for _ in range(requests):
                        try:
                            times.append(app_test.timed_version(app.port, timeout=2.0) * 1000)
                        except Exception:  # noqa: BLE001 - a refused or closed request counts as failed
                            failed += 1
                finally:
                    crowd.end()
                times.sort()
                print("%-9s answered %d of %d  median %.1f ms  p95 %.1f ms  max %.1f ms" % (
                    kind, len(times), requests, statistics.median(times),
                    times[max(0, int(len(times) * 0.95) - 1)], times[-1]))
        finally:
            app.stop()


if __name__ == "__main__":
    main()
