#!/usr/bin/env python3
"""Writes the simulated Android SDK's catalogue into an overlay root.

Usage: generate_android_sdk.py OVERLAY_ROOT STAMP

Under Library/Android/sdk: cmdline-tools/latest/lib/devices.json (the device profiles avdmanager
lists and creates AVDs from) and one package.json per installed package (what sdkmanager lists;
system images also carry their API level, release, tag and ABI). The tools themselves are links
the build lays beside them.
"""
import json
import pathlib
import sys

# id, name, OEM, tag, width, height (pixels, natural orientation), density, corner radius (pixels)
DEVICES = [
    ("automotive_1024p_landscape", "Automotive (1024p landscape)", "Google", "android-automotive", 1024, 768, 160, 0),
    ("medium_phone", "Medium Phone", "Generic", "", 1080, 2400, 420, 0),
    ("pixel_6", "Pixel 6", "Google", "", 1080, 2400, 420, 88),
    ("pixel_8", "Pixel 8", "Google", "", 1080, 2400, 420, 88),
    ("pixel_8_pro", "Pixel 8 Pro", "Google", "", 1344, 2992, 480, 110),
    ("pixel_tablet", "Pixel Tablet", "Google", "", 1600, 2560, 320, 40),
    ("small_phone", "Small Phone", "Generic", "", 720, 1280, 320, 0),
    ("tv_1080p", "Television (1080p)", "", "android-tv", 1920, 1080, 320, 0),
    ("wearos_small_round", "Wear OS Small Round", "Google", "android-wear", 384, 384, 320, 192),
]

# path, version, description
PACKAGES = [
    ("build-tools;34.0.0", "34.0.0", "Android SDK Build-Tools 34"),
    ("cmdline-tools;latest", "13.0", "Android SDK Command-line Tools (latest)"),
    ("emulator", "34.2.15", "Android Emulator"),
    ("platform-tools", "35.0.1", "Android SDK Platform-Tools"),
    ("platforms;android-34", "3", "Android SDK Platform 34"),
]

# API level, release, tag, ABI, version, description
SYSTEM_IMAGES = [
    (30, "11", "default", "x86_64", "11", "Intel x86_64 Atom System Image"),
    (34, "14", "google_apis", "x86_64", "12", "Google APIs Intel x86_64 Atom System Image"),
    (34, "14", "google_apis_playstore", "arm64-v8a", "14", "Google Play ARM 64 v8a System Image"),
    (35, "15", "google_apis", "x86_64", "8", "Google APIs Intel x86_64 Atom System Image"),
]


def location(path):
    return path.replace(";latest", "/latest").replace(";", "/")


def write(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    text = json.dumps(value, indent=2) + "\n"
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def main():
    sdk = pathlib.Path(sys.argv[1]) / "Library/Android/sdk"
    devices = [
        {"id": i, "name": n, "oem": o, "tag": t, "width": w, "height": h, "density": d, "cornerRadius": r}
        for (i, n, o, t, w, h, d, r) in DEVICES
    ]
    write(sdk / "cmdline-tools/latest/lib/devices.json", devices)
    for path, version, description in PACKAGES:
        write(sdk / location(path) / "package.json", {"path": path, "version": version, "description": description})
    for api, release, tag, abi, version, description in SYSTEM_IMAGES:
        path = f"system-images;android-{api};{tag};{abi}"
        write(sdk / location(path) / "package.json", {
            "path": path, "version": version, "description": description,
            "apiLevel": api, "release": release, "tag": tag, "abi": abi,
        })
    pathlib.Path(sys.argv[2]).write_text("ok\n")


if __name__ == "__main__":
    main()
