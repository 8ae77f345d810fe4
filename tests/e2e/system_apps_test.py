"""The simulated iPhone's own apps and what a user meets on a fresh device, through a running
service: every home-screen app launches by id and by its icon, shows a scene of its own in the
accessibility tree (a screen to go to and back from), and runs as an app the device lists; the
device log records launches, the apps' own lines, terminations, exits and URL opens, by process,
subsystem and level, live and with backfill; every printable ASCII character types into a field
and reads back; a touch's ring leaves the frames once the touch is over."""

import json
import os
import signal
import time
import unittest
import urllib.parse

import harness
from simulated_devices import device_events, find_node, simctl, start_with_booted_phone, walk

# bundle id, app name, a label to tap, a label the next screen shows, the way back, a label of the first screen
SYSTEM_APPS = [
    ("com.apple.Preferences", "Settings", "General", "Software Version", "Settings", "Airplane Mode"),
    ("com.apple.mobileslideshow", "Photos", "Beach", "Favorite", "Library", "3 Photos"),
    ("com.apple.Maps", "Maps", "Directions", "Drive", "Map", "Search Maps"),
    ("com.apple.mobiletimer", "Clock", "Stopwatch", "Elapsed", "World Clock", "Cupertino"),
    ("com.apple.mobilenotes", "Notes", "New Note", "Note", "Notes", "Welcome to Notes"),
    ("com.apple.DocumentsApp", "Files", "On My iPhone", "Read Me.txt", "Browse", "Recents"),
]


class SystemAppsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_with_booted_phone(cls, "System Phone", "com.example.login")

    # Helpers ------------------------------------------------------------------------------

    def action(self, body):
        reply = self.service.request("POST", f"/api/simulators/{self.udid}/action", body=json.dumps(body).encode(),
                                     headers={"Origin": self.service.origin(), "Content-Type": "application/json"},
                                     timeout=120)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()

    def home(self):
        """Presses Home once the device would not take it for the second press of a double press
        (a press within 400 ms of the last button's release opens the app switcher)."""
        released = [e["timeNs"] for e in device_events(self.device_set, self.udid)
                    if e.get("type") in ("hid", "button") and e.get("operation") == "up"]
        if released:
            harness.wait_for(self, lambda: time.monotonic_ns() > released[-1] + 400_000_000)
        self.action({"action": "home"})

    def stop(self, bundle_id):
        """Ends the app's process when one runs, so that its next launch starts afresh."""
        if bundle_id in self.state()["running"]:
            simctl(self.device_set, "terminate", self.udid, bundle_id)

    def launch(self, bundle_id):
        self.action({"action": "launch", "bundleId": bundle_id})

    def tap(self, label):
        self.action({"action": "tap", "selector": {"label": label}, "waitTimeoutMs": 5000})

    def root(self):
        reply = self.service.get(f"/api/simulators/{self.udid}/accessibility-tree", timeout=60)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()["roots"][0]

    def labels(self):
        return {node.get("AXLabel") for node in walk(self.root())}

    def shows(self, root_label, label):
        """Waits until the app in front is `root_label` and shows `label`; returns its tree."""
        def check():
            root = self.root()
            return root if root.get("AXLabel") == root_label and find_node(root, "AXLabel", label) else None
        return harness.wait_for(self, check)

    def state(self):
        try:
            with open(os.path.join(self.device_set, self.udid, "data", "Library", "KelMora", "state.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {"running": {}}

    def logs(self, **query):
        path = f"/api/simulators/{self.udid}/logs"
        if query:
            path += "?" + urllib.parse.urlencode(query)
        reply = self.service.get(path, timeout=60)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()["entries"]

    def screenshot(self):
        reply = self.service.get(f"/api/simulators/{self.udid}/screenshot.png", timeout=60)
        self.assertEqual(reply.status, 200)
        return reply.body

    # Tests --------------------------------------------------------------------------------

    def test_every_system_app_launches_by_id_into_a_scene_of_its_own(self):
        for bundle_id, name, go, there, back, first in SYSTEM_APPS:
            with self.subTest(app=name):
                self.stop(bundle_id)
                self.launch(bundle_id)
                root = self.shows(name, first)
                self.assertNotEqual(root.get("pid"), None)
                self.assertEqual(self.state()["running"][bundle_id], root["pid"])
                self.tap(go)
                self.shows(name, there)
                self.tap(back)
                self.shows(name, first)
        # The camera's shutter writes what it did; Safari is the browser page.
        self.launch("com.apple.camera")
        self.shows("Camera", "Take Picture")
        self.tap("Take Picture")
        harness.wait_for(self, lambda: (node := find_node(self.root(), "AXUniqueId", "camera.status"))
                         and node.get("AXValue") == "Saved to Photos")
        self.launch("com.apple.mobilesafari")
        self.shows("Safari", "Address")
        # Running system apps are the device's launchd services, as installed ones are.
        listing = simctl(self.device_set, "spawn", self.udid, "launchctl", "print", "user/501")
        for bundle_id, *_ in SYSTEM_APPS:
            self.assertIn(bundle_id, listing)

    def test_a_tap_on_a_home_screen_icon_opens_its_app(self):
        for bundle_id, name, *_rest, first in [SYSTEM_APPS[0], SYSTEM_APPS[4]]:
            with self.subTest(app=name):
                self.stop(bundle_id)
                self.home()
                harness.wait_for(self, lambda: find_node(self.root(), "AXUniqueId", bundle_id))
                self.action({"action": "tap", "selector": {"id": bundle_id}, "waitTimeoutMs": 5000})
                self.shows(name, first)
        self.home()
        self.action({"action": "tap", "selector": {"label": "Safari"}, "waitTimeoutMs": 5000})
        self.shows("Safari", "Address")

    def test_the_device_log_records_what_the_device_does(self):
        self.logs()  # the live stream starts with the first request
        self.stop("com.apple.Preferences")
        self.launch("com.apple.Preferences")
        pid = self.shows("Settings", "General")["pid"]
        simctl(self.device_set, "terminate", self.udid, "com.apple.Preferences")
        self.action({"action": "openUrl", "url": "https://example.com/first-hour"})
        # An app that ends on its own is an error of the system shell.
        self.launch("com.apple.mobilenotes")
        notes = self.shows("Notes", "New Note")["pid"]
        os.kill(notes, signal.SIGKILL)

        def record(entries, process, message):
            return next((e for e in reversed(entries) if e["process"] == process and e["message"] == message), None)

        expected = [
            ("SpringBoard", f"Launched com.apple.Preferences (pid {pid})", "com.apple.springboard", "Default"),
            ("Preferences", "Settings: loaded 4 panes", "com.apple.Preferences", "Default"),
            ("SpringBoard", f"Terminated com.apple.Preferences (pid {pid})", "com.apple.springboard", "Default"),
            ("SpringBoard", "Opened https://example.com/first-hour in com.apple.mobilesafari", "com.apple.springboard",
             "Default"),
            ("SpringBoard", f"com.apple.mobilenotes (pid {notes}) exited on its own", "com.apple.springboard", "Error"),
        ]
        for backfill in (False, True):
            with self.subTest(backfill=backfill):
                query = {"backfill": "true", "seconds": "120"} if backfill else {}
                entries = harness.wait_for(
                    self, lambda: (got := self.logs(**query)) and all(record(got, p, m) for p, m, *_ in expected) and got)
                for process, message, subsystem, level in expected:
                    found = record(entries, process, message)
                    self.assertEqual((found["subsystem"], found["level"]), (subsystem, level), found)
                    self.assertIsInstance(found["pid"], int)
                self.assertEqual(record(entries, "Preferences", "Settings: loaded 4 panes")["pid"], pid)
                self.assertNotEqual(record(entries, "SpringBoard", expected[0][1])["pid"], 0)
                only = self.logs(processes="Preferences", **query)
                self.assertTrue(only and all(e["process"] == "Preferences" for e in only), only)
                errors = self.logs(levels="error", **query)
                self.assertTrue(errors and all(e["level"] == "Error" for e in errors), errors)

    def test_every_printable_ascii_character_types_into_a_field(self):
        self.stop("com.apple.mobilenotes")
        self.launch("com.apple.mobilenotes")
        self.shows("Notes", "New Note")
        self.tap("New Note")
        self.shows("Notes", "Note")
        self.action({"action": "tap", "selector": {"id": "notes.body"}, "waitTimeoutMs": 5000})
        text = "".join(chr(c) for c in range(0x20, 0x7f))
        self.assertEqual(self.action({"action": "type", "text": text}), {"action": "type", "ok": True})
        harness.wait_for(self, lambda: (node := find_node(self.root(), "AXUniqueId", "notes.body"))
                         and node.get("AXValue") == text)

    def test_a_touch_ring_leaves_the_frames_after_the_touch(self):
        self.home()
        harness.wait_for(self, lambda: self.root().get("AXLabel") == "SpringBoard")
        before = harness.wait_for(self, lambda: (a := self.screenshot()) == self.screenshot() and a)
        # A touch on bare wallpaper changes nothing but its marks.
        self.action({"action": "touch", "x": 0.5, "y": 0.6, "down": True, "up": True, "delayMs": 0})
        harness.wait_for(self, lambda: self.screenshot() == before)


if __name__ == "__main__":
    harness.main()
