"""The accessibility steps of POST /api/simulators/{udid}/action on a simulated iPhone with the
Options fixture app: one batch taps a cell by its label (with an expectation), waits for the
screen it opens, goes back through the "Back" button, asserts the screen has gone, queries the
switches, scrolls (an element already shown: no drag; one that never shows: not found after its
time-out), describes the screen, and taps "Save" whose status text then reads "Saved"; a
failing step stops a batch with its number."""

import json
import os
import time
import unittest

import harness
from simulated_devices import simctl, start_with_booted_phone


class BatchAccessibilityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_with_booted_phone(cls, "Batch Phone", "com.example.options")

    def setUp(self):
        # Every test starts from the app's first screen in a process of its own.
        simctl(self.device_set, "launch", self.udid, "com.example.options")
        self.addCleanup(simctl, self.device_set, "terminate", self.udid, "com.example.options")

    def action(self, body):
        return self.service.request("POST", f"/api/simulators/{self.udid}/action",
                                    headers={"Origin": self.service.origin(), "Content-Type": "application/json"},
                                    body=json.dumps(body).encode(), timeout=120)

    def events(self, kind):
        """The device host's events of one type, in order (none before the first)."""
        path = os.path.join(self.device_set, self.udid, "events.ndjson")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [e for e in (json.loads(line) for line in f if line.strip()) if e.get("type") == kind]

    def taps(self):
        """The labels of the elements tapped, in order."""
        return [e.get("label") for e in self.events("tap")]

    def test_batch_walks_the_options_app(self):
        earlier = len(self.taps())
        steps = [
            {"action": "tap", "selector": {"label": "Notifications"}, "waitTimeoutMs": 3000,
             "expect": {"selector": {"label": "Show previews", "elementType": "AXSwitch"}}},
            {"action": "waitFor", "selector": {"label": "Notifications", "elementType": "AXStaticText"}},
            {"action": "back", "timeoutMs": 1500},
            {"action": "assertNot", "selector": {"label": "Show previews"}, "timeoutMs": 3000},
            {"action": "query", "selector": {"elementType": "AXSwitch"}},
            {"action": "scrollUntilVisible", "selector": {"label": "Save"}, "direction": "sideways"},
            {"action": "scrollUntilVisible", "selector": {"label": "Nowhere"}, "timeoutMs": 300, "pollMs": 100},
            {"action": "describe", "maxDepth": 3},
            {"action": "tap", "selector": {"label": "Save", "elementType": "AXButton"}},
            {"action": "waitFor", "selector": {"value": "Saved"}, "timeoutMs": 3000},
        ]
        reply = self.action({"action": "batch", "steps": steps, "continueOnError": True})
        self.assertEqual(reply.status, 200, reply)
        report = reply.json()
        records = report["steps"]
        self.assertEqual([r["index"] for r in records], list(range(len(steps))))
        self.assertEqual((report["ok"], report["failureCount"]), (False, 1), report)
        results = [r.get("result") for r in records]

        tapped = results[0]
        self.assertEqual((tapped["action"], tapped["expectation"]["label"]), ("tap", "Show previews"), tapped)
        self.assertEqual(results[1]["match"]["label"], "Notifications")
        self.assertEqual(results[1]["match"]["role"], "StaticText")
        # The app's back button has a "Back" label and no "BackButton" identifier.
        self.assertEqual(results[2], {"action": "back", "method": "backLabel"})
        self.assertEqual(results[3], {"action": "assertNot"})

        query = results[4]
        self.assertEqual((query["action"], query["ok"], query["source"], query["count"]), ("query", True, "native-ax", 3))
        self.assertEqual([m["label"] for m in query["matches"]], ["Wi-Fi", "Bluetooth", "Airplane Mode"])

        # Shown at the first read: no drag, so the direction is never looked at.
        self.assertEqual((results[5]["scrollCount"], results[5]["match"]["label"]), (0, "Save"))
        # A miss names the selector, the device and the time waited.
        self.assertEqual(records[6], {"elapsedMs": records[6]["elapsedMs"],
                                      "error": f'No accessibility element matched {{"label":"Nowhere"}} on {self.udid} '
                                               f'after {records[6]["elapsedMs"]} ms.',
                                      "index": 6, "ok": False})
        self.assertGreaterEqual(records[6]["elapsedMs"], 300)

        snapshot = results[7]["snapshot"]
        self.assertEqual(snapshot["source"], "native-ax")
        self.assertEqual([r["label"] for r in snapshot["roots"]], ["Options"])
        self.assertIn("Save", json.dumps(snapshot))

        self.assertEqual(results[8], {"action": "tap"})
        self.assertEqual((results[9]["match"]["label"], results[9]["match"]["value"]), ("Status", "Saved"))
        self.assertEqual(self.taps()[earlier:], ["Notifications", "Back", "Save"])

    def test_scroll_drags_until_its_time_out(self):
        # The simulated list does not scroll: the drags are made and the element never shows.
        before = self.events("touch")
        # The time-out leaves room for a slow first read on a loaded machine.
        reply = self.action({"action": "scrollUntilVisible", "selector": {"label": "Nowhere"}, "direction": "UP",
                             "timeoutMs": 2000, "pollMs": 100, "durationMs": 40, "steps": 2})
        self.assertEqual(reply.status, 404)
        self.assertRegex(reply.json()["error"],
                         rf'^No accessibility element matched \{{"label":"Nowhere"\}} on {self.udid} after \d+ ms\.$')
        # The device host logs what it received on its own thread: wait for a whole drag.
        deadline = time.monotonic() + 5
        while len(self.events("touch")) - len(before) < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        touches = self.events("touch")[len(before):]
        touches = touches[:len(touches) - len(touches) % 3]
        self.assertTrue(touches, "at least one drag before the time-out")
        # Upwards: each drag of two steps begins near the top, moves once and ends near the bottom.
        for n in range(0, len(touches), 3):
            drag = touches[n:n + 3]
            self.assertEqual([(t["phase"], t["x"], t["y"]) for t in drag],
                             [("began", 0.5, 0.22), ("moved", 0.5, 0.5), ("ended", 0.5, 0.78)], touches)

    def test_failing_step_stops_the_batch(self):
        earlier = len(self.taps())
        reply = self.action({"action": "batch", "steps": [{"action": "describe"},
                                       {"action": "assertNot", "selector": {"label": "Save"}, "timeoutMs": 0},
                                       {"action": "tap", "selector": {"label": "Save"}}]})
        body = reply.json()
        self.assertEqual((reply.status, body["error"]),
                         (400, "Batch step 2 failed: Accessibility element still matched the selector."))
        # Beside the refusal, the report of the steps that ran, up to the failing one.
        self.assertEqual((body["ok"], body["failureCount"]), (False, 1))
        self.assertEqual([(s["index"], s["ok"]) for s in body["steps"]], [(0, True), (1, False)])
        self.assertEqual(body["steps"][1]["error"], "Accessibility element still matched the selector.")
        self.assertEqual(self.taps()[earlier:], [])


if __name__ == "__main__":
    harness.main()
