"""GET /api/simulators and GET /api/simulators/{udid}/state on a running service against the
simulated platform: the ordering, the device values, the state document, the cache's freshness
(shortened by its test setting), the listing failures of the simctl stand-in and the fallback when
a listing overruns."""

import json
import os
import threading
import time
import unittest

import harness
from answers import assert_unauthorized
from simulated_devices import IOS, IPAD, PHONE, short_device_set, simdevice

# The list's freshness for this service (5 s by default).
FRESH_MS = 400


class SimulatorInventoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device_set = short_device_set(cls)
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.device_set, "KELMORA_LOG": "warn",
                                              "KELMORA_TEST_SIMULATOR_INVENTORY_FRESH_MS": str(FRESH_MS)})
        cls.zeta = simdevice(cls.device_set, "create", "Zeta Phone", PHONE, IOS)
        cls.alpha = simdevice(cls.device_set, "create", "Alpha Pad", IPAD, IOS)
        cls.booted = simdevice(cls.device_set, "create", "Middle Phone", PHONE, IOS)
        simdevice(cls.device_set, "boot", cls.booted)
        cls.addClassCleanup(lambda: simdevice(cls.device_set, "shutdown", cls.booted))

    def tearDown(self):
        try:
            os.remove(self.faults_path())
        except FileNotFoundError:
            pass

    def faults_path(self):
        return os.path.join(self.device_set, "simctl-faults.json")

    def fault(self, verb, entry):
        with open(self.faults_path(), "w") as f:
            json.dump({verb: entry}, f)

    def simulators(self):
        reply = self.service.get("/api/simulators")
        self.assertEqual(reply.status, 200, reply)
        return reply.json()["simulators"]

    def wait_stale(self):
        time.sleep(FRESH_MS / 1000 + 0.1)  # a list's age is time by nature: past its freshness

    def test_list_puts_booted_first_then_names_in_order(self):
        devices = self.simulators()
        self.assertEqual([d["udid"] for d in devices], [self.booted, self.alpha, self.zeta])
        first = devices[0]
        self.assertEqual(first["name"], "Middle Phone")
        self.assertIs(first["isBooted"], True)
        self.assertEqual(first["state"], "Booted")
        self.assertEqual(first["deviceTypeName"], "iPhone 15")
        self.assertEqual(first["runtimeName"], "iOS 17.5")
        self.assertEqual(first["privateDisplay"]["displayStatus"], "Detached")
        self.assertEqual(devices[1]["privateDisplay"]["displayStatus"], "Boot required")
        self.assertIs(devices[1]["privateDisplay"]["displayReady"], False)
        raw = self.service.get("/api/simulators").body.decode()
        # Keys in ascending byte order.
        self.assertEqual(list(json.loads(raw)["simulators"][0].keys()), sorted(first.keys()))

    def test_state_documents(self):
        reply = self.service.get(f"/api/simulators/{self.booted}/state")
        self.assertEqual(reply.status, 200, reply)
        state = reply.json()
        self.assertEqual(state["udid"], self.booted)
        self.assertIs(state["booted"], True)
        self.assertEqual(state["displayStatus"], "Detached")
        self.assertEqual(state["frameSequence"], 0)
        self.assertEqual(state["lastFrameAt"], 0)
        self.assertIsNone(state["lastFrameAgeMs"])
        self.assertEqual(state["simulator"]["udid"], self.booted)

        off = self.service.get(f"/api/simulators/{self.zeta}/state").json()
        self.assertIs(off["booted"], False)
        self.assertIsNone(off["foregroundApp"])
        self.assertEqual(off["displayStatus"], "Boot required")

        for unknown in ("NOPE", self.zeta.lower()):
            reply = self.service.get(f"/api/simulators/{unknown}/state")
            self.assertEqual(reply.status, 404, reply)
            self.assertEqual(reply.json(), {"error": f"Unknown device {unknown}. Run `kelmora list` to see the available devices."})

    def test_routes_need_authentication(self):
        for path in ("/api/simulators", f"/api/simulators/{self.booted}/state"):
            assert_unauthorized(self, self.service.get(path, headers={"Host": self.service.host("evil.test")}), self.service)

    def test_failing_listing_is_answered_and_the_stale_cache_not_used(self):
        self.simulators()
        self.fault("list", {"status": 1, "stderr": "CoreSimulator is out of order.\n"})
        reply = self.service.get(f"/api/simulators/{self.booted}/state")  # forced: lists now
        self.assertEqual(reply.status, 500, reply)
        self.assertEqual(reply.json(), {"error": "CoreSimulator is out of order.\n"})
        self.wait_stale()
        reply = self.service.get("/api/simulators")
        self.assertEqual(reply.status, 500, reply)
        self.fault("list", {"status": 0, "stdout": "[]"})
        reply = self.service.get(f"/api/simulators/{self.booted}/state")
        self.assertEqual(reply.json(), {"error": "Unable to parse simctl JSON output."})

    def list_calls(self):
        try:
            with open(os.path.join(self.service.dir, "platform-log", "xcrun.log")) as f:
                return sum(1 for line in f if line.startswith("xcrun simctl list"))
        except FileNotFoundError:
            return 0

    def test_concurrent_readers_share_one_listing(self):
        os.makedirs(os.path.join(self.service.dir, "platform-log"), exist_ok=True)
        self.simulators()
        self.wait_stale()
        self.fault("list", {"delayMs": 1500})
        before = self.list_calls()
        answers = []
        readers = [threading.Thread(target=lambda: answers.append(len(self.simulators()))) for _ in range(6)]
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join(30)
        self.assertEqual(answers, [3] * 6)
        self.assertEqual(self.list_calls() - before, 1)

    def test_overrun_listing_answers_the_cached_list(self):
        self.simulators()
        self.wait_stale()
        self.fault("list", {"delayMs": 12000})
        started = time.monotonic()
        devices = self.simulators()
        waited = time.monotonic() - started
        self.assertEqual(len(devices), 3)
        self.assertGreaterEqual(waited, 7.5)
        self.assertLess(waited, 11.5)
        with open(self.service.stdout_path, "rb") as f:
            log = f.read().decode(errors="replace")
        self.assertIn("Timed out listing iOS simulators; returning cached inventory. timeout_seconds=8 force_refresh=false", log)


if __name__ == "__main__":
    harness.main()
