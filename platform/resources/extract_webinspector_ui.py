#!/usr/bin/env python3
"""Lays WebKit's Web Inspector front end out as the WebInspectorUI framework's Resources folder.

Usage: extract_webinspector_ui.py GRESOURCE LIBRARY RESOURCES_DIR STAMP

WebKitGTK carries the front end as GResources inside its library: /org/webkit/inspector/
UserInterface/... become the folder's files, and /org/webkit/inspector/Localizations/en.lproj/
localizedStrings.js becomes en.lproj/localizedStrings.js beside them. The folder is built anew
beside its final place and then swapped in, so a failed run leaves no half-filled folder; the
stamp is written last.
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys

USER_INTERFACE = "/org/webkit/inspector/UserInterface/"
LOCALIZATIONS = "/org/webkit/inspector/Localizations/en.lproj/"
WORKERS = 4


def fail(message):
    sys.exit(f"extract_webinspector_ui: {message}")


def destination(resource):
    if resource.startswith(USER_INTERFACE):
        return resource[len(USER_INTERFACE):]
    if resource.startswith(LOCALIZATIONS):
        return "en.lproj/" + resource[len(LOCALIZATIONS):]
    return None


def main():
    if len(sys.argv) != 5:
        fail("usage: extract_webinspector_ui.py GRESOURCE LIBRARY RESOURCES_DIR STAMP")
    gresource, library, resources, stamp = sys.argv[1:]
    if not os.path.isfile(library):
        fail(f"{library} is missing: install libwebkit2gtk-4.1-0 (scripts/install-deps)")
    listed = subprocess.run([gresource, "list", library], capture_output=True, text=True)
    if listed.returncode != 0:
        fail(f"`gresource list {library}` failed: {listed.stderr.strip()}")
    files = {}
    for resource in listed.stdout.split():
        relative = destination(resource)
        if relative and not relative.endswith("/"):
            files[resource] = relative
    if "Main.html" not in files.values() or "en.lproj/localizedStrings.js" not in files.values():
        fail(f"{library} holds no Web Inspector front end (no Main.html or localizedStrings.js)")

    staging = resources.rstrip("/") + ".staging"
    shutil.rmtree(staging, ignore_errors=True)
    for relative in set(os.path.dirname(r) for r in files.values()):
        os.makedirs(os.path.join(staging, relative), exist_ok=True)

    def extract(item):
        resource, relative = item
        with open(os.path.join(staging, relative), "wb") as out:
            done = subprocess.run([gresource, "extract", library, resource], stdout=out, stderr=subprocess.PIPE)
        return resource, done.returncode, done.stderr.decode(errors="replace").strip()

    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        for resource, status, error in pool.map(extract, sorted(files.items())):
            if status != 0:
                shutil.rmtree(staging, ignore_errors=True)
                fail(f"`gresource extract {library} {resource}` failed: {error}")

    shutil.rmtree(resources, ignore_errors=True)
    os.makedirs(os.path.dirname(resources.rstrip("/")), exist_ok=True)
    os.replace(staging, resources)
    with open(stamp, "w") as f:
        f.write(f"{library}\n{len(files)} files\n")


if __name__ == "__main__":
    main()
