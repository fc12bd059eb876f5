#!/usr/bin/python3
"""Outside references for the PNG and zlib tests, through Python's zlib and Pillow.

  png_ref.py zlib DIR    decompress every DIR/ours_*.z with zlib and compare with the
                         matching .raw; compress DIR/input.bin at levels 0-9 into
                         DIR/py_L.z; write zlib.crc32 and zlib.adler32 of input.bin
                         to DIR/sums.txt
  png_ref.py tokens F    print the literals and matches of a zlib stream holding one
                         fixed-Huffman block, one a line: "L byte" or "M length distance"
  png_ref.py read DIR    for every DIR/*.png, write DIR/NAME.rgba: Pillow's RGBA pixels
  png_ref.py make DIR    write Pillow's own files (and .rgba of the 8-bit ones) to DIR
"""
import glob
import os
import random
import sys
import zlib

LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115,
               131, 163, 195, 227, 258]
LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0]
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537,
             2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577]
DIST_EXTRA = [0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13]


def cmd_zlib(d):
    bad = 0
    for z in sorted(glob.glob(os.path.join(d, "ours_*.z"))):
        raw = open(z[:-2] + ".raw", "rb").read()
        if zlib.decompress(open(z, "rb").read()) != raw:
            print("zlib disagrees on", z)
            bad += 1
    data = open(os.path.join(d, "input.bin"), "rb").read()
    for level in range(10):
        open(os.path.join(d, "py_%d.z" % level), "wb").write(zlib.compress(data, level))
    with open(os.path.join(d, "sums.txt"), "w") as f:
        f.write("%d %d\n" % (zlib.crc32(data), zlib.adler32(data)))
    return 1 if bad else 0


def cmd_tokens(path):
    data = open(path, "rb").read()[2:-4]
    pos = [0]

    def bit():
        b = (data[pos[0] >> 3] >> (pos[0] & 7)) & 1
        pos[0] += 1
        return b

    def bits(n):
        v = 0
        for i in range(n):
            v |= bit() << i
        return v

    def huff(n):  # n bits, most significant first
        v = 0
        for _ in range(n):
            v = (v << 1) | bit()
        return v

    assert bits(1) == 1 and bits(2) == 1, "not one final fixed block"
    while True:
        code = huff(7)
        if code <= 0x17:
            sym = 256 + code
        else:
            code = (code << 1) | bit()
            if 0x30 <= code <= 0xBF:
                sym = code - 0x30
            elif 0xC0 <= code <= 0xC7:
                sym = 280 + code - 0xC0
            else:
                code = (code << 1) | bit()
                sym = 144 + code - 0x190
        if sym < 256:
            print("L", sym)
        elif sym == 256:
            break
        else:
            i = sym - 257
            length = LENGTH_BASE[i] + bits(LENGTH_EXTRA[i])
            ds = huff(5)
            dist = DIST_BASE[ds] + bits(DIST_EXTRA[ds])
            print("M", length, dist)
    return 0


def cmd_read(d):
    from PIL import Image
    for p in sorted(glob.glob(os.path.join(d, "*.png"))):
        with Image.open(p) as im:
            open(p[:-4] + ".rgba", "wb").write(im.convert("RGBA").tobytes())
    return 0


def cmd_make(d):
    from PIL import Image
    rnd = random.Random(7)

    def noise(mode, w, h, channels):
        return Image.frombytes(mode, (w, h), bytes(rnd.randrange(256) for _ in range(w * h * channels)))

    files = {
        "l": noise("L", 33, 17, 1),
        "rgb": noise("RGB", 40, 21, 3),
        "la": noise("LA", 19, 23, 2),
        # Large enough for Pillow to split the image data over several IDAT chunks.
        "rgba": noise("RGBA", 200, 150, 4),
    }
    p = noise("L", 31, 29, 1).convert("P")
    p.putpalette([rnd.randrange(256) for _ in range(768)])
    files["p256"] = p
    for name, im in files.items():
        im.save(os.path.join(d, name + ".png"))
    pt = p.copy()
    pt.save(os.path.join(d, "p256t.png"), transparency=bytes(rnd.randrange(256) for _ in range(256)))
    # Files outside the subset: 16-bit grey, 4-, 2- and 1-bit palettes, 1-bit black and white.
    Image.frombytes("I;16", (8, 8), bytes(rnd.randrange(256) for _ in range(128))).save(os.path.join(d, "x_i16.png"))
    for colours, name in ((16, "x_p4"), (4, "x_p2"), (2, "x_p1")):
        q = Image.frombytes("L", (8, 8), bytes(rnd.randrange(colours) for _ in range(64))).convert("P")
        q.putpalette([rnd.randrange(256) for _ in range(3 * colours)])
        q.save(os.path.join(d, name + ".png"))
    noise("L", 8, 8, 1).convert("1").save(os.path.join(d, "x_bw.png"))
    for name in list(files) + ["p256t"]:
        with Image.open(os.path.join(d, name + ".png")) as im:
            open(os.path.join(d, name + ".rgba"), "wb").write(im.convert("RGBA").tobytes())
    return 0


def main():
    cmd, arg = sys.argv[1], sys.argv[2]
    return {"zlib": cmd_zlib, "tokens": cmd_tokens, "read": cmd_read, "make": cmd_make}[cmd](arg)


if __name__ == "__main__":
    sys.exit(main())
