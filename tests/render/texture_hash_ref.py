#!/usr/bin/python3
"""Texture hashes built independently with python3-xxhash.

  texture_hash_ref.py xxh FILE   "length seed hash" lines: xxh64 of prefixes of FILE
  texture_hash_ref.py hash DIR   DIR holds vram.bin, palette.bin (1024 u32) and cases.txt:
                                 "name format width height twiddled vq mipmapped stride
                                 address palette_first" lines; prints "name hash" or "name none"
"""
import os
import struct
import sys

import xxhash


def cmd_xxh(path):
    data = open(path, "rb").read()
    lengths = list(range(101)) + [1000, 4096, 65543, len(data)]
    for n in lengths:
        for seed in (0, 0x123456789ABCDEF):
            print(n, seed, xxhash.xxh64(data[:n], seed=seed).intdigest())
    return 0


def hash_input(vram, palette, fmt, w, h, tw, vq, mip, stride, addr, pal_first):
    if fmt == 7:
        return None
    smaller = 0
    s = 1
    while s < w:
        smaller += s * s
        s *= 2
    flags = fmt | (tw << 3) | (vq << 4) | (mip << 5) | (stride << 6)
    head = b"DCTX" + struct.pack("<HHIIB3x", 1, 0, w, h, flags)
    if vq:
        m = smaller // 4 + 1 if mip else 0
        n = (w // 2) * (h // 2)
        p = addr + 2048 + m
        if addr + 2048 > len(vram) or p + n > len(vram):
            return None
        return head + vram[addr:addr + 2048] + vram[p:p + n]
    bits = {5: 4, 6: 8}.get(fmt, 16)
    n = w * h * bits // 8
    p = addr + ((3 + smaller) * bits // 8 if mip else 0)
    if p + n > len(vram):
        return None
    level = vram[p:p + n]
    if fmt not in (5, 6):
        return head + level
    if fmt == 5:
        used = sorted({b & 15 for b in level} | {b >> 4 for b in level})
    else:
        used = sorted(set(level))
    colours = b"".join(struct.pack("<I", palette[i + pal_first] if i + pal_first <= 1023 else 0) for i in used)
    return head + level + colours


def cmd_hash(d):
    vram = open(os.path.join(d, "vram.bin"), "rb").read()
    raw = open(os.path.join(d, "palette.bin"), "rb").read()
    palette = struct.unpack("<1024I", raw)
    for line in open(os.path.join(d, "cases.txt")):
        parts = line.split()
        if not parts:
            continue
        values = [int(v, 0) for v in parts[1:]]
        data = hash_input(vram, palette, *values)
        print(parts[0], "none" if data is None else xxhash.xxh64(data, seed=0).intdigest())
    return 0


if __name__ == "__main__":
    sys.exit({"xxh": cmd_xxh, "hash": cmd_hash}[sys.argv[1]](sys.argv[2]))
