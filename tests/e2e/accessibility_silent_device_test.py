"""Two simulated phones behind one service, the second made silent by the platform's fault
switch (its accessibility never answers): the silent phone's first tree read fails within the
service's 8 s limit and its later reads are answered with that failure at once, while the other
phone's reads, made beside them, keep answering real trees; once the fault is lifted the silent
phone's reads come back. Then the second phone is made slow (every answer 4 s late): each of its
tree reads, with or without a source, ends by the 8 s deadline, and the other phone's reads
beside them answer its tree. Prints each read's time."""

import itertools
import json
import os
import threading
import time
import unittest

import harness
from simulated_devices import accessibility_apps, booted_phone_running, short_device_set

TIMED_OUT = "Native accessibility snapshot timed out after 8000ms."
DEADLINE_SLACK_MS = 4000


class SilentDeviceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device_set = short_device_set(cls)
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.device_set, "KELMORA_LOG": "warn"})
        cls.apps = accessibility_apps(os.path.join(cls.service.dir, "apps"))
        cls.healthy = cls.phone("Healthy Phone")
        cls.silent = cls.phone("Silent Phone")

    @classmethod
    def phone(cls, name):
        return booted_phone_running(cls, cls.device_set, name, cls.apps, "com.example.login")

    def get(self, path):
        started = time.monotonic()
        reply = self.service.request("GET", path, headers={"x-kelmora-token": self.service.token}, timeout=60)
        elapsed = (time.monotonic() - started) * 1000
        self.assertEqual(reply.status, 200, reply)
        return reply.json(), elapsed

    def tree(self, udid, depth):
        # A new depth each time: a deeper read is not covered by the cached shallower one.
        snapshot, elapsed = self.get(f"/api/simulators/{udid}/accessibility-tree?source=native-ax&maxDepth={depth}")
        role = "silent" if udid == self.silent else "healthy"
        print(f"{role:<8} maxDepth={depth:<3} {elapsed:8.1f} ms  roots={[r.get('AXLabel') for r in snapshot['roots']]} "
              f"reason={snapshot.get('fallbackReason')}", flush=True)
        return snapshot

    def assert_real_tree(self, snapshot):
        self.assertNotIn("fallbackReason", snapshot)
        self.assertEqual([r.get("AXLabel") for r in snapshot["roots"]], ["Login"], snapshot)

    def test_a_silent_phone_holds_no_other_phone_and_comes_back(self):
        for udid in (self.healthy, self.silent):
            self.assert_real_tree(self.tree(udid, 10))
        faults = os.path.join(self.device_set, self.silent, "faults.json")
        with open(faults, "w") as f:
            json.dump({"accessibility": {"neverAnswers": True}}, f)

        first = self.tree(self.silent, 11)
        self.assertEqual((first["roots"], first.get("fallbackReason")), ([], TIMED_OUT))

        # The silent phone is asked again and again while the healthy one is read: were the
        # silent phone's reads to take the accessibility thread, the healthy ones would fail.
        silent_answers = []

        def keep_asking():
            for depth in range(12, 20):
                silent_answers.append(self.tree(self.silent, depth))

        asking = threading.Thread(target=keep_asking)
        asking.start()
        try:
            for depth in range(20, 30):
                self.assert_real_tree(self.tree(self.healthy, depth))
                state, elapsed = self.get(f"/api/simulators/{self.healthy}/state")
                print(f"healthy  state {elapsed:8.1f} ms  foregroundApp={state.get('foregroundApp')}", flush=True)
        finally:
            asking.join()
        self.assertEqual(len(silent_answers), 8)
        for answer in silent_answers:
            self.assertEqual((answer["roots"], answer.get("fallbackReason")), ([], TIMED_OUT))

        os.remove(faults)
        depths = itertools.count(30)
        back = harness.wait_for(self, lambda: (s := self.tree(self.silent, next(depths)))["roots"] and s, timeout=60)
        self.assert_real_tree(back)

    def test_a_slow_phone_ends_its_reads_by_the_deadline_and_holds_no_other_phone(self):
        # Every answer of the slow phone comes 4 s late: a tree read asks it more than twice.
        faults = os.path.join(self.device_set, self.silent, "faults.json")
        with open(faults, "w") as f:
            json.dump({"accessibility": {"latencyMs": 4000}}, f)
        self.addCleanup(lambda: os.path.exists(faults) and os.remove(faults))
        slow_answers = []

        def read_slow():
            for depth in range(40, 44):
                for query in (f"source=native-ax&maxDepth={depth}", f"maxDepth={depth}"):
                    snapshot, elapsed = self.get(f"/api/simulators/{self.silent}/accessibility-tree?{query}")
                    print(f"slow     {query:<28} {elapsed:8.1f} ms  roots={len(snapshot['roots'])} "
                          f"reason={snapshot.get('fallbackReason')}", flush=True)
                    slow_answers.append((snapshot, elapsed))

        reading = threading.Thread(target=read_slow)
        reading.start()
        healthy_reads = 0
        try:
            depth = itertools.count(50)
            while reading.is_alive() or healthy_reads < 10:
                d = next(depth)
                for query in (f"source=native-ax&maxDepth={d}", f"maxDepth={d}"):
                    snapshot, elapsed = self.get(f"/api/simulators/{self.healthy}/accessibility-tree?{query}")
                    print(f"healthy  {query:<28} {elapsed:8.1f} ms  roots={[r.get('AXLabel') for r in snapshot['roots']]}",
                          flush=True)
                    self.assert_real_tree(snapshot)
                    healthy_reads += 1
        finally:
            reading.join()
        self.assertEqual(len(slow_answers), 8)
        for snapshot, elapsed in slow_answers:
            # One 8 s deadline bounds the whole request, whatever it reads of the phone (a few
            # seconds allowed for the request itself on a loaded machine).
            self.assertLess(elapsed, 8000 + DEADLINE_SLACK_MS, snapshot)
            if not snapshot["roots"]:
                self.assertEqual(snapshot.get("fallbackReason"), TIMED_OUT)

        os.remove(faults)
        depths = itertools.count(60)
        back = harness.wait_for(self, lambda: (s := self.tree(self.silent, next(depths)))["roots"] and s, timeout=60)
        self.assert_real_tree(back)


if __name__ == "__main__":
    harness.main()
