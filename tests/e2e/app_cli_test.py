"""`kelmora boot`, `shutdown`, `erase`, `toggle-appearance`, `open-url`, `launch`, `install`,
`uninstall` and `chrome-profile` as the built executable runs them against a service and simulated
phones: each command's printed result (pretty JSON, keys sorted), its effect on the device, the
device taken from --device when no positional names one, the positional value rules, and the exit
statuses 1 (with the "Error: ..." report and nothing on standard output) and 2."""

import json
import os
import socket
import subprocess
import unittest

import harness
from simulated_devices import IOS, PHONE, make_app, simdevice, start_with_booted_phone


def sorted_keys(pairs):
    """object_pairs_hook that refuses an object whose keys are not in ascending order."""
    keys = [k for k, _ in pairs]
    if keys != sorted(keys):
        raise AssertionError(f"keys out of order: {keys}")
    return dict(pairs)


def pretty(value):
    return json.dumps(value, indent=2) + "\n"


class AppCliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_with_booted_phone(cls, "Apps Phone", "com.example.login")

    def setUp(self):
        self.work = os.path.join(self.service.dir, "cli")
        os.makedirs(self.work, exist_ok=True)

    def kelmora(self, *args, server_url=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.work, "TMPDIR": self.work,
               "KELMORA_LOG": "warn", "KELMORA_DEVICE_SET": self.device_set,
               "KELMORA_SERVER_URL": server_url or self.service.url("/"), "KELMORA_ACCESS_TOKEN": self.service.token}
        done = subprocess.run([harness.binary(), *args], cwd=self.work, env=env, capture_output=True, text=True,
                              timeout=120)
        return done.returncode, done.stdout, done.stderr

    def ok(self, *args):
        status, out, err = self.kelmora(*args)
        self.assertEqual((status, err), (0, ""), out)
        return out

    def failure(self, *args, **kwargs):
        status, out, err = self.kelmora(*args, **kwargs)
        self.assertEqual((status, out), (1, ""), err)
        self.assertTrue(err.startswith("Error: ") and err.endswith("\n"), err)
        return err

    def state(self, udid):
        path = os.path.join(self.device_set, udid, "data", "Library", "KelMora", "state.json")
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            return json.load(f)

    def foreground(self):
        front = self.state(self.udid).get("foreground") or {}
        return front.get("kind"), front.get("bundleId") if front.get("kind") == "app" else front.get("url")

    def test_boot_shutdown_and_erase_of_a_second_phone(self):
        # The service's list is read (and kept for a few seconds) before the phone is made: its
        # name is then found in a list read afresh.
        self.ok("list")
        other = simdevice(self.device_set, "create", "Spare Phone", PHONE, IOS)
        host = os.path.join(self.device_set, other, "host.json")
        self.addCleanup(lambda: simdevice(self.device_set, "shutdown", other) if os.path.exists(host) else None)

        # The device named by --device, not typed as a positional, is the printed one.
        self.assertEqual(self.ok("boot", "--device", "Spare Phone"), pretty({"action": "boot", "ok": True, "udid": other}))
        self.assertTrue(os.path.exists(host))
        # A booted device cannot be erased: the service's refusal is the report, what to do first.
        err = self.failure("erase", other)
        self.assertIn("KelMora service returned HTTP 409", err)
        self.assertIn(f"Shut the simulator down before erasing it: `kelmora shutdown {other}`. "
                      "An error was encountered", err)
        self.assertIn("Unable to erase contents and settings in current state: Booted", err)

        self.assertEqual(self.ok("shutdown", other), pretty({"action": "shutdown", "ok": True, "udid": other}))
        self.assertFalse(os.path.exists(host))
        marker = os.path.join(self.device_set, other, "data", "marker")
        with open(marker, "w") as f:
            f.write("x")
        self.assertEqual(self.ok("erase", other), pretty({"action": "erase", "ok": True, "udid": other}))
        self.assertFalse(os.path.exists(marker))

    def test_open_url_launch_and_appearance_reach_the_device(self):
        url = "https://example.com/notes?a=1&b=two words"
        self.assertEqual(self.ok("open-url", self.udid, url), pretty({"ok": True, "udid": self.udid, "url": url}))
        harness.wait_for(self, lambda: self.foreground() == ("browser", url))

        # A blank value is dropped: the bundle id alone, the device from --device.
        out = self.ok("launch", " ", " com.example.login\t", "--device", self.udid)
        self.assertEqual(out, pretty({"bundleId": "com.example.login", "ok": True, "udid": self.udid}))
        json.loads(out, object_pairs_hook=sorted_keys)
        harness.wait_for(self, lambda: self.foreground() == ("app", "com.example.login"))

        before = self.state(self.udid).get("appearance", "light")
        self.assertEqual(self.ok("toggle-appearance", self.udid),
                         pretty({"action": "toggle-appearance", "ok": True, "udid": self.udid}))
        after = harness.wait_for(self, lambda: (a := self.state(self.udid).get("appearance", "light")) != before and a)
        self.assertIn(after, ("light", "dark"))
        self.ok("toggle-appearance", self.udid)
        harness.wait_for(self, lambda: self.state(self.udid).get("appearance", "light") == before)

    def test_install_sends_the_trimmed_path_as_typed_and_uninstall_removes_the_app(self):
        bundle = make_app(self.work, "Typed", "com.example.typed")
        containers = os.path.join(self.device_set, self.udid, "data", "Containers", "Bundle", "Application")
        installed = lambda: [d for d in os.listdir(containers) if os.path.exists(os.path.join(containers, d, "Typed.app"))] \
            if os.path.isdir(containers) else []
        out = self.ok("install", self.udid, f" {bundle}\n")
        self.assertEqual(out, pretty({"action": "install", "appPath": bundle, "ok": True, "udid": self.udid}))
        self.assertTrue(installed())
        out = self.ok("uninstall", self.udid, "com.example.typed")
        self.assertEqual(out, pretty({"action": "uninstall", "bundleId": "com.example.typed", "ok": True,
                                      "udid": self.udid}))
        self.assertFalse(installed())
        # A relative path goes as typed: the service finds it in its own working directory,
        # where the command's directory has no such app.
        make_app(self.service.work, "Served", "com.example.served")
        out = self.ok("install", self.udid, "Served.app")
        self.assertEqual(out, pretty({"action": "install", "appPath": "Served.app", "ok": True, "udid": self.udid}))
        self.ok("uninstall", self.udid, "com.example.served")

    def test_chrome_profile_prints_the_service_profile_sorted(self):
        out = self.ok("chrome-profile", self.udid)
        profile = json.loads(out, object_pairs_hook=sorted_keys)
        self.assertEqual(profile, self.service.get(f"/api/simulators/{self.udid}/chrome-profile").json())
        self.assertGreater(profile["screenWidth"], 0)
        self.assertEqual(out, json.dumps(profile, indent=2, sort_keys=True) + "\n")

    def test_positional_and_request_errors(self):
        cases = [
            (("launch",), "Error: launch requires BUNDLE_ID.\n"),
            (("launch", "  ", "\t"), "Error: launch requires BUNDLE_ID.\n"),
            (("uninstall",), "Error: uninstall requires BUNDLE_ID.\n"),
        ]
        for args, report in cases:
            with self.subTest(args):
                self.assertEqual(self.failure(*args), report)

        # A device name that matches nothing is refused before any request; an unknown id by the service.
        no_match = 'Error: No simulator matched "NO-SUCH-DEVICE". Run `kelmora list` to see available UDIDs.\n'
        self.assertEqual(self.failure("install", "NO-SUCH-DEVICE", "x.app"), no_match)
        unknown = "0E0E0E0E-0000-4000-8000-000000000000"
        self.assertIn(f"KelMora service returned HTTP 404: {{\"error\":\"Unknown device {unknown}.",
                      self.failure("chrome-profile", unknown))

        # No service at the address: the connection failure, sent once for a command that is not retried.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = f"http://127.0.0.1:{s.getsockname()[1]}"
        err = self.failure("uninstall", self.udid, "com.example.login", server_url=closed)
        self.assertIn(f"connect to KelMora service at {closed}", err)

        # More values than a device and one value, or a second device, are the parser's refusals.
        for args in (("open-url", "a", "b", "c"), ("install", "U", "a.app", "b"), ("boot", "a", "b")):
            with self.subTest(args):
                status, out, err = self.kelmora(*args)
                self.assertEqual((status, out), (2, ""), err)
                self.assertTrue(err.startswith("error: "), err)


if __name__ == "__main__":
    harness.main()
