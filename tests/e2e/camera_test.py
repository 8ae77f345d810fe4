"""Camera feeds through the running service into an app of a booted simulated device: the
webcam list, a feed started with the placeholder for a relaunched app, switched to images and
videos (one of a single frame, which loops), its status, and its stop. The camera segment is read here with mmap and struct, as a
reader independent of the writer (header, sequence rule, placeholder formula, the 2x2 blocks of
a 640x360 image); the relaunched app reports the frames it read in its log, and the device's
screen shows them. The route refusals come before any feed is touched."""

import hashlib
import json
import mmap
import os
import struct
import subprocess
import time
import unittest
import uuid

import harness
import png_probe
from simulated_devices import IOS, PHONE, simdevice, start_with_booted_phone

JSON = {"Content-Type": "application/json"}
BUNDLE = "com.example.login"


def segment_path(udid):
    return "/dev/shm/km-cam-" + hashlib.sha256(udid.encode()).hexdigest()[:12]


class Segment:
    """The camera segment mapped read-only."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.map = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)
        self.torn = 0

    def header(self):
        return struct.unpack_from("<4s7I", self.map, 0)

    def sequence(self):
        return struct.unpack_from("<Q", self.map, 32)[0]

    def frame(self):
        """(sequence, kind, label, pixels) of one whole frame: the same even sequence before
        and after the copy."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            before = self.sequence()
            if before % 2:
                # A frame is being written: look again once it may be done.
                self.torn += 1
                time.sleep(0.0005)
                continue
            kind = struct.unpack_from("<I", self.map, 28)[0]
            label = bytes(self.map[56:296]).split(b"\0")[0].decode()
            pixels = bytes(self.map[4096:4096 + 5120 * 720])
            if self.sequence() == before:
                return before, kind, label, pixels
            self.torn += 1
        raise AssertionError("no whole frame in 10 s")


def pixel(pixels, x, y):
    at = y * 5120 + x * 4
    return tuple(pixels[at:at + 4])


def send(service, method, path, headers=None, body=None):
    """A request from the service's own page (its origin), as the browser client sends it."""
    return service.request(method, path, headers={"Origin": service.origin(), **(headers or {})}, body=body,
                           timeout=60)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y", *args], check=True, timeout=120)


class CameraTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_with_booted_phone(cls, "Camera Phone", BUNDLE, env={"KELMORA_CAMERA_WEBCAMS": "synthetic"})
        media = os.path.join(cls.service.dir, "media")
        os.makedirs(media)
        cls.pattern = os.path.join(media, "pattern.png")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=640x360", "-frames:v", "1", cls.pattern)
        cls.solid = os.path.join(media, "solid.png")
        ffmpeg("-f", "lavfi", "-i", "color=c=0xE02050:size=64x36", "-frames:v", "1", cls.solid)
        cls.still_clip = os.path.join(media, "still.webm")
        ffmpeg("-f", "lavfi", "-i", "color=c=0x808080:size=160x90", "-frames:v", "1", "-an", "-c:v", "libvpx", cls.still_clip)
        cls.clip = os.path.join(media, "clip.mp4")
        ffmpeg("-f", "lavfi", "-i", "color=c=0x20C040:size=320x180:rate=30", "-t", "1", "-an", "-c:v", "libx264",
               "-profile:v", "baseline", "-pix_fmt", "yuv420p", cls.clip)

    def camera(self, method, body=None, path="", headers=JSON):
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        return send(self.service, method, f"/api/simulators/{self.udid}/camera{path}",
                    headers if data is not None else None, data)

    def status(self):
        reply = self.camera("GET")
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()

    def app_log(self, status):
        with open(status["appLogPath"], errors="replace") as f:
            return f.read()

    def screen_pixel(self, x, y):
        reply = self.service.get(f"/api/simulators/{self.udid}/screenshot.png", timeout=60)
        self.assertEqual(reply.status, 200)
        image = png_probe.read(reply.body)
        return image.pixel(x, y), image

    def test_webcams_are_listed_without_a_feed(self):
        reply = self.service.get("/api/camera/webcams")
        self.assertEqual(reply.status, 200, reply.body)
        self.assertEqual(reply.json(), {"webcams": [
            {"id": "kelmora-synthetic-front", "name": "KelMora Test Camera", "position": "front"},
            {"id": "kelmora-synthetic-back", "name": "KelMora Rear Test Camera", "position": "back"}]})

    def test_refusals_come_before_the_feed(self):
        cases = [
            ("POST", "", b'{"source":{"kind":"placeholder"}}', {"Content-Type": "text/plain"}, 415, None),
            ("POST", "", b'{"source":', JSON, 400, None),
            ("POST", "/source", {}, JSON, 422, None),
            ("POST", "/source", {"source": {"kind": "Webcam"}}, JSON, 422, None),
            ("POST", "", {"source": {"kind": "image", "arg": 5}}, JSON, 422, None),
            ("POST", "", b'{"mirror":"on","mirror":"off"}', JSON, 422, None),
            ("POST", "/source", {"source": {"kind": "image"}}, JSON, 400,
             "Camera file or stream source requires `arg`."),
            ("POST", "", {"source": {"kind": "image", "arg": "relative/picture.png"}}, JSON, 400,
             "Camera file source must be an absolute path."),
            ("POST", "", {"source": {"kind": "video", "arg": "/missing.png"}}, JSON, 400,
             "Camera media source is not a readable media file: /missing.png"),
            ("POST", "", {"mirror": "sideways"}, JSON, 400, "Camera mirror must be one of `auto`, `on`, or `off`."),
            ("POST", "", {"bundleId": "com.example app"}, JSON, 400, "Invalid bundle identifier."),
            ("POST", "/source", {"source": {"kind": "placeholder"}}, JSON, 500,
             "Camera simulation is not running for this simulator."),
        ]
        for method, path, body, headers, status, message in cases:
            with self.subTest(path=path, body=body):
                reply = self.camera(method, body, path, headers)
                self.assertEqual(reply.status, status, reply.body)
                if message:
                    self.assertEqual(reply.json(), {"error": message})
        # A relaunch the launch tool refuses answers its text and stops the feed it started.
        reply = self.camera("POST", {"bundleId": "com.example.absent"})
        self.assertEqual(reply.status, 500, reply.body)
        self.assertIn("com.example.absent", reply.json()["error"])
        self.assertFalse(os.path.exists(segment_path(self.udid)))
        # This service has no Android SDK: an Android id names no device, whatever the body.
        for method, body in (("GET", None), ("POST", b"{}"), ("DELETE", None), ("POST", b"{")):
            reply = send(self.service, method, "/api/simulators/android:demo/camera", JSON, body)
            self.assertEqual(reply.status, 404, reply.body)
            self.assertTrue(reply.json()["error"].startswith("Unknown device android:demo. "), reply.body)
        self.assertFalse(self.status()["alive"])
        # An id that names no simulator starts no feed.
        unknown = str(uuid.uuid4()).upper()
        reply = send(self.service, "POST", f"/api/simulators/{unknown}/camera", JSON, b"{}")
        self.assertEqual((reply.status, reply.json()), (404, {"error": f"Unknown device {unknown}. Run `kelmora list` to see the available devices."}))
        self.assertFalse(os.path.exists(segment_path(unknown)))
        self.assertFalse(self.status()["alive"])

    def test_file_sources_that_cannot_serve_get_one_answer_at_once(self):
        # Nothing at the path, a FIFO no one writes (as a path and as a video's file URL), a device, a
        # directory, a file that is no picture, and one that cannot be read: one answer each,
        # telling nothing of what is there; nothing waits on the FIFO.
        media = os.path.join(self.service.dir, "unusable")
        os.makedirs(media)
        fifo = os.path.join(media, "fifo.mp4")
        os.mkfifo(fifo)
        text = os.path.join(media, "notes.png")
        with open(text, "w") as f:
            f.write("not a picture\n")
        closed = os.path.join(media, "closed.png")
        with open(closed, "w") as f:
            f.write("not a picture either\n")
        os.chmod(closed, 0)
        paths = [os.path.join(media, "missing.png"), fifo, "/dev/zero", media, text, closed]
        self.assertEqual(self.camera("POST", {}).status, 200)
        self.addCleanup(lambda: self.camera("DELETE"))
        # (A file URL is a video's only: an image source reads a path.)
        for kind, kind_paths in (("image", paths), ("video", paths + ["file://" + fifo])):
            for path in kind_paths:
                for route in ("", "/source"):
                    with self.subTest(kind=kind, path=path, route=route):
                        reply = self.camera("POST", {"source": {"kind": kind, "arg": path}}, route)
                        self.assertEqual((reply.status, reply.json()), (
                            400, {"error": f"Camera media source is not a readable media file: {path}"}))
        # The feed and every camera route still answer.
        status = self.status()
        self.assertEqual((status["alive"], status["source"]), (True, "placeholder"))
        self.assertEqual(self.service.get("/api/camera/webcams").status, 200)
        reply = self.camera("POST", {"source": {"kind": "video", "arg": "file://" + self.clip}}, "/source")
        self.assertEqual((reply.status, reply.json()["source"]), (200, "video"), reply.body)
        harness.wait_for(self, lambda: self.status()["frames"] > status["frames"] + 10)

    def test_feed_reaches_the_relaunched_app(self):
        # The placeholder, for the app relaunched with the camera settings.
        reply = self.camera("POST", {"bundleId": BUNDLE, "mirror": " ON "})
        self.assertEqual(reply.status, 200, reply.body)
        started = reply.json()
        self.addCleanup(lambda: self.camera("DELETE"))
        self.assertEqual((started["alive"], started["source"], started["mirror"], started["udid"]),
                         (True, "placeholder", "on", self.udid))
        self.assertEqual(started["bundleIds"], [BUNDLE])
        self.assertEqual(started["daemonPid"], started["processId"])
        self.assertEqual(started["processId"], self.service.pid)
        self.assertTrue(started["appLogPath"].endswith(hashlib.sha256(self.udid.encode()).hexdigest()[:12] + ".app.log"))
        self.assertEqual(os.stat(segment_path(self.udid)).st_mode & 0o777, 0o600)
        segment = Segment(segment_path(self.udid))
        self.assertEqual(segment.header(), (b"KMCM", 1, 4096, 1280, 720, 5120, 0x42475241, 1))
        self.assertEqual(os.path.getsize(segment_path(self.udid)), 3690496)
        self.assertEqual(struct.unpack_from("<I", segment.map, 48)[0], 2)
        sequence, kind, label, pixels = segment.frame()
        self.assertEqual((sequence % 2, kind, label), (0, 1, "placeholder"))
        # Frame a of the placeholder: blue (7a + x), green (3a + y), red by the 80-pixel band.
        a_blue, a_green = pixel(pixels, 0, 0)[0], pixel(pixels, 0, 0)[1]
        shade = pixel(pixels, 0, 0)[2]
        for x, y in ((1, 0), (79, 10), (80, 10), (700, 500), (1279, 719)):
            b, g, r, alpha = pixel(pixels, x, y)
            self.assertEqual((b, g, alpha), ((a_blue + x) % 256, (a_green + y) % 256, 255))
            self.assertEqual(r, shade if (x // 80) % 2 == 0 else (0xCC + 0xEC - shade))
        log = harness.wait_for(self, lambda: "label=placeholder" in self.app_log(started) and self.app_log(started))
        self.assertIn("mirror=on", log)
        # Frames keep coming, and a reader never takes a torn one.
        harness.wait_for(self, lambda: self.status()["frames"] > 30)
        for _ in range(20):
            self.assertEqual(segment.frame()[0] % 2, 0)

        # A 640x360 picture: every source pixel a 2x2 block of the segment.
        reply = self.camera("POST", {"source": {"kind": "image", "arg": self.pattern}}, "/source")
        self.assertEqual(reply.status, 200, reply.body)
        switched = reply.json()
        self.assertEqual((switched["source"], switched["arg"], switched["sourceLabel"], switched["mirror"]),
                         ("image", self.pattern, self.pattern, "on"))
        self.assertEqual(switched["bundleIds"], [BUNDLE])
        sequence, kind, label, pixels = segment.frame()
        self.assertEqual((kind, label), (2, self.pattern))
        self.assertEqual(sequence, switched["sequence"])
        with open(self.pattern, "rb") as f:
            source = png_probe.read(f.read())
        for x, y in ((0, 0), (1, 1), (100, 71), (639, 359), (320, 180), (17, 300)):
            r, g, b, _ = source.pixel(x, y)
            for dx, dy in ((0, 0), (1, 0), (0, 1), (1, 1)):
                self.assertEqual(pixel(pixels, 2 * x + dx, 2 * y + dy), (b, g, r, 255), (x, y, dx, dy))
        time.sleep(0.2)
        self.assertEqual(segment.sequence(), sequence)  # an image is written once
        harness.wait_for(self, lambda: "kind=2 label=" + self.pattern in self.app_log(started))

        # A solid picture reaches the device's screen through the app.
        self.assertEqual(self.camera("POST", {"source": {"kind": "image", "arg": self.solid}}, "/source").status, 200)
        harness.wait_for(self, lambda: "kind=2 label=" + self.solid in self.app_log(started))

        def screen_shows_solid():
            (r, g, b, _), image = self.screen_pixel(0, 0)
            centre = image.pixel(image.width // 2, int(40 * image.width / 390) + image.width * 9 // 32)
            return all(abs(u - v) <= 2 for u, v in zip(centre[:3], (0xE0, 0x20, 0x50)))
        harness.wait_for(self, screen_shows_solid, timeout=20)

        # A label longer than the field is cut at 239 bytes; cut inside a character, the status
        # reports it empty.
        stem = os.path.join(os.path.dirname(self.solid), "long")
        long_path = stem + "/" + "x" * (238 - len(stem) - 1) + "\u00e9" * 4 + ".png"
        os.makedirs(os.path.dirname(long_path), exist_ok=True)
        with open(self.solid, "rb") as src, open(long_path, "wb") as dst:
            dst.write(src.read())
        reply = self.camera("POST", {"source": {"kind": "image", "arg": long_path}}, "/source")
        self.assertEqual(reply.status, 200, reply.body)
        self.assertEqual((reply.json()["arg"], reply.json()["sourceLabel"]), (long_path, ""))
        self.assertEqual(bytes(segment.map[56:296]), long_path.encode()[:239] + bytes(240 - 239))

        # A failed switch keeps the picture; a video then loops.
        reply = self.camera("POST", {"source": {"kind": "image", "arg": "/missing.png"}, "mirror": "off"}, "/source")
        self.assertEqual(reply.status, 400)
        self.assertEqual(self.status()["source"], "image")
        reply = self.camera("POST", {"source": {"kind": "video", "arg": self.clip}, "mirror": "off"}, "/source")
        self.assertEqual(reply.status, 200, reply.body)
        self.assertEqual((reply.json()["source"], reply.json()["mirror"]), ("video", "off"))
        frames = harness.wait_for(self, lambda: self.status()["frames"] > switched["frames"] + 40 and self.status())
        self.assertEqual(frames["pixelFormat"], "BGRA")
        sequence, kind, label, pixels = segment.frame()
        self.assertEqual((kind, label), (3, self.clip))
        b, g, r, alpha = pixel(pixels, 640, 360)
        self.assertTrue(abs(r - 0x20) < 8 and abs(g - 0xC0) < 8 and abs(b - 0x40) < 8, (r, g, b))
        harness.wait_for(self, lambda: "kind=3 label=" + self.clip in self.app_log(started))
        # A video of one frame loops that frame.
        reply = self.camera("POST", {"source": {"kind": "video", "arg": self.still_clip}}, "/source")
        self.assertEqual(reply.status, 200, reply.body)
        looping = reply.json()["frames"]
        harness.wait_for(self, lambda: self.status()["frames"] >= looping + 10)

        # Stop: the segment is gone and the bundle record with it.
        reply = self.camera("DELETE")
        self.assertEqual((reply.status, reply.body), (200, json.dumps(
            {"alive": False, "ok": True, "udid": self.udid}, separators=(",", ":")).encode()))
        self.assertFalse(os.path.exists(segment_path(self.udid)))
        status = self.status()
        self.assertEqual((status["alive"], status["bundleIds"]), (False, []))
        self.assertNotIn("daemonPid", status)

    def test_service_stop_removes_the_segment(self):
        service = harness.start(self, env={"KELMORA_DEVICE_SET": self.device_set, "KELMORA_LOG": "warn"})
        # A device of its own: the segment name derives from its UDID, and other runs share /dev/shm.
        udid = simdevice(self.device_set, "create", "Camera Stop Phone", PHONE, IOS)
        reply = send(service, "POST", f"/api/simulators/{udid}/camera", JSON, b"{}")
        self.assertEqual(reply.status, 200, reply.body)
        self.assertTrue(os.path.exists(segment_path(udid)))
        # A FIFO offered as a video holds nothing up: the next camera request answers, and the
        # stop is not kept waiting.
        fifo = os.path.join(service.dir, "clip.mp4")
        os.mkfifo(fifo)
        for route in ("", "/source"):
            reply = send(service, "POST", f"/api/simulators/{udid}/camera{route}", JSON,
                         json.dumps({"source": {"kind": "video", "arg": fifo}}).encode())
            self.assertEqual(reply.status, 400, reply.body)
        reply = send(service, "POST", f"/api/simulators/{udid}/camera", JSON, b"{}")
        self.assertEqual(reply.status, 200, reply.body)
        service.signal(15)
        self.assertEqual(service.wait_exit(timeout=10), 0)
        self.assertFalse(os.path.exists(segment_path(udid)))


if __name__ == "__main__":
    harness.main()
