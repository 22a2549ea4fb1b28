#!/usr/bin/env python3
"""Writes a built single-page console as bundlers lay it out: index.html, fingerprinted
JavaScript and CSS chunks under assets/, fonts and images.

    console_tree.py DIR [--js-kib N] [--seed S]

Scripts and styles are generated from a fixed vocabulary with the shape of minified code
(identifiers, string literals, numbers, JSX-like calls), so that they compress about as real
bundles do (gzip near 4x); fonts are incompressible bytes, as WOFF2 is, and images valid PNGs of
noise.
"""
import argparse
import hashlib
import os
import random
import struct
import zlib

WORDS = ("user account project settings billing invoice token session route dashboard table "
         "column filter sort page loading error message button dialog modal input select "
         "option value label title description status active disabled created updated region "
         "cluster node service deployment metric alert chart series point axis legend tooltip "
         "theme color primary secondary border radius shadow padding margin width height flex "
         "grid layout header footer sidebar navigation menu item icon avatar badge tag").split()


def ident(rng):
    word = rng.choice(WORDS)
    return word if rng.random() < 0.5 else word + rng.choice(WORDS).capitalize()


def js_statement(rng):
    kind = rng.random()
    a, b, c = ident(rng), ident(rng), ident(rng)
    if kind < 0.25:
        return f'function {a}({b},{c}){{return {b}.{ident(rng)}?{c}[{rng.randint(0, 99)}]:null}}'
    if kind < 0.45:
        return (f'const {a}=e.createElement("div",{{className:"{b}-{c}",'
                f'onClick:()=>{ident(rng)}({rng.randint(0, 9999)})}},"{rng.choice(WORDS)} {rng.choice(WORDS)}");')
    if kind < 0.65:
        return f'{a}.{b}=async function(t){{const n=await fetch("/api/v1/{b}/"+t);return n.json()}};'
    if kind < 0.8:
        return f'var {a}={{{b}:{rng.randint(0, 65535)},{c}:"{rng.choice(WORDS)}",{ident(rng)}:!{rng.randint(0, 1)}}};'
    return f'if({a}&&{a}.{b}!=={rng.randint(0, 999)}){{{c}.push({a});{ident(rng)}({c}.length)}}'


def css_rule(rng):
    return (f'.{ident(rng)}-{rng.choice(WORDS)}{{{rng.choice(WORDS)}:{rng.randint(0, 64)}px;'
            f'color:#{rng.randint(0, 0xffffff):06x};display:{rng.choice(["flex", "grid", "block"])}}}')


def text_of(rng, size, piece):
    parts, length = [], 0
    while length < size:
        part = piece(rng)
        parts.append(part)
        length += len(part)
    return "".join(parts).encode()[:size]


def png_of(rng, size):
    """A valid PNG of about `size` bytes whose pixels are noise, so it does not compress."""
    width = 256
    height = max(1, size // (width * 3))
    rows = b"".join(b"\0" + rng.randbytes(width * 3) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 1))
            + chunk(b"IEND", b""))


def fingerprinted(name, data):
    stem, ext = name.rsplit(".", 1)
    return f"{stem}.{hashlib.sha256(data).hexdigest()[:8]}.{ext}"


def write(root, relative, data):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--js-kib", type=int, default=1536, help="JavaScript in all (KiB)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    js_total = args.js_kib * 1024
    # A vendor chunk, the main bundle and lazily named route chunks, as bundlers split them.
    shares = [("vendor.js", 0.45), ("main.js", 0.25)] + [(f"route-{i}.js", 0.3 / 6) for i in range(6)]
    scripts, styles, fonts, images = [], [], [], []
    for name, share in shares:
        data = text_of(rng, int(js_total * share), js_statement)
        scripts.append(fingerprinted(name, data))
        write(args.dir, "assets/" + scripts[-1], data)
    for name, size in [("main.css", js_total // 8), ("vendor.css", js_total // 16)]:
        data = text_of(rng, size, css_rule)
        styles.append(fingerprinted(name, data))
        write(args.dir, "assets/" + styles[-1], data)
    for name, size in [("inter-regular.woff2", 48 * 1024), ("inter-bold.woff2", 50 * 1024)]:
        data = rng.randbytes(size)
        fonts.append(fingerprinted(name, data))
        write(args.dir, "assets/" + fonts[-1], data)
    for name, size in [("logo.png", 12 * 1024), ("hero.png", 90 * 1024), ("empty-state.png", 30 * 1024)]:
        data = png_of(rng, size)
        images.append(fingerprinted(name, data))
        write(args.dir, "assets/" + images[-1], data)
    write(args.dir, "assets/icons.svg", text_of(
        rng, 24 * 1024, lambda r: f'<symbol id="{ident(r)}"><path d="M{r.randint(0, 24)} {r.randint(0, 24)}L{r.randint(0, 24)} {r.randint(0, 24)}Z"/></symbol>'))
    links = "".join(f'<link rel="stylesheet" href="/assets/{s}">' for s in styles)
    links += "".join(f'<link rel="preload" as="font" type="font/woff2" crossorigin href="/assets/{f}">'
                     for f in fonts)
    body = "".join(f'<img src="/assets/{i}" alt="">' for i in images)
    body += "".join(f'<script src="/assets/{s}"></script>' for s in scripts)
    index = (f'<!doctype html><html><head><meta charset="utf-8"><title>Tal Vessa Console</title>'
             f'{links}</head><body><div id="app"></div>{body}</body></html>\n').encode()
    write(args.dir, "index.html", index)
    write(args.dir, "favicon.ico", rng.randbytes(4 * 1024))


if __name__ == "__main__":
    main()
