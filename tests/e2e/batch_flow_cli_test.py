"""`kelmora batch` and `kelmora maestro test` run as the built executable against a running
service and a simulated phone with the Login fixture app: batch lines and flow commands reach
the device through the action route and change the app's scene, the reports and exit statuses
are those of the commands, and a failing flow command shows in the report."""

import json
import os
import subprocess
import tempfile
import textwrap
import unittest

import harness
from simulated_devices import device_events, find_node, relaunch, simctl, start_with_booted_phone


class BatchFlowCliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_with_booted_phone(cls, "Flow Phone", "com.example.login")

    def setUp(self):
        # Each test starts on the app's first screen.
        relaunch(self.device_set, self.udid, "com.example.login")
        self.work = tempfile.mkdtemp(prefix="flows-", dir=self.service.dir)

    def kelmora(self, *args, stdin=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.work, "TMPDIR": self.work,
               "KELMORA_LOG": "warn"}
        env["KELMORA_ACCESS_TOKEN"] = self.service.token
        done = subprocess.run([harness.binary(), *args, "--server-url", self.service.url("/")], cwd=self.work,
                              env=env, input=stdin, capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def foreground(self):
        with open(os.path.join(self.device_set, self.udid, "data", "Library", "KelMora", "state.json")) as f:
            front = json.load(f).get("foreground") or {}
        return front.get("kind"), front.get("url")

    def screen_has(self, identifier):
        reply = self.service.get(f"/api/simulators/{self.udid}/accessibility-tree", timeout=60)
        self.assertEqual(reply.status, 200, reply)
        return any(find_node(root, "AXUniqueId", identifier) for root in reply.json()["roots"])

    def test_a_batch_from_standard_input_changes_the_scene(self):
        script = textwrap.dedent("""\
            # sign in, then come back
            tap --id login.user
            type alice --delay-ms 0
            tap --label 'Sign in' --expect-id welcome.title
            wait-for --id welcome.title --timeout-ms 5000
            assert-not --id login.signIn
            """)
        status, out, err = self.kelmora("batch", self.udid, "--stdin", stdin=script)
        self.assertEqual(status, 0, err)
        report = json.loads(out)
        self.assertTrue(report["ok"], report)
        self.assertEqual(report["failureCount"], 0)
        self.assertEqual([step["index"] for step in report["steps"]], [0, 1, 2, 3, 4])
        self.assertTrue(self.screen_has("welcome.title"))
        self.assertEqual(out, json.dumps(report, indent=2, sort_keys=True) + "\n")

    def keys_down(self, since):
        return [e["keyCode"] for e in device_events(self.device_set, self.udid, "key")[since:]
                if e["direction"] == "down" and e["keyCode"] not in range(224, 232)]

    def test_a_failing_batch_step_is_the_commands_error_after_the_report(self):
        keys = len(device_events(self.device_set, self.udid, "key"))
        status, out, err = self.kelmora("batch", self.udid, "--step", "type ab --delay-ms 0",
                                        "--step", "assert --id no.such.element --timeout-ms 200", "--step", "home")
        self.assertEqual(status, 1, err)
        report = json.loads(out)
        self.assertEqual(out, json.dumps(report, indent=2, sort_keys=True) + "\n")
        self.assertEqual((report["ok"], report["failureCount"]), (False, 1))
        steps = report["steps"]
        self.assertEqual([(s["index"], s["ok"]) for s in steps], [(0, True), (1, False)])
        self.assertEqual(steps[0]["result"]["action"], "type")
        self.assertEqual(err, f"Error: KelMora service returned HTTP 400: Batch step 2 failed: {steps[1]['error']}\n")
        self.assertEqual(self.keys_down(keys), [4, 5])

        # A text that cannot be typed whole types nothing, in a batch as alone.
        keys = len(device_events(self.device_set, self.udid, "key"))
        status, out, err = self.kelmora("batch", self.udid, "--step", "type Tz\u00e9")
        refused = "Unsupported character for HID typing: '\u00e9' (character 3 of the text); nothing was typed."
        self.assertEqual((status, err), (1, f"Error: KelMora service returned HTTP 400: Batch step 1 failed: {refused}\n"))
        self.assertEqual(json.loads(out)["steps"][0]["error"], refused)
        self.assertEqual(self.keys_down(keys), [])

        # A step name that is none of the service's: the names it knows, and the one likely meant.
        status, out, err = self.kelmora("batch", self.udid, "--step", "tapp --x 1 --y 1")
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("Error: Unsupported service batch step `tapp`. Did you mean `tap`? Steps: "), err)
        self.assertEqual(err.split(" Steps: ")[1].rstrip(".\n").split(", "), [
            "app-switcher", "assert", "assert-not", "assertNot", "back", "button", "crown", "dismiss-keyboard",
            "gesture", "home", "key", "key-combo", "key-sequence", "launch", "open-url", "rotate-left", "rotate-right",
            "scroll-until-visible", "scrollUntilVisible", "sleep", "swipe", "tap", "toggle-appearance", "touch", "type",
            "wait-for", "wait-for-not", "waitFor", "waitForNot"])

    def test_a_flow_runs_its_commands_and_reports_them(self):
        flow = os.path.join(self.work, "login.yaml")
        with open(flow, "w") as f:
            f.write(textwrap.dedent("""\
                appId: com.example.login
                ---
                - launchApp
                - tapOn:
                    id: login.user
                - inputText: alice
                - eraseText: 2
                - assertVisible: Sign.in
                - tapOn: Sign in
                - waitForAnimationToEnd: 10
                - assertVisible:
                    id: welcome.title
                - assertNotVisible:
                    id: login.signIn
                - scrollUntilVisible:
                    element:
                      id: welcome.signOut
                - swipe: UP
                - swipe:
                    start: 50%, 80%
                    end: 50%, 40%
                - pressKey: Home
                - openLink: https://example.com/notes?a=1&b=two
                - tapOn: {id: no.such.element, timeout: 100}
                - takeScreenshot: after
                """))
        status, out, err = self.kelmora("maestro", "test", self.udid, flow, "--continue-on-error")
        self.assertEqual(status, 1, err)
        self.assertEqual(err, "Error: Maestro-compatible flow failed.\n")
        report = json.loads(out)
        self.assertFalse(report["ok"])
        self.assertEqual(report["udid"], self.udid)
        self.assertEqual(report["flow"], flow)
        self.assertEqual(report["artifactsDir"], "kelmora-artifacts/login")
        self.assertTrue(os.path.isdir(os.path.join(self.work, "kelmora-artifacts", "login")))
        steps = report["steps"]
        self.assertEqual([s["command"] for s in steps],
                         ["launchApp", "tapOn", "inputText", "eraseText", "assertVisible", "tapOn",
                          "waitForAnimationToEnd", "assertVisible", "assertNotVisible", "scrollUntilVisible", "swipe",
                          "swipe", "pressKey", "openLink", "tapOn", "takeScreenshot"])
        self.assertTrue(all(s["ok"] for s in steps[:14]), steps)
        self.assertEqual(steps[0]["detail"], {"bundleId": "com.example.login"})
        self.assertEqual(steps[13]["detail"], {"url": "https://example.com/notes?a=1&b=two"})
        harness.wait_for(self, lambda: self.foreground() == ("browser", "https://example.com/notes?a=1&b=two"))
        self.assertRegex(steps[14]["error"],
                         r'^KelMora service returned HTTP 404: \{"error":"No accessibility element matched '
                         r'\{\\"id\\":\\"no\.such\.element\\",\\"innermost\\":true,\\"onScreen\\":true,\\"regex\\":false\} on ' + self.udid + r' after \d+ ms\."\}$')
        # The failed command leaves a screenshot of the device, and takeScreenshot writes its own.
        artifacts = os.path.join(self.work, "kelmora-artifacts", "login")
        self.assertEqual(steps[14]["screenshot"], "kelmora-artifacts/login/failure-step-15.png")
        self.assertEqual((steps[15]["ok"], steps[15]["detail"]), (True, {"path": "kelmora-artifacts/login/after.png"}))
        self.assertEqual(sorted(os.listdir(artifacts)), ["after.png", "failure-step-15.png"])
        for name in ("after.png", "failure-step-15.png"):
            with open(os.path.join(artifacts, name), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n", name)
        self.assertEqual(report["failureCount"], 1)

    def events(self):
        return device_events(self.device_set, self.udid)

    def test_the_readme_flow_passes_twice_in_a_row(self):
        # The flow exactly as the README prints it.
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        with open(os.path.join(root, "README.md")) as f:
            readme = f.read()
        start = readme.index("```yaml\n", readme.index("A flow for the Login app")) + len("```yaml\n")
        flow = os.path.join(self.work, "flow.yaml")
        with open(flow, "w") as f:
            f.write(readme[start:readme.index("```", start)])
        shots = os.path.join(self.work, "flow-shots")
        pids = []
        for run in (1, 2):
            status, out, err = self.kelmora("maestro", "test", "--device", self.udid, flow, "--artifacts-dir", shots)
            self.assertEqual(status, 0, f"run {run}: {out}{err}")
            report = json.loads(out)
            self.assertTrue(report["ok"], report)
            self.assertEqual([s["command"] for s in report["steps"]],
                             ["launchApp", "tapOn", "inputText", "assertVisible", "tapOn", "assertVisible",
                              "takeScreenshot"])
            with open(os.path.join(self.device_set, self.udid, "data", "Library", "KelMora", "state.json")) as f:
                pids.append(json.load(f)["running"]["com.example.login"])
        # Each launchApp started the app afresh, as a new process.
        self.assertNotEqual(pids[0], pids[1])
        self.assertTrue(os.path.exists(os.path.join(shots, "welcome.png")))

    def running_pid(self):
        with open(os.path.join(self.device_set, self.udid, "data", "Library", "KelMora", "state.json")) as f:
            return json.load(f)["running"]["com.example.login"]

    def test_launch_app_clears_state_and_keeps_a_running_app_when_told(self):
        # The app's data container is its HOME; a file there is app state.
        data = simctl(self.device_set, "get_app_container", self.udid, "com.example.login", "data").strip()
        with open(f"/proc/{self.running_pid()}/environ", "rb") as f:
            self.assertIn(b"HOME=" + data.encode() + b"\0", f.read())
        os.makedirs(os.path.join(data, "Documents"), exist_ok=True)
        with open(os.path.join(data, "Documents", "session.json"), "w") as f:
            f.write("{}")
        flow = os.path.join(self.work, "options.yaml")
        with open(flow, "w") as f:
            f.write(textwrap.dedent("""\
                appId: com.example.login
                ---
                - launchApp:
                    clearState: true
                - tapOn:
                    id: login.user
                - inputText: bob
                - tapOn: Sign in
                - launchApp:
                    stopApp: false
                - assertVisible:
                    id: welcome.title
                """))
        before = self.running_pid()
        status, out, err = self.kelmora("maestro", "test", self.udid, flow)
        self.assertEqual(status, 0, out + err)
        self.assertEqual(json.loads(out)["steps"][0]["detail"], {"bundleId": "com.example.login"})
        # clearState emptied the container and started a new process; stopApp: false kept it.
        self.assertEqual(sorted(os.listdir(data)), [".com.apple.mobile_container_manager.metadata.plist"])
        self.assertNotEqual(self.running_pid(), before)

    def test_a_flow_is_checked_whole_before_its_first_command_acts(self):
        cases = [
            ("- tapOn:\n    id: login.user\n- inputText: bob\n- eraseText: 1\n- inputText: b\n- back\n",
             "Error: Maestro flow step 5 (index 4, `back`): Unsupported Maestro command `back` in this compatibility "
             "runner.\n"),
            ("- tapOn:\n    id: login.user\n- inputText: bob\n- assertVisible:\n    width: 100\n    height: 100\n",
             "Error: Maestro flow step 3 (index 2, `assertVisible`): `assertVisible` cannot honour `width` (matching by "
             "size is not supported), `height` (matching by size is not supported).\n"),
            ("- tapOn:\n    below: Sign in\n", "Error: Maestro flow step 1 (index 0, `tapOn`): `tapOn` cannot honour "
             "`below` (relational selectors are not supported).\n"),
            ("- inputText: ${USER}\n", "Error: Maestro flow step 1 (index 0, `inputText`): `${USER}` is not defined: "
             "the header's `env` does not name it.\n"),
            # Numbers past their bounds are refused, not wrapped or waited out.
            ("- tapOn: {id: login.user, repeat: 2, delay: 18446744073709551615}\n",
             "Error: Maestro flow step 1 (index 0, `tapOn`): `delay` must be a whole number of milliseconds from 0 to "
             "120000.\n"),
            ("- tapOn: {id: login.user, repeat: 18446744073709551615}\n",
             "Error: Maestro flow step 1 (index 0, `tapOn`): `repeat` must be a whole number from 1 to 1000.\n"),
            # A 20 KB text used 99,000 times through an alias is refused before it is copied.
            ("env:\n  X: &a \"" + "A" * 20000 + "\"\n  Y: [" + ",".join(["*a"] * 99000) + "]\n---\n- inputText: hi\n",
             "Error: parse Maestro flow {flow}\n\nCaused by:\n    the flow expands to more than 16777216 bytes of YAML "
             "text\n"),
        ]
        before = len(self.events())
        for text, message in cases:
            with self.subTest(flow=text):
                flow = os.path.join(self.work, "refused.yaml")
                with open(flow, "w") as f:
                    f.write(text)
                status, out, err = self.kelmora("maestro", "test", self.udid, flow)
                self.assertEqual((status, out, err), (1, "", message.replace("{flow}", flow)))
        # Only a regular file is read: a FIFO is refused at once, never waited on for a writer.
        fifo = os.path.join(self.work, "fifo.yaml")
        os.mkfifo(fifo)
        self.addCleanup(os.unlink, fifo)
        status, out, err = self.kelmora("maestro", "test", self.udid, fifo)
        self.assertEqual((status, out, err),
                         (1, "", f"Error: read Maestro flow {fifo}\n\nCaused by:\n    a FIFO, not a regular file\n"))
        # Nothing reached the device, and no artifacts directory was made.
        self.assertEqual(self.events()[before:], [])
        self.assertFalse(os.path.exists(os.path.join(self.work, "kelmora-artifacts")))

    def test_a_screenshot_that_cannot_be_written_names_its_path(self):
        flow = os.path.join(self.work, "shots.yaml")
        with open(flow, "w") as f:
            f.write("appId: com.example.login\n---\n- takeScreenshot: missing/folder/shot\n")
        status, out, err = self.kelmora("maestro", "test", self.udid, flow)
        self.assertEqual((status, err), (1, "Error: Maestro-compatible flow failed.\n"))
        step = json.loads(out)["steps"][0]
        self.assertEqual(step["error"], "write screenshot kelmora-artifacts/shots/missing/folder/shot.png: "
                                        "No such file or directory (os error 2)")

    def test_a_flow_that_cannot_be_read_prints_nothing(self):
        status, out, err = self.kelmora("maestro", "test", self.udid, os.path.join(self.work, "missing.yaml"))
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("Error: read Maestro flow "), err)
        self.assertIn("Caused by:", err)


if __name__ == "__main__":
    harness.main()
