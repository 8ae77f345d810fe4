"""Apps and the pasteboard on a running service against the simulated platform: installing a
fixture `.app` by path, uploading an `.ipa` (the stored-name rules, the private upload store
emptied afterwards), removing the app, the pasteboard round trip with non-ASCII text, and the
refusals of each route."""

import glob
import json
import os
import plistlib
import tempfile
import unittest

import harness
from simulated_devices import IOS, PHONE, ipa_bytes, make_app, short_device_set, simdevice


class SimulatorAppsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device_set = short_device_set(cls)
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.device_set, "KELMORA_LOG": "warn"})
        cls.udid = simdevice(cls.device_set, "create", "App Phone", PHONE, IOS)
        simdevice(cls.device_set, "boot", cls.udid)
        cls.addClassCleanup(lambda: simdevice(cls.device_set, "shutdown", cls.udid))
        cls.fixtures = tempfile.mkdtemp(prefix="kelmora-apps-", dir=cls.service.dir)

    def post(self, path, body, headers=None, content_type="application/json"):
        all_headers = {"Origin": self.service.origin(), "Content-Type": content_type, **(headers or {})}
        data = json.dumps(body).encode() if isinstance(body, dict) else body
        return self.service.request("POST", path, headers=all_headers, body=data, timeout=60)

    def containers(self):
        root = os.path.join(self.device_set, self.udid, "data", "Containers", "Bundle", "Application")
        return sorted(glob.glob(os.path.join(root, "*", "*.app")))

    def test_install_by_path_then_uninstall(self):
        bundle = make_app(self.fixtures, "Path App", "com.example.pathapp")
        reply = self.post(f"/api/simulators/{self.udid}/install", {"appPath": bundle})
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.body, b'{"ok":true}')
        installed = [p for p in self.containers() if p.endswith("/Path App.app")]
        self.assertEqual(len(installed), 1, self.containers())
        with open(os.path.join(installed[0], "Info.plist"), "rb") as f:
            self.assertEqual(plistlib.load(f)["CFBundleIdentifier"], "com.example.pathapp")

        reply = self.post(f"/api/simulators/{self.udid}/uninstall", {"bundleId": "com.example.pathapp"})
        self.assertEqual(reply.status, 200, reply)
        self.assertFalse(os.path.exists(installed[0]))

    def test_upload_of_an_ipa(self):
        bundle = make_app(self.fixtures, "Upload", "com.example.upload")
        reply = self.post(f"/api/simulators/{self.udid}/install-upload", ipa_bytes(bundle),
                          headers={"x-kelmora-filename": "My App (1).ipa"}, content_type="application/octet-stream")
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.body, json.dumps(
            {"action": "install", "fileName": "My-App-1.ipa", "ok": True, "udid": self.udid},
            separators=(",", ":")).encode())
        self.assertTrue(any(p.endswith("/Upload.app") for p in self.containers()), self.containers())
        uploads = os.path.join(self.service.dir, "run", "kelmora", "uploads")
        self.assertEqual(os.stat(uploads).st_mode & 0o777, 0o700)
        self.assertEqual(os.listdir(uploads), [], "the stored upload is deleted after the install")

        # A failed install deletes its upload too.
        reply = self.post(f"/api/simulators/{self.udid}/install-upload", b"not a zip archive",
                          headers={"x-kelmora-filename": "broken.ipa"}, content_type="application/octet-stream")
        self.assertEqual(reply.status, 500, reply)
        self.assertIn("ditto", reply.json()["error"])
        self.assertEqual(os.listdir(uploads), [])

    def test_upload_refusals(self):
        cases = [
            (b"", "App.ipa", self.udid, "Uploaded app file is empty."),
            (b"x", "....ipa", self.udid, "Drop an `.ipa` for iOS simulators or an `.apk` for Android emulators."),
            (b"x", "Grüße.ipa".encode().decode("latin-1"), self.udid,
             "Drop an `.ipa` for iOS simulators or an `.apk` for Android emulators."),
            (b"x", "dir/!!!", self.udid, "Uploaded app must include a valid file name."),
            (b"x", "App.apk", self.udid, "iOS simulators can only install `.ipa` uploads."),
        ]
        for body, name, udid, message in cases:
            with self.subTest(name=name):
                reply = self.post(f"/api/simulators/{udid}/install-upload", body,
                                  headers={"x-kelmora-filename": name}, content_type="application/octet-stream")
                self.assertEqual(reply.status, 400, reply)
                self.assertEqual(reply.json(), {"error": message})

    def test_route_refusals(self):
        cases = [
            ("install", {"appPath": "  "}, self.udid, 400, "Request body must include `appPath`."),
            ("install", {"appPath": "/tmp/Thing.zip"}, self.udid, 500,
             "iOS simulator install expects an `.app` bundle or `.ipa` archive."),
            ("install", {"appPath": "-x.app"}, self.udid, 400, 'App path must not begin with "-": -x.app'),
            ("install", {"appPath": "/tmp/A.app"}, "--help", 400, 'Simulator UDID must not begin with "-": --help'),
            ("uninstall", {"bundleId": " "}, self.udid, 400, "Request body must include `bundleId`."),
            ("uninstall", {"bundleId": "--all"}, self.udid, 400, 'Bundle identifier must not begin with "-": --all'),
            ("pasteboard", {"text": "x"}, "-h", 400, 'Simulator UDID must not begin with "-": -h'),
        ]
        for route, body, udid, status, message in cases:
            with self.subTest(route=route, body=body, udid=udid):
                reply = self.post(f"/api/simulators/{udid}/{route}", body)
                self.assertEqual(reply.status, status, reply)
                self.assertEqual(reply.json(), {"error": message})
        missing = self.post(f"/api/simulators/{self.udid}/install", {"path": "/tmp/A.app"})
        self.assertEqual(missing.status, 422, missing)

    def test_pasteboard_round_trip(self):
        for text in ("Grüße aus Köln, 東京 👋\n  with blanks  ", ""):
            with self.subTest(text=text):
                reply = self.post(f"/api/simulators/{self.udid}/pasteboard", {"text": text})
                self.assertEqual(reply.status, 200, reply)
                self.assertEqual(reply.body, b'{"ok":true}')
                read = self.service.get(f"/api/simulators/{self.udid}/pasteboard",
                                        headers={"Origin": self.service.origin()})
                self.assertEqual(read.status, 200, read)
                self.assertEqual(read.json(), {"text": text})
        nul = self.post(f"/api/simulators/{self.udid}/pasteboard", {"text": "a\u0000b"})
        self.assertEqual(nul.status, 400, nul)
        self.assertEqual(nul.json(), {"error": "nul byte found in provided data at position: 1"})

    def test_pasteboard_of_a_device_that_is_not_booted(self):
        other = simdevice(self.device_set, "create", "Cold Phone", PHONE, IOS)
        read = self.service.get(f"/api/simulators/{other}/pasteboard", headers={"Origin": self.service.origin()})
        self.assertEqual(read.status, 409, read)
        self.assertEqual(read.json(), {"error": f'Device "Cold Phone" ({other}) is Shutdown: boot it first with '
                                                f'`kelmora boot {other}`.'})


if __name__ == "__main__":
    harness.main()
