#!/usr/bin/env python3
"""A stand-in for a gaming PC's main video: sends the access units of H.264 Annex B files as
"KQT1" frames over one TCP connection to an OBS computer's video port.

Usage: kqt1_sender.py [--up FILE] [--after FILE] HOST PORT FPS STEP...
  --up FILE              make FILE as soon as the interpreter runs (its start takes seconds on a
                         busy machine)
  --after FILE           connect only once FILE exists: the interpreter is up by then, so the
                         connection follows the file at once
  play:FILE:FIRST:COUNT  send access units FIRST .. FIRST+COUNT-1 of FILE (wrapping round)
  skip:N                 leave N frame numbers out (frames lost on the way)
  pause:SECONDS          send nothing for a while, the connection kept
Files carry an access unit delimiter before every access unit; one with an IDR slice is sent
as a key frame. Frame numbers count from 1; timestamps follow the frame rate. Prints
"connected MS" once connected, and for each play step "phase play:NAME FIRST_MS LAST_MS" (NAME
the file's name without its folder and extension) with the times of its first and last frame;
MS in the monotonic clock (CLOCK_MONOTONIC, as the host's steady clock).
"""
import socket
import struct
import sys
import time

from start_flags import take_start_flags

CODEC_H264 = 2  # codec byte: VideoCodec index + 1
FLAG_KEY = 1


def access_units(path):
    data = open(path, "rb").read()
    starts = []
    i = data.find(b"\x00\x00\x00\x01\x09")
    while i >= 0:
        starts.append(i)
        i = data.find(b"\x00\x00\x00\x01\x09", i + 5)
    units = [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]
    return [(unit, is_key(unit)) for unit in units]


def is_key(unit):
    i = unit.find(b"\x00\x00\x01")
    while i >= 0:
        if unit[i + 3] & 0x1F == 5:
            return True
        i = unit.find(b"\x00\x00\x01", i + 3)
    return False


def size_of(path):
    # name_WxH.h264
    w, h = path.rsplit("_", 1)[1].split(".")[0].split("x")
    return int(w), int(h)


def connect(host, port):
    deadline = time.monotonic() + 20
    while True:
        try:
            return socket.create_connection((host, port), timeout=2)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def main():
    args = take_start_flags(sys.argv[1:])
    host, port, fps = args[0], int(args[1]), float(args[2])
    conn = connect(host, port)
    print("connected %d" % (time.monotonic() * 1000), flush=True)
    frame_no = 0
    next_at = time.monotonic()
    for step in args[3:]:
        kind, _, rest = step.partition(":")
        if kind == "skip":
            frame_no += int(rest)
        elif kind == "pause":
            time.sleep(float(rest))
            next_at = time.monotonic()
        elif kind == "play":
            path, first, count = rest.rsplit(":", 2)
            units = access_units(path)
            width, height = size_of(path)
            started = time.monotonic()
            for n in range(int(first), int(first) + int(count)):
                unit, key = units[n % len(units)]
                frame_no += 1
                header = struct.pack("<IIQHHBBHI", 0x4B515431, frame_no, int(frame_no * 1e6 / fps), width,
                                     height, CODEC_H264, FLAG_KEY if key else 0, 0, len(unit))
                conn.sendall(header + unit)
                last = time.monotonic()
                next_at += 1.0 / fps
                time.sleep(max(0.0, next_at - time.monotonic()))
            name = path.rsplit("/", 1)[-1].rsplit(".", 1)[0]
            print("phase play:%s %d %d" % (name, started * 1000, last * 1000), flush=True)
    conn.close()


if __name__ == "__main__":
    main()
