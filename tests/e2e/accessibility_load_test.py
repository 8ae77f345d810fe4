"""Accessibility reads while people watch: one phone streamed to 8 scripted viewers (each started
with the device id on its command line, as a viewer's own ICE-TCP listener open), a second phone
beside it unstreamed, and clients looping over cheap GET routes. Every tree route of both phones
is read round after round, each read a cache miss; every read must answer the app's real tree
(no fallback, the app's root), and every viewer must have decoded frames by the end. Prints each
route's read times for both phones (the speed goal lives in bench/accessibility/load)."""

import json
import os
import statistics
import subprocess
import threading
import time
import unittest

import harness
from simulated_devices import accessibility_apps, booted_phone_running, short_device_set

VIEWERS = 8
ROUNDS = 12
RECEIVE_MS = 600000  # longer than the reads take on any machine; the test ends the viewers (SIGTERM)


class AccessibilityLoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = harness.require_webrtc_peer(cls)
        cls.device_set = short_device_set(cls)
        cls.service = harness.start(cls, env={
            "KELMORA_DEVICE_SET": cls.device_set,
            "KELMORA_LOG": "warn,kelmora::webrtc=info",
            "KELMORA_WEBRTC_ICE_SERVERS": "stun:127.0.0.1:9",
            "KELMORA_WEBRTC_TEST_LOOPBACK_CANDIDATES": "1",
        })
        cls.apps = accessibility_apps(os.path.join(cls.service.dir, "apps"))
        cls.streamed = cls.phone("Streamed Phone")
        cls.unstreamed = cls.phone("Unstreamed Phone")

    @classmethod
    def phone(cls, name):
        return booted_phone_running(cls, cls.device_set, name, cls.apps, "com.example.login")

    def get(self, path):
        started = time.monotonic()
        reply = self.service.request("GET", path, headers={"x-kelmora-token": self.service.token}, timeout=60)
        return reply, (time.monotonic() - started) * 1000

    def read_round(self, udid, depth, times):
        base = f"/api/simulators/{udid}/accessibility-tree"
        for name, query in (("native-ax", f"source=native-ax&maxDepth={depth}"),
                            ("interactiveOnly", f"interactiveOnly=true&maxDepth={depth}"),
                            ("no source", f"maxDepth={depth}")):
            reply, elapsed = self.get(f"{base}?{query}")
            times.setdefault(name, []).append(elapsed)
            self.assertEqual(reply.status, 200, reply)
            tree = reply.json()
            self.assertNotIn("fallbackReason", tree, f"{name} of {udid}")
            self.assertEqual([r.get("AXLabel") for r in tree["roots"]], ["Login"], f"{name} of {udid}: {tree}")

    def test_trees_of_a_watched_phone_are_read_while_eight_viewers_stream_it(self):
        viewers = [harness.popen([self.peer, "--base-url", self.service.origin(), "--udid", self.streamed,
                                  "--header", f"x-kelmora-token:{self.service.token}", "--client-id", f"watch-{i}",
                                  "--receive-ms", str(RECEIVE_MS)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                   for i in range(VIEWERS)]
        for viewer in viewers:
            self.addCleanup(viewer.kill)
        def connected():
            return self.service.stdout().count(b"WebRTC peer connected for")

        def short():
            ended = {i: viewer.communicate(timeout=10)[0][:600] for i, viewer in enumerate(viewers)
                     if viewer.poll() is not None}
            return (f"{connected()} of {VIEWERS} viewers connected within 60 s; the viewers that ended: {ended}\n"
                    f"{self.service.describe()}")
        harness.wait_for(self, lambda: connected() >= VIEWERS, timeout=60, failure=short)

        stop = threading.Event()
        gets = [0]

        def loop_gets():
            paths = ["/api/health", "/api/simulators", f"/api/simulators/{self.streamed}/state", "/api/metrics"]
            while not stop.is_set():
                self.get(paths[gets[0] % len(paths)])
                gets[0] += 1

        getters = [threading.Thread(target=loop_gets) for _ in range(2)]
        for g in getters:
            g.start()
        streamed, unstreamed = {}, {}
        try:
            # A deeper read each round: no cached entry covers it.
            for depth in range(10, 10 + ROUNDS):
                self.read_round(self.streamed, depth, streamed)
                self.read_round(self.unstreamed, depth, unstreamed)
        finally:
            stop.set()
            for g in getters:
                g.join()
        for role, times in (("streamed", streamed), ("unstreamed", unstreamed)):
            for name, values in times.items():
                print(f"{role:<10} {name:<16} {len(values)} reads: median {statistics.median(values):7.1f} ms, "
                      f"max {max(values):7.1f} ms", flush=True)
        print(f"{gets[0]} GET requests beside the reads", flush=True)

        # The reads ran while every viewer still streamed.
        self.assertEqual([v.poll() for v in viewers], [None] * VIEWERS)
        for viewer in viewers:
            viewer.terminate()
        reports = [json.loads(v.communicate(timeout=60)[0] or "{}") for v in viewers]
        for report in reports:
            self.assertGreater(report.get("framesDecoded", 0), 0, report)


if __name__ == "__main__":
    harness.main(netns=True)
