#!/usr/bin/python3
"""Computes the privacy curtain's background colour at chosen pixels, in double precision, straight
from the written formulas (independently of the C++ and HLSL code). Prints the rows of the table in
privacy_curtain_test.cpp. Run: /usr/bin/python3 curtain_table.py"""
import math

def sat(v): return min(max(v, 0.0), 1.0)
def smooth(e0, e1, x):
    t = sat((x - e0) / (e1 - e0)); return t * t * (3 - 2 * t)
def frac(v): return v - math.floor(v)
def lerp(a, b, s): return [a[i] + (b[i] - a[i]) * s for i in range(3)]

def background(W, H, x, y, t):
    px, py = x + 0.5, y + 0.5
    m = min(W, H)
    cx, cy = 0.5 * W, 0.41 * H
    dx, dy = (px - cx) / m, (py - cy) / m
    r = math.hypot(dx, dy)
    bg = lerp((0.035, 0.075, 0.11), (0.018, 0.032, 0.045), sat(1.15 * r))
    g = max(0.048 * m, 28)
    ax = abs(frac(px / g - 0.5) - 0.5) * g
    ay = abs(frac(py / g - 0.5) - 0.5) * g
    line = 1 - smooth(0, 1.35, min(ax, ay))
    breath = 0.45 + 0.55 * math.sin(0.9 * t + 3 * r)
    k = line * 0.055 * breath * (1 - sat(0.85 * r))
    bg = [bg[0], bg[1] + 0.55 * k, bg[2] + 0.78 * k]
    pulse = 0.85 + 0.15 * math.sin(2.1 * t)
    k = math.exp(-16 * r * r) * 0.38 * pulse
    bg = [bg[0], bg[1] + 0.78 * k, bg[2] + 1.0 * k]
    ring = math.exp(-((r - 0.155) * 95) ** 2)
    a = math.atan2(dy, dx)
    sweep = 0.35 + 0.65 * (0.5 + 0.5 * math.cos(a - 1.65 * t)) ** 4
    sweep2 = 0.35 * (0.5 + 0.5 * math.cos(a + 1.1 * t + 3.14159)) ** 6
    k = ring * (sweep + sweep2) * 0.95
    bg = [bg[0], bg[1] + 0.83 * k, bg[2] + 1.0 * k]
    ring2 = math.exp(-((r - 0.183) * 130) ** 2)
    k = ring2 * 0.25 * pulse
    bg = [bg[0], bg[1] + 0.58 * k, bg[2] + 1.0 * k]
    bcy, bw, bh = cy + 0.245 * m, 0.34 * m, max(0.0045 * m, 3)
    bx, by = abs(px - 0.5 * W), abs(py - bcy)
    if bx < 0.5 * bw and by < 1.6 * bh:
        track = (1 - smooth(0.4 * bh, bh, by)) * (1 - smooth(0.46 * bw, 0.5 * bw, bx))
        bg = lerp(bg, (0.05, 0.16, 0.22), 0.85 * track)
        head = 0.5 * W + math.sin(1.7 * t) * 0.38 * bw
        glow = math.exp(-((px - head) / (0.14 * bw)) ** 2) * track
        bg = [bg[0], bg[1] + 0.88 * glow * 1.15, bg[2] + 1.0 * glow * 1.15]
    e = min(px, W - px, py, H - py)
    border = 1 - smooth(1.5, 4.0, e)
    bg = lerp(bg, (0.0, 0.72, 0.95), 0.45 * border)
    return [sat(c) for c in bg]

def points(W, H, t):
    m = min(W, H); cx, cy = 0.5 * W, 0.41 * H
    pts = [(W // 2, int(cy)), (0, 0), (W - 1, H // 2), (W // 2, H - 2), (3, H // 3)]
    pts.append((int(cx), int(cy - 0.155 * m)))            # top of the ring
    pts.append((int(cx + 0.155 * m), int(cy)))            # right of the ring
    pts.append((int(cx - 0.11 * m), int(cy + 0.11 * m)))  # ring, lower left
    pts.append((int(cx), int(cy + 0.183 * m)))            # thin outer ring
    pts.append((int(cx), int(cy + 0.245 * m)))            # light bar
    head = 0.5 * W + math.sin(1.7 * t) * 0.38 * 0.34 * m
    pts.append((int(head), int(cy + 0.245 * m)))          # the bar's glowing head
    g = max(0.048 * m, 28)
    pts.append((int(round(g * 5)), int(cy + 0.3 * m)))    # on a grid line
    pts.append((int(round(g * 5)) + 9, int(round(g * 3))))  # grid crossing region
    pts.append((W // 5, H // 7))
    return pts

for (W, H) in ((1920, 1080), (640, 360), (3840, 2160)):
    for t in (0.0, 1.3, 7.25):
        for (x, y) in points(W, H, t):
            c = background(W, H, x, y, t)
            print("    {%d, %d, %d, %d, %.2ff, %.6ff, %.6ff, %.6ff}," % (W, H, x, y, t, c[0], c[1], c[2]))
