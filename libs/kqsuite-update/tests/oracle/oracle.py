#!/usr/bin/python3
"""Independent reference values for the update library's tests.

Every subcommand prints one case per line, fields separated by a space, bytes in hex:
  sha512 COUNT SEED        input digest                      (hashlib)
  ed25519 COUNT SEED       key message signature             (cryptography, random keys)
  deflate COUNT SEED       level strategy input raw_stream   (zlib, every strategy)
  floats COUNT SEED        bits_hex repr                     (float.__repr__)
  canonical COUNT SEED     input_json canonical_json         (json.dumps, sort_keys)
  utf8 COUNT SEED          bytes decoded                     (bytes.decode 'replace')
  zip FOLDER               writes archives made by zipfile into FOLDER, prints
                           "archive top_folder entry_name content_hex" per extracted file
  fixtures                 prints the C++ include with a small set of the cases above
"""
import hashlib
import io
import json
import math
import os
import random
import struct
import sys
import zlib
import zipfile


def hx(data):
    return data.hex() if data else "-"


def random_bytes(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def text_like(rng, n):
    """Compressible bytes: words, runs and a little noise."""
    words = [b"update", b"KQStreamer", b"frame", b"\x00\x00\x00", b"audio", b"zip"]
    out = bytearray()
    while len(out) < n:
        pick = rng.random()
        if pick < 0.6:
            out += rng.choice(words)
        elif pick < 0.8:
            out += bytes([rng.getrandbits(8)]) * rng.randint(1, 300)
        else:
            out += random_bytes(rng, rng.randint(1, 20))
    return bytes(out[:n])


def cases_sha512(count, seed):
    rng = random.Random(seed)
    sizes = [0, 1, 3, 55, 56, 63, 64, 111, 112, 113, 127, 128, 129, 239, 240, 255, 256, 1000]
    while len(sizes) < count:
        sizes.append(rng.randint(0, 5000))
    for n in sizes[:count]:
        data = random_bytes(rng, n)
        yield [hx(data), hashlib.sha512(data).hexdigest()]


def cases_ed25519(count, seed):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives import serialization
    rng = random.Random(seed)
    for i in range(count):
        key = Ed25519PrivateKey.from_private_bytes(random_bytes(rng, 32))
        public = key.public_key().public_bytes(serialization.Encoding.Raw,
                                               serialization.PublicFormat.Raw)
        message = random_bytes(rng, 0 if i == 0 else rng.randint(1, 300))
        yield [hx(public), hx(message), hx(key.sign(message))]


STRATEGIES = [zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE,
              zlib.Z_FIXED]


def cases_deflate(count, seed):
    rng = random.Random(seed)
    for i in range(count):
        level = i % 10
        strategy = STRATEGIES[(i // 10) % len(STRATEGIES)]
        n = rng.choice([0, 1, 10, 300, 5000, 70000]) if i >= 10 else rng.randint(0, 2000)
        data = text_like(rng, n) if rng.random() < 0.8 else random_bytes(rng, n)
        c = zlib.compressobj(level, zlib.DEFLATED, -15, rng.randint(1, 9), strategy)
        stream = c.compress(data) + c.flush()
        yield [str(level), str(strategy), hx(data), hx(stream)]


def random_double(rng):
    pick = rng.random()
    if pick < 0.5:
        while True:
            value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
            if math.isfinite(value):
                return value
    if pick < 0.8:
        return rng.uniform(-1, 1) * 10.0 ** rng.randint(-8, 20)
    return float(rng.randint(-10**17, 10**17)) / rng.choice([1, 10, 100, 1000, 3])


def cases_floats(count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        value = random_double(rng)
        yield [struct.pack(">d", value).hex(), repr(value)]


def random_text(rng):
    alphabet = ["a", "b", "Z", "_", "0", "é", "ñ", "€", "\U0001F600", "\u2028", "\x7f", "/",
                "\\", '"', "\n", "\t", "\x01", "\x1f", "\x08", "\x0c", "\r", " ", "\u00a0"]
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 8)))


def random_json(rng, depth=0):
    pick = rng.randint(0, 9 if depth < 4 else 5)
    if pick == 0:
        return None
    if pick == 1:
        return rng.random() < 0.5
    if pick == 2:
        return rng.choice([0, 1, -1, 2**63 - 1, 2**64 - 1, -2**63, rng.randint(-10**12, 10**12)])
    if pick == 3:
        return random_double(rng)
    if pick in (4, 5):
        return random_text(rng)
    if pick in (6, 7):
        return [random_json(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {random_text(rng): random_json(rng, depth + 1) for _ in range(rng.randint(0, 5))}


def cases_canonical(count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        doc = {random_text(rng): random_json(rng, 1) for _ in range(rng.randint(0, 6))}
        source = json.dumps(doc, ensure_ascii=rng.random() < 0.5, indent=rng.choice([None, 2]))
        canonical = json.dumps(doc, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        yield [hx(source.encode()), hx(canonical.encode())]


def cases_utf8(count, seed):
    rng = random.Random(seed)
    pieces = [b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\x80", b"\xbf", b"\xc0\xaf",
              b"\xe0\x80\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xf5", b"\xff", b"\xe2\x82",
              b"\xf0\x9f\x98", b"\xc3", b"a", b"/", b"\xe1\x80", b"\xf1\x80\x80"]
    for _ in range(count):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 10)))
        yield [hx(data), hx(data.decode("utf-8", "replace").encode())]


def make_zips(folder):
    """Archives made by zipfile; prints what a reader must extract from each."""
    rng = random.Random(11)
    files = {
        "KQStreamer/KQStreamer.exe": text_like(rng, 40000),
        "KQStreamer/bin/codec.dll": random_bytes(rng, 3000),
        "KQStreamer/empty.txt": b"",
        "KQStreamer/notas_para_tevo.md": "Notas de la versión: ñandú €".encode(),
        "KQStreamer/obs-plugin/data/locale/es-ES.ini": b"Fuente=Fuente KQ\n" * 50,
        "KQStreamer/data/config.json": b"{}",
        "KQStreamer/tools/x.exe": b"tool",
        "other/readme.txt": b"outside",
    }
    expected = [name for name in files
                if not name.startswith(("KQStreamer/data/", "KQStreamer/tools/", "other/"))]
    variants = []
    for level in range(10):
        variants.append(("deflated%d" % level, zipfile.ZIP_DEFLATED, level, b"", b""))
    variants.append(("stored", zipfile.ZIP_STORED, None, b"", b""))
    variants.append(("prepended", zipfile.ZIP_DEFLATED, 6, b"MZ" + random_bytes(rng, 5000), b""))
    variants.append(("comment", zipfile.ZIP_DEFLATED, 6, b"", b"c" * 65535))
    for name, method, level, prefix, comment in variants:
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", compression=method, compresslevel=level) as z:
            z.writestr(zipfile.ZipInfo("KQStreamer/"), b"")
            for entry, content in files.items():
                z.writestr(entry, content)
            z.comment = comment
        path = os.path.join(folder, name + ".zip")
        with open(path, "wb") as f:
            f.write(prefix + buffer.getvalue())
        # What zipfile itself reads back is the reference content.
        with zipfile.ZipFile(path) as z:
            for entry in expected:
                print(path, "KQStreamer", entry, hx(z.read(entry)))


def small_zips():
    """Small archives made by zipfile: (archive hex, relative path, content hex) per file."""
    rng = random.Random(12)
    files = {"KQStreamer/KQStreamer.exe": text_like(rng, 1500),
             "KQStreamer/bin/a.dll": random_bytes(rng, 200),
             "KQStreamer/vac\u00edo.txt": b"",
             "KQStreamer/tools/t.exe": b"skipped",
             "other/x": b"skipped"}
    rows = []
    for method, level, prefix in ((zipfile.ZIP_STORED, None, b""),
                                  (zipfile.ZIP_DEFLATED, 1, b""),
                                  (zipfile.ZIP_DEFLATED, 9, b"prefix" * 10)):
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w", compression=method, compresslevel=level) as z:
            for name, content in files.items():
                z.writestr(name, content)
            z.comment = b"archive comment"
        archive = prefix + buffer.getvalue()
        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            for name in files:
                if name.startswith(("KQStreamer/tools/", "other/")):
                    continue
                rows.append([hx(archive), hx(name[len("KQStreamer/"):].encode()), hx(z.read(name))])
    return rows


def c_string(text):
    return '"' + text + '"'


def print_fixtures():
    out = ["// Generated by tests/oracle/oracle.py fixtures: reference values made by hashlib,",
           "// cryptography (Ed25519), zlib, float.__repr__ and json.dumps. Do not edit.", ""]

    def table(name, fields, rows):
        out.append("inline const OracleCase k%s[] = {" % name)
        for row in rows:
            cells = ", ".join(c_string(field) for field in row)
            out.append("    {{%s}}," % cells)
        out.append("};")
        out.append("")

    table("Sha512Cases", 2, cases_sha512(20, 1))
    table("Ed25519Cases", 3, cases_ed25519(6, 2))
    table("DeflateCases", 4, [row for i, row in enumerate(cases_deflate(50, 3))
                              if len(row[2]) < 4200])
    table("FloatCases", 2, cases_floats(200, 4))
    table("CanonicalCases", 2, cases_canonical(20, 5))
    table("Utf8Cases", 2, cases_utf8(30, 6))
    table("ZipfileCases", 3, small_zips())
    print("\n".join(out))


def main():
    command = sys.argv[1]
    if command == "zip":
        make_zips(sys.argv[2])
        return
    if command == "fixtures":
        print_fixtures()
        return
    generator = globals()["cases_" + command]
    for row in generator(int(sys.argv[2]), int(sys.argv[3])):
        print(" ".join(row))


if __name__ == "__main__":
    main()
