"""A minimal obs-websocket 5 client on Python's own sockets (text frames, no authentication).

The socket is made by the caller's `connect` function, so the test can open it inside the OBS
computer's network namespace.
"""
import base64
import json
import os
import struct


class ObsWebSocket:
    def __init__(self, sock, host, port, events=0):
        self.sock = sock
        self.buffer = b""
        self.next_id = 0
        self.events = []
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                   "Sec-WebSocket-Protocol: obswebsocket.json\r\n\r\n") % (host, port, key)
        self.sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("websocket handshake closed")
            head += chunk
            if len(head) > 65536:
                raise ConnectionError("websocket handshake too long")
        status, self.buffer = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in status.split(b"\r\n")[0]:
            raise ConnectionError("websocket handshake refused: %r" % status[:80])
        hello = self.receive()
        if hello.get("op") != 0:
            raise ConnectionError("OBS sent no Hello")
        self.send({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": events}})
        while self.receive().get("op") != 2:
            pass

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _read(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise ConnectionError("websocket closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def send(self, message):
        payload = json.dumps(message).encode()
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def receive(self):
        data = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            if n > 256 * 1024 * 1024:
                raise ConnectionError("websocket message too large")
            payload = self._read(n)
            opcode = b0 & 0x0F
            if opcode == 8:
                raise ConnectionError("OBS closed the websocket")
            if opcode == 9:  # ping: answer with an empty, masked pong
                self.sock.sendall(struct.pack("!BB", 0x8A, 0x80) + b"\0\0\0\0")
                continue
            if opcode in (0, 1, 2):
                data += payload
                if b0 & 0x80:
                    return json.loads(data.decode())

    def request(self, kind, data=None):
        self.next_id += 1
        rid = str(self.next_id)
        message = {"op": 6, "d": {"requestType": kind, "requestId": rid}}
        if data is not None:
            message["d"]["requestData"] = data
        self.send(message)
        while True:
            m = self.receive()
            if m.get("op") == 7 and m["d"].get("requestId") == rid:
                status = m["d"]["requestStatus"]
                if not status.get("result"):
                    raise RuntimeError("%s failed: %s" % (kind, status))
                return m["d"].get("responseData", {})
            if m.get("op") == 5:
                self.events.append(m["d"])
                del self.events[:-500]

    def next_event(self, kind):
        """The next event of this kind (events are subscribed for at Identify)."""
        for i, event in enumerate(self.events):
            if event.get("eventType") == kind:
                del self.events[:i + 1]
                return event.get("eventData", {})
        while True:
            m = self.receive()
            if m.get("op") == 5 and m["d"].get("eventType") == kind:
                return m["d"].get("eventData", {})


def decode_bmp(data_url):
    """(width, height, rows of (r, g, b)) from a "data:image/bmp;base64," screenshot."""
    raw = base64.b64decode(data_url.split(",", 1)[1])
    if raw[:2] != b"BM":
        raise ValueError("not a BMP")
    offset = struct.unpack_from("<I", raw, 10)[0]
    width, height = struct.unpack_from("<ii", raw, 18)
    bpp = struct.unpack_from("<H", raw, 28)[0]
    if bpp not in (24, 32):
        raise ValueError("BMP with %d bits per pixel" % bpp)
    step = bpp // 8
    stride = (width * step + 3) & ~3
    top_down = height < 0
    height = abs(height)
    rows = []
    for y in range(height):
        src = y if top_down else height - 1 - y
        base = offset + src * stride
        rows.append([(raw[base + x * step + 2], raw[base + x * step + 1], raw[base + x * step])
                     for x in range(width)])
    return width, height, rows
