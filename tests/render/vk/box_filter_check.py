#!/usr/bin/env python3
"""Checks a shrunk picture against numpy's block average of the source.

usage: box_filter_check.py SOURCE W H RESULT FACTOR
SOURCE and RESULT are raw RGBA bytes, rows from the top; RESULT is W/FACTOR by
H/FACTOR. Exits 1 with one line when any channel differs by more than 1.
"""
import sys

import numpy as np


def main():
    source, w, h, result, factor = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    src = np.fromfile(source, dtype=np.uint8).reshape(h, w, 4).astype(np.float64)
    ow, oh = w // factor, h // factor
    got = np.fromfile(result, dtype=np.uint8).reshape(oh, ow, 4).astype(np.int32)
    want = src.reshape(oh, factor, ow, factor, 4).mean(axis=(1, 3))
    want = np.floor(want + 0.5).astype(np.int32)
    want[:, :, 3] = 255  # the main presenter writes alpha 1
    diff = np.abs(got - want)
    if diff.max() > 1:
        y, x, c = np.unravel_index(np.argmax(diff), diff.shape)
        print(f"pixel ({x}, {y}) channel {c}: got {got[y, x, c]}, numpy {want[y, x, c]}")
        return 1
    print(f"max difference {diff.max()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
