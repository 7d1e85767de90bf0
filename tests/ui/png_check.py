#!/usr/bin/env python3
"""Reads a PNG file of 8-bit RGB with zlib, an inflater of its own, and checks that its
pixels are the raw RGB file's: png_check.py FILE.png FILE.rgb WIDTH HEIGHT"""
import struct
import sys
import zlib

png_path, rgb_path, width, height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
data = open(png_path, "rb").read()
if data[:8] != b"\x89PNG\r\n\x1a\n":
    sys.exit("no PNG signature")
at, idat, header = 8, b"", None
while at < len(data):
    length, kind = struct.unpack(">I4s", data[at:at + 8])
    body = data[at + 8:at + 8 + length]
    (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
    if zlib.crc32(kind + body) != crc:
        sys.exit(f"bad CRC in {kind}")
    if kind == b"IHDR":
        header = struct.unpack(">IIBBBBB", body)
    elif kind == b"IDAT":
        idat += body
    at += 12 + length
if header != (width, height, 8, 2, 0, 0, 0):
    sys.exit(f"header {header}")
raw = zlib.decompress(idat)
row = width * 3
if len(raw) != (row + 1) * height:
    sys.exit(f"{len(raw)} bytes of rows")
pixels = b"".join(raw[y * (row + 1) + 1:(y + 1) * (row + 1)] for y in range(height))
if any(raw[y * (row + 1)] != 0 for y in range(height)):
    sys.exit("a row has a filter")
if pixels != open(rgb_path, "rb").read():
    sys.exit("the pixels differ")
