"""POST /api/simulators/android:<avd>/action on the simulated Android SDK: a batch of steps on a
booted emulator reaches its console (touches) and its device shell (`input text`, `input swipe`,
key events, `am start` for launch and openUrl, an "&" in a URL arriving inside one argument),
with the report of every step; multiTouch is refused for Android before anything is sent."""

import json
import os
import unittest
import zipfile

import android_emulator_test as android
import harness

AVD = android.AVD
UDID = f"android:{AVD}"
PACKAGE = "com.example.walk"


class AndroidBatchActionTest(android.AndroidServiceCase):

    def calls(self, tool):
        """The argument lists `tool` received on the device, in order."""
        with open(os.path.join(self.user_home, "kelmora", "calls.ndjson")) as f:
            return [c["argv"] for c in (json.loads(line) for line in f if line.strip()) if c["tool"] == tool]

    def mice(self):
        path = os.path.join(self.avd_home, f"{AVD}.avd", "device", "events.ndjson")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [e for e in (json.loads(line) for line in f if line.strip()) if e.get("type") == "mouse"]

    def install(self):
        manifest = {"package": PACKAGE, "label": "Walk", "activity": ".MainActivity", "versionCode": 1,
                    "versionName": "1.0", "schemes": []}
        path = os.path.join(self.user_home, "walk.apk")
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("AndroidManifest.json", json.dumps(manifest))
        installed = self.post(f"/api/simulators/{UDID}/install", {"appPath": path})
        self.assertEqual(installed.status, 200, installed)

    def test_a_batch_drives_the_emulator(self):
        self.assertEqual(self.post(f"/api/simulators/{UDID}/boot").status, 200)
        self.install()
        url = "https://example.com/search?q=one&page=2"
        reply = self.post(f"/api/simulators/{UDID}/action", {"action": "batch", "steps": [
            {"action": "touch", "x": 0.5, "y": 0.5, "down": True, "up": True, "delayMs": 0},
            {"action": "type", "text": "hi there"},
            {"action": "swipe", "startX": 0.5, "startY": 0.8, "endX": 0.5, "endY": 0.2, "durationMs": 120},
            {"action": "keySequence", "keyCodes": [40, 42]},
            {"action": "launch", "bundleId": PACKAGE},
            {"action": "openUrl", "url": url},
            {"action": "multiTouch", "phase": "began", "x1": 0, "y1": 0, "x2": 1, "y2": 1},
            {"action": "home"}], "continueOnError": True})
        self.assertEqual(reply.status, 200, reply)
        report = reply.json()
        self.assertEqual(report["failureCount"], 1)
        self.assertEqual([s["ok"] for s in report["steps"]], [True] * 6 + [False, True])
        self.assertEqual(report["steps"][6]["error"], "Multi-touch input is not supported for Android devices.")
        self.assertEqual(report["steps"][4]["result"], {"action": "launch"})

        # The touch went down and up through the console.
        self.assertEqual([m["buttons"] for m in self.mice()[-2:]], [1, 0])
        inputs = self.calls("input")
        self.assertIn(["text", "hi%sthere"], inputs)
        swipes = [argv for argv in inputs if argv[0] == "swipe"]
        self.assertEqual(len(swipes), 1, inputs)
        self.assertEqual(swipes[0][-1], "120")
        self.assertIn(["keyevent", "66"], inputs)
        self.assertIn(["keyevent", "67"], inputs)
        self.assertEqual(inputs[-1], ["keyevent", "3"])
        starts = self.calls("am")
        self.assertTrue(any(PACKAGE in " ".join(argv) for argv in starts), starts)
        self.assertIn(url, starts[-1], starts)  # one argument, "&" and all

    def test_launch_starts_the_app_afresh_and_clears_its_data_when_asked(self):
        self.assertEqual(self.post(f"/api/simulators/{UDID}/boot").status, 200)
        self.install()
        device = os.path.join(self.avd_home, f"{AVD}.avd", "device", "data")

        def launch(**options):
            reply = self.post(f"/api/simulators/{UDID}/action", {"action": "launch", "bundleId": PACKAGE, **options})
            self.assertEqual((reply.status, reply.json()), (200, {"action": "launch", "ok": True}))
            with open(os.path.join(device, "Library", "KelMora", "state.json")) as f:
                return json.load(f)["running"][PACKAGE]

        first = launch()
        self.assertEqual(launch(), first)  # a plain launch brings the running app to the front
        stopped = launch(stopApp=True)
        self.assertNotEqual(stopped, first)
        self.assertIn(["force-stop", PACKAGE], self.calls("am"))
        containers = os.path.join(device, "Containers", "Data", "Application")
        [container] = [os.path.join(containers, name) for name in os.listdir(containers)
                       if PACKAGE in open(os.path.join(containers, name,
                                                       ".com.apple.mobile_container_manager.metadata.plist")).read()]
        with open(os.path.join(container, "notes.db"), "w") as f:
            f.write("saved")
        cleared = launch(clearState=True)
        self.assertNotEqual(cleared, stopped)
        self.assertEqual(os.listdir(container), [".com.apple.mobile_container_manager.metadata.plist"])
        self.assertIn(["clear", PACKAGE], self.calls("pm"))

    def test_caller_text_that_a_tool_would_cut_or_read_as_an_option_is_refused(self):
        self.assertEqual(self.post(f"/api/simulators/{UDID}/boot").status, 200)
        self.install()
        tools = ("adb", "avdmanager", "input", "am", "cmd")
        before = {tool: len(self.calls(tool)) for tool in tools}
        other = os.path.join(self.user_home, "other")
        with zipfile.ZipFile(other, "w") as archive:  # what a cut path would install
            archive.writestr("AndroidManifest.json", json.dumps({"package": "com.example.other", "label": "Other",
                                                                 "activity": ".Main", "versionCode": 1,
                                                                 "versionName": "1", "schemes": []}))
        nul = "nul byte found in provided data at position: "
        action = f"/api/simulators/{UDID}/action"
        cases = [
            (f"/api/simulators/{UDID}/install", {"appPath": other + "\u0000.apk"}, nul + str(len(other))),
            (f"/api/simulators/{UDID}/install", {"appPath": "--help.apk"}, 'App path must not begin with "-": --help.apk'),
            (f"/api/simulators/{UDID}/uninstall", {"bundleId": PACKAGE + "\u0000-anything"}, nul + str(len(PACKAGE))),
            (f"/api/simulators/{UDID}/uninstall", {"bundleId": "-k"}, 'Bundle identifier must not begin with "-": -k'),
            (f"/api/simulators/{UDID}/pasteboard", {"text": "a\u0000b"}, nul + "1"),
            (action, {"action": "launch", "bundleId": "-p"}, 'Bundle identifier must not begin with "-": -p'),
            (action, {"action": "launch", "bundleId": PACKAGE + "\u0000"}, nul + str(len(PACKAGE))),
            (action, {"action": "openUrl", "url": "https://example.com/\u0000x"}, nul + "20"),
            (action, {"action": "type", "text": "ab\u0000c"}, nul + "2"),
            (action, {"action": "type", "text": "ab\u0000c", "delayMs": 0}, nul + "2"),
            ("/api/simulators", {"platform": "android", "name": "-h", "deviceTypeIdentifier": "pixel_8",
                                 "runtimeIdentifier": android.IMAGE}, 'Android emulator name must not begin with "-": -h'),
            ("/api/simulators", {"platform": "android", "name": "..", "deviceTypeIdentifier": "pixel_8",
                                 "runtimeIdentifier": android.IMAGE}, "Android emulator name must not be made of dots only: .."),
            ("/api/simulators", {"platform": "android", "name": "Cut_Pixel", "deviceTypeIdentifier": "-x",
                                 "runtimeIdentifier": android.IMAGE}, 'Device type identifier must not begin with "-": -x'),
            ("/api/simulators", {"platform": "android", "name": "Cut_Pixel", "deviceTypeIdentifier": "pixel_8",
                                 "runtimeIdentifier": android.IMAGE + "\u0000"}, nul + str(len(android.IMAGE))),
        ]
        for path, body, message in cases:
            with self.subTest(path=path, body=body):
                reply = self.post(path, body)
                self.assertEqual((reply.status, reply.json()), (400, {"error": message}))
        # Nothing reached a tool: nothing installed, removed, typed, opened or created.
        after = {tool: self.calls(tool)[before[tool]:] for tool in tools}
        self.assertEqual([argv for argv in after.pop("adb") if {"install", "uninstall", "shell"} & set(argv)], [])
        self.assertEqual(after, {tool: [] for tool in tools if tool != "adb"})


if __name__ == "__main__":
    harness.main(netns=True, private_shm=True)
