"""The whole simulator-management road in order, on the service as `make run` starts it
(scripts/run-service, which seeds a first device set) with every HTTP call made by curl: list,
create-options, create with a paired watch, boot twice, state, install a fixture `.app`, upload
`.ipa` archives, launch and open a URL, the pasteboard, the appearance toggle over the control
WebSocket, uninstall, shutdown twice and erase. Prints one line per step."""

import glob
import json
import os
import subprocess
import tempfile
import unittest

import harness
from simulated_devices import IOS, PHONE, WATCH, host_pid, ipa_bytes, make_app, short_device_set, simctl, simdevice
from websocket_client import WebSocketClient

SEEDED = ["iPhone 15", "Apple Watch Series 9 (45mm)", "iPad (10th generation)", "iPhone SE (3rd generation)"]
# The AVD that a first run creates in the simulated Android SDK, listed after the simulators.
SEEDED_AVD = "Pixel_8_API_34"


def show(step, status, **fields):
    details = " ".join(f"{key}={value}" for key, value in fields.items())
    print(f"{step:<22} {status} {details}", flush=True)


class SimulatorWalkTest(unittest.TestCase):
    def setUp(self):
        self.build = os.path.dirname(os.path.dirname(harness.binary()))
        self.device_set = short_device_set(self)
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        self.service = harness.start(
            self, program=[os.path.join(root, "scripts", "run-service")], token=None, pairing=None,
            env={"KELMORA_BUILD_DIR": self.build, "KELMORA_DEVICE_SET": self.device_set})
        self.addCleanup(self.shutdown_all)
        self.fixtures = tempfile.mkdtemp(prefix="kelmora-walk-", dir=self.service.dir)
        self.app_pids = []
        self.addCleanup(self.end_apps)

    def shutdown_all(self):
        for udid in os.listdir(self.device_set):
            if host_pid(self.device_set, udid):
                simdevice(self.device_set, "shutdown", udid)

    def end_apps(self):
        for pid in self.app_pids:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass

    # HTTP, all through curl ---------------------------------------------------------------

    def curl(self, method, path, body=None, upload=None, file_name=None):
        args = ["-X", method, "-H", f"Origin: {self.service.origin()}"]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body, ensure_ascii=False)]
        if upload is not None:
            args += ["-H", "Content-Type: application/octet-stream", "-H", f"x-kelmora-filename: {file_name}",
                     "--data-binary", f"@{upload}"]
        return harness.curl(args + [self.service.url(path)])

    def ok(self, method, path, **kwargs):
        reply = self.curl(method, path, **kwargs)
        self.assertEqual(reply.status, 200, reply)
        return reply

    # The platform's `xcrun simctl` stand-in, for the verbs this build has no route for -----

    def simctl(self, *args):
        return simctl(self.device_set, *args)

    def wait_for(self, predicate, timeout=15):
        return harness.wait_for(self, predicate, timeout)

    def containers(self, udid):
        root = os.path.join(self.device_set, udid, "data", "Containers", "Bundle", "Application")
        return sorted(glob.glob(os.path.join(root, "*", "*.app")))

    def test_walk(self):
        # List: the seeded set, booted devices first, then the greater runtime name, then the name.
        devices = self.ok("GET", "/api/simulators").json()["simulators"]
        show("list", 200, order=[(d["name"], d["runtimeName"], d["isBooted"]) for d in devices])
        self.assertEqual([d["name"] for d in devices], SEEDED + [SEEDED_AVD])
        self.assertEqual([d["isBooted"] for d in devices], [True, False, False, False, False])
        self.assertEqual([d["runtimeName"].split()[0] for d in devices], ["iOS", "watchOS", "iOS", "iOS", "Android"])
        udid = devices[3]["udid"]  # the walk's device: iPhone SE, shut down

        options = self.ok("GET", "/api/simulators/create-options").json()
        runtimes = {r["identifier"]: r for r in options["runtimes"]}
        types = {t["identifier"]: t for t in options["deviceTypes"]}
        show("create-options", 200, runtimes=len(runtimes), deviceTypes=len(types))
        self.assertIn(PHONE, runtimes[IOS]["supportedDeviceTypeIdentifiers"])
        self.assertIn(WATCH, types)

        created = self.ok("POST", "/api/simulators", body={
            "name": "Walk Phone", "deviceTypeIdentifier": PHONE, "runtimeIdentifier": IOS,
            "pairedWatch": {"name": "Walk Watch", "deviceTypeIdentifier": WATCH}}).json()
        phone, watch = created["created"]["udid"], created["created"]["pairedWatchUDID"]
        show("create", 200, phone=phone, watch=watch, booted=(created["simulator"]["isBooted"],
                                                              created["pairedWatchSimulator"]["isBooted"]))
        self.assertEqual(created["simulator"]["pairedWatchUDID"], watch)
        self.assertEqual(created["pairedWatchSimulator"]["pairedPhoneUDID"], phone)
        listed = {d["udid"]: d for d in self.ok("GET", "/api/simulators").json()["simulators"]}
        self.assertEqual(listed[phone]["pairedWatchUDID"], watch)

        # Boot, then boot again: the already-booted answer is a success with the same host.
        booted = self.ok("POST", f"/api/simulators/{udid}/boot").json()["simulator"]
        pid = host_pid(self.device_set, udid)
        show("boot", 200, state=booted["state"], isBooted=booted["isBooted"], host_pid=pid)
        self.assertEqual((booted["udid"], booted["state"], booted["isBooted"]), (udid, "Booted", True))
        self.assertIsNotNone(pid)
        again = self.ok("POST", f"/api/simulators/{udid}/boot").json()["simulator"]
        show("boot again", 200, isBooted=again["isBooted"], host_pid=host_pid(self.device_set, udid))
        self.assertIs(again["isBooted"], True)
        self.assertEqual(host_pid(self.device_set, udid), pid)

        state = self.ok("GET", f"/api/simulators/{udid}/state").json()
        show("state", 200, booted=state["booted"], displayStatus=state["displayStatus"])
        self.assertEqual((state["udid"], state["booted"]), (udid, True))

        # Install a fixture .app by path.
        bundle = make_app(self.fixtures, "Walk", "com.example.walk", schemes=["walkapp"])
        reply = self.ok("POST", f"/api/simulators/{udid}/install", body={"appPath": bundle})
        installed = [p for p in self.containers(udid) if p.endswith("/Walk.app")]
        show("install", 200, body=reply.body.decode(), container=installed)
        self.assertEqual(reply.body, b'{"ok":true}')
        self.assertEqual(len(installed), 1)

        # Upload .ipa archives: the stored names, and the private upload store emptied afterwards.
        ipa = os.path.join(self.fixtures, "upload.ipa")
        with open(ipa, "wb") as f:
            f.write(ipa_bytes(make_app(self.fixtures, "Walk Upload", "com.example.walkupload")))
        uploads = os.path.join(self.service.dir, "run", "kelmora", "uploads")
        for sent, stored in ((" ../Some Dir/My App (1).ipa ", "My-App-1.ipa"),
                             ("..hidden..build.ipa", "hidden.build.ipa"),
                             ("W" * 170 + ".ipa", "W" * 140 + ".ipa")):
            answer = self.ok("POST", f"/api/simulators/{udid}/install-upload", upload=ipa, file_name=sent).json()
            show("install-upload", 200, sent=repr(sent[:24]), fileName=answer["fileName"][:24],
                 length=len(answer["fileName"]))
            self.assertEqual(answer, {"action": "install", "fileName": stored, "ok": True, "udid": udid})
            self.assertEqual(os.listdir(uploads), [])
        self.assertEqual(os.stat(uploads).st_mode & 0o777, 0o700)
        self.assertTrue(any(p.endswith("/Walk Upload.app") for p in self.containers(udid)))

        # Launch and openurl have no HTTP route in this build: the platform's `xcrun simctl`
        # stand-in drives them on the same device set.
        out = self.simctl("launch", udid, "com.example.walk")
        app_pid = int(out.strip().rsplit(":", 1)[1])
        self.app_pids.append(app_pid)
        args = subprocess.run(["ps", "-o", "args=", "-p", str(app_pid)], capture_output=True, text=True).stdout
        argv = args.split()
        show("launch (simctl)", 0, pid=app_pid, program=os.path.basename(argv[0]) if argv else None,
             bundle=args.partition("--bundle ")[2].strip()[len(self.device_set):])
        self.assertTrue(argv and argv[0].startswith(installed[0] + "/"), args)

        self.simctl("openurl", udid, "walkapp://hello")
        log = [json.loads(line) for line in
               self.simctl("spawn", udid, "log", "show", "--style", "ndjson", "--last", "300s").splitlines()
               if line.strip()]
        messages = [entry.get("eventMessage", "") for entry in log]
        show("openurl (simctl)", 0, log=[m for m in messages if m.startswith(("Launched", "Opened"))])
        self.assertIn(f"Launched com.example.walk (pid {app_pid})", messages)
        self.assertIn("Opened walkapp://hello in com.example.walk", messages)

        # Pasteboard round trip with non-ASCII text.
        text = "Grüße aus Köln, 東京 👋"
        self.ok("POST", f"/api/simulators/{udid}/pasteboard", body={"text": text})
        read = self.ok("GET", f"/api/simulators/{udid}/pasteboard").json()
        show("pasteboard", 200, text=read["text"])
        self.assertEqual(read, {"text": text})

        # Appearance toggle over the control WebSocket, both ways.
        client = WebSocketClient(self.service, f"/api/simulators/{udid}/control")
        self.addCleanup(client.close)
        self.assertEqual(client.status, 101)
        self.assertEqual(client.recv()[0], 1)  # the "ready" greeting
        start = self.simctl("ui", udid, "appearance").strip()
        other = "light" if start == "dark" else "dark"
        for want in (other, start):
            client.send(json.dumps({"type": "toggleAppearance"}))
            self.wait_for(lambda: self.simctl("ui", udid, "appearance").strip() == want)
        show("toggleAppearance (ws)", 101, appearance=f"{start}->{other}->{start}")

        reply = self.ok("POST", f"/api/simulators/{udid}/uninstall", body={"bundleId": "com.example.walk"})
        show("uninstall", 200, body=reply.body.decode(), container_left=os.path.exists(installed[0]))
        self.assertEqual(reply.body, b'{"ok":true}')
        self.assertFalse(os.path.exists(installed[0]))

        # Shutdown, then shutdown again: a device that is not booted answers its record too.
        down = self.ok("POST", f"/api/simulators/{udid}/shutdown").json()["simulator"]
        show("shutdown", 200, state=down["state"], isBooted=down["isBooted"], host_pid=host_pid(self.device_set, udid))
        self.assertEqual((down["state"], down["isBooted"]), ("Shutdown", False))
        self.assertIsNone(host_pid(self.device_set, udid))
        again = self.ok("POST", f"/api/simulators/{udid}/shutdown").json()["simulator"]
        show("shutdown again", 200, state=again["state"], isBooted=again["isBooted"])
        self.assertIs(again["isBooted"], False)

        reply = self.ok("POST", f"/api/simulators/{udid}/erase")
        show("erase", 200, body=reply.body.decode(), apps_left=self.containers(udid))
        self.assertEqual(reply.body, b'{"ok":true}')
        self.assertEqual(self.containers(udid), [])

        final = self.ok("GET", "/api/simulators").json()["simulators"]
        show("list", 200, order=[(d["name"], d["runtimeName"], d["isBooted"]) for d in final])
        self.assertEqual([(d["name"], d["isBooted"]) for d in final],
                         [("Walk Watch", True), ("iPhone 15", True), ("Walk Phone", True)]
                         + [(name, False) for name in SEEDED[1:] + [SEEDED_AVD]])


if __name__ == "__main__":
    harness.main(netns=True, private_shm=True, recorded_services=True)
