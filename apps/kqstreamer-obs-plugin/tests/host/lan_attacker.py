#!/usr/bin/env python3
"""A hostile host on the OBS computer's LAN, for the tests that run the plug-in in a network
namespace: it sends video that never becomes a picture from many addresses of its own (the
test adds them to the namespace's loopback), in timed phases.

Usage: lan_attacker.py [--up UP_FILE] [--after START_FILE] HOST READY_FILE PHASE...
  udp-flood:START:END:RATE:ADDRESSES   "KQV1" frames of one fragment with a ten-byte chunk, RATE
                                       a second in all, the addresses taking turns; every other
                                       one flagged as a key frame
  tcp-trickle:START:END:ADDRESSES[:PER_ADDRESS]
                                       PER_ADDRESS (1) "KQT1" connections per address, a
                                       one-byte frame a second on each
  tcp-heavy:START:END:SIZE:RATE:ADDRESSES
                                       two connections per address, frames of SIZE bytes, RATE a
                                       second per address
ADDRESSES is A.B.C.FIRST-LAST. Times are seconds after the plug-in's video port first accepts,
once START_FILE exists (the OBS host makes it when it begins to watch). Closed connections are
opened again after half a second. UP_FILE is made as soon as the interpreter runs (its start
takes seconds on a busy machine, so the host starts after it), READY_FILE once the first phase
is under way. For each phase it prints "phase NAME START_MS END_MS" in the monotonic clock
(CLOCK_MONOTONIC, as the host's steady clock).
"""
import errno
import select
import socket
import struct
import sys
import time

from start_flags import take_start_flags

VIDEO_TCP = 47924
MEDIA_UDP = 47922
KEY = 1


def addresses(spec):
    base, _, span = spec.rpartition(".")
    first, _, last = span.partition("-")
    return ["%s.%d" % (base, n) for n in range(int(first), int(last or first) + 1)]


def kqt1(frame_no, size, flags=0):
    return struct.pack("<IIQHHBBHI", 0x4B515431, frame_no, frame_no * 33333, 320, 180, 2, flags, 0, size) + b"\x00" * size


def kqv1(frame_no, flags):
    chunk = b"\x00\x00\x00\x01\x65JUNKJ"  # ten bytes
    return struct.pack("<IIHHQHHBBHI", 0x4B515631, frame_no, 0, 1, frame_no * 33333, 320, 180, 2, flags, len(chunk),
                       0) + chunk


def wait_for_port(host):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            socket.create_connection((host, VIDEO_TCP), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("the plug-in's video port never opened")


class Connection:
    def __init__(self, host, source):
        self.host, self.source = host, source
        self.sock = None
        self.retry_at = 0.0
        self.frame_no = 0
        self.pending = b""

    def open(self, now):
        if self.sock is not None or now < self.retry_at:
            return
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((self.source, 0))
            s.settimeout(1)
            s.connect((self.host, VIDEO_TCP))
            s.setblocking(False)
            self.sock, self.pending = s, b""
        except OSError:
            s.close()
            self.retry_at = now + 0.5

    def close(self, now):
        if self.sock is not None:
            self.sock.close()
        self.sock, self.pending = None, b""
        self.retry_at = now + 0.5

    def send(self, now, size):
        if self.sock is None or self.pending:
            return  # a frame is still on its way: this one is skipped
        self.frame_no += 1
        self.pending = kqt1(self.frame_no, size, KEY if self.frame_no % 2 else 0)
        self.flush(now)

    def flush(self, now):
        while self.sock is not None and self.pending:
            try:
                n = self.sock.send(self.pending)
                self.pending = self.pending[n:]
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                    return
                self.close(now)


def run_phase(host, kind, start, end, args, on_started):
    now = time.monotonic()
    if now < start:
        time.sleep(start - now)
    started = time.monotonic()
    conns, sockets = [], []
    if kind == "udp-flood":
        rate, sources = float(args[0]), addresses(args[1])
        for source in sources:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((source, 0))
            sockets.append(s)
        period, size = 1.0 / rate, 0
    elif kind == "tcp-trickle":
        sources, per_address = addresses(args[0]), int(args[1]) if len(args) > 1 else 1
        conns = [Connection(host, source) for source in sources for _ in range(per_address)]
        period, size = 1.0, 1
    elif kind == "tcp-heavy":
        size, rate, sources = int(args[0]), float(args[1]), addresses(args[2])
        conns = [Connection(host, source) for source in sources for _ in range(2)]
        period = 2.0 / rate
    else:
        sys.exit("unknown phase " + kind)
    for c in conns:
        c.open(time.monotonic())
    next_at, turn = time.monotonic(), 0
    frame_nos = [0] * len(sockets)
    while time.monotonic() < end:
        now = time.monotonic()
        if sockets:
            # Datagrams due by now, the addresses taking turns.
            while next_at <= now:
                i = turn % len(sockets)
                frame_nos[i] += 1
                try:
                    sockets[i].sendto(kqv1(frame_nos[i], KEY if turn % 2 else 0), (host, MEDIA_UDP))
                except OSError:
                    pass
                turn += 1
                next_at += period
            on_started()
            time.sleep(max(0.0, min(next_at - time.monotonic(), 0.01)))
            continue
        for c in conns:
            c.open(now)
        if next_at <= now:
            for c in conns:
                c.send(now, size)
            next_at += period
            on_started()  # the connections are in and have sent a frame
        live = [c for c in conns if c.sock is not None]
        timeout = max(0.0, min(next_at - time.monotonic(), 0.05))
        readable, writable, _ = select.select([c.sock for c in live], [c.sock for c in live if c.pending], [], timeout)
        for c in live:
            if c.sock in readable:
                try:
                    if not c.sock.recv(4096):
                        c.close(time.monotonic())
                except OSError as e:
                    if e.errno not in (errno.EAGAIN, errno.EWOULDBLOCK):
                        c.close(time.monotonic())
            if c.sock is not None and c.sock in writable:
                c.flush(time.monotonic())
    for c in conns:
        c.close(time.monotonic())
    for s in sockets:
        s.close()
    return started, time.monotonic()


def main():
    argv = take_start_flags(sys.argv[1:])
    host, ready = argv[0], argv[1]
    wait_for_port(host)
    origin = time.monotonic()
    made = [False]

    def started():
        if not made[0]:
            open(ready, "w").close()
            made[0] = True

    for phase in argv[2:]:
        kind, start, end, *args = phase.split(":")
        began, ended = run_phase(host, kind, origin + float(start), origin + float(end), args, started)
        print("phase %s %d %d" % (kind, began * 1000, ended * 1000), flush=True)


if __name__ == "__main__":
    main()
