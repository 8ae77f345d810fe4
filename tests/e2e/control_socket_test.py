"""The control WebSocket (GET /api/simulators/{udid}/control and /input), the display refresh
and the retired H.264 route on a running service with a booted simulated device. A flood of keys
closes its connection with a reason and leaves the service's memory where it was; what a closed
connection still had queued never reaches the device, and a finger it left down is lifted."""

import json
import os
import threading
import time
import unittest

import harness
from simulated_devices import IOS, PHONE, short_device_set, simdevice
from websocket_client import WebSocketClient, close_status, frame


class ControlSocketTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device_set = short_device_set(cls)
        # Under the sanitizer build freed memory waits in a quarantine (256 MiB by default) and
        # counts as resident: keep it small here, so that the flood test measures what the
        # service holds. Other builds ignore the setting.
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.device_set, "KELMORA_LOG": "debug",
                                              "ASAN_OPTIONS": "quarantine_size_mb=4"})
        cls.udid = simdevice(cls.device_set, "create", "Control Me", PHONE, IOS)
        simdevice(cls.device_set, "boot", cls.udid)
        cls.addClassCleanup(lambda: simdevice(cls.device_set, "shutdown", cls.udid))

    def events(self):
        path = os.path.join(self.device_set, self.udid, "events.ndjson")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def touches(self):
        return [e for e in self.events() if e.get("type") == "touch"]

    def wait_for(self, predicate, timeout=15):
        return harness.wait_for(self, predicate, timeout)

    def open(self, route="control", udid=None):
        client = WebSocketClient(self.service, f"/api/simulators/{udid or self.udid}/{route}")
        self.addCleanup(client.close)
        self.assertEqual(client.status, 101)
        return client

    def test_touches_reach_the_device_on_both_routes_after_the_greeting(self):
        for route, x in (("control", 0.25), ("input", 0.75)):
            client = self.open(route)
            opcode, greeting = client.recv()
            self.assertEqual(opcode, 1)
            self.assertEqual(greeting, json.dumps({"type": "ready", "udid": self.udid}, separators=(",", ":")).encode())
            before = len(self.touches())
            # An unreadable text frame and invalid UTF-8 in a binary frame leave the connection open;
            # a binary frame holding a valid message is executed like text.
            client.send("not json")
            client.send('{"type":"touch","x":0.5,"phase":"began"}')
            client.send(b"\xff\xfe", opcode=2)
            client.send(json.dumps({"type": "touch", "phase": "began", "x": x, "y": 0.5}))
            client.send(json.dumps({"type": "touch", "phase": "ended", "x": 1.7, "y": -0.2}).encode(), opcode=2)
            got = self.wait_for(lambda: (t := self.touches()[before:]) and len(t) >= 2 and t)
            self.assertEqual([t["phase"] for t in got[:2]], ["began", "ended"])
            self.assertAlmostEqual(got[0]["x"], x, places=3)
            self.assertEqual((got[1]["x"], got[1]["y"]), (1, 0))  # clamped to the display
        self.assertIn(f"Invalid control message for {self.udid}: missing field `y`".encode(), self.service.stdout())

    def appearance(self):
        path = os.path.join(self.device_set, self.udid, "data", "Library", "KelMora", "state.json")
        if not os.path.exists(path):
            return "light"
        with open(path) as f:
            return json.load(f).get("appearance", "light")

    def test_toggle_appearance_switches_the_device_both_ways(self):
        client = self.open()
        client.recv()
        start = self.appearance()
        other = "light" if start == "dark" else "dark"
        client.send(json.dumps({"type": "toggleAppearance"}))
        self.wait_for(lambda: self.appearance() == other)
        client.send(json.dumps({"type": "toggleAppearance"}))
        self.wait_for(lambda: self.appearance() == start)

    def status_kib(self, field):
        with open(f"/proc/{self.service.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise AssertionError(f"no {field} in /proc/{self.service.pid}/status")

    def settle(self, x):
        """Waits until a tap at `x` sent on a new connection has reached the device: whatever the
        device was given before it has been logged by then. Returns the events up to the tap. (The
        connection stays open until then: its end would drop what it still has queued.)"""
        marker = self.open()
        self.assertEqual(marker.recv()[0], 1)
        for phase in ("began", "ended"):
            marker.send(json.dumps({"type": "touch", "phase": phase, "x": x, "y": 0.9}))
        return self.wait_for(lambda: (e := self.events()) and any(
            t.get("type") == "touch" and t["phase"] == "ended" and abs(t["x"] - x) < 1e-6 for t in e) and e)

    def key_downs(self, events, code):
        return [e for e in events if e.get("type") == "key" and e.get("keyCode") == code and e.get("direction") == "down"]

    def test_a_flood_of_keys_closes_the_connection_with_a_reason_and_memory_stays_bounded(self):
        client = self.open()
        self.assertEqual(client.recv()[0], 1)
        # Anonymous memory only: the device's shared screen buffers count as resident once the
        # session first reads them, which can fall inside the flood.
        anon_before = self.status_kib("RssAnon")
        keys = frame(json.dumps({"type": "key", "keyCode": 5}), mask=b"\x01\x02\x03\x04") * 1_000_000
        peak = [anon_before]
        closed = threading.Event()

        def flood():
            try:
                client.sock.sendall(keys)
            except OSError:
                pass  # the service may end the connection before it has read everything

        def sample():
            while not closed.wait(0.001):  # a millisecond apart, so the sampler does not take a core
                peak[0] = max(peak[0], self.status_kib("RssAnon"))

        flooding = threading.Thread(target=flood)
        sampling = threading.Thread(target=sample)
        sampling.start()
        flooding.start()
        opcode, payload = client.recv()
        closed_ns = time.monotonic_ns()  # the clock of the device events' timeNs
        flooding.join(60)
        closed.set()
        sampling.join(60)
        self.assertEqual(opcode, 8, payload)
        self.assertEqual(close_status(payload), (1008, "Too many queued control messages."))
        grown = peak[0] - anon_before
        print(f"1,000,000-key flood: peak anonymous resident size {grown / 1024:.1f} MiB above the size before it "
              f"(now {(self.status_kib('RssAnon') - anon_before) / 1024:.1f} MiB above)", flush=True)
        self.assertLess(grown, 16 * 1024, "the service kept the flood in memory")
        logged = self.settle(0.91)
        reached = self.key_downs(logged, 5)
        later = [e for e in logged if e.get("type") == "key" and e.get("keyCode") == 5 and e["timeNs"] > closed_ns]
        print(f"{len(reached)} of the flood's keys reached the device, {len(later)} key events after the close",
              flush=True)
        # The queue was stopped before the close went out: at most the press on the device then.
        self.assertLessEqual(len(later), 2, later)

    def test_keys_still_queued_when_the_client_closes_are_dropped(self):
        client = self.open()
        self.assertEqual(client.recv()[0], 1)
        sent = 1000  # under the connection's limit: all are queued
        client.sock.sendall(b"".join(frame(json.dumps({"type": "key", "keyCode": 6})) for _ in range(sent)))
        client.close()
        reached = self.key_downs(self.settle(0.92), 6)
        print(f"{len(reached)} of {sent} keys queued before a close reached the device", flush=True)
        # The device takes a key in a few milliseconds; the service reads all the frames and the
        # close in about as long. Had the queue run on, every key would have reached it.
        self.assertLess(len(reached), sent // 2)

    def test_a_finger_down_when_the_client_closes_is_lifted(self):
        cases = (
            ("touch", lambda y: {"type": "touch", "phase": "moved", "x": 0.3, "y": y}, 1),
            ("multiTouch", lambda y: {"type": "multiTouch", "phase": "moved", "x1": 0.3, "y1": y, "x2": 0.7, "y2": y}, 2),
        )
        for kind, move, fingers in cases:
            client = self.open()
            self.assertEqual(client.recv()[0], 1)
            before = len(self.touches())
            client.send(json.dumps({**move(0.5), "phase": "began"}))
            for i in range(8):
                client.send(json.dumps(move(0.5 + i / 100)))
            # The newest move always runs (nothing follows it to take its place); then the finger is
            # down when the client goes.
            self.wait_for(lambda: any(abs(t["y"] - 0.57) < 1e-6 for t in self.touches()[before:]))
            client.close()
            got = self.wait_for(lambda: (t := self.touches()[before:]) and t[-1]["phase"] == "ended" and t)
            self.assertEqual(got[0]["phase"], "began", kind)
            # It ends where the device last saw it.
            self.assertEqual((got[-1]["x"], got[-1]["y"], got[-1]["fingers"]),
                             (got[-2]["x"], got[-2]["y"], fingers), kind)

    def test_a_two_finger_gesture_reaches_the_device(self):
        client = self.open()
        self.assertEqual(client.recv()[0], 1)
        before = len(self.touches())
        for phase, spread in (("began", 0.1), ("moved", 0.2), ("ended", 0.2)):
            client.send(json.dumps({"type": "multiTouch", "phase": phase, "x1": 0.5 - spread, "y1": 0.5,
                                    "x2": 0.5 + spread, "y2": 0.5}))
        got = self.wait_for(lambda: (t := self.touches()[before:]) and t[-1]["phase"] == "ended" and t)
        self.assertEqual(got[0]["fingers"], 2)
        self.assertAlmostEqual(got[0]["x2"], 0.6, places=3)

    def test_apple_tv_touches_become_remote_keys_and_rotation_is_refused(self):
        udid = simdevice(self.device_set, "create", "Control TV", "com.apple.CoreSimulator.SimDeviceType.Apple-TV",
                         "com.apple.CoreSimulator.SimRuntime.tvOS-17-5")
        simdevice(self.device_set, "boot", udid)
        self.addCleanup(lambda: simdevice(self.device_set, "shutdown", udid))
        client = self.open(udid=udid)
        self.assertEqual(client.recv()[0], 1)
        path = os.path.join(self.device_set, udid, "events.ndjson")

        def events():
            if not os.path.exists(path):
                return []
            with open(path) as f:
                return [json.loads(line) for line in f if line.strip()]

        client.send(json.dumps({"type": "rotateLeft"}))
        for phase, x in (("began", 0.5), ("moved", 0.2), ("ended", 0.2)):
            client.send(json.dumps({"type": "touch", "phase": phase, "x": x, "y": 0.5}))
        keys = self.wait_for(lambda: [e for e in events() if e.get("type") == "key" and e.get("keyCode") == 80])
        self.assertTrue(keys)
        self.assertFalse([e for e in events() if e.get("type") in ("touch", "orientation")])
        self.assertIn(b"Rotation is not available for Apple TV or Apple Watch simulators.", self.service.stdout())

    def test_after_a_shutdown_and_boot_a_new_connection_gets_a_fresh_session(self):
        udid = simdevice(self.device_set, "create", "Reboot Me", PHONE, IOS)
        simdevice(self.device_set, "boot", udid)
        self.addCleanup(lambda: simdevice(self.device_set, "shutdown", udid)
                        if os.path.exists(os.path.join(self.device_set, udid, "host.json")) else None)
        first = self.open(udid=udid)
        self.assertEqual(first.recv()[0], 1)
        first.close()
        reply = self.post(f"/api/simulators/{udid}/shutdown")
        self.assertEqual(reply.status, 200, reply)
        simdevice(self.device_set, "boot", udid)
        again = self.open(udid=udid)
        self.assertEqual(again.recv()[0], 1)
        path = os.path.join(self.device_set, udid, "events.ndjson")
        again.send(json.dumps({"type": "touch", "phase": "began", "x": 0.4, "y": 0.4}))
        again.send(json.dumps({"type": "touch", "phase": "ended", "x": 0.4, "y": 0.4}))

        def ended():
            if not os.path.exists(path):
                return False
            with open(path) as f:
                return any(json.loads(line).get("phase") == "ended" for line in f if line.strip())

        self.wait_for(ended)

    def test_ids_in_no_inventory_are_refused_before_the_upgrade(self):
        # "Android:" with a capital A is a simulator id; "android:" alone names no emulator.
        for udid, status in (("NO-SUCH-DEVICE", 404), ("Android:Pixel", 404), ("android:Pixel", 404), ("android:", 400)):
            client = WebSocketClient(self.service, f"/api/simulators/{udid}/control")
            self.addCleanup(client.close)
            self.assertEqual(client.status, status, udid)

    def test_a_plain_get_is_refused(self):
        reply = self.service.get(f"/api/simulators/{self.udid}/control", headers={"Origin": self.service.origin()})
        self.assertEqual(reply.status, 400, reply)

    def post(self, path):
        return self.service.request("POST", path, headers={"Origin": self.service.origin()})

    def test_refresh(self):
        first = self.post(f"/api/simulators/{self.udid}/refresh")
        self.assertEqual(first.status, 200, first)
        self.assertEqual(first.body, b'{"ok":true}')
        self.assertEqual(self.post(f"/api/simulators/{self.udid}/refresh").body, b'{"ok":true}')
        for udid in ("android:Pixel", "NO-SUCH-DEVICE"):
            unknown = self.post(f"/api/simulators/{udid}/refresh")
            self.assertEqual(unknown.status, 404, unknown)

    def test_retired_h264_route(self):
        reply = self.service.get(f"/api/simulators/{self.udid}/h264", headers={"Origin": self.service.origin()})
        self.assertEqual(reply.status, 410)
        self.assertEqual(reply.body, b'{"error":"H.264 WebSocket video streaming has been removed. '
                                     b'Use /api/simulators/{udid}/webrtc/offer.","ok":false}')


if __name__ == "__main__":
    harness.main()
