"""Headless Chromium watches a simulated Android emulator, booted through the API, over WebRTC:
without a stream configuration the picture decodes at the emulator's display size, with one at
the configured longest edge; a touch sent on the "kelmora-control" data channel reaches the
emulator's console and shows in the picture. Runs in a private network namespace; ICE uses
loopback candidates only."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import android_emulator_test as android  # noqa: E402
import harness  # noqa: E402

INDEX = b"<!doctype html><html><head><meta charset='utf-8'><title>viewer</title></head><body></body></html>"
AVD = android.AVD
EDGE = 640


class AndroidWebRtcStreamTest(android.AndroidServiceCase):
    client_files = {"index.html": INDEX}
    service_env = {
        "KELMORA_LOG": "warn,kelmora::webrtc=info,kelmora::webrtc::android=info",
        "KELMORA_WEBRTC_ICE_SERVERS": "stun:127.0.0.1:3478",
        "KELMORA_WEBRTC_TEST_LOOPBACK_CANDIDATES": "1",
    }

    def setUp(self):
        harness.require_browser(self)
        super().setUp()
        self.addCleanup(self.shutdown)

    def shutdown(self):
        self.post(f"/api/simulators/android:{AVD}/shutdown")

    def console_touches(self):
        """The touches the emulator's console received, as (x, y, buttons) display pixels."""
        try:
            with open(os.path.join(self.avd_home, f"{AVD}.avd", "device", "events.ndjson")) as f:
                events = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [(e["x"], e["y"], e["buttons"]) for e in events if e.get("type") == "mouse"]

    def test_chromium_watches_and_touches_an_android_emulator(self):
        udid = f"android:{AVD}"
        booted = self.post(f"/api/simulators/{udid}/boot")
        self.assertEqual(booted.status, 200, booted)
        display = booted.json()["simulator"]["privateDisplay"]
        width, height = display["displayWidth"], display["displayHeight"]

        _, tmp = harness.browser_folder(self)
        steps, printed = harness.run_viewer("android_webrtc_viewer.mjs", self.service.origin(), udid,
                                            json.dumps({"maxEdge": EDGE}), home=self.service.home, tmp=tmp)
        context = printed + "\n" + self.service.describe()

        # The emulator's own size, then the configured edge with the display's proportions.
        plain, configured = steps.get("plain", {}), steps.get("configured", {})
        self.assertEqual((plain.get("status"), plain.get("video")), (200, {"width": width, "height": height}), context)
        self.assertEqual(configured.get("status"), 200, context)
        scaled = configured["video"]
        self.assertEqual(max(scaled["width"], scaled["height"]), EDGE, context)
        self.assertAlmostEqual(scaled["width"] / scaled["height"], width / height, delta=0.02, msg=context)
        for step, video in ((plain, plain["video"]), (configured, scaled)):
            decoded = step.get("decoded")
            self.assertIsNotNone(decoded, context)
            self.assertEqual((decoded["width"], decoded["height"]), (video["width"], video["height"]), context)

        # The touch reached the console at its display pixel, pressed then released...
        touch = steps.get("touch", {})
        self.assertTrue(touch.get("sent"), context)
        x, y = round(0.3 * (width - 1)), round(0.7 * (height - 1))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (x, y, 0) not in self.console_touches():
            time.sleep(0.2)
        touches = self.console_touches()
        self.assertIn((x, y, 1), touches, context)
        self.assertIn((x, y, 0), touches, context)
        # ...and the scene drew it where it was, and nowhere else.
        self.assertGreater(touch["touched"], 0.03 * touch["boxPixels"], context)
        self.assertLess(touch["untouched"], 0.005 * touch["boxPixels"], context)
        self.assertIn(f"Android shared-video stream attached for {udid}".encode(), self.service.stdout(), context)


if __name__ == "__main__":
    harness.main(netns=True, private_shm=True)
