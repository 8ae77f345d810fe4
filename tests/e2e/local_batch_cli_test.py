"""`kelmora batch` as the built executable runs it when no service can be had: the lines run in
the command line's own process against a simulated phone with the Login fixture app (the device
host's event log shows their keys and touches, the app's scene changes), the local report is
printed, a failing line stops the run, and an Android device gets the service's error instead.

No service can be found or started because the state directory ($HOME/.kelmora) is a file: the
start fails before any process is spawned, so nothing here listens on a port."""

import json
import os
import subprocess
import tempfile
import textwrap
import unittest

import harness
from simulated_devices import device_events, relaunch, start_with_booted_phone

# What follows the refusal of an unknown step name: every name the local executor knows.
LOCAL_STEPS = " Steps: assert, back, button, crown, gesture, key, key-combo, key-sequence, pinch, rotate-gesture, sleep, swipe, tap, touch, type, wait-for, waitFor."

MODIFIER_KEYS = range(224, 232)
SLEEP_REQUIRES = "sleep requires a duration, for example `sleep 500`, `sleep 500ms`, or `sleep 0.5s`."


def pretty(value):
    return json.dumps(value, indent=2, sort_keys=True) + "\n"


def record(index, action=None, error=None):
    return {"action": action, "index": index, "ok": True} if error is None else {"error": error, "index": index,
                                                                                  "ok": False}


class LocalBatchCliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_with_booted_phone(cls, "Local Batch Phone", "com.example.login")

    def setUp(self):
        # Each test starts on the app's first screen.
        relaunch(self.device_set, self.udid, "com.example.login")
        self.home = tempfile.mkdtemp(prefix="local-batch-", dir=self.service.dir)
        with open(os.path.join(self.home, ".kelmora"), "w") as f:
            f.write("not a directory\n")

    def kelmora(self, *args, stdin=None):
        # A job loader of its own, so no login job of another test can be the service.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TMPDIR": self.home,
               "KELMORA_LAUNCHD_DIR": os.path.join(self.home, "launchd"), "KELMORA_LOG": "warn",
               "KELMORA_DEVICE_SET": self.device_set}
        done = subprocess.run([harness.binary(), *args], cwd=self.home, env=env, capture_output=True, text=True,
                              input=stdin, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def events_after(self, run):
        before = len(device_events(self.device_set, self.udid))
        result = run()
        return result, device_events(self.device_set, self.udid)[before:]

    @staticmethod
    def presses(events):
        return [(e["keyCode"], sorted(set(e.get("modifiers", [])))) for e in events
                if e["type"] == "key" and e["direction"] == "down" and e["keyCode"] not in MODIFIER_KEYS]

    @staticmethod
    def touches(events):
        return [e["phase"] for e in events if e["type"] == "touch"]

    def test_lines_run_in_this_process_and_reach_the_device(self):
        script = textwrap.dedent("""\
            # keys first, then sign in by touch
            key enter
            key-combo --modifiers shift --key a
            key-sequence --keys b,c --delay-ms 0
            type 'h i'
            sleep 20ms
            touch --x 0.5 --y 0.9 --normalized --down --up --delay-ms 0
            swipe --start-x 187 --start-y 600 --end-x 187 --end-y 500 --steps 3 --duration-ms 30
            back
            waitFor --label 'Sign in' --timeout-ms 2000
            tap --label 'Sign in'
            wait-for --id welcome.title
            assert --element-type button --label 'Sign out'
            """)
        (status, out, err), events = self.events_after(lambda: self.kelmora("batch", self.udid, "--stdin",
                                                                            stdin=script))
        self.assertEqual((status, err), (0, ""), out)
        actions = ["key", "key-combo", "key-sequence", "type", "sleep", "touch", "swipe", "back", "wait-for", "tap",
                   "wait-for", "assert"]
        self.assertEqual(out, pretty({"failureCount": 0, "ok": True,
                                      "steps": [record(i, a) for i, a in enumerate(actions)]}))
        self.assertEqual(self.presses(events), [(40, []), (4, [225]), (5, []), (6, []), (11, []), (44, []), (12, [])])
        # The touch, the swipe in three steps, the edge swipe of `back` in twelve and the tap, each
        # lifted again.
        self.assertEqual(self.touches(events), ["began", "ended"] + ["began", "moved", "moved", "ended"] +
                         ["began"] + ["moved"] * 11 + ["ended"] + ["began", "ended"])
        touches = [e for e in events if e["type"] == "touch"]
        swipe, back = touches[2:6], touches[6:19]
        self.assertGreater(swipe[0]["y"], swipe[-1]["y"])
        self.assertLess(back[0]["x"], back[-1]["x"])

    def test_a_failing_line_stops_the_run_unless_asked_to_go_on(self):
        lines = ["--step", "key a", "--step", "home", "--step", "key b"]
        (status, out, err), events = self.events_after(lambda: self.kelmora("batch", self.udid, *lines))
        self.assertEqual((status, err), (1, "Error: Batch step 2 failed: Unsupported batch step `home`." + LOCAL_STEPS + "\n"))
        # The report of the lines that ran, up to the failing one.
        self.assertEqual(out, pretty({"failureCount": 1, "ok": False, "steps": [
            record(0, "key"), record(1, error="Unsupported batch step `home`." + LOCAL_STEPS)]}))
        self.assertEqual(self.presses(events), [(4, [])])

        (status, out, err), events = self.events_after(
            lambda: self.kelmora("batch", self.udid, *lines, "--continue-on-error"))
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(out, pretty({"failureCount": 1, "ok": False, "steps": [
            record(0, "key"), record(1, error="Unsupported batch step `home`." + LOCAL_STEPS), record(2, "key")]}))
        self.assertEqual(self.presses(events), [(4, []), (5, [])])

    def test_refusals_of_the_local_vocabulary(self):
        cases = [
            ("launch com.example.login", "Unsupported batch step `launch`." + LOCAL_STEPS),
            ("tapp --x 1", "Unsupported batch step `tapp`. Did you mean `tap`?" + LOCAL_STEPS),
            ("open-url https://example.com", "Unsupported batch step `open-url`." + LOCAL_STEPS),
            ("sleep -5", SLEEP_REQUIRES),
            ("tap --x 0.5 --normalized", "Tap requires x and y or a selector."),
            ("tap --label Nowhere", "No accessibility element matched the tap selector."),
            ("wait-for --label Nowhere --timeout-ms 0", "No accessibility element matched the selector."),
            ("touch --x 0.5 --y 0.5 --normalized --phase bogus", "Unsupported touch phase `bogus`."),
            ("crown", "Digital Crown rotation is only available for Apple Watch simulators."),
        ]
        args = [a for line, _ in cases for a in ("--step", line)]
        (status, out, err), events = self.events_after(
            lambda: self.kelmora("batch", self.udid, *args, "--continue-on-error"))
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(json.loads(out), {"failureCount": len(cases), "ok": False,
                                           "steps": [record(i, error=e) for i, (_, e) in enumerate(cases)]})
        self.assertEqual(self.touches(events), [])

    def test_a_source_without_lines_runs_nothing(self):
        path = os.path.join(self.home, "notes.batch")
        with open(path, "w") as f:
            f.write("# nothing to do\n\n   \n")
        self.assertEqual(self.kelmora("batch", self.udid, "--file", path),
                         (1, "", "Error: Specify exactly one batch source: --step, --file, or --stdin.\n"))

    def test_an_android_device_gets_the_service_error(self):
        status, out, err = self.kelmora("batch", "android:Pixel_9", "--step", "sleep 0")
        self.assertEqual((status, out), (1, ""), err)
        # The same failure as any command that needs the service for this device.
        self.assertEqual(self.kelmora("type", "android:Pixel_9", "hi"), (1, "", err))
        self.assertTrue(err.startswith("Error: "), err)
        self.assertNotIn("Batch step", err)


if __name__ == "__main__":
    harness.main()
