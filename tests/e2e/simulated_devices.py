"""Device sets, devices and fixture apps of the simulated platform for the e2e tests."""

import io
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import zipfile

import harness

PHONE = "com.apple.CoreSimulator.SimDeviceType.iPhone-15"
IPAD = "com.apple.CoreSimulator.SimDeviceType.iPad-10th-generation"
IOS = "com.apple.CoreSimulator.SimRuntime.iOS-17-5"
WATCH = "com.apple.CoreSimulator.SimDeviceType.Apple-Watch-Series-9-45mm"
WATCH_OS = "com.apple.CoreSimulator.SimRuntime.watchOS-10-5"


def short_device_set(testcase):
    """A device set of its own for the service to use, as deep as a user's default set under a HOME
    of `harness.HOME_LENGTH` characters (the devices' sockets live in the short runtime folder)."""
    root = tempfile.mkdtemp(prefix="kd-", dir="/tmp")
    cleanup = testcase.addClassCleanup if isinstance(testcase, type) else testcase.addCleanup
    cleanup(lambda: shutil.rmtree(root, ignore_errors=True))
    path = os.path.join(harness.long_home(root), ".local", "share", "kelmora", "simulated", "Devices")
    os.makedirs(path)
    return path


def simdevice(device_set, *args):
    tool = os.path.join(os.path.dirname(harness.binary()), "kelmora-simdevice")
    done = subprocess.run([tool, "--set", device_set, *args], capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"kelmora-simdevice {args}: {done.stderr}")
    return done.stdout.strip()


def start_with_booted_phone(cls, name, bundle_id, env=None, args=()):
    """Starts the service (with the settings `env` and the `service run` options `args` added)
    over a device set of its own with one booted iPhone `name` that has the fixture app
    `bundle_id` installed; sets cls.device_set, cls.service, cls.udid and cls.apps. `cls` may also
    be a test case, for a service of each test."""
    cls.device_set = short_device_set(cls)
    cls.service = harness.start(cls, args=args, env={"KELMORA_DEVICE_SET": cls.device_set, "KELMORA_LOG": "warn", **(env or {})})
    cls.udid = simdevice(cls.device_set, "create", name, PHONE, IOS)
    simdevice(cls.device_set, "boot", cls.udid)
    cleanup = cls.addClassCleanup if isinstance(cls, type) else cls.addCleanup
    cleanup(lambda: simdevice(cls.device_set, "shutdown", cls.udid))
    cls.apps = accessibility_apps(os.path.join(cls.service.dir, "apps"))
    simctl(cls.device_set, "install", cls.udid, cls.apps[bundle_id])


def booted_phone_running(cls, device_set, name, apps, bundle_id):
    """Creates and boots iPhone `name` in `device_set` (shut down again at cleanup), installs the
    fixture app `bundle_id` of `apps` (as `accessibility_apps` returns them) and launches it;
    returns the UDID. `cls` is a test class or case."""
    udid = simdevice(device_set, "create", name, PHONE, IOS)
    simdevice(device_set, "boot", udid)
    cleanup = cls.addClassCleanup if isinstance(cls, type) else cls.addCleanup
    cleanup(lambda: simdevice(device_set, "shutdown", udid))
    simctl(device_set, "install", udid, apps[bundle_id])
    simctl(device_set, "launch", udid, bundle_id)
    return udid


def host_pid(device_set, udid):
    """The pid of the device's running host, else None."""
    try:
        with open(os.path.join(device_set, udid, "host.json")) as f:
            pid = json.load(f)["pid"]
    except OSError:
        return None
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
    except FileNotFoundError:
        return None
    return pid if any(arg.endswith(b"kelmora-devicehost") for arg in argv) and udid.encode() in argv else None


def device_events(device_set, udid, kind=None):
    """The device host's logged events (of type `kind` when given), in order; none before the first."""
    path = os.path.join(device_set, udid, "events.ndjson")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        # A line the device host is still writing is not an event yet.
        lines = [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
    return [e for e in lines if kind is None or e.get("type") == kind]


def simctl(device_set, *args):
    """Runs the platform's `xcrun simctl` stand-in on `device_set` (for verbs without an HTTP
    route); returns its standard output."""
    build = os.path.dirname(os.path.dirname(harness.binary()))
    xcrun = os.path.join(build, "share", "kelmora", "platform", "usr", "bin", "xcrun")
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELMORA_")}
    env["KELMORA_DEVICE_SET"] = device_set
    done = subprocess.run([xcrun, "simctl", *args], capture_output=True, text=True, env=env, timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"simctl {args}: {done.stderr}")
    return done.stdout


def relaunch(device_set, udid, bundle_id):
    """Starts the app afresh on its first screen (terminating it first when it runs)."""
    try:
        simctl(device_set, "terminate", udid, bundle_id)
    except AssertionError:
        pass  # not running yet
    simctl(device_set, "launch", udid, bundle_id)


def fixture_apps(maker, directory):
    """Writes the fixture apps of tests/fixtures/MAKER into `directory`; returns {bundle id: bundle path}."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    script = os.path.join(root, "tests", "fixtures", maker)
    made = subprocess.run([sys.executable, script, directory], capture_output=True, text=True, check=True,
                          timeout=60).stdout
    return {bundle_id: path for path, bundle_id in (line.split("\t") for line in made.splitlines())}


def webinspector_log(device_set, udid):
    """The lines of the device's remote-inspector daemon log (one per message it received)."""
    with open(os.path.join(device_set, udid, "webinspector.ndjson")) as f:
        return [json.loads(line) for line in f]


def accessibility_apps(directory):
    """Writes the accessibility fixture apps into `directory`; returns {bundle id: bundle path}."""
    return fixture_apps("make_accessibility_apps.py", directory)


def web_apps(directory):
    """Writes the web-view fixture apps (Reader, Wiki) into `directory`; returns {bundle id: bundle path}."""
    return fixture_apps("make_web_apps.py", directory)


def walk(node):
    """The accessibility node and its descendants, in pre-order."""
    yield node
    for child in node.get("children") or []:
        yield from walk(child)


def find_node(node, key, value):
    """The first node of the subtree whose `key` is `value`, else None."""
    return next((n for n in walk(node) if isinstance(n, dict) and n.get(key) == value), None)


def make_app(root, name, bundle_id, schemes=()):
    """Writes ROOT/NAME.app with an Info.plist (claiming the URL `schemes`) and a Scene.json;
    returns its path."""
    bundle = os.path.join(root, name + ".app")
    os.makedirs(bundle)
    info = {"CFBundleIdentifier": bundle_id, "CFBundleName": name, "CFBundleExecutable": name}
    if schemes:
        info["CFBundleURLTypes"] = [{"CFBundleURLSchemes": list(schemes)}]
    with open(os.path.join(bundle, "Info.plist"), "wb") as f:
        plistlib.dump(info, f)
    with open(os.path.join(bundle, "Scene.json"), "w") as f:
        json.dump({"title": name, "color": "#30a050", "output": [name + " started"]}, f)
    with open(os.path.join(bundle, name), "w") as f:
        f.write("#!/bin/sh\n")
    return bundle


def ipa_bytes(bundle):
    """The bundle zipped under Payload/, as the archive bytes."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for dirpath, _, files in os.walk(bundle):
            for name in files:
                path = os.path.join(dirpath, name)
                archive.write(path, os.path.join("Payload", os.path.relpath(path, os.path.dirname(bundle))))
    return out.getvalue()
