"""POST /api/simulators/{udid}/action on a running service with a booted simulated iPhone: single
steps and batches reach the device (its event log and app state show them), the batch report
and its stop at a failing step, the refusals of bodies that do not read, and a touch that is
down when a later event fails is lifted before the error is answered."""

import json
import os
import time
import unittest

import harness
from simulated_devices import find_node, start_with_booted_phone


class BatchActionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_with_booted_phone(cls, "Batch Phone", "com.example.login")

    def action(self, body, content_type="application/json", udid=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        headers = {"Origin": self.service.origin()}
        if content_type:
            headers["Content-Type"] = content_type
        return self.service.request("POST", f"/api/simulators/{udid or self.udid}/action", headers=headers, body=data,
                                    timeout=120)

    def ok(self, body):
        reply = self.action(body)
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    def events(self, kind=None):
        path = os.path.join(self.device_set, self.udid, "events.ndjson")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        return [e for e in lines if kind is None or e.get("type") == kind]

    def new_events(self, before, kind, count):
        """The device's `kind` lines after the first `before` ones, once there are `count` of them."""
        return harness.wait_for(self, lambda: len(got := self.events(kind)[before:]) >= count and got)

    def state(self):
        with open(os.path.join(self.device_set, self.udid, "data", "Library", "KelMora", "state.json")) as f:
            return json.load(f)

    def foreground(self):
        front = self.state().get("foreground") or {}
        return front.get("kind"), front.get("bundleId") if front.get("kind") == "app" else front.get("url")

    def element_point(self, identifier):
        """The centre of an element as a normalized point of the display."""
        tree = self.service.get(f"/api/simulators/{self.udid}/accessibility-tree", timeout=60).json()
        root = tree["roots"][0]
        node = find_node(root, "AXUniqueId", identifier)
        self.assertIsNotNone(node, tree)
        frame, whole = node["frame"], root["frame"]
        return ((frame["x"] + frame["width"] / 2) / whole["width"], (frame["y"] + frame["height"] / 2) / whole["height"])

    def launch_login(self):
        self.assertEqual(self.ok({"action": "launch", "bundleId": "com.example.login"}),
                         {"action": "launch", "ok": True})
        harness.wait_for(self, lambda: self.foreground() == ("app", "com.example.login"))

    def test_single_steps_reach_the_device(self):
        self.launch_login()

        # A tap by coordinates: began, the hold, ended at the clamped point.
        touches = len(self.events("touch"))
        self.assertEqual(self.ok({"action": "touch", "x": 1.7, "y": -0.2, "down": True, "up": True, "delayMs": 0}),
                         {"action": "touch", "ok": True})
        got = self.new_events(touches, "touch", 2)
        self.assertEqual([(t["phase"], t["x"], t["y"]) for t in got], [("began", 1, 0), ("ended", 1, 0)])

        # Typing goes into the field the tap focused, shifted characters included.
        x, y = self.element_point("login.user")
        self.ok({"action": "touch", "x": x, "y": y, "down": True, "up": True})
        self.assertEqual(self.ok({"action": "type", "text": "Hi!"}), {"action": "type", "ok": True})
        tree = self.service.get(f"/api/simulators/{self.udid}/accessibility-tree", timeout=60).json()
        self.assertEqual(find_node(tree["roots"][0], "AXUniqueId", "login.user").get("AXValue"), "Hi!", tree)

        # A swipe of 4 steps: began, three moved, ended.
        touches = len(self.events("touch"))
        self.ok({"action": "swipe", "startX": 0.5, "startY": 0.8, "endX": 0.5, "endY": 0.4, "durationMs": 40, "steps": 4})
        got = self.new_events(touches, "touch", 5)
        self.assertEqual([t["phase"] for t in got], ["began", "moved", "moved", "moved", "ended"])
        self.assertAlmostEqual(got[2]["y"], 0.6, places=3)

        # A key, and "dismissKeyboard" as Escape.
        keys = len(self.events("key"))
        self.assertEqual(self.ok({"action": "key", "keyCode": 40}), {"action": "key", "ok": True})
        self.ok({"action": "dismissKeyboard"})
        codes = [k["keyCode"] for k in self.new_events(keys, "key", 4) if k.get("direction") in ("down", 1, "1")]
        self.assertEqual(codes[:2], [40, 41], self.events("key")[keys:])

        # The home button takes the device home; a gesture answers its preset.
        homes = len(self.events("home"))
        self.assertEqual(self.ok({"action": "button", "button": "home"}), {"action": "button", "ok": True})
        self.new_events(homes, "home", 1)
        self.assertEqual(self.ok({"action": "gesture", "preset": "scroll-up", "durationMs": 20}),
                         {"action": "gesture", "ok": True, "preset": "scroll-up"})

        # Sleep waits on the timer and answers what it waited.
        started = time.monotonic()
        self.assertEqual(self.ok({"action": "sleep", "ms": 250, "seconds": 9}), {"action": "sleep", "durationMs": 250, "ok": True})
        self.assertGreaterEqual(time.monotonic() - started, 0.25)
        self.assertEqual(self.ok({"action": "sleep", "seconds": 0.0015})["durationMs"], 1)

        # openUrl with a query keeps the whole URL.
        url = "https://example.com/notes?a=1&b=two"
        self.assertEqual(self.ok({"action": "openUrl", "url": url}), {"action": "openUrl", "ok": True})
        harness.wait_for(self, lambda: self.foreground() == ("browser", url))

    def test_batch_report_and_its_stop(self):
        self.launch_login()
        touches = len(self.events("touch"))
        report = self.ok({"action": " BATCH ", "steps": [
            {"action": "touch", "x": 0.1, "y": 0.9, "down": True, "up": True, "delayMs": 0},
            ["sleep", 5, None],
            {"action": "swipe", "startX": 0.3, "startY": 0.3, "endX": 0.6, "endY": 0.3, "steps": 1}]})
        self.assertEqual(report["failureCount"], 0)
        self.assertTrue(report["ok"])
        self.assertEqual([(s["index"], s["ok"]) for s in report["steps"]], [(0, True), (1, True), (2, True)])
        self.assertEqual(report["steps"][1]["result"], {"action": "sleep", "durationMs": 5})
        self.assertGreaterEqual(report["steps"][1]["elapsedMs"], 5)
        self.assertEqual(sorted(report["steps"][0]), ["elapsedMs", "index", "ok", "result"])
        self.assertEqual(len(self.new_events(touches, "touch", 4)), 4)

        # The second step fails: without continueOnError the third never runs.
        failing = [{"action": "touch", "x": 0.2, "y": 0.9, "down": True, "up": True, "delayMs": 0},
                   {"action": "edgeTouch", "phase": "began", "edge": "diagonal", "x": 0, "y": 0},
                   {"action": "touch", "x": 0.9, "y": 0.9, "down": True, "up": True, "delayMs": 0}]
        edge_text = "`edge` must be `left`, `top`, `bottom`, `right`, or `none`."
        touches = len(self.events("touch"))
        reply = self.action({"action": "batch", "steps": failing})
        body = reply.json()
        self.assertEqual((reply.status, body["error"]), (400, f"Batch step 2 failed: {edge_text}"))
        self.assertEqual([(s["index"], s["ok"], s.get("error")) for s in body["steps"]],
                         [(0, True, None), (1, False, edge_text)])
        # A marker touch after the refusal: what came before it is all the batch sent.
        self.ok({"action": "touch", "x": 0.7, "y": 0.9, "up": True})
        sent = [t["x"] for t in self.new_events(touches, "touch", 3)]
        self.assertEqual(sent, [0.2, 0.2, 0.7])

        report = self.ok({"action": "batch", "continueOnError": True, "steps": failing})
        self.assertEqual((report["ok"], report["failureCount"]), (False, 1))
        self.assertEqual(report["steps"][1], {"elapsedMs": report["steps"][1]["elapsedMs"], "error": edge_text,
                                              "index": 1, "ok": False})
        self.assertEqual([s["ok"] for s in report["steps"]], [True, False, True])

    def test_bodies_that_do_not_read(self):
        cases = [
            ({"action": "batch"}, "Invalid batch action payload: missing field `steps`"),
            ({"action": "batch", "steps": []}, "Batch action must include at least one step."),
            ({"action": "batch", "steps": [{"action": "sleep"}] * 257}, "Batch action cannot contain more than 256 steps."),
            ({"action": "batch", "steps": [{"action": "sleep"}, {"action": "home"}, {"action": "touch", "x": 0.5}]},
             "Invalid batch action payload: missing field `y`"),
            ({"action": 5}, "Invalid action payload: invalid type: integer `5`, expected variant identifier"),
            ({"action": "touch", "x": 0.5, "y": 0.5, "phase": "began", "down": "yes"},
             "Invalid action payload: invalid type: string \"yes\", expected a boolean"),
            ({"action": "keySequence", "keyCodes": []}, "keySequence requires keyCodes."),
            ({"action": "keySequence", "keyCodes": [4] * 513}, "keySequence cannot contain more than 512 key codes."),
            ({"action": "touchSequence", "events": [{"phase": "began", "x": 0, "y": 0}] * 65},
             "touchSequence cannot contain more than 64 events."),
            ({"action": "gesture", "preset": "spin"}, "Unsupported gesture preset `spin`."),
            ({"action": "button", "button": "home", "phase": "Down"},
             "`phase` must be `down`, `up`, `began`, `ended`, or `cancelled`."),
            ({"action": "type", "text": "añb"},
             "Unsupported character for HID typing: 'ñ' (character 2 of the text); nothing was typed."),
            # Selectors that would match whatever the screen shows.
            ({"action": "assert", "text": "X"},
             "Invalid action payload: selector fields stand beside `selector`: `text`; give them inside `selector`"),
            ({"action": "tap", "selector": {"width": 100, "height": 100}},
             "Invalid action payload: selector names no field it understands: `height`, `width` (a selector takes "
             "`text`, `id`, `label`, `value`, `elementType`, `index`, `enabled`, `checked`, `focused`, `selected`, "
             "`regex`, `shownText`, `onScreen`, `innermost`)"),
        ]
        touches = len(self.events("touch"))
        for body, message in cases:
            with self.subTest(body=str(body)[:80]):
                reply = self.action(body)
                self.assertEqual((reply.status, reply.json()), (400, {"error": message}))
        self.assertEqual(self.events("touch")[touches:], [])

        # A UDID that would read as a tool's option reaches no device.
        reply = self.action({"action": "home"}, udid="-x")
        self.assertEqual((reply.status, reply.json()), (400, {"error": 'Simulator UDID must not begin with "-": -x'}))

        # The HTTP layer's own rejections: no JSON content type, malformed JSON.
        self.assertEqual(self.action({"action": "home"}, content_type=None).status, 415)
        self.assertEqual(self.action(b'{"action": "home"', content_type="application/json").status, 400)

        # 256 steps are accepted and all run.
        report = self.ok({"action": "batch", "steps": [{"action": "sleep", "ms": 0}] * 256})
        self.assertEqual(len(report["steps"]), 256)
        self.assertEqual(report["steps"][255]["index"], 255)

    def test_a_failing_event_after_began_lifts_the_touch(self):
        # The native layer refuses the second phase word: the touch that began is ended first.
        touches = len(self.events("touch"))
        reply = self.action({"action": "touchSequence", "events": [
            {"phase": "began", "x": 0.25, "y": 0.75}, {"phase": "wiggle", "x": 0.5, "y": 0.5},
            {"phase": "ended", "x": 0.9, "y": 0.9}]})
        self.assertEqual(reply.status, 500, reply)
        self.assertIn("wiggle", reply.json()["error"])
        got = self.new_events(touches, "touch", 2)
        self.assertEqual([(t["phase"], t["x"], t["y"]) for t in got], [("began", 0.25, 0.75), ("ended", 0.25, 0.75)])


if __name__ == "__main__":
    harness.main()
