"""A viewer that loses the first key frames of its stream still gets a picture. The scripted
viewer drops its first key frame and every one that starts to arrive within 150 ms of it (the
offer's, and those asked for as the stream started: a receiver not ready yet), asks once for
another when the first access unit it gets is not a key frame or none came (as browsers do), and
must decode within its receiving time of 10 s, far less than the encoder's own key-frame
interval. Its one request comes soon after the service's own key-frame requests: it must be
answered, not lost to their rate limit. Rows: the device's screen and the camera picture of an
app on it, each with the key frames lost whole and arriving incomplete; and an Android
emulator's stream, whose source answers every key-frame request."""

import json
import os
import subprocess
import tempfile
import unittest

import android_emulator_test as android
import harness
from simulated_devices import start_with_booted_phone

JSON = {"Content-Type": "application/json"}
BUNDLE = "com.example.login"
ICE = {"KELMORA_WEBRTC_ICE_SERVERS": "stun:127.0.0.1:9", "KELMORA_WEBRTC_TEST_LOOPBACK_CANDIDATES": "1"}


def watch_losing_key_frames(case, udid, incomplete, frames=3):
    """The viewer's report: its first key frames (150 ms of them) dropped (or cut to their first packet)."""
    done = subprocess.run([harness.webrtc_peer(), "--base-url", case.service.origin(), "--udid", udid,
                           "--header", f"x-kelmora-token:{case.service.token}", "--receive-ms", "10000",
                           "--stop-after-frames", str(frames), "--drop-key-frames-ms", "150", "--request-keyframe-on-loss",
                           "--latency-ms", "0", *(["--keep-key-frame-start"] if incomplete else [])],
                          capture_output=True, text=True, timeout=90)
    report = json.loads(done.stdout)
    context = done.stdout[-3000:] + done.stderr[-2000:]
    case.assertGreaterEqual(report["keyFramesDropped"], 1, context)
    case.assertEqual(report["error"], "", context)
    case.assertGreaterEqual(report["keyFrames"], 1, context)


class KeyFrameRecoveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_webrtc_peer(cls)
        start_with_booted_phone(cls, "Key Frame Phone", BUNDLE, env=ICE)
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
                watch_losing_key_frames(self, self.udid, incomplete)


class AndroidKeyFrameRecoveryTest(android.AndroidServiceCase):
    service_env = ICE

    def setUp(self):
        harness.require_webrtc_peer(self)
        super().setUp()

    def test_a_viewer_of_an_emulator_that_lost_its_first_key_frames_decodes(self):
        udid = f"android:{android.AVD}"
        booted = self.post(f"/api/simulators/{udid}/boot")
        self.assertEqual(booted.status, 200, booted.body)
        self.addCleanup(lambda: self.post(f"/api/simulators/{udid}/shutdown"))
        for incomplete in (False, True):
            with self.subTest(incomplete=incomplete):
                # A still emulator screen brings a frame only when one is asked for.
                watch_losing_key_frames(self, udid, incomplete, frames=1)


if __name__ == "__main__":
    harness.main(netns=True, private_shm=True)
