"""Android emulators through the HTTP API on the simulated Android SDK of the platform overlay:
the AVD of a first run is listed beside the simulators, creation options list the device
profiles and system images, a created AVD comes back booted, boot waits until Android has
booted, shutdown stops the emulator (which the service reaps) and erase removes its user data;
a booted emulator's clipboard is read and written and APKs are installed (by path and by
upload) and removed; with the refusals of each step. A boot whose emulator cannot take its
console port fails at once, naming the emulator and the port."""

import json
import os
import errno
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import zipfile

import harness

AVD = "Pixel_8_API_34"
IMAGE = "system-images;android-34;google_apis;x86_64"


class AndroidServiceCase(unittest.TestCase):
    """The service on the simulated SDK with the AVD of a first run; the Android tests build on it."""

    # What a test adds to the service's environment, and the client files it serves.
    service_env = {}
    client_files = None

    def setUp(self):
        build = os.path.dirname(os.path.dirname(harness.binary()))
        self.sdk = os.path.join(build, "share", "kelmora", "platform", "Library", "Android", "sdk")
        self.user_home = tempfile.mkdtemp(prefix="kelmora-android-")
        # Removed last, once the service and the emulators have ended.
        self.addCleanup(shutil.rmtree, self.user_home, ignore_errors=True)
        self.avd_home = os.path.join(self.user_home, "avd")
        self.android_env = {"ANDROID_HOME": self.sdk, "ANDROID_USER_HOME": self.user_home,
                            "ANDROID_AVD_HOME": self.avd_home}
        extra = {"client_files": self.client_files} if self.client_files else {}
        self.service = harness.start(self, env={**self.android_env, **self.service_env}, **extra)
        self.addCleanup(self.stop_emulators)
        # As scripts/run-service does on a first run.
        subprocess.run([os.path.join(self.sdk, "cmdline-tools", "latest", "bin", "avdmanager"), "create", "avd",
                        "--name", AVD, "--package", IMAGE, "--device", "pixel_8"],
                       input=b"no\n", env={**os.environ, "HOME": self.service.home, **self.android_env},
                       check=True, stdout=subprocess.DEVNULL)

    def emulator_record(self, name):
        try:
            with open(os.path.join(self.avd_home, f"{name}.avd", "emulator.json")) as f:
                return json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            return None

    def stop_emulators(self):
        """Ends the emulators and waits until they have (their ports are free for the next test)."""
        stopped = []
        for entry in os.listdir(self.avd_home):
            record = self.emulator_record(entry[:-4]) if entry.endswith(".avd") else None
            if record:
                try:
                    os.kill(record["pid"], signal.SIGTERM)
                    stopped.append(record["pid"])
                except ProcessLookupError:
                    pass
        harness.wait_for(self, lambda: not any(harness.process_runs(pid) for pid in stopped), timeout=30)

    def emulator_starts(self, name):
        """The emulator calls that started `name`'s emulator, from the stand-ins' call log."""
        with open(os.path.join(self.user_home, "kelmora", "calls.ndjson")) as f:
            calls = [json.loads(line) for line in f if line.strip()]
        return [c["argv"] for c in calls if c["tool"] == "emulator" and c["argv"][:2] == ["-avd", name]]

    def post(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        headers = {"Origin": self.service.origin()}
        if data is not None:
            headers["Content-Type"] = "application/json"
        return self.service.request("POST", path, headers=headers, body=data, timeout=300)

    def kelmora(self, *args):
        """Runs the command line against the service: (exit status, standard output, standard error)."""
        work = os.path.join(self.service.dir, "cli")
        os.makedirs(work, exist_ok=True)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "TMPDIR": work, "KELMORA_LOG": "warn",
               "KELMORA_SERVER_URL": self.service.url("/"), "KELMORA_ACCESS_TOKEN": self.service.token,
               **self.android_env}
        done = subprocess.run([harness.binary(), *args], cwd=work, env=env, capture_output=True, text=True,
                              timeout=120)
        return done.returncode, done.stdout, done.stderr

    def adb(self, *args):
        adb = os.path.join(self.sdk, "platform-tools", "adb")
        return subprocess.run([adb, *args], env={**os.environ, "HOME": self.service.home, **self.android_env},
                              capture_output=True, text=True)


class AndroidEmulatorTest(AndroidServiceCase):
    def state(self, udid):
        reply = self.service.get(f"/api/simulators/{udid}/state")
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    def test_list_create_boot_shutdown_erase(self):
        udid = f"android:{AVD}"
        listed = {d["udid"]: d for d in self.service.get("/api/simulators").json()["simulators"]}
        self.assertIn(udid, listed)
        self.assertEqual((listed[udid]["state"], listed[udid]["isBooted"], listed[udid]["platform"]),
                         ("Shutdown", False, "android-emulator"))
        self.assertEqual(listed[udid]["android"], {"avdName": AVD, "consolePort": 5554, "serial": None})

        options = self.service.get("/api/simulators/create-options").json()["android"]
        self.assertNotIn("unavailableReason", options)
        self.assertIn("pixel_8", [t["identifier"] for t in options["deviceTypes"]])
        self.assertIn(IMAGE, [i["identifier"] for i in options["systemImages"]])

        # Creation boots the new AVD (the second in the AVD list: console port 5556).
        created = self.post("/api/simulators", {"platform": " Android ", "name": "Walk_Pixel",
                                                "deviceTypeIdentifier": "pixel_8", "runtimeIdentifier": IMAGE})
        self.assertEqual(created.status, 200, created)
        answer = created.json()
        self.assertEqual(answer["created"], {"udid": "android:Walk_Pixel"})
        self.assertIsNone(answer["pairedWatchSimulator"])
        self.assertEqual((answer["simulator"]["udid"], answer["simulator"]["isBooted"]), ("android:Walk_Pixel", True))
        self.assertEqual(self.emulator_record("Walk_Pixel")["stage"], "booted")
        self.assertEqual(self.emulator_starts("Walk_Pixel"),
                         [["-avd", "Walk_Pixel", "-no-window", "-no-audio", "-gpu", "host", "-ports", "5556,5557",
                           "-share-vid"]])

        # Boot answers once Android has booted; the record shows the display.
        booted = self.post(f"/api/simulators/{udid}/boot")
        self.assertEqual(booted.status, 200, booted)
        record = booted.json()["simulator"]
        self.assertEqual(self.emulator_record(AVD)["stage"], "booted")
        self.assertEqual((record["state"], record["android"]["serial"]), ("Booted", "emulator-5554"))
        self.assertEqual(record["privateDisplay"]["displayStatus"], "Ready")
        self.assertGreater(record["privateDisplay"]["displayWidth"], 0, record)
        self.assertGreater(record["privateDisplay"]["displayHeight"], record["privateDisplay"]["displayWidth"])
        document = self.state(udid)
        self.assertEqual((document["booted"], document["foregroundApp"]), (True, None))
        # A second boot starts nothing.
        self.assertEqual(self.post(f"/api/simulators/{udid}/boot").status, 200)
        self.assertEqual(len(self.emulator_starts(AVD)), 1)
        listed = [d["udid"] for d in self.service.get("/api/simulators").json()["simulators"]]
        self.assertEqual(listed.index(udid) < 2 and listed.index("android:Walk_Pixel") < 2, True, listed)

        refused = self.post(f"/api/simulators/{udid}/erase")
        self.assertEqual((refused.status, refused.json()),
                         (409, {"error": f"Shutdown the Android emulator before erasing it: `kelmora shutdown {udid}`."}))

        pid = self.emulator_record(AVD)["pid"]
        stopped = self.post(f"/api/simulators/{udid}/shutdown")
        self.assertEqual(stopped.status, 200, stopped)
        self.assertEqual(stopped.json()["simulator"]["udid"], udid)
        harness.wait_for(self, lambda: not self.state(udid)["booted"], timeout=20)
        # The service started the emulator and reaps it: no zombie is left.
        harness.wait_for(self, lambda: not os.path.exists(f"/proc/{pid}"), timeout=20)

        again = self.post(f"/api/simulators/{udid}/shutdown")
        self.assertEqual((again.status, again.json()), (500, {"error": f"Android emulator `{AVD}` is not running."}))

        data = os.path.join(self.avd_home, f"{AVD}.avd")
        self.assertTrue(os.path.exists(os.path.join(data, "userdata-qemu.img")))
        erased = self.post(f"/api/simulators/{udid}/erase")
        self.assertEqual((erased.status, erased.body), (200, b'{"ok":true}'))
        self.assertFalse(os.path.exists(os.path.join(data, "userdata-qemu.img")))
        self.assertTrue(os.path.exists(os.path.join(data, "config.ini")))

    def packages(self):
        listed = self.adb("-s", "emulator-5554", "shell", "cmd", "package", "list", "packages", "-3")
        self.assertEqual(listed.returncode, 0, listed)
        return {line.removeprefix("package:") for line in listed.stdout.splitlines() if line}

    def apk(self, name, package):
        path = os.path.join(self.user_home, name)
        manifest = {"package": package, "label": "Walk", "activity": ".MainActivity", "versionCode": 1,
                    "versionName": "1.0", "schemes": []}
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("AndroidManifest.json", json.dumps(manifest))
        return path

    def test_pasteboard_and_apps(self):
        udid = f"android:{AVD}"
        # Before boot every operation is refused with the command that boots the emulator.
        not_running = {"error": f'Device "{AVD}" ({udid}) is Shutdown: boot it first with `kelmora boot {udid}`.'}
        stopped = self.service.get(f"/api/simulators/{udid}/pasteboard")
        self.assertEqual((stopped.status, stopped.json()), (409, not_running))
        self.assertEqual(self.post(f"/api/simulators/{udid}/boot").status, 200)
        bezel = self.service.get(f"/api/simulators/{udid}/screenshot.png?bezel=%20Yes")
        self.assertEqual((bezel.status, bezel.json()), (400, {"error": "Android emulators do not support bezeled screenshots."}))
        # An emulator's stream is its screenshots: a refresh starts nothing.
        refreshed = self.post(f"/api/simulators/{udid}/refresh")
        self.assertEqual((refreshed.status, refreshed.body), (200, b'{"ok":true,"stream":"screenshot"}'))

        # The text reaches the device's shell unchanged, quotes and dollars included.
        for text in ["walk 'it' \"quoted\" $HOME `id` ; ünïcode", ""]:
            written = self.post(f"/api/simulators/{udid}/pasteboard", {"text": text})
            self.assertEqual((written.status, written.body), (200, b'{"ok":true}'), text)
            read = self.service.get(f"/api/simulators/{udid}/pasteboard")
            self.assertEqual((read.status, read.json()), (200, {"text": text}))

        path = self.apk("walk.apk", "com.example.walk")
        installed = self.post(f"/api/simulators/{udid}/install", {"appPath": path})
        self.assertEqual((installed.status, installed.body), (200, b'{"ok":true}'))
        self.assertIn("com.example.walk", self.packages())
        # The emulator's log answers the logs route; the filters of the simulator log do not apply.
        logs = self.service.get(f"/api/simulators/{udid}/logs?limit=1000&levels=error&processes=none&q=zzz")
        self.assertEqual(logs.status, 200, logs)
        self.assertTrue(any("Installed com.example.walk" in e["message"] for e in logs.json()["entries"]), logs.json())
        newest = self.service.get(f"/api/simulators/{udid}/logs?limit=0").json()["entries"]
        self.assertEqual(len(newest), 1)
        with open(self.apk("upload.apk", "com.example.upload"), "rb") as f:
            uploaded = self.service.request("POST", f"/api/simulators/{udid}/install-upload", body=f.read(),
                                            headers={"Origin": self.service.origin(),
                                                     "x-kelmora-filename": "Upload.apk"}, timeout=300)
        self.assertEqual((uploaded.status, uploaded.json()),
                         (200, {"action": "install", "fileName": "Upload.apk", "ok": True, "udid": udid}))
        self.assertIn("com.example.upload", self.packages())
        refused = self.service.request("POST", f"/api/simulators/{udid}/install-upload", body=b"x",
                                       headers={"Origin": self.service.origin(), "x-kelmora-filename": "App.ipa"})
        self.assertEqual((refused.status, refused.json()),
                         (400, {"error": "Android emulators can only install `.apk` uploads."}))

        removed = self.post(f"/api/simulators/{udid}/uninstall", {"bundleId": "com.example.walk"})
        self.assertEqual((removed.status, removed.body), (200, b'{"ok":true}'))
        self.assertEqual(self.packages(), {"com.example.upload"})

        refusals = [
            ("install", {"appPath": os.path.join(self.user_home, "Walk.app")}, 400,
             "Android install expects an `.apk` path."),
            ("install", {"appPath": os.path.join(self.user_home, "missing.apk")}, 500, None),
            ("uninstall", {"bundleId": "com.example.walk"}, 500, None),
            ("uninstall", {"bundleId": " "}, 400, "Request body must include `bundleId`."),
        ]
        for route, body, status, message in refusals:
            reply = self.post(f"/api/simulators/{udid}/{route}", body)
            self.assertEqual(reply.status, status, (route, body, reply))
            if message:
                self.assertEqual(reply.json()["error"], message)
        self.assertEqual(self.packages(), {"com.example.upload"})

    def test_refusals(self):
        cases = [
            ("boot", "android:Nope", 404, "Unknown device android:Nope. Run `kelmora list` to see the available devices."),
            ("boot", "android: ", 400, "Invalid Android emulator id `android: `."),
            ("shutdown", "android:", 400, "Invalid Android emulator id `android:`."),
            ("erase", "android:Nope", 404, None),
        ]
        for route, udid, status, message in cases:
            reply = self.post(f"/api/simulators/{udid.replace(' ', '%20')}/{route}")
            self.assertEqual(reply.status, status, (route, udid, reply))
            if message:
                self.assertEqual(reply.json()["error"], message)
        # The app and clipboard operations need a running emulator; an unknown AVD is none.
        for method, route, body in [("GET", "pasteboard", None), ("POST", "pasteboard", {"text": "x"}),
                                    ("POST", "install", {"appPath": "/tmp/x.apk"}),
                                    ("POST", "uninstall", {"bundleId": "com.example"})]:
            for udid, status, message in [("android:Nope", 404,
                                           "Unknown device android:Nope. Run `kelmora list` to see the available devices."),
                                          ("android:", 400, "Invalid Android emulator id `android:`.")]:
                reply = (self.service.get(f"/api/simulators/{udid}/{route}") if method == "GET"
                         else self.post(f"/api/simulators/{udid}/{route}", body))
                self.assertEqual((reply.status, reply.json()), (status, {"error": message}), (method, route, udid))
        missing = self.service.get("/api/simulators/android:Nope/state")
        self.assertEqual((missing.status, missing.json()),
                         (404, {"error": "Unknown device android:Nope. Run `kelmora list` to see the available devices."}))
        no_image = self.post("/api/simulators", {"platform": "android", "name": "X", "deviceTypeIdentifier": "pixel_8"})
        self.assertEqual((no_image.status, no_image.json()),
                         (400, {"error": "Android emulator creation requires `runtimeIdentifier`."}))

    def test_boot_on_a_held_console_port_fails_at_once(self):
        udid = f"android:{AVD}"
        # The first AVD's console port, held by a listener (or by whoever holds it already).
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        # As the emulator binds it: connections of earlier tests that linger do not keep it.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            holder.bind(("127.0.0.1", 5554))
            holder.listen(1)
        except OSError as e:
            self.assertEqual(e.errno, errno.EADDRINUSE)
        for attempt in range(2):  # a second try fails as fast
            started = time.monotonic()
            reply = self.post(f"/api/simulators/{udid}/boot")
            elapsed = time.monotonic() - started
            self.assertEqual(reply.status, 500, reply)
            message = reply.json()["error"]
            self.assertTrue(message.startswith(f"Android emulator `{AVD}` (console port 5554) ended before it "
                                               "finished booting: "), message)
            self.assertIn("5554", message.split(": ", 1)[1])
            self.assertLess(elapsed, 5, (attempt, message))
        self.assertEqual(len(self.emulator_starts(AVD)), 2)
        self.assertIsNone(self.emulator_record(AVD))


if __name__ == "__main__":
    harness.main(netns=True, private_shm=True)
