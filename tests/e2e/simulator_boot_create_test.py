"""POST /api/simulators/{udid}/boot, POST /api/simulators and GET /api/simulators/create-options
on a running service against the simulated platform: the device host a boot starts, the
already-booted answer of a second boot, the state afterwards, creation with a paired watch, and
the refusals and tool failures of creation."""

import json
import os
import time
import unittest

import harness
from simulated_devices import IOS, PHONE, WATCH, WATCH_OS, host_pid, short_device_set, simdevice


class SimulatorBootCreateTest(unittest.TestCase):
    def setUp(self):
        self.device_set = short_device_set(self)
        self.service = harness.start(self, env={"KELMORA_DEVICE_SET": self.device_set, "KELMORA_LOG": "warn"})
        self.addCleanup(self.shutdown_all)

    def shutdown_all(self):
        for udid in os.listdir(self.device_set):
            if host_pid(self.device_set, udid):
                simdevice(self.device_set, "shutdown", udid)

    def post(self, path, body=None):
        headers = {"Origin": self.service.origin()}
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body).encode()
        return self.service.request("POST", path, headers=headers, body=data, timeout=60)

    def fault(self, verb, entry):
        with open(os.path.join(self.device_set, "simctl-faults.json"), "w") as f:
            json.dump({verb: entry}, f)

    def test_boot_starts_the_device_host_and_a_second_boot_succeeds(self):
        udid = simdevice(self.device_set, "create", "Boot Phone", PHONE, IOS)
        reply = self.post(f"/api/simulators/{udid}/boot")
        self.assertEqual(reply.status, 200, reply)
        record = reply.json()["simulator"]
        self.assertEqual((record["udid"], record["state"], record["isBooted"]), (udid, "Booted", True))
        # The boot opened the device's session and started its display before answering.
        self.assertIn(record["privateDisplay"]["displayStatus"], ("Ready", "Streaming"), record)
        pid = host_pid(self.device_set, udid)
        self.assertIsNotNone(pid, "no device host runs for the booted device")

        again = self.post(f"/api/simulators/{udid}/boot")
        self.assertEqual(again.status, 200, again)
        self.assertIs(again.json()["simulator"]["isBooted"], True)
        self.assertEqual(host_pid(self.device_set, udid), pid, "a second boot must not start another host")

        deadline = time.monotonic() + 15
        while True:
            state = self.service.get(f"/api/simulators/{udid}/state")
            self.assertEqual(state.status, 200, state)
            document = state.json()
            if document["frameSequence"] > 0 or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertIs(document["booted"], True)
        self.assertGreater(document["frameSequence"], 0, document)
        self.assertGreater(document["lastFrameAt"], 0, document)
        listed = [d for d in self.service.get("/api/simulators").json()["simulators"] if d["udid"] == udid]
        self.assertGreater(listed[0]["privateDisplay"]["displayWidth"], 0, listed)

    def test_boot_failures(self):
        unknown = self.post("/api/simulators/NOPE/boot")
        self.assertEqual(unknown.status, 404, unknown)
        self.assertEqual(unknown.json(), {"error": "Unknown device NOPE. Run `kelmora list` to see the available devices."})
        # No Android SDK: no emulator is known, and the answer says where its tool was looked for.
        android = self.post("/api/simulators/android:Pixel_8/boot")
        self.assertEqual(android.status, 404, android)
        self.assertRegex(android.json()["error"],
                         r"^Unknown device android:Pixel_8\. Android SDK binary not found at .*/emulator/emulator\.$")

    def test_create_options(self):
        reply = self.service.get("/api/simulators/create-options")
        self.assertEqual(reply.status, 200, reply)
        options = reply.json()
        runtimes = {r["identifier"]: r for r in options["runtimes"]}
        self.assertIn(IOS, runtimes)
        self.assertNotIn("com.apple.CoreSimulator.SimRuntime.iOS-16-4", runtimes, "an unavailable runtime is listed")
        self.assertEqual(runtimes[IOS]["name"], "iOS 17.5")
        self.assertIn(PHONE, runtimes[IOS]["supportedDeviceTypeIdentifiers"])
        types = {t["identifier"]: t for t in options["deviceTypes"]}
        self.assertEqual(types[PHONE]["supportedRuntimeIdentifiers"], [IOS])
        self.assertEqual(types[WATCH]["supportedRuntimeIdentifiers"], [WATCH_OS])
        self.assertEqual(types[PHONE]["productFamily"], "iPhone")
        android = options["android"]
        self.assertEqual((android["deviceTypes"], android["systemImages"]), ([], []))
        self.assertTrue(android["unavailableReason"])
        self.assertEqual(reply.body.decode(), json.dumps(options, sort_keys=True, separators=(",", ":"),
                                                         ensure_ascii=False))

    def test_create_with_a_paired_watch_boots_both(self):
        reply = self.post("/api/simulators", {"name": " Wrist Phone ", "deviceTypeIdentifier": PHONE,
                                              "runtimeIdentifier": " ",
                                              "pairedWatch": {"name": "Wrist", "deviceTypeIdentifier": WATCH}})
        self.assertEqual(reply.status, 200, reply)
        answer = reply.json()
        self.assertIs(answer["ok"], True)
        phone, watch = answer["created"]["udid"], answer["created"]["pairedWatchUDID"]
        self.assertEqual(set(answer["created"]), {"udid", "pairedWatchUDID"})
        self.assertEqual(answer["simulator"]["udid"], phone)
        self.assertEqual(answer["simulator"]["name"], "Wrist Phone")
        self.assertIs(answer["simulator"]["isBooted"], True)
        self.assertEqual(answer["simulator"]["pairedWatchUDID"], watch)
        self.assertEqual(answer["pairedWatchSimulator"]["udid"], watch)
        self.assertIs(answer["pairedWatchSimulator"]["isBooted"], True)
        self.assertEqual(answer["pairedWatchSimulator"]["pairedPhoneUDID"], phone)
        self.assertIsNotNone(host_pid(self.device_set, phone))
        self.assertIsNotNone(host_pid(self.device_set, watch))

    def test_create_refusals_and_tool_failures(self):
        cases = [
            ({"name": " ", "deviceTypeIdentifier": " "}, 400, "Request body must include `name`."),
            ({"name": "P", "deviceTypeIdentifier": PHONE, "pairedWatch": {"name": "W", "deviceTypeIdentifier": ""}},
             400, "Paired watch creation requires `pairedWatch.deviceTypeIdentifier`."),
            ({"platform": "android", "name": "P", "deviceTypeIdentifier": "pixel"}, 400,
             "Android emulator creation requires `runtimeIdentifier`."),
            ({"name": "-help", "deviceTypeIdentifier": PHONE}, 400, 'Simulator name must not begin with "-": -help'),
            ({"name": "P", "deviceTypeIdentifier": "com.example.none"}, 500, "Invalid device type: com.example.none\n"),
        ]
        for body, status, message in cases:
            reply = self.post("/api/simulators", body)
            self.assertEqual((reply.status, reply.json()), (status, {"error": message}), body)
        self.assertEqual([n for n in os.listdir(self.device_set) if not n.startswith(".")], [],
                         "a refused creation made a device")

        missing = self.post("/api/simulators", {"deviceTypeIdentifier": PHONE})
        self.assertEqual(missing.status, 422, missing)

        self.fault("pair", {"status": 1})
        failed = self.post("/api/simulators", {"name": "P", "deviceTypeIdentifier": PHONE,
                                               "pairedWatch": {"name": "W", "deviceTypeIdentifier": WATCH}})
        self.assertEqual((failed.status, failed.json()), (500, {"error": "Unable to pair watch simulator."}))
        os.remove(os.path.join(self.device_set, "simctl-faults.json"))
        listing = self.service.get("/api/simulators").json()
        names = sorted(d["name"] for d in listing["simulators"])
        self.assertEqual(names, ["P", "W"], "the devices made before the failed pairing stay")
        self.assertFalse(any("pairedWatchUDID" in d or "pairedPhoneUDID" in d for d in listing["simulators"]))


if __name__ == "__main__":
    harness.main()
