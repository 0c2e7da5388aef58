#!/usr/bin/env python3
"""Renders pages of the HTML API reference in headless Chromium, as a reader's browser would, and
fails on a page that comes out blank (almost every pixel one colour) or does not render at all.

Usage: check-reference.py HTML_DIR PAGE... [--screenshots DIR]
Each PAGE is a file under HTML_DIR (index.html, classVexlar_1_1Core_1_1DataInputMemory.html).
The screenshots (1280 pixels wide) are kept in --screenshots, or in a temporary directory.
"""

import argparse
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

# A page counts as blank when fewer than this share of its pixels differ from its commonest colour.
MIN_INKED = 0.01
# Where the page's own content begins, as a share of the width: the navigation tree, present even
# when the page failed, takes the left fifth.
CONTENT_FROM = 0.25


def png_pixels(path):
    """Yields (column share, (r, g, b)) for each pixel of an 8-bit RGB or RGBA, non-interlaced PNG
    (Chromium's), the column share being the pixel's column over the width."""
    data = path.read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path}: not a PNG")
    offset, idat, header = 8, b"", None
    while offset < len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        chunk = data[offset + 8:offset + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        offset += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError(f"{path}: PNG format {depth}/{colour}/{interlace} not handled")
    channels = 3 if colour == 2 else 4
    stride = width * channels
    raw = zlib.decompress(idat)
    previous = bytearray(stride)
    for row in range(height):
        start = row * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc
                                      else corner)) & 0xFF
        previous = line
        for i in range(0, stride, channels):
            yield i / stride, bytes(line[i:i + 3])


def inked_share(path):
    """The share of the content area (right of the navigation tree) not in its commonest colour."""
    counts = {}
    total = 0
    for column, pixel in png_pixels(path):
        if column < CONTENT_FROM:
            continue
        counts[pixel] = counts.get(pixel, 0) + 1
        total += 1
    return 1 - max(counts.values()) / total if total else 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("html", type=pathlib.Path)
    parser.add_argument("pages", nargs="+")
    parser.add_argument("--screenshots", type=pathlib.Path)
    args = parser.parse_args()

    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        sys.exit("chromium not found (Debian package chromium)")
    keep = args.screenshots
    work = pathlib.Path(tempfile.mkdtemp(prefix="vexlar-reference-"))
    out = keep or work
    out.mkdir(parents=True, exist_ok=True)
    # Chromium refuses to run as root inside its own sandbox; only then is the sandbox left off.
    sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []
    failures = 0
    try:
        for page in args.pages:
            source = (args.html / page).resolve()
            shot = out / (pathlib.Path(page).stem + ".png")
            if not source.is_file():
                print(f"{page}: FAILED, no such page")
                failures += 1
                continue
            result = subprocess.run(
                [browser, "--headless", *sandbox, "--disable-gpu", "--hide-scrollbars",
                 f"--user-data-dir={work / 'profile'}", "--window-size=1280,1024",
                 f"--screenshot={shot}", source.as_uri()],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
            if result.returncode != 0 or not shot.is_file():
                print(f"{page}: FAILED, chromium exited with {result.returncode}\n{result.stdout}")
                failures += 1
                continue
            share = inked_share(shot)
            verdict = "ok" if share >= MIN_INKED else "FAILED, blank"
            print(f"{page}: {verdict} ({share:.1%} of the pixels differ from the background), {shot}")
            failures += share < MIN_INKED
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
