#!/usr/bin/env python3
"""Writes the simulated developer directory's device-type table into an overlay root.

Usage: generate_device_types.py OVERLAY_ROOT

Writes Library/Developer/CoreSimulator/Profiles/DeviceTypes/index.json (device types and
runtimes, read by platform/coresim) and, per device type, <Name>.simdevicetype/Contents/
Resources/profile.plist with the keys the chrome code reads.
"""
import json
import pathlib
import plistlib
import sys

PREFIX = "com.apple.CoreSimulator.SimDeviceType."
FAMILY_IDS = {"iPhone": 1, "iPad": 2, "Apple TV": 3, "Apple Watch": 4}

# name, family, width, height (pixels, portrait), scale, home button, chrome, model, oldest runtime
DEVICE_TYPES = [
    ("iPhone 15", "iPhone", 1179, 2556, 3, False, "phone13", "iPhone15,4", "17.0"),
    ("iPhone 15 Pro", "iPhone", 1179, 2556, 3, False, "phone13", "iPhone16,1", "17.0"),
    ("iPhone 15 Pro Max", "iPhone", 1290, 2796, 3, False, "phone13", "iPhone16,2", "17.0"),
    ("iPhone SE (3rd generation)", "iPhone", 750, 1334, 2, True, "phone4", "iPhone14,6", "15.4"),
    ("iPad (10th generation)", "iPad", 1640, 2360, 2, False, "tablet4", "iPad13,18", "16.1"),
    ("iPad (9th generation)", "iPad", 1620, 2160, 2, True, "tablet", "iPad12,1", "15.0"),
    ("iPad Pro (11-inch) (4th generation)", "iPad", 1668, 2388, 2, False, "tablet4", "iPad14,3", "16.1"),
    ("Apple TV", "Apple TV", 1920, 1080, 1, False, "tv", "AppleTV5,3", "9.0"),
    ("Apple Watch Series 9 (41mm)", "Apple Watch", 352, 430, 2, False, "watch5", "Watch7,1", "10.0"),
    ("Apple Watch Series 9 (45mm)", "Apple Watch", 396, 484, 2, False, "watch5", "Watch7,2", "10.0"),
    ("Apple Watch Ultra 2 (49mm)", "Apple Watch", 410, 502, 2, False, "watch6", "Watch7,5", "10.0"),
]

# Extra profile keys per device type: the screen mask and sensor bar PDFs beside profile.plist
# (drawn by generate_device_chrome.py) and the plist format.
PROFILE_EXTRAS = {
    "iPhone 15": {"sensorBarImage": "SensorBar", "framebufferMask": "FramebufferMask"},
    "iPhone 15 Pro": {"sensorBarImage": "SensorBar"},
    "Apple Watch Series 9 (41mm)": {"framebufferMask": "FramebufferMask"},
    "Apple Watch Series 9 (45mm)": {"framebufferMask": "FramebufferMask"},
}
BINARY_PROFILES = {"iPhone 15 Pro", "Apple Watch Series 9 (45mm)"}

MAX_RUNTIME_VERSION = "65535.255.255"

# platform, version, build, families, available; oldest first
RUNTIMES = [
    ("iOS", "16.4", "20E247", ["iPhone", "iPad"], False),
    ("iOS", "17.5", "21F79", ["iPhone", "iPad"], True),
    ("tvOS", "17.5", "21L569", ["Apple TV"], True),
    ("watchOS", "10.5", "21T575", ["Apple Watch"], True),
]


def version_number(text):
    """A dotted version packed as the simulator tool reports it: major << 16 | minor << 8 | patch."""
    parts = [int(p) for p in text.split(".")] + [0, 0]
    return (parts[0] << 16) | (parts[1] << 8) | parts[2]


def version_string(text):
    parts = text.split(".") + ["0", "0"]
    return ".".join(parts[:3])


def identifier(name):
    return PREFIX + name.replace(" ", "-").replace("(", "").replace(")", "")


def main():
    root = pathlib.Path(sys.argv[1]) / "Library/Developer/CoreSimulator/Profiles/DeviceTypes"
    root.mkdir(parents=True, exist_ok=True)
    types = []
    for name, family, width, height, scale, home, chrome, model, oldest in DEVICE_TYPES:
        types.append({"identifier": identifier(name), "name": name, "family": family, "width": width,
                      "height": height, "scale": scale, "homeButton": home, "modelIdentifier": model,
                      "minRuntimeVersion": version_number(oldest), "minRuntimeVersionString": version_string(oldest),
                      "maxRuntimeVersion": version_number(MAX_RUNTIME_VERSION),
                      "maxRuntimeVersionString": MAX_RUNTIME_VERSION})
        resources = root / f"{name}.simdevicetype" / "Contents" / "Resources"
        resources.mkdir(parents=True, exist_ok=True)
        profile = {
            "chromeIdentifier": "com.apple.dt.devicekit.chrome." + chrome,
            "mainScreenWidth": width,
            "mainScreenHeight": height,
            "mainScreenScale": float(scale),
            "supportedProductFamilyIDs": [FAMILY_IDS[family]],
            **PROFILE_EXTRAS.get(name, {}),
        }
        fmt = plistlib.FMT_BINARY if name in BINARY_PROFILES else plistlib.FMT_XML
        with open(resources / "profile.plist", "wb") as out:
            plistlib.dump(profile, out, fmt=fmt)
    runtimes = [{"identifier": f"com.apple.CoreSimulator.SimRuntime.{platform}-{version.replace('.', '-')}",
                 "name": f"{platform} {version}", "platform": platform, "version": version, "buildversion": build,
                 "families": families, "isAvailable": available}
                for platform, version, build, families, available in RUNTIMES]
    with open(root / "index.json", "w") as out:
        json.dump({"deviceTypes": types, "runtimes": runtimes}, out, indent=2)
        out.write("\n")


if __name__ == "__main__":
    main()
