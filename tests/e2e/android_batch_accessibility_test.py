"""The accessibility steps of POST /api/simulators/{udid}/action on an emulator of the simulated
Android SDK: a tap by element reads the UI automator hierarchy and reaches the emulator console
as a press and a release at the element's centre in display pixels; back presses the device's
back key whatever else the step says."""

import json
import math
import os
import unittest

# Its test class is reached through the module, so that its tests are not run again here.
import android_accessibility_test as accessibility
import android_emulator_test as android
import harness

UDID = accessibility.UDID
SAVE = accessibility.SAVE
AVD = accessibility.AVD


class AndroidBatchAccessibilityTest(android.AndroidServiceCase):
    install_notes = accessibility.AndroidAccessibilityTest.install_notes
    scale = accessibility.AndroidAccessibilityTest.scale

    def events(self, kind):
        path = os.path.join(self.avd_home, f"{AVD}.avd", "device", "events.ndjson")
        with open(path) as f:
            return [e for e in (json.loads(line) for line in f if line.strip()) if e.get("type") == kind]

    def inputs(self):
        with open(os.path.join(self.user_home, "kelmora", "calls.ndjson")) as f:
            return [c["argv"] for c in (json.loads(line) for line in f if line.strip()) if c["tool"] == "input"]

    def test_tap_by_element_and_back(self):
        self.assertEqual(self.post(f"/api/simulators/{UDID}/boot").status, 200)
        self.install_notes()

        reply = self.post(f"/api/simulators/{UDID}/action",
                          {"action": "tap", "selector": {"id": "notes.save"}, "waitTimeoutMs": 5000})
        self.assertEqual((reply.status, reply.json()), (200, {"action": "tap", "ok": True}))
        s = self.scale()
        px = lambda v: math.floor(v * s + 0.5)  # noqa: E731 (the device's rounding of frames)
        x1, y1, x2, y2 = px(SAVE["x"]), px(SAVE["y"]), px(SAVE["x"] + SAVE["width"]), px(SAVE["y"] + SAVE["height"])
        mice = self.events("mouse")
        self.assertEqual([m["buttons"] for m in mice], [1, 0], mice)
        for m in mice:
            # The centre of the element, within the rounding of the pixel conversions.
            self.assertLessEqual(abs(m["x"] - (x1 + x2) / 2), 1, (m, x1, x2))
            self.assertLessEqual(abs(m["y"] - (y1 + y2) / 2), 1, (m, y1, y2))

        back = self.post(f"/api/simulators/{UDID}/action",
                         {"action": "batch", "steps": [{"action": "back", "timeoutMs": 0, "fallbackSwipe": False}]})
        self.assertEqual(back.status, 200, back)
        self.assertEqual(back.json()["steps"][0]["result"], {"action": "back", "method": "androidButton"})
        self.assertEqual(self.inputs()[-1], ["keyevent", "4"])


if __name__ == "__main__":
    harness.main(netns=True, private_shm=True)
