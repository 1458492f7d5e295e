#!/usr/bin/env python3
"""Packs PNG pictures into one Windows icon file: pack_ico.py OUT.ico IN.png...

Each picture is stored as it is (PNG-compressed icon images); its size is read from its header.
"""
import struct
import sys


def png_size(data: bytes) -> tuple[int, int]:
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise SystemExit("not a PNG picture")
    return struct.unpack(">II", data[16:24])


def main() -> None:
    out, pictures = sys.argv[1], [open(path, "rb").read() for path in sys.argv[2:]]
    header = struct.pack("<HHH", 0, 1, len(pictures))
    offset = len(header) + 16 * len(pictures)
    entries, images = b"", b""
    for data in pictures:
        width, height = png_size(data)
        if width > 256 or height > 256:
            raise SystemExit(f"{width}x{height}: an icon image is at most 256x256")
        # 256 is written as 0; 32 bits per pixel; no palette.
        entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(data), offset)
        images += data
        offset += len(data)
    with open(out, "wb") as ico:
        ico.write(header + entries + images)


main()
