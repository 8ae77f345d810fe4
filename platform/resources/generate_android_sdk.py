#!/usr/bin/env python3
"""Writes the simulated Android SDK's catalogue, the devices' system apps and the example APK.

Usage: generate_android_sdk.py OVERLAY_ROOT EXAMPLES_DIR STAMP

Under OVERLAY_ROOT/Library/Android/sdk: cmdline-tools/latest/lib/devices.json (the device
profiles avdmanager lists and creates AVDs from) and one package.json per installed package (what
sdkmanager lists; system images also carry their API level, release, tag and ABI). The tools
themselves are links the build lays beside them.

Under OVERLAY_ROOT/Library/Android/device/system/app: one bundle per system app of every
simulated emulator (Info.plist, AndroidManifest.json, Scene.json as an installed APK leaves them;
platform/devicehost/SCENE.md), which the launcher's tiles and `am start` open.

EXAMPLES_DIR/ExampleNotes.apk: an APK in the simulated platform's format (a zip with
AndroidManifest.json and Scene.json) that `adb install` takes.
"""
import json
import pathlib
import plistlib
import sys
import zipfile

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


# Screen points of a phone in portrait (411 x 914 on a Pixel 8); content starts below the
# 40-point status bar. Every sub-screen has a "Back" button to its app's first screen.
WIDTH = 411


def frame(y, height=48, x=16, width=WIDTH - 32):
    return {"x": x, "y": y, "width": width, "height": height}


def title(label, y=48):
    return {"id": "title", "role": "AXStaticText", "label": label, "identifier": "title", "frame": frame(y, 40)}


def back(to="main"):
    return {"id": "back", "role": "AXButton", "label": "Back", "identifier": "back",
            "frame": frame(48, 40, width=80), "actions": [{"type": "goTo", "screen": to}]}


def row(element_id, label, index, role="AXCell", x=16, width=WIDTH - 32, **extra):
    return {"id": element_id, "role": role, "label": label, "identifier": element_id,
            "frame": frame(104 + 60 * index, x=x, width=width), **extra}


def opens(element_id, label, index, screen):
    return row(element_id, label, index, actions=[{"type": "goTo", "screen": screen}])


def info(element_id, label, value, index):
    """A label and its value, two texts side by side (a view shows one text)."""
    return [row(element_id, label, index, role="AXStaticText", width=(WIDTH - 32) // 2),
            row(element_id + ".value", value, index, role="AXStaticText", x=WIDTH // 2, width=WIDTH // 2 - 16)]


def switch(element_id, label, on, index):
    return row(element_id, label, index, role="AXSwitch", value="1" if on else "0")


def sub_screen(screen_id, heading, elements):
    return {"id": screen_id, "elements": [back(), title(heading, 88), *elements]}


# package, label, background, the lines its process logs when it starts, screens (the first is
# where it starts). The launcher's tiles (platform/devicehost/scene_renderer.cpp) name these
# packages; Chrome is the built-in browser page.
SYSTEM_APPS = [
    ("com.android.settings", "Settings", "#f1f3f4", ["Settings: main activity resumed"], [
        {"id": "main", "elements": [title("Settings"), opens("network", "Network & internet", 0, "network"),
                                    opens("display", "Display", 1, "display"),
                                    opens("about", "About emulated device", 2, "about")]},
        sub_screen("network", "Network & internet", [switch("wifi", "Wi-Fi", True, 1),
                                                     switch("airplane", "Airplane mode", False, 2)]),
        sub_screen("display", "Display", [switch("darkTheme", "Dark theme", False, 1),
                                          switch("autoRotate", "Auto-rotate screen", True, 2)]),
        sub_screen("about", "About emulated device", [*info("model", "Model", "sdk_gphone64_x86_64", 1),
                                                      *info("version", "Android version", "14", 2)]),
    ]),
    ("com.google.android.apps.photos", "Photos", "#ffffff", ["Photos: 2 items in library"], [
        {"id": "main", "elements": [title("Photos"), opens("beach", "Beach.jpg", 0, "beach"),
                                    opens("city", "City.jpg", 1, "city")]},
        sub_screen("beach", "Beach.jpg", info("size", "Size", "4032 x 3024", 1)),
        sub_screen("city", "City.jpg", info("size", "Size", "3024 x 4032", 1)),
    ]),
    ("com.android.camera2", "Camera", "#202124", ["Camera: preview started"], [
        {"id": "main", "elements": [title("Camera"), *info("status", "Status", "Ready", 0),
                                    opens("shutter", "Shutter", 1, "saved")]},
        sub_screen("saved", "Camera", info("status", "Status", "Photo saved", 1)),
    ]),
    ("com.google.android.apps.maps", "Maps", "#e8f0e3", ["Maps: location services ready"], [
        {"id": "main", "elements": [title("Maps"),
                                    row("search", "Search here", 0, role="AXTextField", placeholder="Search here"),
                                    opens("directions", "Directions", 1, "directions")]},
        sub_screen("directions", "Directions", info("route", "Route", "No route found", 1)),
    ]),
    ("com.google.android.deskclock", "Clock", "#ffffff", ["Clock: 1 alarm scheduled"], [
        {"id": "main", "elements": [title("Clock"), switch("alarm", "Alarm 07:00", True, 0),
                                    opens("stopwatch", "Stopwatch", 1, "stopwatch")]},
        sub_screen("stopwatch", "Stopwatch", info("elapsed", "Elapsed", "00:00.00", 1)),
    ]),
    ("com.android.contacts", "Contacts", "#ffffff", ["Contacts: 2 contacts"], [
        {"id": "main", "elements": [title("Contacts"), opens("ada", "Ada Lovelace", 0, "ada"),
                                    opens("alan", "Alan Turing", 1, "alan")]},
        sub_screen("ada", "Ada Lovelace", info("phone", "Phone", "+1 555 0100", 1)),
        sub_screen("alan", "Alan Turing", info("phone", "Phone", "+1 555 0199", 1)),
    ]),
    ("com.android.documentsui", "Files", "#ffffff", ["Files: storage mounted"], [
        {"id": "main", "elements": [title("Files"), opens("downloads", "Downloads", 0, "downloads"),
                                    *info("free", "Free space", "5.8 GB", 1)]},
        sub_screen("downloads", "Downloads", info("empty", "Downloads", "No files", 1)),
    ]),
]

# The example app: a list, a form, and the list once a note is saved.
EXAMPLE_MANIFEST = {"package": "com.example.kelmora.notes", "label": "Example Notes", "activity": ".MainActivity",
                    "versionCode": 1, "versionName": "1.0", "schemes": ["examplenotes"]}
EXAMPLE_SCENE = {
    "title": "Example Notes",
    "color": "#fffbe6",
    "output": ["Example Notes started", "Loaded 0 notes"],
    "screens": [
        {"id": "list", "elements": [
            title("Notes"), *info("status", "Status", "No notes yet", 0),
            row("new", "New note", 1, role="AXButton", actions=[{"type": "goTo", "screen": "form"}])]},
        {"id": "saved", "elements": [
            title("Notes"), *info("status", "Status", "Note saved", 0),
            row("new", "New note", 1, role="AXButton", actions=[{"type": "goTo", "screen": "form"}])]},
        {"id": "form", "elements": [
            back("list"), title("New note", 88),
            row("noteTitle", "Title", 1, role="AXTextField", placeholder="Title"),
            row("noteBody", "Note", 2, role="AXTextField", placeholder="Note"),
            switch("pinned", "Pinned", False, 3),
            row("save", "Save", 4, role="AXButton", actions=[{"type": "goTo", "screen": "saved"}])]},
    ],
}


def location(path):
    return path.replace(";latest", "/latest").replace(";", "/")


def write_bytes(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_bytes() != data:
        path.write_bytes(data)


def write(path, value):
    write_bytes(path, (json.dumps(value, indent=2) + "\n").encode())


def write_system_app(apps_dir, package, label, color, output, screens):
    bundle = apps_dir / f"{label}.app"
    plist = {"CFBundleIdentifier": package, "CFBundleName": label, "CFBundleDisplayName": label,
            "CFBundleExecutable": label, "CFBundleShortVersionString": "14"}
    write_bytes(bundle / "Info.plist", plistlib.dumps(plist, fmt=plistlib.FMT_XML))
    write(bundle / "AndroidManifest.json", {"package": package, "label": label, "activity": ".MainActivity",
                                            "versionCode": 34, "versionName": "14", "schemes": []})
    write(bundle / "Scene.json", {"title": label, "color": color, "output": output, "screens": screens})


def example_apk():
    """The example APK's bytes (fixed entry times, so an unchanged app is not rewritten)."""
    import io
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, value in (("AndroidManifest.json", EXAMPLE_MANIFEST), ("Scene.json", EXAMPLE_SCENE)):
            archive.writestr(zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0)), json.dumps(value, indent=2) + "\n")
    return out.getvalue()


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
    apps_dir = pathlib.Path(sys.argv[1]) / "Library/Android/device/system/app"
    for package, label, color, output, screens in SYSTEM_APPS:
        write_system_app(apps_dir, package, label, color, output, screens)
    write_bytes(pathlib.Path(sys.argv[2]) / "ExampleNotes.apk", example_apk())
    pathlib.Path(sys.argv[3]).write_text("ok\n")


if __name__ == "__main__":
    main()
