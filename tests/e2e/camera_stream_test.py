"""The camera picture in the device's live stream: an app relaunched with the camera shows the
placeholder, then an image, then a video, and each is seen in frames that the scripted WebRTC
viewer decodes from the stream (pixel probes of its last decoded picture)."""

import json
import time
import os
import struct
import subprocess
import tempfile
import unittest

import harness
import png_probe
from simulated_devices import start_with_booted_phone

JSON = {"Content-Type": "application/json"}
BUNDLE = "com.example.login"


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, timeout=120)


def rgb_at(path, fx, fy):
    """(r, g, b) of the I420 picture the viewer wrote, at the fractions (fx, fy) of its size,
    averaged over a 5x5 patch (BT.601 limited range)."""
    with open(path, "rb") as f:
        data = f.read()
    width, height = struct.unpack_from("<II", data, 0)
    y_plane, chroma_w = 8, (width + 1) // 2
    u_plane = y_plane + width * height
    v_plane = u_plane + chroma_w * ((height + 1) // 2)
    cx, cy = int(fx * width), int(fy * height)
    total = [0.0, 0.0, 0.0]
    for dy in range(-2, 3):
        for dx in range(-2, 3):
            x, y = cx + dx, cy + dy
            luma = 1.164 * (data[y_plane + y * width + x] - 16)
            u = data[u_plane + (y // 2) * chroma_w + x // 2] - 128
            v = data[v_plane + (y // 2) * chroma_w + x // 2] - 128
            for i, value in enumerate((luma + 1.596 * v, luma - 0.813 * v - 0.391 * u, luma + 2.018 * u)):
                total[i] += value / 25
    return tuple(round(min(255, max(0, c))) for c in total)


class CameraStreamTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_webrtc_peer(cls)
        start_with_booted_phone(cls, "Camera Stream Phone", BUNDLE, env={
            "KELMORA_WEBRTC_ICE_SERVERS": "stun:127.0.0.1:9", "KELMORA_WEBRTC_TEST_LOOPBACK_CANDIDATES": "1"})
        media = tempfile.mkdtemp(dir=cls.service.dir)
        cls.picture = os.path.join(media, "picture.png")
        ffmpeg("-f", "lavfi", "-i", "color=c=0x30C060:size=64x36", "-frames:v", "1", cls.picture)
        cls.clip = os.path.join(media, "clip.mp4")
        ffmpeg("-f", "lavfi", "-i", "color=c=0x2050E0:size=320x180:rate=30", "-t", "1", "-an", "-c:v", "libx264",
               "-profile:v", "baseline", "-pix_fmt", "yuv420p", cls.clip)
        cls.last_frame = os.path.join(media, "last-frame.yuv")

    def camera(self, body, path=""):
        reply = self.service.request("POST", f"/api/simulators/{self.udid}/camera{path}",
                                     headers={"Origin": self.service.origin(), **JSON},
                                     body=json.dumps(body).encode(), timeout=60)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()

    def app_log(self, status):
        with open(status["appLogPath"], errors="replace") as f:
            return f.read()

    def view_row(self):
        """Where the camera picture's middle row lies on the screen, as a fraction of its height:
        the middle of the screenshot's run of rows in the camera view's colour."""
        def rows():
            reply = self.service.get(f"/api/simulators/{self.udid}/screenshot.png", timeout=60)
            image = png_probe.read(reply.body)
            found = [y for y in range(0, image.height, 4)
                     if all(abs(a - b) <= 3 for a, b in zip(image.pixel(image.width // 2, y)[:3], (0x30, 0xC0, 0x60)))]
            return found and (found[0] + found[-1]) / 2 / image.height
        return harness.wait_for(self, rows, timeout=20)

    def streamed(self, row):
        """(r, g, b) in the middle of the camera view of the stream's last decoded picture."""
        done = subprocess.run([harness.webrtc_peer(), "--base-url", self.service.origin(), "--udid", self.udid,
                               "--header", f"x-kelmora-token:{self.service.token}", "--receive-ms", "30000",
                               "--stop-after-frames", "8", "--last-frame", self.last_frame,
                               "--request-keyframe-on-loss"],
                              capture_output=True, text=True, timeout=90)
        report = json.loads(done.stdout)
        self.assertEqual(report["error"], "", done.stdout[-3000:] + done.stderr[-2000:])
        return rgb_at(self.last_frame, 0.5, row)

    def assert_close(self, got, want, tolerance=24):
        self.assertTrue(all(abs(a - b) <= tolerance for a, b in zip(got, want)), (got, want))

    def streamed_when(self, row, check, timeout=30):
        """The stream's (r, g, b) at `row` once `check` holds for it. The app logs a new source
        before its view shows it, and a slow machine streams the frames between: each read takes a
        new picture until one shows the source, within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        seen = []
        while True:
            seen.append(self.streamed(row))
            if check(seen[-1]) or time.monotonic() >= deadline:
                return seen[-1], seen

    def test_placeholder_then_image_then_video_in_the_stream(self):
        status = self.camera({"bundleId": BUNDLE, "source": {"kind": "image", "arg": self.picture}})
        self.addCleanup(lambda: self.service.request("DELETE", f"/api/simulators/{self.udid}/camera",
                                                     headers={"Origin": self.service.origin()}))
        harness.wait_for(self, lambda: "kind=2" in self.app_log(status))
        row = self.view_row()
        self.assert_close(self.streamed(row), (0x30, 0xC0, 0x60))

        self.camera({"source": {"kind": "placeholder"}}, "/source")
        harness.wait_for(self, lambda: "kind=1 label=placeholder" in self.app_log(status))
        # The placeholder's bands: red 0xCC or 0xEC (where the picture had 0x30) over a drifting
        # blue and green.
        (r, g, b), seen = self.streamed_when(row, lambda rgb: rgb[0] > 0xB0)
        self.assertGreater(r, 0xB0, seen)

        self.camera({"source": {"kind": "video", "arg": self.clip}}, "/source")
        harness.wait_for(self, lambda: "kind=3" in self.app_log(status))
        near = lambda rgb: all(abs(a - b) <= 24 for a, b in zip(rgb, (0x20, 0x50, 0xE0)))
        got, seen = self.streamed_when(row, near)
        self.assertTrue(near(got), seen)


if __name__ == "__main__":
    harness.main(netns=True)
