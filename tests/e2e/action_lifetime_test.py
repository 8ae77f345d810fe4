"""How long action work may last: a long `type` batch stops typing soon after its client hangs
up, SIGTERM during such a batch ends the service at once with the step stopped (no blocking
call left running, no key after the signal), and holds and texts past their bounds are refused
with 400 before anything reaches the device."""

import json
import signal
import socket
import time
import unittest

import harness
from simulated_devices import device_events, simctl, start_with_booted_phone

TEXT = "a" * 10_000  # the longest text a step may type
DELAY_MS = 10  # after every key: the whole text would take more than 100 s
SETTLE_S = 5  # how soon the typing must stop; the text has far more left to type than this


class ActionLifetimeTest(unittest.TestCase):
    def setUp(self):
        start_with_booted_phone(self, "Lifetime Phone", "com.example.login")

    def keys(self):
        return device_events(self.device_set, self.udid, "key")

    def start_typing(self):
        """Sends a batch that types TEXT on a raw connection of its own, held open; returns it once
        keys arrive on the device."""
        body = json.dumps({"action": "batch", "steps": [{"action": "type", "text": TEXT, "delayMs": DELAY_MS}]})
        conn = socket.create_connection(("127.0.0.1", self.service.port), timeout=30)
        self.addCleanup(conn.close)
        head = (f"POST /api/simulators/{self.udid}/action HTTP/1.1\r\nHost: 127.0.0.1:{self.service.port}\r\n"
                f"Origin: {self.service.origin()}\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body)}\r\n\r\n")
        conn.sendall(head.encode() + body.encode())
        before = len(self.keys())
        harness.wait_for(self, lambda: len(self.keys()) >= before + 10, timeout=60)
        return conn

    def settled_keys(self):
        """The key events once two reads a second apart agree."""
        last = [None]

        def steady():
            now = len(self.keys())
            same, last[0] = now == last[0], now
            return same

        harness.wait_for(self, lambda: steady() or time.sleep(1), timeout=30)
        return self.keys()

    def test_typing_stops_when_the_client_hangs_up(self):
        conn = self.start_typing()
        gone_ns = time.monotonic_ns()
        conn.close()
        keys = self.settled_keys()
        typed = sum(1 for k in keys if k.get("direction") in ("down", 1, "1"))
        last_s = (keys[-1]["timeNs"] - gone_ns) / 1e9
        print(f"client gone: {typed} of {len(TEXT)} keys typed, last key {last_s:.3f} s after the hang-up", flush=True)
        self.assertLess(typed, len(TEXT) // 2)
        self.assertLess(last_s, SETTLE_S)
        # The service goes on serving the device.
        self.assertEqual(self.service.request("POST", f"/api/simulators/{self.udid}/action",
                                              headers={"Origin": self.service.origin(),
                                                       "Content-Type": "application/json"},
                                              body=b'{"action":"key","keyCode":40}').status, 200)

    def snapshots(self):
        return self.service.request("GET", "/api/metrics", headers={"x-kelmora-token": self.service.token}).json()[
            "accessibility_snapshots"]

    def test_waits_stop_reading_when_their_clients_hang_up(self):
        simctl(self.device_set, "launch", self.udid, "com.example.login")
        body = json.dumps({"action": "waitFor", "selector": {"text": "never-there"}, "timeoutMs": 120_000,
                           "pollMs": 10})
        waits = []
        for _ in range(8):
            conn = socket.create_connection(("127.0.0.1", self.service.port), timeout=30)
            self.addCleanup(conn.close)
            conn.sendall((f"POST /api/simulators/{self.udid}/action HTTP/1.1\r\nHost: 127.0.0.1:{self.service.port}\r\n"
                          f"Origin: {self.service.origin()}\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {len(body)}\r\n\r\n{body}").encode())
            waits.append(conn)
        before = self.snapshots()
        harness.wait_for(self, lambda: self.snapshots() >= before + 40, timeout=60)  # the waits read the tree
        for conn in waits:
            conn.close()
        last = [None]

        def steady():
            now = self.snapshots()
            same, last[0] = now == last[0], now
            return same

        # Two counts a second apart agree once the waits have ended; they would poll for 2 minutes.
        harness.wait_for(self, lambda: steady() or time.sleep(1), timeout=30)
        print(f"8 waits hung up: tree reads settled at {last[0]} ({last[0] - before} since they began)", flush=True)

    def test_sigterm_during_typing_stops_the_step_and_the_service(self):
        self.start_typing()
        signal_ns = time.monotonic_ns()
        began = time.monotonic()
        self.service.signal(signal.SIGTERM)
        status = self.service.wait_exit(10)
        took = time.monotonic() - began
        late = [k for k in self.keys() if k["timeNs"] > signal_ns + 500_000_000]
        print(f"SIGTERM while typing: exited {status} after {took:.2f} s, {len(late)} keys later than 0.5 s", flush=True)
        self.assertEqual(status, 0, self.service.describe())
        self.assertEqual(late, [])
        self.assertNotIn(b"blocking calls still running", self.service.stdout() + self.service.stderr())

    def test_holds_and_texts_past_their_bounds_are_refused(self):
        before = len(device_events(self.device_set, self.udid))
        cases = [
            ({"action": "tap", "x": 0.5, "y": 0.5, "normalized": True, "durationMs": 120_001},
             "Tap `durationMs` cannot be more than 120000."),
            ({"action": "batch", "steps": [{"action": "tap", "x": 0.5, "y": 0.5, "normalized": True,
                                            "durationMs": 18446744073709551615}]},
             "Batch step 1 failed: Tap `durationMs` cannot be more than 120000."),
            ({"action": "type", "text": "é" * 10_001}, "type cannot contain more than 10000 characters."),
            ({"action": "waitFor", "selector": {"text": "never"}, "timeoutMs": 18446744073709551615, "pollMs": 1},
             "waitFor `timeoutMs` cannot be more than 120000."),
            ({"action": "batch", "steps": [{"action": "assert", "selector": {"text": "never"}, "pollMs": 120_001}]},
             "Batch step 1 failed: assert `pollMs` cannot be more than 120000."),
            ({"action": "tap", "selector": {"id": "login.signIn"}, "waitTimeoutMs": 120_001},
             "Tap `waitTimeoutMs` cannot be more than 120000."),
            ({"action": "back", "pollMs": 120_001}, "back `pollMs` cannot be more than 120000."),
        ]
        for body, message in cases:
            with self.subTest(body=str(body)[:80]):
                reply = self.service.request("POST", f"/api/simulators/{self.udid}/action",
                                             headers={"Origin": self.service.origin(),
                                                      "Content-Type": "application/json"},
                                             body=json.dumps(body).encode())
                self.assertEqual((reply.status, reply.json()["error"]), (400, message))
        self.assertEqual(device_events(self.device_set, self.udid)[before:], [])
        # The bounds themselves are allowed.
        reply = self.service.request("POST", f"/api/simulators/{self.udid}/action",
                                     headers={"Origin": self.service.origin(), "Content-Type": "application/json"},
                                     body=json.dumps({"action": "type", "text": "b" * 10_000}).encode(), timeout=120)
        self.assertEqual(reply.status, 200, reply)


if __name__ == "__main__":
    harness.main()
