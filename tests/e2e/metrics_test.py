"""GET /api/metrics on the built service: a fresh service answers the all-zero document; native
accessibility reads of a booted simulated phone are counted one per attempt, a slow device's
read as slow, and its live session shows its encoder statistics. The streaming counters and browser reports are checked by
the Chromium stream test (browser/webrtc_stream_test.py)."""

import json
import os
import unittest

import harness
from simulated_devices import IOS, PHONE, short_device_set, simdevice

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "metrics", "fresh_service.json")


class MetricsTest(unittest.TestCase):
    def api(self, service, method, path):
        return service.request(method, path, headers={"x-kelmora-token": service.token,
                                                      "Origin": service.origin()})

    def test_a_fresh_service_answers_the_all_zero_document(self):
        service = harness.start(self)
        with open(FIXTURE, "rb") as f:
            expected = f.read().strip()
        reply = self.api(service, "GET", "/api/metrics")
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("content-type"), "application/json")
        self.assertEqual(reply.body, expected)

    def test_accessibility_reads_and_a_live_session(self):
        device_set = short_device_set(self)
        service = harness.start(self, env={"KELMORA_DEVICE_SET": device_set, "KELMORA_LOG": "warn"})
        udid = simdevice(device_set, "create", "Metrics Phone", PHONE, IOS)
        simdevice(device_set, "boot", udid)
        self.addCleanup(lambda: simdevice(device_set, "shutdown", udid))

        # A point read is one native attempt (a tree read makes two: the foreground app's and
        # the tree's); a slow device makes a slow attempt.
        points = [(0.5, 0.5), (0.2, 0.5), (0.5, 0.2)]
        for x, y in points:
            reply = self.api(service, "GET", f"/api/simulators/{udid}/accessibility-point?x={x}&y={y}")
            self.assertEqual(reply.status, 200, reply)
        counters = self.api(service, "GET", "/api/metrics").json()
        self.assertEqual((counters["accessibility_snapshots"], counters["accessibility_snapshot_errors"],
                          counters["accessibility_snapshot_slow"]), (len(points), 0, 0), counters)
        fast = counters["max_accessibility_snapshot_ms"]
        self.assertLess(fast, 2000, counters)

        with open(os.path.join(device_set, udid, "faults.json"), "w") as f:
            json.dump({"accessibility": {"latencyMs": 2100}}, f)
        reply = self.api(service, "GET", f"/api/simulators/{udid}/accessibility-point?x=0.7&y=0.7")
        self.assertEqual(reply.status, 200, reply)
        os.remove(os.path.join(device_set, udid, "faults.json"))
        reply = self.api(service, "GET", f"/api/simulators/{udid}/accessibility-point?x=0.3&y=0.3")
        self.assertEqual(reply.status, 200, reply)
        counters = self.api(service, "GET", "/api/metrics").json()
        self.assertEqual((counters["accessibility_snapshots"], counters["accessibility_snapshot_errors"],
                          counters["accessibility_snapshot_slow"], counters["accessibility_snapshot_timeouts"]),
                         (len(points) + 2, 0, 1, 0), counters)
        self.assertGreaterEqual(counters["max_accessibility_snapshot_ms"], 2100, counters)
        self.assertLess(counters["latest_accessibility_snapshot_ms"], 2000, counters)  # the last, fast read
        self.assertEqual(counters["encoders"], [], counters)  # reading the tree starts no session

        reply = self.api(service, "POST", f"/api/simulators/{udid}/refresh")
        self.assertEqual(reply.status, 200, reply)
        encoders = self.api(service, "GET", "/api/metrics").json()["encoders"]
        self.assertEqual([e["udid"] for e in encoders], [udid], encoders)
        self.assertEqual(list(encoders[0]), ["encoder", "udid"])
        encoder = encoders[0]["encoder"]
        self.assertEqual(list(encoder), sorted(encoder))
        self.assertEqual(encoder.get("transportCodec"), "h264", encoder)


if __name__ == "__main__":
    harness.main()
