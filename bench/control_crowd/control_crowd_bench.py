#!/usr/bin/env python3
"""How often a real peer is answered on the control port while other hosts crowd it, by how long
the peer waits between connecting and sending its first bytes. The peer alternates an "auth" with
its token and a new pairing, half a second apart; the crowd runs in a process of its own and
reopens every connection the server closes:

- ping: 100 addresses, 4 connections each, a ping on each;
- silent: 100 addresses, 1 connection each, nothing sent.

Run it inside a private network namespace (run.sh does).

Usage: control_crowd_bench.py PATH_TO_KQSTREAMER [ATTEMPTS]
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "app"))
import app_process_test as app_test  # noqa: E402
import net_process_test as net_test  # noqa: E402

CROWDS = {
    "ping": lambda: net_test.Rotators(["127.0.8.%d" % (1 + i) for i in range(100)], 4, ping=True),
    "silent": lambda: net_test.Rotators(["127.0.8.%d" % (1 + i) for i in range(100)], 1, hello=False),
}
RUNS = [("ping", 0.0), ("ping", 0.02), ("ping", 0.1), ("silent", 0.0), ("silent", 0.1)]


def main():
    app_test.APP = os.path.abspath(sys.argv[1])
    attempts = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    if not app_test.only_loopback():
        sys.exit("refusing to run outside a private network namespace")
    with tempfile.TemporaryDirectory() as data:
        app = app_test.App(data, "--no-window")
        try:
            app.wait_address()
            pin = app_test.as_dict(app.json("GET", "/api/state")[1])
            pin = app_test.as_dict(pin["config"])["pin"]
            first = net_test.try_pin_when_up("127.0.9.1", pin, "sala")
            token = first["token"]
            print("load before: %s" % open("/proc/loadavg").read().strip())
            for crowd_name, delay in RUNS:
                crowd = CROWDS[crowd_name]()
                try:
                    time.sleep(7.0)  # past the time an unsettled connection is given
                    began, connects_before = time.monotonic(), crowd.connects
                    outcomes = net_test.real_peer_attempts(pin, token, attempts, delay)
                    rate = (crowd.connects - connects_before) / (time.monotonic() - began)
                finally:
                    crowd.end()
                # The next run starts from a token the server holds: pair again, alone.
                token = net_test.try_pin_when_up("127.0.9.1", pin, "sala")["token"]
                auths = outcomes[0::2]
                pairings = outcomes[1::2]
                wrong = [o for o in outcomes if o.startswith("answer")]
                print("%-6s crowd, first bytes after %3d ms: answered %2d of %d (auth %d of %d, pairing %d of %d), "
                      "crowd %.0f connections/s%s" % (
                          crowd_name, delay * 1000, outcomes.count("ok"), len(outcomes), auths.count("ok"),
                          len(auths), pairings.count("ok"), len(pairings), rate,
                          ", WRONG ANSWERS: %s" % wrong if wrong else ""))
                sys.stdout.flush()
            print("load after: %s" % open("/proc/loadavg").read().strip())
        finally:
            app.stop()


if __name__ == "__main__":
    main()
