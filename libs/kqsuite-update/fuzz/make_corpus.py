#!/usr/bin/python3
"""Writes the small seed inputs of the fuzz targets into corpus/ (zlib, zipfile, json)."""
import io
import json
import os
import zipfile
import zlib

here = os.path.dirname(os.path.abspath(__file__))


def write(kind, name, data):
    os.makedirs(os.path.join(here, "corpus", kind), exist_ok=True)
    with open(os.path.join(here, "corpus", kind, name), "wb") as f:
        f.write(data)


text = b"KQStreamer update package " * 20 + bytes(range(256))
for level in (0, 1, 6, 9):
    for strategy in (zlib.Z_DEFAULT_STRATEGY, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE, zlib.Z_FIXED):
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
        write("inflate", "l%d-s%d" % (level, strategy), b"\x01\x00" + c.compress(text) + c.flush())

for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=method) as z:
        z.writestr("KQStreamer/KQStreamer.exe", text)
        z.writestr("KQStreamer/bin/a.dll", b"dll" * 30)
        z.writestr("KQStreamer/data/x", b"skip")
        z.writestr("other/y", b"outside")
    write("zip", "method%d.zip" % method, buffer.getvalue())

manifest = {"manifest": {"version": "0.1.24", "app": "kqstreamer", "size": 1048576,
                         "mandatory": False, "ratio": 0.5, "neg": -3, "big": 1e300,
                         "changes": [{"version": "0.1.24", "notes": ["Mejora de audio \u00f1"]}]},
            "sig": "00" * 64}
write("json", "manifest.json", json.dumps(manifest, indent=2).encode())
write("json", "escapes.json", b'["\\u0001\\ud83d\\ude00", {"\\u00e9": [[], {}]}, 1.0, -0.0]')
