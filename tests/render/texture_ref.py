#!/usr/bin/python3
"""Reference texture decoders in numpy, written from the hardware description
independently of the C++ decoder. Usage: texture_ref.py DIR

DIR holds vram.bin (video memory, 64-bit view), palette.bin (1024 unpacked
colours, u32 little-endian), palram.bin (1024 raw palette RAM words) and
cases.txt, one texture a line:
    name format width height twiddled vq mipmapped address palette_first
Writes DIR/name.bin (width x height u32 pixels, RGBA bytes) per case and
DIR/pal_F.bin (the unpacked palette RAM) for palette formats F = 0..3.
"""
import os
import sys

import numpy as np


def widen5(c):
    return (c << 3) | (c >> 2)


def widen6(c):
    return (c << 2) | (c >> 4)


def rgba(r, g, b, a):
    return (r.astype(np.uint32) | (g.astype(np.uint32) << 8) | (b.astype(np.uint32) << 16)
            | (a.astype(np.uint32) << 24))


def conv1555(t):
    t = t.astype(np.uint32)
    return rgba(widen5((t >> 10) & 31), widen5((t >> 5) & 31), widen5(t & 31),
                np.where(t & 0x8000, 255, 0).astype(np.uint32))


def conv565(t):
    t = t.astype(np.uint32)
    return rgba(widen5((t >> 11) & 31), widen6((t >> 5) & 63), widen5(t & 31),
                np.full(t.shape, 255, np.uint32))


def conv4444(t):
    t = t.astype(np.uint32)
    return rgba(((t >> 8) & 15) * 17, ((t >> 4) & 15) * 17, (t & 15) * 17, ((t >> 12) & 15) * 17)


def tdiv(a, b):
    """Integer division rounding toward zero."""
    return np.sign(a) * (np.abs(a) // b)


def conv_yuv(raster):
    """raster: (h, w) u16 texels."""
    h, w = raster.shape
    out = np.zeros((h, w), np.uint32)
    pairs = w // 2
    if pairs == 0:
        return out
    even = raster[:, 0:2 * pairs:2].astype(np.int64)
    odd = raster[:, 1:2 * pairs:2].astype(np.int64)
    u = (even & 0xFF) - 128
    y0 = even >> 8
    v = (odd & 0xFF) - 128
    y1 = odd >> 8
    dr = tdiv(11 * v, 8)
    dg = tdiv(11 * u + 22 * v, 32)
    db = tdiv(110 * u, 64)
    for k, y in ((0, y0), (1, y1)):
        r = np.clip(y + dr, 0, 255)
        g = np.clip(y - dg, 0, 255)
        b = np.clip(y + db, 0, 255)
        out[:, k:2 * pairs:2] = rgba(r, g, b, np.full(r.shape, 255))
    return out


def conv16(fmt, raster):
    if fmt == 0:
        return conv1555(raster)
    if fmt == 1:
        return conv565(raster)
    if fmt in (2, 4):
        return conv4444(raster)
    if fmt == 3:
        return conv_yuv(raster)
    raise ValueError(fmt)


def morton(w, h):
    """(h, w) array of twiddled positions: y0 x0 y1 x1 ... then the larger side's bits."""
    ys, xs = np.mgrid[0:h, 0:w].astype(np.uint64)
    pairs = min(w, h).bit_length() - 1
    idx = np.zeros((h, w), np.uint64)
    for i in range(pairs):
        idx |= ((ys >> np.uint64(i)) & np.uint64(1)) << np.uint64(2 * i)
        idx |= ((xs >> np.uint64(i)) & np.uint64(1)) << np.uint64(2 * i + 1)
    rest = (xs if w > h else ys) >> np.uint64(pairs)
    idx |= rest << np.uint64(2 * pairs)
    return idx.astype(np.int64)


def smaller_levels(w):
    total, r = 0, 1
    while r < w:
        total += r * r
        r *= 2
    return total


def decode(vram, palette, fmt, w, h, twiddled, vq, mip, addr, pal_first):
    n = w * h
    order = morton(w, h) if twiddled else np.arange(n, dtype=np.int64).reshape(h, w)
    s = smaller_levels(w) if mip else 0
    if vq:
        book = vram[addr:addr + 2048]
        start = addr + 2048 + (s // 4 + 1 if mip else 0)
        if fmt == 6:
            codes = vram[start + (order >> 3)].astype(np.int64)
            return palette[book[8 * codes + (order & 7)].astype(np.int64) + pal_first]
        if fmt == 5:
            codes = vram[start + (order >> 4)].astype(np.int64)
            byte = book[8 * codes + ((order & 15) >> 1)].astype(np.int64)
            nib = np.where(order & 1, byte >> 4, byte & 15)
            return palette[nib + pal_first]
        codes = vram[start + (order >> 2)].astype(np.int64)
        pos = addr + 8 * codes + 2 * (order & 3)
        raster = vram[pos].astype(np.uint16) | (vram[pos + 1].astype(np.uint16) << 8)
        return conv16(fmt, raster)
    if fmt == 5:
        start = addr + ((4 * (s + 3)) >> 3 if mip else 0)
        byte = vram[start + (order >> 1)].astype(np.int64)
        nib = np.where(order & 1, byte >> 4, byte & 15)
        return palette[nib + pal_first]
    if fmt == 6:
        start = addr + (s + 3 if mip else 0)
        return palette[vram[start + order].astype(np.int64) + pal_first]
    start = addr + (2 * (s + 3) if mip else 0)
    pos = start + 2 * order
    raster = vram[pos].astype(np.uint16) | (vram[pos + 1].astype(np.uint16) << 8)
    return conv16(fmt, raster)


def unpack(palram, fmt):
    if fmt == 3:
        c = palram.astype(np.uint32)
        return rgba((c >> 16) & 255, (c >> 8) & 255, c & 255, c >> 24)
    low = palram & 0xFFFF
    return (conv1555, conv565, conv4444)[fmt](low)


def main():
    d = sys.argv[1]
    vram = np.fromfile(os.path.join(d, "vram.bin"), np.uint8)
    palette = np.fromfile(os.path.join(d, "palette.bin"), "<u4")
    palram = np.fromfile(os.path.join(d, "palram.bin"), "<u4")
    for f in range(4):
        unpack(palram, f).astype("<u4").tofile(os.path.join(d, "pal_%d.bin" % f))
    with open(os.path.join(d, "cases.txt")) as cases:
        for line in cases:
            parts = line.split()
            if not parts:
                continue
            name = parts[0]
            fmt, w, h, tw, vq, mip, addr, pf = (int(p, 0) for p in parts[1:])
            out = decode(vram, palette, fmt, w, h, tw, vq, mip, addr, pf)
            np.asarray(out, np.uint32).astype("<u4").tofile(os.path.join(d, name + ".bin"))


if __name__ == "__main__":
    main()
