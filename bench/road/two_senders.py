#!/usr/bin/env python3
"""Two gaming PCs into one OBS, each on its own codec: how each source follows its own PC's
screen changes, and how often the plug-in started decoders meanwhile.

Usage (as road_test.py, inside private namespaces):
    unshare -rnpm --fork --mount-proc --kill-child /usr/bin/python3 bench/road/two_senders.py \
        build/linux/apps/kqstreamer/KQStreamer [CODEC1 CODEC2 CHANGES]

It reuses the road test's computers (tests/road/road_test.py): the gaming PC and the OBS PC with
real OBS Studio, and the road test's second gaming PC on a link of its own. Both screens are
1920 x 1080, both senders stream at 60 fps (CODEC1 av1 and CODEC2 hevc by default) to OBS, where
one source names each PC. CHANGES times (20 by default), 0.5 to 2 s apart, both screens take a new
colour at once; each source's screenshot (64 x 36, polled every 50 ms) times its own PC's change,
3 s at most. Decoders started are counted from what OBS's process shows: FFmpeg's "libdav1d"
line for every AV1 decoder opened, its complaint about the missing NVIDIA library for every
hardware decoder tried, and OBS's threads new or gone between the first change and the last
(each FFmpeg decoder runs threads of its own). Figures go to $KQ_ROAD_REPORT when set.
"""
import json
import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "road"))
import road_test as road  # noqa: E402

road.SCREEN_W, road.SCREEN_H = 1920, 1080
CODECS = ["av1", "hevc"]
CHANGES = 20


def percentile(values, p):
    ordered = sorted(values)
    if not ordered:
        return None
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


class TwoSenders(road.Road):
    def test_two_senders(self):
        first, second = "KQ Video PC 1", "KQ Video PC 2"
        self.sender.post("/api/stop")
        status, answer = self.sender.post("/api/settings", {"codec": CODECS[0], "fps": 60,
                                                            "target_peer_ip": road.OBS_IP})
        self.assertEqual(answer["config"]["codec"], CODECS[0], answer)
        self.sender.post("/api/start")
        self.picture_check("PC 1 on " + CODECS[0], timeout=120)
        side2, sender2 = self.start_second_gaming_pc()
        try:
            status, answer = sender2.post("/api/settings", {"codec": CODECS[1], "fps": 60})
            self.assertEqual(answer["config"]["codec"], CODECS[1], answer)
            colours = [self.next_colour(), self.next_colour()]
            self.set_colour(colours[0])
            self.paint(side2, colours[1])
            status, answer = sender2.post("/api/start")
            self.assertEqual((status, answer.get("ok")), (200, True), answer)
            self.add_video_source(first, road.GAMING_IP)
            self.add_video_source(second, road.GAMING2_IP)
            self.sources_show({first: colours[0], second: colours[1]}, 120)
            time.sleep(3)
            obs_log = os.path.join(self.obs_side.logs, "obs.log")
            offset = os.path.getsize(obs_log)
            threads_before = set(os.listdir("/proc/%d/task" % self.obs.pid))
            load_before = os.getloadavg()
            delays = {first: [], second: []}
            missed = {first: 0, second: 0}
            for n in range(CHANGES):
                time.sleep(random.uniform(0.5, 2.0))
                colours = [self.next_colour(), self.next_colour()]
                self.set_colour(colours[0])
                self.paint(self.gaming2, colours[1])
                t0 = time.monotonic()
                waiting = {first: colours[0], second: colours[1]}
                while waiting and time.monotonic() - t0 < 3.0:
                    for name, rgb in list(waiting.items()):
                        if self.source_shows(name, rgb):
                            delays[name].append(time.monotonic() - t0)
                            del waiting[name]
                    time.sleep(0.05)
                for name in waiting:
                    missed[name] += 1
                road.log("change %d: %s" % (n + 1, {k: round(v[-1] * 1000) for k, v in delays.items() if v}))
            load_after = os.getloadavg()
            threads_after = set(os.listdir("/proc/%d/task" % self.obs.pid))
            text = self.obs_log_since(offset)
            figures = {
                "codecs": CODECS,
                "load_before": [round(x, 1) for x in load_before],
                "load_after": [round(x, 1) for x in load_after],
                "av1_decoders_opened": text.count("] libdav1d "),
                "hardware_probe_complaints": text.count("Cannot load libnvcuvid"),
                "obs_threads_started": len(threads_after - threads_before),
                "obs_threads_ended": len(threads_before - threads_after),
            }
            for name in (first, second):
                ms = [d * 1000 for d in delays[name]]
                figures[name] = {"seen": "%d/%d" % (len(ms), CHANGES), "p50_ms": percentile(ms, 50),
                                 "p90_ms": percentile(ms, 90), "max_ms": max(ms) if ms else None}
            road.REPORT["two_senders"] = figures
            road.log("two senders: " + json.dumps(figures))
        finally:
            side2.stop_all()


def main():
    global CODECS, CHANGES
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    road.APP = os.path.abspath(sys.argv[1])
    if len(sys.argv) >= 4:
        CODECS = [sys.argv[2], sys.argv[3]]
    if len(sys.argv) >= 5:
        CHANGES = int(sys.argv[4])
    if not road.only_loopback() or os.getpid() != 1:
        print("refusing to run outside private network and process namespaces (see the usage)")
        return 1
    suite = unittest.defaultTestLoader.loadTestsFromName("test_two_senders", TwoSenders)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
