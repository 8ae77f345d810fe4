"""Screenshots and screen recordings on a running service with a booted simulated device:
GET screenshot.png is the device host's current frame; a one-shot recording and a start/stop
recording of a device that is tapped meanwhile are H.264 MP4s of the device's size and of the
time recorded (read by ffprobe), written privately in the service's own directory; the
one-recording-per-device rule, the stop of an unknown recording and of one under another
device's path; recorders that never announce their start or ignore the interrupt (fault
switches of the simctl stand-in) fail with the tool's, the time-out or the unfinished-file
text, are ended, and leave no capture file behind; a recording never stopped ends with the
service (recorder and file)."""

import glob
import json
import os
import signal
import struct
import subprocess
import threading
import time
import unittest

import harness
import png_probe
from simulated_devices import IOS, short_device_set, simdevice
from websocket_client import WebSocketClient

SE = "com.apple.CoreSimulator.SimDeviceType.iPhone-SE-3rd-generation"
WIDTH, HEIGHT = 750, 1334
# Every recording wait is a fifth of its real length (start wait 2 s, stop wait 2 s, ...).
TIME_SCALE = "0.2"
NO_CACHE = "no-cache, no-store, must-revalidate"


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        raise AssertionError(f"not a PNG: {data[:16]!r}")
    return struct.unpack(">II", data[16:24])


def probe(path):
    """(codec, width, height, duration) of the first video stream, as ffprobe reads the file."""
    done = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_name,width,height:format=duration", "-of", "json", path],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"ffprobe: {done.stderr}")
    info = json.loads(done.stdout)
    stream = info["streams"][0]
    return stream["codec_name"], stream["width"], stream["height"], float(info["format"]["duration"])


class Tapper:
    """Taps the device over the control WebSocket, at a new place every 100 ms, until stopped."""

    def __init__(self, service, udid):
        self.client = WebSocketClient(service, f"/api/simulators/{udid}/control")
        self.client.recv()  # the greeting
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.taps = 0

    def run(self):
        while not self.stop.is_set():
            x = 0.1 + 0.8 * ((self.taps * 37) % 100) / 100
            y = 0.2 + 0.6 * ((self.taps * 53) % 100) / 100
            for phase in ("began", "ended"):
                self.client.send(json.dumps({"type": "touch", "x": x, "y": y, "phase": phase}))
            self.taps += 1
            self.stop.wait(0.1)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join()
        self.client.close()


class ScreenCaptureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device_set = short_device_set(cls)
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.device_set, "KELMORA_LOG": "warn",
                                              "KELMORA_SCREEN_RECORDING_TIME_SCALE": TIME_SCALE})
        cls.udid = simdevice(cls.device_set, "create", "Capture Phone", SE, IOS)
        simdevice(cls.device_set, "boot", cls.udid)
        cls.addClassCleanup(lambda: simdevice(cls.device_set, "shutdown", cls.udid))
        cls.tmp = os.path.join(cls.service.dir, "tmp")
        cls.captures = os.path.join(cls.service.dir, "run", "kelmora", "captures")

    def setUp(self):
        self.addCleanup(self.assert_no_capture_files)

    def assert_no_capture_files(self):
        for directory in (self.tmp, self.captures):
            self.assertEqual(glob.glob(os.path.join(directory, "kelmora-*")), [])

    def post(self, path, body=None):
        headers = {"Origin": self.service.origin()}
        data = b""
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body).encode()
        return self.service.request("POST", path, headers=headers, body=data, timeout=60)

    def save(self, reply, name):
        path = os.path.join(self.service.dir, name)
        with open(path, "wb") as f:
            f.write(reply.body)
        return path

    def set_recorder_fault(self, fault):
        with open(os.path.join(self.device_set, "simctl-faults.json"), "w") as f:
            json.dump({"io recordVideo": fault}, f)
        self.addCleanup(self.clear_recorder_fault)

    def clear_recorder_fault(self):
        path = os.path.join(self.device_set, "simctl-faults.json")
        if os.path.exists(path):
            os.remove(path)

    def recorders(self):
        """The pids of running recorders of this test's device."""
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if b"recordVideo" in argv and self.udid.encode() in argv:
                found.append(int(entry))
        return found

    def assert_recording(self, reply, seconds, longest=None):
        """An H.264 MP4 of the device lasting `seconds`, or with `longest` from `seconds` to
        `longest`, give or take 10 % of `seconds`."""
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("Content-Type"), "video/mp4")
        self.assertEqual(reply.header("Cache-Control"), NO_CACHE)
        codec, width, height, duration = probe(self.save(reply, "recording.mp4"))
        self.assertEqual((codec, width, height), ("h264", WIDTH, HEIGHT))
        slack = seconds * 0.1
        self.assertGreaterEqual(duration, seconds - slack)
        self.assertLessEqual(duration, (longest if longest is not None else seconds) + slack)

    def test_screenshot_is_the_device_hosts_frame(self):
        with Tapper(self.service, self.udid) as tapper:
            harness.wait_for(self, lambda: tapper.taps >= 3)
        time.sleep(0.3)  # the last touch marks are drawn
        frame = os.path.join(self.service.dir, "frame.png")
        simdevice(self.device_set, "frame", self.udid, frame)
        reply = self.service.get(f"/api/simulators/{self.udid}/screenshot.png")
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("Content-Type"), "image/png")
        self.assertEqual(reply.header("Cache-Control"), NO_CACHE)
        self.assertEqual(png_size(reply.body), (WIDTH, HEIGHT))
        with open(frame, "rb") as f:
            self.assertEqual(reply.body, f.read())

    def test_bezeled_screenshot_draws_the_frame_inside_the_chrome(self):
        profile = self.service.get(f"/api/simulators/{self.udid}/chrome-profile").json()
        plain = png_probe.read(self.service.get(f"/api/simulators/{self.udid}/screenshot.png").body)
        reply = self.service.get(f"/api/simulators/{self.udid}/screenshot.png?bezel=%20On")
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("Cache-Control"), NO_CACHE)
        bezeled = png_probe.read(reply.body)
        self.assertEqual((bezeled.width, bezeled.height), (profile["totalWidth"] * 3, profile["totalHeight"] * 3))
        # Inside the opening the frame is drawn stretched to the screen's units; outside it the
        # chrome is opaque.
        sx, sy, sw, sh = (profile[k] for k in ("screenX", "screenY", "screenWidth", "screenHeight"))
        matches = 0
        points = [(0.1 + 0.8 * i / 4, 0.1 + 0.8 * j / 4) for i in range(5) for j in range(5)]
        for fx, fy in points:
            got = bezeled.pixel((sx + fx * sw) * 3, (sy + fy * sh) * 3)
            want = plain.pixel(fx * WIDTH, fy * HEIGHT)
            matches += all(abs(a - b) <= 16 for a, b in zip(got[:3], want[:3]))
        self.assertGreaterEqual(matches, len(points) - 2)
        self.assertEqual(bezeled.pixel(sx * 3 // 2, sy * 3 // 2)[3], 255)
        # The plain screenshot is the default, whatever else `bezel` says.
        for value in ("2", "", "off"):
            with self.subTest(bezel=value):
                self.assertEqual(png_size(self.service.get(
                    f"/api/simulators/{self.udid}/screenshot.png?bezel={value}").body), (WIDTH, HEIGHT))

    def test_one_shot_recording_of_a_device_being_tapped(self):
        with Tapper(self.service, self.udid):
            reply = self.post(f"/api/simulators/{self.udid}/screen-recording", {"seconds": 3})
        self.assert_recording(reply, 3)

    def test_start_and_stop_recording(self):
        base = f"/api/simulators/{self.udid}/screen-recording"
        with Tapper(self.service, self.udid):
            asked = time.monotonic()
            reply = self.post(base + "/start")
            started = time.monotonic()
            self.assertEqual(reply.status, 200, reply)
            self.assertEqual(list(reply.json()), ["ok", "recordingId"])
            self.assertIs(reply.json()["ok"], True)
            recording = reply.json()["recordingId"]
            self.assertEqual(len(recording), 36)

            again = self.post(base + "/start")
            self.assertEqual((again.status, again.json()), (
                500, {"error": "A screen recording is already in progress for this simulator."}))
            # The file is written where only the service's user can read it.
            files = glob.glob(os.path.join(self.captures, "kelmora-*.mp4"))
            self.assertEqual(len(files), 1)
            self.assertEqual(os.stat(files[0]).st_mode & 0o777, 0o600)
            self.assertEqual(os.stat(self.captures).st_mode & 0o777, 0o700)
            self.assertEqual(glob.glob(os.path.join(self.tmp, "kelmora-*")), [])
            # Another device's path does not reach the recording, which goes on.
            other_device = simdevice(self.device_set, "create", "Other Phone", SE, IOS)
            other = self.post(f"/api/simulators/{other_device}/screen-recording/{recording}/stop")
            self.assertEqual((other.status, other.json()), (
                404, {"error": "No active simulator screen recording matched that ID."}))
            self.assertEqual(len(self.recorders()), 1)
            time.sleep(max(0.0, 4 - (time.monotonic() - started)))
            stopping = time.monotonic()
            stopped = self.post(f"{base}/{recording}/stop")
            ended = time.monotonic()
        # The recording runs from within the start request to within the stop request.
        self.assert_recording(stopped, stopping - started, ended - asked)
        self.assertEqual(self.recorders(), [])
        second = self.post(f"{base}/{recording}/stop")
        self.assertEqual((second.status, second.json()), (
            500, {"error": "No active simulator screen recording matched that ID."}))

    def test_recorder_without_start_message_times_out(self):
        # A recorder that records without saying so, and one that hangs before recording.
        for fault, path, body in (({"noStartMessage": True}, "/start", None), ({"hang": True}, "", {"seconds": 1})):
            with self.subTest(fault=fault, path=path):
                self.set_recorder_fault(fault)
                reply = self.post(f"/api/simulators/{self.udid}/screen-recording{path}", body)
                self.assertEqual((reply.status, reply.json()), (
                    500, {"error": "Simulator screen recording did not start before the timeout."}))
                self.assertEqual(self.recorders(), [])
        # The failed start registered nothing: the next start is not refused as a duplicate.
        self.clear_recorder_fault()
        started = self.post(f"/api/simulators/{self.udid}/screen-recording/start")
        self.assertEqual(started.status, 200, started)
        self.assertEqual(self.post(
            f"/api/simulators/{self.udid}/screen-recording/{started.json()['recordingId']}/stop").status, 200)

    def test_recorder_that_ignores_the_interrupt_is_killed_and_not_served(self):
        # Its file is left unfinished: said so, with the tool's last error line (not its start
        # message) as the cause when it wrote one.
        unfinished = "Simulator screen recording ended before its MP4 was finished."
        for text, error in ((None, unfinished),
                            ("Warning: the display is dim.\n", unfinished + " Warning: the display is dim.")):
            with self.subTest(text=text):
                fault = {"ignoreInterrupt": True, "ignoreTerm": True}
                if text:
                    fault["stderr"] = text
                self.set_recorder_fault(fault)
                started = self.post(f"/api/simulators/{self.udid}/screen-recording/start")
                self.assertEqual(started.status, 200, started)
                self.assertEqual(len(self.recorders()), 1)
                time.sleep(1)
                reply = self.post(f"/api/simulators/{self.udid}/screen-recording/{started.json()['recordingId']}/stop")
                self.assertEqual(reply.status, 500, reply)
                self.assertEqual(reply.header("Content-Type"), "application/json")
                self.assertEqual(reply.json(), {"error": error})
                self.assertEqual(self.recorders(), [])

    def test_recorder_exit_status_and_text(self):
        self.set_recorder_fault({"status": 3, "stderr": "Error: the display is asleep.\n"})
        reply = self.post(f"/api/simulators/{self.udid}/screen-recording", {"seconds": 1})
        self.assertEqual((reply.status, reply.json()), (500, {"error": "Error: the display is asleep.\n"}))

    def test_service_stop_ends_recordings_never_stopped(self):
        service = harness.start(self, env={"KELMORA_DEVICE_SET": self.device_set, "KELMORA_LOG": "warn",
                                           "KELMORA_SCREEN_RECORDING_TIME_SCALE": TIME_SCALE})
        captures = os.path.join(service.dir, "run", "kelmora", "captures")
        started = service.request("POST", f"/api/simulators/{self.udid}/screen-recording/start",
                                  headers={"Origin": service.origin()}, body=b"", timeout=60)
        self.assertEqual(started.status, 200, started)
        self.assertEqual(len(self.recorders()), 1)
        harness.wait_for(self, lambda: glob.glob(os.path.join(captures, "kelmora-*.mp4")))
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait_exit(), 0, service.describe())
        self.assertEqual(self.recorders(), [])
        self.assertEqual(glob.glob(os.path.join(captures, "kelmora-*")), [])

    def test_refusals(self):
        cases = [
            ("POST", "screen-recording", {"seconds": 0}, 400, "`seconds` must be finite and greater than zero."),
            ("POST", "screen-recording", {"seconds": -2}, 400, "`seconds` must be finite and greater than zero."),
            ("POST", "screen-recording", {"seconds": 120.5}, 400,
             "`seconds` must be 120 or less for API screen recordings."),
            ("POST", "screen-recording/start", None, 400, 'Simulator UDID must not begin with "-": -h', "-h"),
            ("GET", "screenshot.png", None, 404,
             "Unknown device NO-SUCH-DEVICE. Run `kelmora list` to see the available devices.", "NO-SUCH-DEVICE"),
            ("POST", "screen-recording/%20%0A/stop", None, 500, "Screen recording stop requires a recording ID."),
        ]
        for method, tail, body, status, text, *udid in cases:
            with self.subTest(method=method, tail=tail, body=body, udid=udid):
                path = f"/api/simulators/{udid[0] if udid else self.udid}/{tail}"
                reply = self.post(path, body) if method == "POST" else self.service.get(path)
                self.assertEqual((reply.status, reply.json()), (status, {"error": text}))
        # This service has no Android SDK: an Android id names no device, whatever the route.
        for method, tail in (("POST", "screen-recording"), ("POST", "screen-recording/start"),
                             ("POST", "screen-recording/X/stop"), ("GET", "screenshot.png?bezel=%20Yes")):
            with self.subTest(method=method, tail=tail, udid="android:Pixel"):
                path = f"/api/simulators/android:Pixel/{tail}"
                reply = self.post(path, {}) if method == "POST" else self.service.get(path)
                self.assertEqual(reply.status, 404, reply)
                self.assertTrue(reply.json()["error"].startswith("Unknown device android:Pixel. "), reply)


if __name__ == "__main__":
    harness.main()
