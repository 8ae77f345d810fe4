"""The UI automator hierarchy of an Android emulator through the HTTP API on the simulated Android
SDK: an emulator booted by the service with a notes app in front answers /accessibility-tree
(the app's views in display pixels, source "android-uiautomator", maxDepth, includeHidden,
interactiveOnly and the cache of interactive reads, any source text passed on) and
/accessibility-point (the view under a point, read without a depth limit); an iOS simulator
refuses the Android source."""

import json
import math
import os
import unittest
import zipfile

import android_emulator_test
import harness

AVD = android_emulator_test.AVD
UDID = f"android:{AVD}"
PACKAGE = "com.example.notes"
SAVE = {"x": 20, "y": 200, "width": 200, "height": 50}


class AndroidAccessibilityTest(android_emulator_test.AndroidServiceCase):
    def install_notes(self):
        scene = {"title": "Notes", "screens": [{"id": "main", "elements": [
            {"id": "save", "role": "AXButton", "label": "Save", "identifier": "notes.save", "frame": SAVE},
            {"id": "secret", "role": "AXStaticText", "label": "Hidden", "hidden": True,
             "frame": {"x": 20, "y": 300, "width": 200, "height": 40}}]}]}
        manifest = {"package": PACKAGE, "label": "Notes", "activity": ".MainActivity", "versionCode": 1,
                    "versionName": "1.0", "schemes": []}
        path = os.path.join(self.user_home, "notes.apk")
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("AndroidManifest.json", json.dumps(manifest))
            archive.writestr("Scene.json", json.dumps(scene))
        installed = self.post(f"/api/simulators/{UDID}/install", {"appPath": path})
        self.assertEqual(installed.status, 200, installed)
        started = self.adb("-s", "emulator-5554", "shell", "am", "start", "-n", f"{PACKAGE}/.MainActivity")
        self.assertEqual(started.returncode, 0, started)

    def scale(self):
        """Display pixels per scene point: the AVD's density over 160."""
        with open(os.path.join(self.avd_home, f"{AVD}.avd", "config.ini")) as f:
            config = dict(line.strip().split("=", 1) for line in f if "=" in line)
        return max(1.0, float(config["hw.lcd.density"]) / 160)

    def dumps(self):
        with open(os.path.join(self.user_home, "kelmora", "calls.ndjson")) as f:
            calls = [json.loads(line) for line in f if line.strip()]
        return [c["argv"] for c in calls if c["tool"] == "uiautomator"]

    def tree(self, query="", udid=UDID, status=200):
        reply = self.service.get(f"/api/simulators/{udid}/accessibility-tree" + (f"?{query}" if query else ""),
                                 timeout=60)
        self.assertEqual(reply.status, status, reply)
        return reply.json()

    def point(self, query):
        reply = self.service.get(f"/api/simulators/{UDID}/accessibility-point?{query}", timeout=60)
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    @staticmethod
    def walk(node):
        yield node
        for child in node.get("children", []):
            yield from AndroidAccessibilityTest.walk(child)

    def find(self, snapshot, label):
        found = [n for root in snapshot["roots"] for n in self.walk(root) if n.get("AXLabel") == label]
        self.assertEqual(len(found), 1, (label, snapshot))
        return found[0]

    def test_tree_and_point(self):
        self.assertEqual(self.post(f"/api/simulators/{UDID}/boot").status, 200)
        self.install_notes()

        snapshot = self.tree()
        self.assertEqual((snapshot["source"], snapshot["availableSources"]),
                         ("android-uiautomator", ["android-uiautomator"]))
        self.assertEqual(self.dumps()[-1], ["dump", "/sdcard/kelmora_ui.xml"])
        root = snapshot["roots"][0]
        self.assertEqual((root["androidPackage"], root["type"], root["role"]), (PACKAGE, "FrameLayout", "container"))
        save = self.find(snapshot, "Save")
        s = self.scale()
        px = lambda v: math.floor(v * s + 0.5)  # noqa: E731 (halves up, as the device rounds)
        x1, y1, x2, y2 = px(SAVE["x"]), px(SAVE["y"]), px(SAVE["x"] + SAVE["width"]), px(SAVE["y"] + SAVE["height"])
        self.assertEqual(save["frame"], {"x": x1, "y": y1, "width": x2 - x1, "height": y2 - y1})
        self.assertEqual(save["frameInScreen"], save["frame"])
        self.assertEqual((save["type"], save["role"], save["clickable"], save["AXIdentifier"], save["source"]),
                         ("Button", "button", True, "notes.save", "android-uiautomator"))
        self.assertTrue(self.find(snapshot, "Hidden")["isHidden"])

        shallow = self.tree("maxDepth=0")
        self.assertEqual([r["children"] for r in shallow["roots"]], [[]] * len(shallow["roots"]))
        self.assertEqual(self.tree("maxDepth=500")["roots"], snapshot["roots"])
        hidden = self.tree("includeHidden=true&source=Native-AX")
        self.assertEqual((hidden["includeHidden"], hidden["requestedSource"]), (True, "Native-AX"))
        self.assertNotIn("requestedSource", self.tree("source=auto"))
        # Any source text is passed on unread: an iOS source name is no refusal on an emulator.
        self.assertEqual(self.tree("source=bogus")["requestedSource"], "bogus")

        # Interactive reads are the controls with their ancestors, and are cached.
        interactive = self.tree("interactiveOnly=true")
        self.assertTrue(interactive["interactiveOnly"])
        labels = [n.get("AXLabel") for root in interactive["roots"] for n in self.walk(root)]
        self.assertIn("Save", labels)
        self.assertNotIn("Hidden", labels)
        dumped = len(self.dumps())
        self.assertEqual(self.tree("interactiveOnly=true"), interactive)
        self.assertEqual(len(self.dumps()), dumped, "the second interactive read comes from the cache")

        # The point is in the frames' pixels; the tree is searched whole although maxDepth is 0.
        centre = f"x={x1 + (x2 - x1) / 2}&y={y1 + (y2 - y1) / 2}"
        hit = self.point(centre + "&maxDepth=0")
        self.assertEqual(set(hit), {"roots", "source", "availableSources"})
        self.assertEqual(len(hit["roots"]), 1)
        self.assertEqual({k: v for k, v in save.items() if k != "children"}, hit["roots"][0])
        # Its right edge belongs to the view beside it: here the app's root.
        edge = self.point(f"x={x2}&y={y1}")
        self.assertEqual(edge["roots"][0]["type"], "FrameLayout")

    def test_refusals(self):
        not_running = {"error": f'Device "{AVD}" ({UDID}) is Shutdown: boot it first with `kelmora boot {UDID}`.'}
        for path in ("accessibility-tree", "accessibility-point?x=1&y=1", "accessibility-point?x=-1&y=1"):
            reply = self.service.get(f"/api/simulators/{UDID}/{path}", timeout=60)
            self.assertEqual((reply.status, reply.json()), (409, not_running), path)
        # An id that names no device is refused before the source is read.
        self.assertEqual(self.tree("source=android-uiautomator", udid="0000-IOS-UDID", status=404),
                         {"error": "Unknown device 0000-IOS-UDID. Run `kelmora list` to see the available devices."})


if __name__ == "__main__":
    harness.main(netns=True, private_shm=True)
