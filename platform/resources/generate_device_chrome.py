#!/usr/bin/env python3
"""Writes the simulated DeviceKit chrome bundles and the device types' mask and sensor-bar PDFs.

Usage: generate_device_chrome.py OVERLAY_ROOT STAMP

Every shape lies on whole chrome units, so that rasterising at 1 or 3 pixels per unit gives
crisp edges and exact probes. Four kinds of artwork:
  phone4   a phone drawn from one composite page, buttons on both sides and an on-top home button
  phone13  a phone drawn from eight border slices (its "composite" is ignored), a sensor bar
  watch5/6 a watch composite with a black screen area, a digital crown and a side button
  tablet*  a tablet composite with device padding (buttons stay inside it)
Needs pycairo (Debian python3-cairo); the PDFs come from cairo's PDF surface.
"""
import json
import math
import pathlib
import sys

import cairo

CHROME_ROOT = "Library/Developer/DeviceKit/Chrome"
DEVICE_TYPES = "Library/Developer/CoreSimulator/Profiles/DeviceTypes"

BODY = (0.16, 0.16, 0.18)
SILVER = (0.78, 0.79, 0.8)
BLACK = (0.0, 0.0, 0.0)


def rounded_rect(cr, x, y, w, h, r):
    r = min(r, w / 2, h / 2)
    if r <= 0:
        cr.rectangle(x, y, w, h)
        return
    cr.new_sub_path()
    cr.arc(x + w - r, y + r, r, -math.pi / 2, 0)
    cr.arc(x + w - r, y + h - r, r, 0, math.pi / 2)
    cr.arc(x + r, y + h - r, r, math.pi / 2, math.pi)
    cr.arc(x + r, y + r, r, math.pi, 3 * math.pi / 2)
    cr.close_path()


def pdf(path, width, height, draw):
    surface = cairo.PDFSurface(str(path), width, height)
    cr = cairo.Context(surface)
    draw(cr)
    surface.finish()


def block_pdf(path, width, height, colour, radius=0):
    def draw(cr):
        cr.set_source_rgb(*colour)
        rounded_rect(cr, 0, 0, width, height, radius)
        cr.fill()
    pdf(path, width, height, draw)


def composite_pdf(path, width, height, radius, colour, screen):
    def draw(cr):
        cr.set_source_rgb(*colour)
        rounded_rect(cr, 0, 0, width, height, radius)
        cr.fill()
        cr.set_source_rgb(*BLACK)
        cr.rectangle(*screen)
        cr.fill()
    pdf(path, width, height, draw)


def button(name, image, anchor, x, y, **extra):
    entry = {"name": name, "image": image, "anchor": anchor, "offsets": {"normal": {"x": x, "y": y}}}
    entry.update(extra)
    return entry


def write_bundle(root, name, assets):
    resources = root / CHROME_ROOT / f"{name}.devicechrome" / "Contents" / "Resources"
    resources.mkdir(parents=True, exist_ok=True)
    for asset, (w, h, colour, radius) in assets.items():
        block_pdf(resources / f"{asset}.pdf", w, h, colour, radius)
    return resources


def phone4(root):
    # 425 x 867: the 375 x 667 point screen at (25, 100).
    res = write_bundle(root, "phone4", {
        "SideButton": (4, 60, SILVER, 0), "VolumeUp": (4, 40, SILVER, 0), "VolumeUpDown": (4, 40, (0.9, 0.2, 0.2), 0),
        "VolumeDown": (4, 40, SILVER, 0), "Mute": (6, 20, SILVER, 0),
        "Home": (45, 45, (0.3, 0.3, 0.32), 22), "HomeDown": (45, 45, (0.2, 0.6, 0.9), 22)})
    composite_pdf(res / "PhoneComposite.pdf", 425, 867, 50, BODY, (25, 100, 375, 667))
    chrome = {
        "images": {"composite": "PhoneComposite",
                   "sizing": {"topHeight": 100, "leftWidth": 25, "bottomHeight": 100, "rightWidth": 25}},
        "paths": {"simpleOutsideBorder": {"cornerRadiusX": 40, "insets": {"top": 0, "left": 0, "bottom": 0, "right": 0}}},
        "inputs": [
            button("side-button", "SideButton", "right", 0, 150, type="button", usagePage=12, usage=48,
                   accessibilityTitle="Side Button", offsets={"normal": {"x": 0, "y": 150}, "rollover": {"x": 1, "y": 150}}),
            button("volume-up", "VolumeUp", "left", 0, 180, imageDown="VolumeUpDown", imageDownDrawMode="replace",
                   usagePage=12, usage=233),
            button("volume-down", "VolumeDown", "left", 0, 240, usagePage=12, usage=234),
            # No name: drawn and counted in the frame, never listed.
            {"image": "Mute", "anchor": "left", "offsets": {"normal": {"x": -2, "y": 110}}},
            button("home", "Home", "bottom", 0, -56, align="center", onTop=True, imageDown="HomeDown",
                   usagePage=12, usage=64),
        ],
    }
    (res / "chrome.json").write_text(json.dumps(chrome, indent=2) + "\n")


SLICES = ["topLeft", "top", "topRight", "left", "right", "bottomLeft", "bottom", "bottomRight"]


def phone13(root):
    assets = {s[0].upper() + s[1:]: (20, 20, BODY, 0) for s in SLICES}
    assets.update({"SideButton": (4, 100, SILVER, 0), "Action": (4, 30, SILVER, 0),
                   "VolumeUp": (4, 60, SILVER, 0), "VolumeDown": (4, 60, SILVER, 0)})
    res = write_bundle(root, "phone13", assets)
    images = {s: s[0].upper() + s[1:] for s in SLICES}
    # The composite is ignored for this sliced chrome; it names no file on purpose.
    images.update({"composite": "Unused",
                   "sizing": {"topHeight": 20, "leftWidth": "20", "bottomHeight": 20, "rightWidth": 20}})
    chrome = {
        "images": images,
        "paths": {"simpleOutsideBorder": {"cornerRadiusX": 55, "insets": {"top": 0, "left": 0, "bottom": 0, "right": 0}}},
        "inputs": [
            button("side-button", "SideButton", "right", 0, 200, usagePage=12, usage=48),
            button("action", "Action", "left", 0, 150),
            button("volume-up", "VolumeUp", "left", 0, 220, usagePage=12, usage=233),
            button("volume-down", "VolumeDown", "left", 0, 300, usagePage=12, usage=234),
        ],
    }
    (res / "chrome.json").write_text(json.dumps(chrome, indent=2) + "\n")


def watch(root, name):
    # 236 x 300 with the 176 x 215 black screen at (30, 42); inputs in pixels (scale 2).
    res = write_bundle(root, name, {"Crown": (8, 30, SILVER, 0), "SideButton": (6, 40, SILVER, 0)})
    composite_pdf(res / "WatchComposite.pdf", 236, 300, 50, BODY, (30, 42, 176, 215))
    chrome = {
        "images": {"composite": "WatchComposite", "padding": {"width": 4, "height": 0},
                   "sizing": {"topHeight": 42, "leftWidth": 30, "bottomHeight": 43, "rightWidth": 30}},
        "paths": {"simpleOutsideBorder": {"cornerRadiusX": 60, "insets": {"top": 0, "left": 0, "bottom": 0, "right": 0}}},
        "inputs": [
            button("digital-crown", "Crown", "right", 0, 40, type="crown", onTop=False),
            button("side-button", "SideButton", "right", 0, 75),
        ],
    }
    (res / "chrome.json").write_text(json.dumps(chrome, indent=2) + "\n")


def tablet(root, name):
    # 940 x 1300 with the 820 x 1180 screen at (60, 60); 10 units of device padding all round.
    res = write_bundle(root, name, {"TopButton": (60, 6, SILVER, 0), "VolumeUp": (6, 60, SILVER, 0),
                                          "VolumeDown": (6, 60, SILVER, 0)})
    composite_pdf(res / "TabletComposite.pdf", 940, 1300, 70, SILVER, (60, 60, 820, 1180))
    chrome = {
        "images": {"composite": "TabletComposite",
                   "sizing": {"topHeight": 60, "leftWidth": 60, "bottomHeight": 60, "rightWidth": 60},
                   "devicePadding": {"top": 10, "left": 10, "bottom": 10, "right": 10}},
        "paths": {"simpleOutsideBorder": {"cornerRadiusX": 80, "insets": {"top": 0, "left": 0, "bottom": 0, "right": 0}}},
        "inputs": [
            button("top-button", "TopButton", "top", -100, 0, align="trailing"),
            button("volume-up", "VolumeUp", "right", 0, 120),
            button("volume-down", "VolumeDown", "right", 0, 200),
        ],
    }
    (res / "chrome.json").write_text(json.dumps(chrome, indent=2) + "\n")


# Device type -> (mask size and corner radius, sensor bar size) for the PDFs beside profile.plist.
PROFILE_PDFS = {
    "iPhone 15": {"FramebufferMask": (393, 852, 55), "SensorBar": (125, 30, 15)},
    "iPhone 15 Pro": {"SensorBar": (125, 30, 15)},
    "Apple Watch Series 9 (41mm)": {"FramebufferMask": (176, 215, 30)},
    "Apple Watch Series 9 (45mm)": {"FramebufferMask": (198, 242, 34)},
}


def profile_pdfs(root):
    for device, files in PROFILE_PDFS.items():
        resources = root / DEVICE_TYPES / f"{device}.simdevicetype" / "Contents" / "Resources"
        resources.mkdir(parents=True, exist_ok=True)
        for stem, (w, h, r) in files.items():
            colour = (1.0, 1.0, 1.0) if stem == "FramebufferMask" else BLACK
            block_pdf(resources / f"{stem}.pdf", w, h, colour, r)


def main():
    root = pathlib.Path(sys.argv[1])
    phone4(root)
    phone13(root)
    watch(root, "watch5")
    watch(root, "watch6")
    tablet(root, "tablet4")
    tablet(root, "tablet")
    profile_pdfs(root)
    pathlib.Path(sys.argv[2]).write_text("ok\n")


if __name__ == "__main__":
    main()
