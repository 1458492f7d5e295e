#!/usr/bin/python3
"""Saves a region of an X display as PNG once it shows a connected page: thousands of colours in two
captures in a row that differ (a connected page keeps moving: its clock, graphs and rings; a page
still waiting for its status, or showing "Disconnected", stands still). Exits 1 if that does not
happen within a minute.

Usage: capture_window.py DISPLAY X Y WIDTH HEIGHT OUT.png
"""
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

display_name, out = sys.argv[1], sys.argv[6]
x, y, width, height = (int(v) for v in sys.argv[2:6])
display = Gdk.Display.open(display_name)
if display is None:
    sys.exit(f"cannot open display {display_name}")
root = display.get_default_screen().get_root_window()

last, last_pixels = 0, None
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    shot = Gdk.pixbuf_get_from_window(root, x, y, width, height)
    pixels, stride, channels = shot.get_pixels(), shot.get_rowstride(), shot.get_n_channels()
    colours = {
        pixels[row * stride + col * channels : row * stride + col * channels + 3]
        for row in range(height)
        for col in range(width)
    }
    if len(colours) > 2000 and last > 2000 and pixels != last_pixels:
        shot.savev(out, "png", [], [])
        print(f"{len(colours)} colours")
        sys.exit(0)
    last, last_pixels = len(colours), pixels
    time.sleep(0.5)
sys.exit(f"the page did not render a connected state: {last} colours, unchanged between captures")
