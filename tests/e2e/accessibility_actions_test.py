"""The app in front and the element under a point on a running service against the simulated
platform: the state answer names the fixture app in front (and nothing for a device that is
shut down), the list answer is unchanged, and GET /accessibility-point names the element under
a point through Python and through curl, with half-open frames and the refusals of its query."""

import json
import os
import subprocess
import unittest

import harness
from simulated_devices import IOS, PHONE, accessibility_apps, find_node, short_device_set, simctl, simdevice

class AccessibilityActionsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device_set = short_device_set(cls)
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.device_set, "KELMORA_LOG": "warn"})
        cls.udid = simdevice(cls.device_set, "create", "AX Phone", PHONE, IOS)
        cls.idle = simdevice(cls.device_set, "create", "Idle Phone", PHONE, IOS)
        simdevice(cls.device_set, "boot", cls.udid)
        cls.addClassCleanup(lambda: simdevice(cls.device_set, "shutdown", cls.udid))

        apps = accessibility_apps(os.path.join(cls.service.dir, "apps"))
        simctl(cls.device_set, "install", cls.udid, apps["com.example.login"])
        simctl(cls.device_set, "launch", cls.udid, "com.example.login")

    def app_pid(self):
        with open(os.path.join(self.device_set, self.udid, "data", "Library", "KelMora", "state.json")) as f:
            return json.load(f)["running"]["com.example.login"]

    def point(self, query):
        return self.service.get(f"/api/simulators/{self.udid}/accessibility-point?{query}", timeout=60)

    def sign_in_frame(self):
        reply = self.service.get(f"/api/simulators/{self.udid}/accessibility-tree", timeout=60)
        self.assertEqual(reply.status, 200, reply)
        tree = reply.json()
        button = None
        for root in tree["roots"]:
            button = button or find_node(root, "AXUniqueId", "login.signIn")
        self.assertIsNotNone(button, tree)
        return button["frame"]

    def test_state_names_the_app_in_front(self):
        reply = self.service.get(f"/api/simulators/{self.udid}/state", timeout=60)
        self.assertEqual(reply.status, 200, reply)
        state = reply.json()
        self.assertTrue(state["booted"])
        self.assertEqual(state["foregroundApp"],
                         {"appName": "Login", "bundleIdentifier": "com.example.login", "processIdentifier": self.app_pid()})
        # Keys in ascending order, as every object of the answer.
        self.assertIn(b'"foregroundApp":{"appName":"Login","bundleIdentifier":"com.example.login","processIdentifier":',
                      reply.body)

        # A second answer within the cache's life names the same app.
        again = self.service.get(f"/api/simulators/{self.udid}/state", timeout=60).json()
        self.assertEqual(again["foregroundApp"], state["foregroundApp"])

    def test_state_of_a_device_that_is_shut_down_has_no_app_in_front(self):
        reply = self.service.get(f"/api/simulators/{self.idle}/state", timeout=60)
        self.assertEqual(reply.status, 200, reply)
        self.assertFalse(reply.json()["booted"])
        self.assertIsNone(reply.json()["foregroundApp"])

    def test_list_answer_is_unchanged(self):
        reply = self.service.get("/api/simulators", timeout=60)
        self.assertEqual(reply.status, 200, reply)
        body = reply.json()
        entries = body if isinstance(body, list) else body.get("simulators", [])
        mine = [e for e in entries if e.get("udid") == self.udid]
        self.assertEqual(len(mine), 1, body)
        self.assertTrue(mine[0]["isBooted"])
        self.assertNotIn("foregroundApp", mine[0])

    def test_element_under_a_point(self):
        frame = self.sign_in_frame()
        x, y, width, height = frame["x"], frame["y"], frame["width"], frame["height"]
        inside = [(x + width / 2, y + height / 2), (x, y), (x + width - 0.5, y + height - 0.5)]
        for px, py in inside:
            reply = self.point(f"x={px}&y={py}")
            self.assertEqual(reply.status, 200, reply)
            roots = reply.json()["roots"]
            self.assertEqual(len(roots), 1, roots)
            self.assertEqual(roots[0].get("AXUniqueId"), "login.signIn", (px, py, roots))
            self.assertFalse(roots[0].get("children"), roots[0])
        # Right and bottom edges belong to the next element.
        for px, py in [(x + width, y + height / 2), (x + width / 2, y + height)]:
            reply = self.point(f"x={px}&y={py}")
            self.assertEqual(reply.status, 200, reply)
            self.assertNotEqual(reply.json()["roots"][0].get("AXUniqueId"), "login.signIn", (px, py))

    def test_element_under_a_point_through_curl(self):
        frame = self.sign_in_frame()
        url = self.service.url(f"/api/simulators/{self.udid}/accessibility-point"
                               f"?x={frame['x'] + 1}&y={frame['y'] + 1}&maxDepth=40")
        done = subprocess.run(["curl", "-sS", "-w", "\n%{http_code}", url], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        body, status = done.stdout.rsplit("\n", 1)
        self.assertEqual(status, "200", body)
        answer = json.loads(body)
        self.assertEqual(answer["roots"][0]["AXUniqueId"], "login.signIn")
        self.assertEqual(answer["roots"][0]["AXLabel"], "Sign in")

    def test_refusals_of_the_point_query(self):
        # An unreadable query is refused in plain text before the handler runs.
        for query, missing in [("x=10", "y"), ("y=10", "x")]:
            reply = self.point(query)
            self.assertEqual(reply.status, 400, (query, reply))
            self.assertEqual(reply.body.decode(), f"Failed to deserialize query string: missing field `{missing}`")
        for query in ["x=ten&y=10", "x=1&x=2&y=10", "x=1&y=10&maxDepth=-3"]:
            reply = self.point(query)
            self.assertEqual(reply.status, 400, (query, reply))
            self.assertTrue(reply.body.startswith(b"Failed to deserialize query string"), (query, reply.body))
        # Numbers that are no point are the handler's error.
        for query in ["x=-1&y=10", "x=1&y=NaN", "x=inf&y=1"]:
            reply = self.point(query)
            self.assertEqual(reply.status, 400, (query, reply))
            self.assertEqual(reply.json()["error"], "`x` and `y` must be finite non-negative numbers.", query)
        self.assertEqual(self.point("x=-0&y=300").status, 200)

        # Ids that name no device are refused before any read.
        unknown = self.service.get("/api/simulators/0000-NOPE/accessibility-point?x=1&y=1", timeout=60)
        self.assertEqual((unknown.status, unknown.json()), (404, {"error": "Unknown device 0000-NOPE. Run `kelmora list` to see the available devices."}))
        android = self.service.get("/api/simulators/android:emulator-5554/accessibility-point?x=1&y=1", timeout=60)
        # This service has no Android SDK.
        self.assertEqual(android.status, 404, android)
        self.assertIn("Android SDK binary not found", android.json()["error"], android)

if __name__ == "__main__":
    harness.main()
