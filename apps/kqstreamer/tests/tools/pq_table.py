#!/usr/bin/python3
"""Computes the 10-bit limited-range BT.2020 PQ code values (Y, Cb, Cr) of uniform scRGB half-float
colours, in double precision, straight from the published formulas: SMPTE ST 2084 (PQ), the
BT.709-to-BT.2020 primaries matrix of ITU-R BT.2087 and the BT.2020 non-constant-luminance matrix
and quantisation of ITU-R BT.2020 (independently of the C++ code). scRGB 1.0 is 80 nits. Prints the
rows of the table in video_converter_linux_test.cpp. Run: /usr/bin/python3 pq_table.py"""
import struct

M1, M2 = 2610 / 16384, 2523 / 4096 * 128
C1, C2, C3 = 3424 / 4096, 2413 / 4096 * 32, 2392 / 4096 * 32
TO_2020 = [[0.6274, 0.3293, 0.0433], [0.0691, 0.9195, 0.0114], [0.0164, 0.0880, 0.8956]]
KR, KB = 0.2627, 0.0593


def half(v):
    return struct.unpack("<e", struct.pack("<e", v))[0]


def pq(nits):
    y = min(max(nits / 10000, 0.0), 1.0) ** M1
    return ((C1 + C2 * y) / (1 + C3 * y)) ** M2


def codes(r, g, b):
    rgb = [half(r), half(g), half(b)]
    light = [sum(m * v for m, v in zip(row, rgb)) for row in TO_2020]
    rp, gp, bp = (pq(80 * max(v, 0.0)) for v in light)
    y = KR * rp + (1 - KR - KB) * gp + KB * bp
    cb = (bp - y) / (2 * (1 - KB))
    cr = (rp - y) / (2 * (1 - KR))
    return round(64 + 876 * y), round(512 + 896 * cb), round(512 + 896 * cr)


CASES = [
    ("black", 0.0, 0.0, 0.0),
    ("10 nits grey", 0.125, 0.125, 0.125),
    ("80 nits grey (scRGB 1.0)", 1.0, 1.0, 1.0),
    ("200 nits grey", 2.5, 2.5, 2.5),
    ("1000 nits grey", 12.5, 12.5, 12.5),
    ("10000 nits grey", 125.0, 125.0, 125.0),
    ("16000 nits, clipped at 10000", 200.0, 200.0, 200.0),
    ("BT.709 red at 80 nits", 1.0, 0.0, 0.0),
    ("1000 nits BT.709 blue", 0.0, 0.0, 12.5),
    ("red outside BT.709 (negative green and blue)", 1.0, -0.02, -0.01),
]

for name, r, g, b in CASES:
    y, cb, cr = codes(r, g, b)
    print("    {\"%s\", %rf, %rf, %rf, %d, %d, %d}," % (name, r, g, b, y, cb, cr))
