"""Wrong and absent devices through the service and the command line: every device route answers
404 "Unknown device …" for an id in no inventory (iOS or Android) and 409 naming the state and the
boot command for a shut-down device where it must be booted, a device created or booted behind
the service's cached list is still found, and the command line resolves a device name given in
place as --device does, refuses a name that matches nothing, exits 1 for both refusals with the
next step on standard error (input it drives itself too), and puts what to do before the
platform's own words."""

import json
import os
import subprocess
import unittest

import android_emulator_test as android
import harness
from simulated_devices import IOS, PHONE, make_app, short_device_set, simdevice

UNKNOWN_IOS = "0E0E0E0E-0000-4000-8000-000000000000"
UNKNOWN_ANDROID = "android:No_Such_AVD"
AVD = f"android:{android.AVD}"

# Every device route but the inspector proxies' (which reach sockets by the id alone): method, path
# after /api/simulators/{udid}/, JSON body, and where the device must be booted ("both", "ios",
# "android" or None).
ROUTES = [
    ("GET", "state", None, None),
    ("GET", "processes", None, "ios"),
    ("GET", "performance", None, "ios"),
    ("GET", "processes/1/performance", None, "ios"),
    ("POST", "processes/1/sample", None, "ios"),
    ("POST", "boot", None, None),
    ("POST", "shutdown", None, None),
    ("POST", "erase", None, None),
    ("POST", "install", {"appPath": "/nowhere/App.app"}, "both"),
    ("POST", "install-upload", None, "both"),
    ("POST", "uninstall", {"bundleId": "com.example.none"}, "both"),
    ("GET", "pasteboard", None, "both"),
    ("POST", "pasteboard", {"text": "x"}, "both"),
    ("GET", "screenshot.png", None, "both"),
    ("POST", "screen-recording", {"durationMs": 100}, "ios"),
    ("POST", "screen-recording/start", None, "ios"),
    ("POST", "screen-recording/R1/stop", None, None),
    ("POST", "refresh", None, "both"),
    ("GET", "camera", None, None),
    ("POST", "camera", {}, None),
    ("DELETE", "camera", None, None),
    ("POST", "camera/source", {"source": {"kind": "placeholder"}}, None),
    ("POST", "action", {"action": "tap", "x": 0.5, "y": 0.5}, "both"),
    ("POST", "action", {"action": "launch", "bundleId": "com.example.none"}, "both"),
    ("GET", "control", None, None),
    ("GET", "input", None, None),
    ("GET", "h264", None, None),
    ("POST", "webrtc/offer", {"type": "offer", "sdp": "v=0"}, "both"),
    ("GET", "chrome-profile", None, "android"),
    ("GET", "chrome.png", None, None),
    ("GET", "chrome-button/home", None, None),
    ("GET", "screen-mask.png", None, None),
    ("GET", "accessibility-tree", None, "both"),
    ("GET", "accessibility-point?x=0.5&y=0.5", None, "both"),
    ("GET", "logs", None, "android"),
    ("POST", "input-changed", None, None),
    ("POST", "inspector/request", {"method": "Runtime.ping"}, None),
]


def unknown(udid):
    return {"error": f"Unknown device {udid}. Run `kelmora list` to see the available devices."}


def not_booted(name, udid):
    return {"error": f'Device "{name}" ({udid}) is Shutdown: boot it first with `kelmora boot {udid}`.'}


class DeviceCheckTest(android.AndroidServiceCase):
    """A service over a device set with a shut-down phone, and the simulated SDK with one AVD that
    is not running."""

    def setUp(self):
        self.device_set = short_device_set(self)
        self.service_env = {"KELMORA_DEVICE_SET": self.device_set, "KELMORA_LOG": "warn"}
        super().setUp()
        self.phone = simdevice(self.device_set, "create", "Off Phone", PHONE, IOS)
        self.addCleanup(self.shut_down_phones)

    def shut_down_phones(self):
        for udid in os.listdir(self.device_set):
            if os.path.exists(os.path.join(self.device_set, udid, "host.json")):
                simdevice(self.device_set, "shutdown", udid)

    def api(self, method, path, body=None):
        headers = {"Origin": self.service.origin()}
        if body is not None:
            headers["Content-Type"] = "application/json"
        reply = self.service.request(method, path, headers=headers,
                                     body=None if body is None else json.dumps(body).encode(), timeout=60)
        try:
            return reply.status, reply.json()
        except ValueError:
            return reply.status, reply.body

    def cli(self, *args, service=True):
        """The command line against the service, or (`service` false) with no service named."""
        work = os.path.join(self.service.dir, "cli")
        os.makedirs(work, exist_ok=True)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "TMPDIR": work, "KELMORA_LOG": "warn",
               "KELMORA_DEVICE_SET": self.device_set, **self.android_env}
        if service:
            env.update(KELMORA_SERVER_URL=self.service.url("/"), KELMORA_ACCESS_TOKEN=self.service.token)
        done = subprocess.run([harness.binary(), *args], cwd=work, env=env, capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def refused(self, *args, service=True):
        """Standard error of a command that must fail with status 1 and print nothing else."""
        status, out, err = self.cli(*args, service=service)
        self.assertEqual((status, out), (1, ""), (args, err))
        return err

    def test_every_device_route_checks_its_device(self):
        for udid in (UNKNOWN_IOS, "NO-SUCH-DEVICE", UNKNOWN_ANDROID):
            for method, path, body, _ in ROUTES:
                with self.subTest(udid=udid, route=f"{method} {path}"):
                    self.assertEqual(self.api(method, f"/api/simulators/{udid}/{path}", body), (404, unknown(udid)))

        shut_down = [(self.phone, "Off Phone", ("both", "ios")), (AVD, android.AVD, ("both", "android"))]
        for udid, name, booted_on in shut_down:
            for method, path, body, booted in ROUTES:
                if booted not in booted_on:
                    continue
                with self.subTest(udid=udid, route=f"{method} {path}"):
                    self.assertEqual(self.api(method, f"/api/simulators/{udid}/{path}", body),
                                     (409, not_booted(name, udid)))
        # Routes that read a shut-down device still answer for it.
        for udid, path in ((self.phone, "state"), (self.phone, "chrome-profile"), (self.phone, "logs"), (AVD, "state")):
            with self.subTest(udid=udid, route=path):
                self.assertEqual(self.api("GET", f"/api/simulators/{udid}/{path}")[0], 200)
        # An emulator that exists reaches the handlers of the routes that serve simulators only.
        ios_only = [
            ("POST", "screen-recording", {}, "Screen recording is currently supported for iOS simulators only."),
            ("POST", "screen-recording/R1/stop", None, "Screen recording is currently supported for iOS simulators only."),
            ("POST", "screen-recording/start", None, "Screen recording is currently supported for iOS simulators only."),
            # The duration is judged before the platform.
            ("POST", "screen-recording", {"seconds": 500}, "`seconds` must be 120 or less for API screen recordings."),
            ("GET", "camera", None, "Camera simulation is only supported for iOS simulators."),
            ("POST", "camera", {}, "Camera simulation is only supported for iOS simulators."),
            ("DELETE", "camera", None, "Camera simulation is only supported for iOS simulators."),
            ("GET", "processes", None, "Performance gauges are only supported for iOS simulators."),
            ("POST", "processes/1/sample", None, "Performance sampling is only supported for iOS simulators."),
        ]
        for method, path, body, refusal in ios_only:
            with self.subTest(udid=AVD, route=f"{method} {path}"):
                self.assertEqual(self.api(method, f"/api/simulators/{AVD}/{path}", body), (400, {"error": refusal}))
        for path, refusal in (("chrome.png", "Android emulators do not expose device chrome assets."),
                              ("screen-mask.png", "Android emulators do not expose screen mask assets.")):
            with self.subTest(udid=AVD, route=path):
                self.assertEqual(self.api("GET", f"/api/simulators/{AVD}/{path}"), (404, {"error": refusal}))
        removed = self.service.get(f"/api/simulators/{AVD}/h264", headers={"Origin": self.service.origin()})
        self.assertEqual((removed.status, removed.body), (410, b'{"error":"H.264 WebSocket video streaming has been '
                                                               b'removed. Use /api/simulators/{udid}/webrtc/offer.",'
                                                               b'"ok":false}'))
        # A camera body that is no JSON is the JSON rejection, before the platform's refusal.
        malformed = self.service.request("POST", f"/api/simulators/{AVD}/camera", body=b"{",
                                         headers={"Origin": self.service.origin(), "Content-Type": "application/json"})
        self.assertEqual(malformed.status, 400, malformed)
        self.assertNotIn(b"iOS simulators", malformed.body)

    def test_a_device_made_or_booted_behind_the_cached_list_is_found(self):
        self.assertEqual(self.api("GET", "/api/simulators")[0], 200)
        fresh = simdevice(self.device_set, "create", "Fresh Phone", PHONE, IOS)
        self.assertEqual(self.api("GET", f"/api/simulators/{fresh}/chrome-profile")[0], 200)
        simdevice(self.device_set, "boot", fresh)
        status, _ = self.api("GET", f"/api/simulators/{fresh}/pasteboard")
        self.assertEqual(status, 200)

    def test_the_command_line_refuses_wrong_and_shut_down_devices_with_the_next_step(self):
        no_match = 'Error: No simulator matched "No Such Phone". Run `kelmora list` to see available UDIDs.\n'
        # A name that matches nothing is refused wherever the device is named.
        for args in (("describe", "--device", "No Such Phone"), ("tap", "--device", "No Such Phone", "--label", "X"),
                     ("boot", "No Such Phone"), ("screenshot", "No Such Phone", "--output", "x.png")):
            with self.subTest(args=args):
                self.assertEqual(self.refused(*args), no_match)
        # An id in no inventory, and a shut-down device: the service's refusal names the next step.
        cases = [
            (("describe", UNKNOWN_IOS), "HTTP 404", "Run `kelmora list`"),
            (("tap", UNKNOWN_ANDROID, "--label", "X"), "HTTP 404", "Run `kelmora list`"),
            (("describe", "--device", "Off Phone"), "HTTP 409", f"`kelmora boot {self.phone}`"),
            (("tap", "--device", "Off Phone", "--label", "X"), "HTTP 409", f"`kelmora boot {self.phone}`"),
            (("launch", "Off Phone", "com.example.named"), "HTTP 409", f"`kelmora boot {self.phone}`"),
            (("launch", AVD, "com.android.settings"), "HTTP 409", f"`kelmora boot {AVD}`"),
        ]
        for args, status, step in cases:
            with self.subTest(args=args):
                err = self.refused(*args)
                self.assertIn(status, err)
                self.assertIn(step, err)
                self.assertNotIn("No accessibility element matched", err)
        # Input a command drives itself (no service named) is refused for the same causes.
        shut_down = not_booted("Off Phone", self.phone)["error"]
        for args, report in ((("tap", self.phone, "0.5", "0.5", "--normalized"), shut_down),
                             (("type", self.phone, "hello"), shut_down),
                             (("tap", UNKNOWN_IOS, "0.5", "0.5", "--normalized"), unknown(UNKNOWN_IOS)["error"]),
                             (("key", UNKNOWN_IOS, "enter"), unknown(UNKNOWN_IOS)["error"])):
            with self.subTest(args=args):
                self.assertEqual(self.refused(*args, service=False), f"Error: {report}\n")

    def test_device_names_given_in_place_are_resolved_as_device_options_are(self):
        app = make_app(self.service.dir, "Named", "com.example.named")
        # The usage's DEVICE positionals take a name.
        status, out, err = self.cli("boot", "Off Phone")
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(out), {"action": "boot", "ok": True, "udid": self.phone})
        for args in (("install", "Off Phone", app), ("launch", "off phone", "com.example.named")):
            with self.subTest(args=args):
                status, out, err = self.cli(*args)
                self.assertEqual(status, 0, err)
                self.assertEqual(json.loads(out)["udid"], self.phone)

        # The platform's refusals come after what to do.
        # A booted device cannot be erased (409); an app that is not installed is not found (404).
        err = self.refused("erase", "Off Phone")
        self.assertIn("HTTP 409", err)
        self.assertRegex(err, rf"Shut the simulator down before erasing it: `kelmora shutdown {self.phone}`\. .*"
                              r"Unable to erase contents and settings in current state: Booted")
        err = self.refused("launch", "Off Phone", "com.example.absent")
        self.assertIn("HTTP 404", err)
        self.assertRegex(err, rf"com\.example\.absent is not installed on this simulator: install it with "
                              rf"`kelmora install {self.phone} PATH`\. .*FBSOpenApplicationServiceErrorDomain, code=4")


if __name__ == "__main__":
    harness.main()
