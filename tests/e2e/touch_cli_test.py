"""`kelmora touch`, `tap`, `swipe`, `gesture`, `pinch` and `rotate-gesture` as the built executable
runs them against a simulated phone with the Login fixture app in front: in this process (the
device host's event log shows every touch, its points converted by the accessibility root frame,
and the pauses between them), through the service (the same log, and the exact action bodies
that a canned service records), taps by point and by element, and the refusals with their exit
statuses."""

import json
import os
import subprocess
import unittest

import harness
from list_media_cli_test import CannedService
from simulated_devices import device_events, find_node, simctl, simdevice, start_with_booted_phone

UNKNOWN_SIZE = "screen size unknown; pass --normalized or --screen-width/--screen-height"


def pretty(value):
    return json.dumps(value, indent=2, sort_keys=True) + "\n"


class TouchCliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_with_booted_phone(cls, "Touch Phone", "com.example.login")
        simctl(cls.device_set, "launch", cls.udid, "com.example.login")
        cls.tv = simdevice(cls.device_set, "create", "Touch TV", "com.apple.CoreSimulator.SimDeviceType.Apple-TV",
                           "com.apple.CoreSimulator.SimRuntime.tvOS-17-5")
        simdevice(cls.device_set, "boot", cls.tv)
        cls.addClassCleanup(lambda: simdevice(cls.device_set, "shutdown", cls.tv))

    def setUp(self):
        self.work = os.path.join(self.service.dir, "cli")
        os.makedirs(self.work, exist_ok=True)
        self.wait_for_login_screen()

    def kelmora(self, *args, service=None):
        """Runs the executable: in this process unless `service` (True for the running service, or
        a URL) names the service."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.work, "TMPDIR": self.work,
               "KELMORA_LOG": "warn", "KELMORA_DEVICE_SET": self.device_set}
        if service:
            env["KELMORA_SERVER_URL"] = self.service.url("/") if service is True else service
            env["KELMORA_ACCESS_TOKEN"] = self.service.token
        done = subprocess.run([harness.binary(), *args], cwd=self.work, env=env, capture_output=True, text=True,
                              timeout=120)
        return done.returncode, done.stdout, done.stderr

    def ok(self, word, *args, service=None, extra=None):
        status, out, err = self.kelmora(word, *args, service=service)
        self.assertEqual((status, err), (0, ""), (word, args, out))
        action = "tap" if word == "press" else word
        self.assertEqual(out, pretty({"action": action, "ok": True, "udid": self.udid, **(extra or {})}))

    def touches_of(self, run, count=None):
        """The touch events the device host logged while `run` ran (waiting for `count` of them)."""
        before = len(device_events(self.device_set, self.udid, "touch"))
        run()
        if count is not None:
            harness.wait_for(self, lambda: len(device_events(self.device_set, self.udid, "touch")) - before >= count)
        return device_events(self.device_set, self.udid, "touch")[before:]

    def tree(self):
        status, out, err = self.kelmora("describe", self.udid, "--direct")
        self.assertEqual(status, 0, err)
        return json.loads(out)

    def screen(self):
        """The root frame's size in points."""
        frame = self.tree()["roots"][0]["frame"]
        return (frame[2], frame[3]) if isinstance(frame, list) else (frame["width"], frame["height"])

    def showing(self, identifier):
        return any(find_node(root, "AXUniqueId", identifier) for root in self.tree()["roots"])

    def wait_for_login_screen(self):
        harness.wait_for(self, lambda: self.showing("login.user"), timeout=30)

    def assert_points(self, events, expected):
        self.assertEqual(len(events), len(expected), events)
        for event, (phase, x, y) in zip(events, expected):
            self.assertEqual(event["phase"], phase)
            self.assertAlmostEqual(event["x"], x, places=9)
            self.assertAlmostEqual(event["y"], y, places=9)

    @staticmethod
    def gaps_ms(events):
        return [(b["timeNs"] - a["timeNs"]) / 1e6 for a, b in zip(events, events[1:])]

    # -- touch --

    def test_touch_points_are_converted_by_the_accessibility_root(self):
        w, h = self.screen()
        u = self.udid
        began = self.touches_of(lambda: self.ok("touch", u, "100", "200"), 1)
        self.assert_points(began, [("began", 100 / w, 200 / h)])
        self.assertEqual(began[0]["fingers"], 1)
        ended = self.touches_of(lambda: self.ok("touch", u, "100", "200", "--phase", "ended"), 1)
        self.assert_points(ended, [("ended", 100 / w, 200 / h)])
        # Fractions above 1 are capped; points beyond the screen are clamped.
        both = self.touches_of(lambda: self.ok("touch", u, "1.5", "0.25", "--normalized", "--down", "--up"), 2)
        self.assert_points(both, [("began", 1, 0.25), ("ended", 1, 0.25)])
        self.assertGreaterEqual(self.gaps_ms(both)[0], 100)
        far = self.touches_of(lambda: self.ok("touch", u, str(w * 3), "0", "--down", "--up", "--delay-ms", "0"), 2)
        self.assert_points(far, [("began", 1, 0), ("ended", 1, 0)])

    def test_touch_through_the_service(self):
        u = self.udid
        # The real service puts the sequence on the device: down, the delay, up.
        both = self.touches_of(lambda: self.ok("touch", u, "0.3", "0.7", "--normalized", "--down", "--up",
                                               "--delay-ms", "150", service=True), 2)
        self.assert_points(both, [("began", 0.3, 0.7), ("ended", 0.3, 0.7)])
        self.assertGreaterEqual(self.gaps_ms(both)[0], 150)
        canned = CannedService(self, {("POST", f"/api/simulators/{u}/action"): (200, {"ok": True})})
        cases = [
            (("--down", "--up"), {"action": "touchSequence", "events": [
                {"delayMsAfter": 100, "phase": "began", "x": 0.3, "y": 0.7},
                {"delayMsAfter": 0, "phase": "ended", "x": 0.3, "y": 0.7}]}),
            (("--down",), {"action": "touchSequence", "events": [
                {"delayMsAfter": 0, "phase": "began", "x": 0.3, "y": 0.7}]}),
            (("--up",), {"action": "touchSequence", "events": [
                {"delayMsAfter": 0, "phase": "ended", "x": 0.3, "y": 0.7}]}),
            (("--phase", "moved"), {"action": "touch", "phase": "moved", "x": 0.3, "y": 0.7}),
        ]
        for flags, body in cases:
            with self.subTest(flags=flags):
                self.ok("touch", u, "0.3", "0.7", "--normalized", *flags, service=canned.url)
                self.assertEqual(canned.requests[-1], ("POST", f"/api/simulators/{u}/action", body))
        # Without --normalized the touch stays in this process, service or not; the service is only
        # told afterwards that the device's input changed.
        before = len(canned.requests)
        touched = self.touches_of(lambda: self.ok("touch", u, "10", "10", "--down", "--up", "--delay-ms", "0",
                                                  service=canned.url), 2)
        self.assertEqual(len(touched), 2)
        self.assertEqual(canned.requests[before:], [("POST", f"/api/simulators/{u}/input-changed", None)])

    # -- tap --

    def test_tap_by_point(self):
        w, h = self.screen()
        tapped = self.touches_of(lambda: self.ok("tap", self.udid, "30", "40"), 2)
        self.assert_points(tapped, [("began", 30 / w, 40 / h), ("ended", 30 / w, 40 / h)])
        self.assertGreaterEqual(self.gaps_ms(tapped)[0], 60)
        held = self.touches_of(lambda: self.ok("press", self.udid, "0.1", "0.1", "--normalized",
                                               "--duration-ms", "200", service=True), 2)
        self.assert_points(held, [("began", 0.1, 0.1), ("ended", 0.1, 0.1)])
        self.assertGreaterEqual(self.gaps_ms(held)[0], 200)
        canned = CannedService(self, {("POST", "/api/"): (200, {"ok": True})})
        self.ok("tap", self.udid, "0.25", "0.5", "--normalized", service=canned.url)
        self.assertEqual(canned.requests[-1][2],
                         {"action": "tap", "durationMs": 60, "normalized": True, "x": 0.25, "y": 0.5})

    def test_tap_by_element(self):
        # Sign in goes to the Welcome screen, Sign out back to the login screen.
        self.ok("tap", self.udid, "--id", "login.signIn", service=True)
        harness.wait_for(self, lambda: self.showing("welcome.title"))
        self.ok("tap", self.udid, "Sign", "out", service=True)
        self.wait_for_login_screen()
        # The element references of the agent text name the same elements.
        status, out, err = self.kelmora("describe", self.udid, "--format", "agent", "--interactive",
                                        service=True)
        self.assertEqual(status, 0, err)
        ref = next(line.split()[1] for line in out.splitlines() if "login.signIn" in line)
        self.assertRegex(ref, r"^@e\d+$")
        self.ok("tap", self.udid, ref, service=True)
        harness.wait_for(self, lambda: self.showing("welcome.title"))
        # With an expectation the service's answer is in the result.
        status, out, err = self.kelmora("tap", self.udid, "--label", "Sign out", "--expect-id", "login.user",
                                        service=True)
        self.assertEqual((status, err), (0, ""), out)
        result = json.loads(out)
        self.assertEqual((result["action"], result["ok"], result["udid"]), ("tap", True, self.udid))
        self.assertIn("expectation", result)

    def test_tap_bodies_other_than_a_plain_point(self):
        canned = CannedService(self, {("POST", "/api/"): (200, {"expectation": {"matched": True}})})
        nulls = {"elementType": None, "id": None, "index": None, "label": None, "value": None}
        base = {"action": "tap", "durationMs": 60, "normalized": False, "pollMs": 100, "waitTimeoutMs": 0,
                "x": None, "y": None}
        cases = [
            ((), {**base, "selector": nulls}),
            (("General", "Settings", "--wait-timeout-ms", "500"),
             {**base, "selector": {**nulls, "label": "General Settings"}, "waitTimeoutMs": 500}),
            (("--id", "a", "--element-type", "Button", "--pre-delay-ms", "1", "--post-delay-ms", "1"),
             {**base, "selector": {**nulls, "id": "a", "elementType": "Button"}}),
            # A point with an expectation goes as a tap body as well.
            (("0.5", "0.5", "--normalized", "--expect-label", "Done", "--expect-index", "1",
              "--expect-include-hidden", "--expect-max-depth", "3", "--poll-interval-ms", "20"),
             {**base, "normalized": True, "x": 0.5, "y": 0.5, "pollMs": 20, "selector": nulls,
              "expect": {"includeHidden": True, "maxDepth": 3, "pollMs": 20, "source": "native-ax",
                         "timeoutMs": 5000, "selector": {**nulls, "label": "Done", "index": 1}}}),
        ]
        for args, body in cases:
            with self.subTest(args=args):
                status, out, err = self.kelmora("tap", "--device", self.udid, *args, service=canned.url)
                self.assertEqual((status, err), (0, ""), out)
                self.assertEqual(canned.requests[-1], ("POST", f"/api/simulators/{self.udid}/action", body))
                # The answer's expectation is kept whenever the service gives one.
                self.assertEqual(out, pretty({"action": "tap", "expectation": {"matched": True}, "ok": True,
                                              "udid": self.udid}))

    def test_an_element_reference_taps_the_centre_of_that_element_of_the_whole_tree(self):
        # The third element in pre-order: the static text, which an interactive-only numbering
        # would skip.
        tree = {"source": "native-ax", "roots": [{"type": "Application", "frame": {"x": 0, "y": 0, "width": 400, "height": 800},
                 "children": [{"type": "Button", "frame": {"x": 0, "y": 0, "width": 10, "height": 10}},
                              {"type": "StaticText", "frame": {"x": 100, "y": 200, "width": 50, "height": 50}}]}]}
        canned = CannedService(self, {("GET", "/api/"): (200, tree), ("POST", "/api/"): (200, {"ok": True})})
        self.ok("tap", self.udid, "@e3", service=canned.url)
        self.assertEqual(canned.requests, [
            ("GET", f"/api/simulators/{self.udid}/accessibility-tree?source=native-ax", None),
            ("POST", f"/api/simulators/{self.udid}/action",
             {"action": "tap", "durationMs": 60, "normalized": True, "x": 0.3125, "y": 0.28125})])
        status, out, err = self.kelmora("tap", self.udid, "@e4", service=canned.url)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "Error: Element reference @e4 is not in the tree on the screen, which has 3 elements; "
                              "read the references again with `kelmora describe --format agent`.\n")

    # -- swipe and gesture --

    def test_swipe_events_and_pauses(self):
        w, h = self.screen()
        u = self.udid
        events = self.touches_of(lambda: self.ok("swipe", u, "100", "700", "100", "300"), 13)
        self.assertEqual([e["phase"] for e in events], ["began"] + ["moved"] * 11 + ["ended"])
        self.assert_points([events[0], events[6], events[-1]],
                           [("began", 100 / w, 700 / h), ("moved", 100 / w, 500 / h), ("ended", 100 / w, 300 / h)])
        # A pause of 350 / 12 = 29 ms after each "moved".
        self.assertTrue(all(g >= 29 for g in self.gaps_ms(events)[1:]), self.gaps_ms(events))
        bare = self.touches_of(lambda: self.ok("swipe", u, "0.2", "0.2", "0.8", "0.8", "--normalized",
                                               "--steps", "0"), 2)
        self.assert_points(bare, [("began", 0.2, 0.2), ("ended", 0.8, 0.8)])
        # Through the service no steps means one "moved" at the midpoint, half the duration later.
        served = self.touches_of(lambda: self.ok("swipe", u, "0.2", "0.2", "0.8", "0.8", "--normalized",
                                                 "--steps", "0", "--duration-ms", "200", service=True), 3)
        self.assert_points(served, [("began", 0.2, 0.2), ("moved", 0.5, 0.5), ("ended", 0.8, 0.8)])
        self.assertGreaterEqual(self.gaps_ms(served)[1], 100)

    def test_gesture_presets(self):
        w, h = self.screen()
        u = self.udid
        for service in (None, True):
            with self.subTest(service=service):
                events = self.touches_of(lambda: self.ok("gesture", u, "scroll-up", "--normalized", service=service,
                                                         extra={"preset": "scroll-up"}), 5)
                self.assert_points(events, [("began", 0.5, 0.625), ("moved", 0.5, 0.5625), ("moved", 0.5, 0.5),
                                            ("moved", 0.5, 0.4375), ("ended", 0.5, 0.375)])
                # 500 ms over 4 steps: 125 ms after each "moved".
                self.assertTrue(all(g >= 125 for g in self.gaps_ms(events)[1:]), self.gaps_ms(events))
        edge = self.touches_of(lambda: self.ok("gesture", u, "swipe-from-left-edge", "--duration-ms", "40",
                                               extra={"preset": "swipe-from-left-edge"}), 5)
        self.assert_points([edge[0], edge[-1]], [("began", 20 / w, 0.5), ("ended", (w - 20) / w, 0.5)])
        # The screen options shape the layout; the device's size converts it.
        shaped = self.touches_of(lambda: self.ok("gesture", u, "scroll-down", "--screen-width", "200",
                                                 "--screen-height", "400", "--delta", "100", "--duration-ms", "0",
                                                 extra={"preset": "scroll-down"}), 5)
        self.assert_points([shaped[0], shaped[-1]], [("began", 100 / w, 150 / h), ("ended", 100 / w, 250 / h)])

    def test_android_bodies(self):
        avd = "android:Pixel_8_API_34"
        canned = CannedService(self, {("POST", "/api/"): (200, {"ok": True})})
        cases = [
            (("gesture", avd, "scroll-up"), {"action": "gesture", "delta": None, "durationMs": None,
                                             "preset": "scroll-up", "steps": 4}),
            (("gesture", avd, "swipe-from-top-edge", "--delta", "0.3", "--duration-ms", "200"),
             {"action": "gesture", "delta": 0.3, "durationMs": 200, "preset": "swipe-from-top-edge", "steps": 4}),
            (("swipe", avd, "0.1", "0.2", "0.3", "0.4", "--normalized"),
             {"action": "swipe", "durationMs": 350, "endX": 0.3, "endY": 0.4, "startX": 0.1, "startY": 0.2,
              "steps": 12}),
            (("touch", avd, "0.5", "0.5", "--normalized"), {"action": "touch", "phase": "began", "x": 0.5, "y": 0.5}),
        ]
        for args, body in cases:
            with self.subTest(args=args):
                status, out, err = self.kelmora(*args, service=canned.url)
                self.assertEqual((status, err), (0, ""), out)
                self.assertEqual(canned.requests[-1], ("POST", f"/api/simulators/{avd.replace(':', '%3A')}/action",
                                                       body))
                result = {"action": args[0], "ok": True, "udid": avd}
                if args[0] == "gesture":
                    result["preset"] = args[2]
                self.assertEqual(out, pretty(result))

    # -- two fingers --

    def test_pinch_and_rotation_frames(self):
        w, h = self.screen()
        u = self.udid
        pinch = self.touches_of(lambda: self.ok("pinch", u), 12)
        self.assertEqual([e["phase"] for e in pinch], ["began"] + ["moved"] * 10 + ["ended"])
        self.assertTrue(all(e["fingers"] == 2 for e in pinch))
        self.assertAlmostEqual((pinch[0]["x2"] - pinch[0]["x"]) * w, 160, places=6)
        self.assertAlmostEqual((pinch[-1]["x2"] - pinch[-1]["x"]) * w, 80, places=6)
        self.assertTrue(all(e["y"] == e["y2"] == 0.5 for e in pinch))
        # 450 ms over 11 pauses.
        self.assertTrue(all(g >= 40 for g in self.gaps_ms(pinch)), self.gaps_ms(pinch))
        # Fewer than 3 steps: two frames, the whole duration between them.
        short = self.touches_of(lambda: self.ok("pinch", u, "0.5", "0.4", "--normalized", "--start-distance",
                                                "0.2", "--end-distance", "0.6", "--steps", "1",
                                                "--duration-ms", "120"), 2)
        self.assertEqual([(e["phase"], e["fingers"]) for e in short], [("began", 2), ("ended", 2)])
        self.assertAlmostEqual(short[0]["x"], 0.4, places=9)
        self.assertAlmostEqual(short[-1]["x2"], 0.8, places=9)
        self.assertGreaterEqual(self.gaps_ms(short)[0], 120)
        turn = self.touches_of(lambda: self.ok("rotate-gesture", u, "--duration-ms", "110"), 12)
        self.assertEqual(len(turn), 12)
        cx, cy = w / 2, h / 2
        self.assertAlmostEqual(turn[0]["x"] * w, cx - 100, places=6)
        self.assertAlmostEqual(turn[0]["y"] * h, cy, places=6)
        # A quarter turn: the fingers end on the vertical diameter.
        self.assertAlmostEqual(turn[-1]["x"] * w, cx, places=6)
        self.assertAlmostEqual(turn[-1]["y"] * h, cy - 100, places=6)
        self.assertAlmostEqual(turn[-1]["y2"] * h, cy + 100, places=6)
        self.assertTrue(all(g >= 10 for g in self.gaps_ms(turn)), self.gaps_ms(turn))

    # -- refusals --

    def test_refusals(self):
        u = self.udid
        cases = [
            # The parser holds the value counts.
            (("touch", "1"), 2, None),
            (("touch", u, "1", "inf"), 1, 'touch expected a finite number, got "inf".'),
            (("touch", u, "--", "-1", "5"), 1, "Touch coordinates must be finite non-negative numbers."),
            (("touch", u, "1", "2", "--phase", "bogus"), 1, "Unsupported touch phase `bogus`."),
            (("touch", "android:Pixel_8_API_34", "1", "2"), 1, "Android touch coordinates require --normalized."),
            (("touch", u, "-1", "5"), 2, None),
            (("tap", u, "12"), 1, "tap requires both x and y coordinates."),
            (("tap", u, "12", "abc"), 1, "tap coordinates must be provided as exactly two numeric values."),
            (("tap", "--label", "Sign in", "a", "b"), 1,
             "tap accepts at most one positional UDID when selector flags are used."),
            (("tap", u, "1", "2", "--duration-ms", "x"), 2, None),
            (("swipe", u, "1", "2", "3", "4", "5"), 2, None),
            (("swipe", "android:Pixel_8_API_34", "1", "2", "3", "4"), 1,
             "Android swipe coordinates require --normalized."),
            (("swipe", u, "1", "2", "3", "4", "--steps", "-1"), 2, None),
            (("gesture",), 1, "gesture requires PRESET."),
            (("gesture", u, "Scroll-Up"), 1, "Unsupported gesture preset `Scroll-Up`."),
            (("gesture", u, "scroll-up", "--normalized", "--delta", "2"), 1,
             "Touch coordinates must be finite non-negative numbers."),
            (("pinch", u, "--start-distance=-1"), 1, "Pinch distances must be non-negative."),
            (("pinch", u, "--normalized"), 1, "Touch coordinates must be finite non-negative numbers."),
            (("pinch", u, "1", "2", "3"), 2, None),
            (("pinch", u, "1", "x"), 1, 'pinch expected a finite number, got "x".'),
            (("pinch", "android:Pixel_8_API_34"), 1,
             "Android pinch gestures are not supported by the ADB input bridge."),
            (("rotate-gesture", u, "--radius=-1"), 1, "Rotate gesture radius must be non-negative."),
            (("rotate-gesture", "android:Pixel_8_API_34"), 1,
             "Android rotate gestures are not supported by the ADB input bridge."),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                done = []
                touched = self.touches_of(lambda: done.extend(self.kelmora(*args)))
                self.assertEqual(tuple(done[:2]), (status, ""), done[2])
                if message:
                    self.assertEqual(done[2], f"Error: {message}\n")
                else:
                    self.assertTrue(done[2].startswith("error: "), done[2])
                self.assertEqual(touched, [])

    # -- Apple TV --

    def tv_input_of(self, *args):
        """(touches, keys pressed down) the TV logged while the command ran; the command must succeed."""
        before = len(device_events(self.device_set, self.tv))
        status, out, err = self.kelmora(args[0], self.tv, *args[1:])
        self.assertEqual((status, err), (0, ""), out)
        extra = {"preset": args[1]} if args[0] == "gesture" else {}
        self.assertEqual(json.loads(out), {"action": args[0], "ok": True, "udid": self.tv, **extra})
        events = device_events(self.device_set, self.tv)[before:]
        return ([e for e in events if e["type"] == "touch"],
                [e["keyCode"] for e in events if e["type"] == "key" and e["direction"] == "down"])

    def test_an_apple_tv_gets_remote_keys_for_touches(self):
        cases = [
            (("touch", "0.5", "0.5", "--normalized", "--up"), [40]),
            (("touch", "0.5", "0.5", "--normalized", "--down", "--up"), [40]),
            (("touch", "0.5", "0.5", "--normalized", "--down"), []),
            (("touch", "10", "10"), []),
            (("touch", "10", "10", "--phase", " Cancelled "), [40]),
            (("tap", "0.5", "0.5", "--normalized"), [40]),
            (("swipe", "0.5", "0.5", "0.51", "0.52", "--normalized"), [40]),
            (("swipe", "0.8", "0.5", "0.2", "0.6", "--normalized"), [80]),
            (("swipe", "0.2", "0.5", "0.8", "0.5", "--normalized"), [79]),
            (("swipe", "0.5", "0.8", "0.5", "0.2", "--normalized"), [82]),
            (("swipe", "0.5", "0.2", "0.6", "0.8", "--normalized"), [81]),
            (("gesture", "scroll-up", "--normalized"), [82]),
        ]
        for args, keys in cases:
            with self.subTest(args=args):
                touches, pressed = self.tv_input_of(*args)
                self.assertEqual((touches, pressed), ([], keys))


if __name__ == "__main__":
    harness.main()
