"""`kelmora touch`, `swipe` and `gesture` on a booted emulator of the simulated Android SDK: always
through the service (the touches reach the emulator's console, swipes its `input swipe`), and the
refusals that stop an Android command before any request."""

import json
import os
import unittest

import android_emulator_test as android
import harness

UDID = f"android:{android.AVD}"


class AndroidTouchCliTest(android.AndroidServiceCase):

    def ok(self, *args, extra=None):
        status, out, err = self.kelmora(*args)
        self.assertEqual((status, err), (0, ""), (args, out))
        self.assertEqual(json.loads(out), {"action": args[0], "ok": True, "udid": UDID, **(extra or {})})

    def swipes(self):
        with open(os.path.join(self.user_home, "kelmora", "calls.ndjson")) as f:
            calls = [json.loads(line) for line in f if line.strip()]
        return [c["argv"] for c in calls if c["tool"] == "input" and c["argv"][0] == "swipe"]

    def mice(self):
        path = os.path.join(self.avd_home, f"{android.AVD}.avd", "device", "events.ndjson")
        with open(path) as f:
            return [e for e in (json.loads(line) for line in f if line.strip()) if e.get("type") == "mouse"]

    def test_touch_swipe_and_gesture_go_through_the_service(self):
        self.assertEqual(self.post(f"/api/simulators/{UDID}/boot").status, 200)
        before = len(self.mice())
        self.ok("touch", UDID, "0.5", "0.5", "--normalized", "--down", "--up", "--delay-ms", "0")
        self.assertEqual([m["buttons"] for m in self.mice()[before:]], [1, 0])

        self.ok("swipe", UDID, "0.5", "0.8", "0.5", "0.2", "--normalized", "--duration-ms", "120")
        self.assertEqual(len(self.swipes()), 1)
        self.assertEqual(self.swipes()[-1][-1], "120")
        self.ok("gesture", UDID, "scroll-down", "--duration-ms", "90", extra={"preset": "scroll-down"})
        self.assertEqual(len(self.swipes()), 2)
        self.assertEqual(self.swipes()[-1][-1], "90")

        refusals = [
            (("touch", UDID, "10", "20"), "Android touch coordinates require --normalized."),
            (("swipe", UDID, "1", "2", "3", "4"), "Android swipe coordinates require --normalized."),
            (("pinch", UDID), "Android pinch gestures are not supported by the ADB input bridge."),
            (("rotate-gesture", UDID), "Android rotate gestures are not supported by the ADB input bridge."),
            # The service lays the presets out for Android, and refuses unknown ones.
            (("gesture", UDID, "sideways"),
             'KelMora service returned HTTP 400: {"error":"Unsupported gesture preset `sideways`."}'),
        ]
        for args, message in refusals:
            with self.subTest(args=args):
                status, out, err = self.kelmora(*args)
                self.assertEqual((status, out), (1, ""), err)
                self.assertEqual(err, f"Error: {message}\n")
        self.assertEqual(len(self.swipes()), 2)


if __name__ == "__main__":
    harness.main(netns=True, private_shm=True)
