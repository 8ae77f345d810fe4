"""POST /api/simulators/{udid}/shutdown and /erase on a running service against the simulated
platform: the fresh record after a shutdown, a second shutdown of a device that is no longer
booted, erase of a shut-down device and the tool's refusal for a booted one, and ids that the
simulator tool would read as options."""

import json
import os
import unittest

import harness
from simulated_devices import IOS, PHONE, short_device_set, simdevice


class SimulatorShutdownEraseTest(unittest.TestCase):
    def setUp(self):
        self.device_set = short_device_set(self)
        self.service = harness.start(self, env={"KELMORA_DEVICE_SET": self.device_set})
        self.udid = simdevice(self.device_set, "create", "Shut Me", PHONE, IOS)
        simdevice(self.device_set, "boot", self.udid)
        self.addCleanup(lambda: simdevice(self.device_set, "shutdown", self.udid) if self.booted() else None)

    def booted(self):
        return os.path.exists(os.path.join(self.device_set, self.udid, "host.json"))

    def post(self, path):
        return self.service.request("POST", path, headers={"Origin": self.service.origin()})

    def test_shutdown_answers_the_fresh_record_and_again_succeeds(self):
        reply = self.post(f"/api/simulators/{self.udid}/shutdown")
        self.assertEqual(reply.status, 200, reply)
        record = reply.json()["simulator"]
        self.assertEqual(record["udid"], self.udid)
        self.assertIs(record["isBooted"], False)
        self.assertEqual(record["state"], "Shutdown")
        self.assertEqual(record["privateDisplay"]["displayStatus"], "Boot required")
        self.assertFalse(self.booted())
        again = self.post(f"/api/simulators/{self.udid}/shutdown")
        self.assertEqual(again.status, 200, again)
        self.assertIs(again.json()["simulator"]["isBooted"], False)

    def test_erase(self):
        refused = self.post(f"/api/simulators/{self.udid}/erase")
        self.assertEqual(refused.status, 409, refused)
        self.assertIn("Unable to erase contents and settings in current state: Booted", refused.json()["error"])
        self.assertEqual(self.post(f"/api/simulators/{self.udid}/shutdown").status, 200)
        marker = os.path.join(self.device_set, self.udid, "data", "marker")
        with open(marker, "w") as f:
            f.write("x")
        reply = self.post(f"/api/simulators/{self.udid}/erase")
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.body, b'{"ok":true}')
        self.assertFalse(os.path.exists(marker))

    def test_unknown_and_option_like_ids(self):
        unknown = self.post("/api/simulators/NOPE/erase")
        self.assertEqual(unknown.status, 404, unknown)
        self.assertEqual(unknown.json(), {"error": "Unknown device NOPE. Run `kelmora list` to see the available devices."})
        for verb in ("shutdown", "erase"):
            reply = self.post(f"/api/simulators/--help/{verb}")
            self.assertEqual(reply.status, 400, reply)
            self.assertEqual(reply.json(), {"error": 'Simulator UDID must not begin with "-": --help'})

    def test_tool_failure_without_text_gives_the_default_message(self):
        with open(os.path.join(self.device_set, "simctl-faults.json"), "w") as f:
            json.dump({"shutdown": {"status": 1}}, f)
        reply = self.post(f"/api/simulators/{self.udid}/shutdown")
        self.assertEqual(reply.status, 500, reply)
        self.assertEqual(reply.json(), {"error": "Unable to shut down simulator."})


if __name__ == "__main__":
    harness.main()
