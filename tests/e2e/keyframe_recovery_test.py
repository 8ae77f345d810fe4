"""A viewer that loses the first key frames of its stream still gets a picture. The scripted
viewer drops every key frame that starts to arrive in its first 150 ms after the connection
(the offer's, and those asked for as the stream started: a receiver not ready yet), asks once for
another when the first access unit it gets is not a key frame (as browsers do), and must decode
within its receiving time of 10 s, far less than the encoder's own key-frame interval. Its one
request comes soon after the service's own key-frame requests: it must be answered, not lost to
their rate limit. Rows: the device's screen and the camera picture of an app on it, each with
the key frames lost whole and arriving incomplete."""

import json
import os
import subprocess
import tempfile
import unittest

import harness
from simulated_devices import start_with_booted_phone

JSON = {"Content-Type": "application/json"}
BUNDLE = "com.example.login"


class KeyFrameRecoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_webrtc_peer(cls)
        start_with_booted_phone(cls, "Key Frame Phone", BUNDLE, env={
            "KELMORA_WEBRTC_ICE_SERVERS": "stun:127.0.0.1:9", "KELMORA_WEBRTC_TEST_LOOPBACK_CANDIDATES": "1"})
        cls.picture = os.path.join(tempfile.mkdtemp(dir=cls.service.dir), "picture.png")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x30C060:size=64x36",
                        "-frames:v", "1", cls.picture], check=True, timeout=120)

    def show_camera(self):
        reply = self.service.request("POST", f"/api/simulators/{self.udid}/camera",
                                     headers={"Origin": self.service.origin(), **JSON},
                                     body=json.dumps({"bundleId": BUNDLE, "source": {"kind": "image", "arg": self.picture}}).encode(),
                                     timeout=60)
        self.assertEqual(reply.status, 200, reply.body)
        self.addCleanup(lambda: self.service.request("DELETE", f"/api/simulators/{self.udid}/camera",
                                                     headers={"Origin": self.service.origin()}))
        log = reply.json()["appLogPath"]

        def showing():
            with open(log, errors="replace") as f:
                return "kind=2" in f.read()
        harness.wait_for(self, showing)

    def test_a_viewer_that_lost_its_first_key_frames_decodes(self):
        # Incomplete: only each key frame's first packet arrives (the depayloader sees the loss).
        for stream, incomplete in (("device", False), ("device", True), ("camera", False), ("camera", True)):
            with self.subTest(stream=stream, incomplete=incomplete):
                if stream == "camera" and not incomplete:
                    self.show_camera()
                done = subprocess.run([harness.webrtc_peer(), "--base-url", self.service.origin(), "--udid", self.udid,
                                       "--header", f"x-kelmora-token:{self.service.token}", "--receive-ms", "10000",
                                       "--stop-after-frames", "3", "--drop-key-frames-ms", "150", "--request-keyframe-on-loss",
                                       "--latency-ms", "0", *(["--keep-key-frame-start"] if incomplete else [])],
                                      capture_output=True, text=True, timeout=90)
                report = json.loads(done.stdout)
                self.assertGreaterEqual(report["keyFramesDropped"], 1, done.stdout[-3000:])
                self.assertEqual(report["error"], "", done.stdout[-3000:] + done.stderr[-2000:])
                self.assertGreaterEqual(report["keyFrames"], 1, done.stdout[-3000:])


if __name__ == "__main__":
    harness.main(netns=True)
