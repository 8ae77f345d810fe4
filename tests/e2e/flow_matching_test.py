"""`kelmora maestro test` run as the built executable against a running service and a simulated
phone with the Flows fixture app: a flow's selectors reach the element an author sees on the
screen (what a field shows, elements on the screen only, the innermost of nested matches, line
breaks and letter case), a Command-V pastes the pasteboard into the focused field, and an `env`
value that is an expression is refused before the flow acts."""

import json
import os
import subprocess
import tempfile
import textwrap
import unittest

import harness
from simulated_devices import device_events, find_node, relaunch, start_with_booted_phone, walk


class FlowMatchingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_with_booted_phone(cls, "Matching Phone", "com.example.flows")

    def setUp(self):
        relaunch(self.device_set, self.udid, "com.example.flows")
        self.work = tempfile.mkdtemp(prefix="matching-", dir=self.service.dir)
        self.taps_before = len(device_events(self.device_set, self.udid, "tap"))

    def kelmora(self, *args):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.work, "TMPDIR": self.work,
               "KELMORA_LOG": "warn", "KELMORA_ACCESS_TOKEN": self.service.token, "KELMORA_DEVICE_SET": self.device_set}
        done = subprocess.run([harness.binary(), *args, "--server-url", self.service.url("/")], cwd=self.work,
                              env=env, capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def run_flow(self, commands, header="appId: com.example.flows\n"):
        """Runs the commands (YAML list text) with --continue-on-error; returns (status, report or None, stderr)."""
        flow = os.path.join(self.work, "flow.yaml")
        with open(flow, "w") as f:
            f.write(header + "---\n" + textwrap.dedent(commands))
        status, out, err = self.kelmora("maestro", "test", self.udid, flow, "--continue-on-error")
        return status, json.loads(out) if out else None, err

    def assert_steps_pass(self, commands):
        status, report, err = self.run_flow(commands)
        failed = [(s["index"], s["command"], s["error"]) for s in report["steps"] if not s["ok"]]
        self.assertEqual(failed, [], commands)
        self.assertEqual(status, 0, err)
        return report

    def tapped(self):
        """The elements tapped since the test began."""
        return [e["element"] for e in device_events(self.device_set, self.udid, "tap")[self.taps_before:]]

    def node(self, identifier):
        reply = self.service.get(f"/api/simulators/{self.udid}/accessibility-tree", timeout=60)
        self.assertEqual(reply.status, 200, reply)
        return next(filter(None, (find_node(root, "AXUniqueId", identifier) for root in reply.json()["roots"])))

    def running_pid(self):
        with open(os.path.join(self.device_set, self.udid, "data", "Library", "KelMora", "state.json")) as f:
            return json.load(f)["running"].get("com.example.flows")

    def test_text_matches_what_a_field_shows(self):
        self.assert_steps_pass("""\
            - tapOn: {id: flows.note}
            - assertVisible: Write a note
            - inputText: foo
            - assertVisible: foo
            - assertVisible: {text: foo}
            - eraseText: 1
            - assertVisible: fo
            - assertNotVisible: foo
            - pressKey: Backspace
            - assertVisible: {text: f, id: flows.note}
            """)
        self.assertEqual(self.node("flows.note").get("AXValue"), "f")

    def test_only_elements_whose_centre_is_on_the_screen_are_visible(self):
        # Past each edge: "near" keeps its frame's centre on the screen, "far" does not.
        cases = [("Left near", True), ("Left far", False), ("Right near", True), ("Right far", False),
                 ("Top near", True), ("Top far", False), ("Bottom near", True), ("Bottom far", False),
                 ("Outside", False)]
        steps = "".join(f"- {'assertVisible' if shown else 'assertNotVisible'}: {label}\n" for label, shown in cases)
        self.assert_steps_pass(steps)
        # The texts that are not visible are in the tree all the same.
        reply = self.service.get(f"/api/simulators/{self.udid}/accessibility-tree", timeout=60)
        labels = {n.get("AXLabel") for root in reply.json()["roots"] for n in walk(root)}
        self.assertEqual([label for label, _ in cases if label not in labels], [])

        # A tap picks the on-screen text over the button of the same label past the right edge,
        # and an element wholly outside the screen is never tapped.
        self.assert_steps_pass("- tapOn: Next\n")
        self.assertEqual(self.tapped(), ["nextText"])
        status, report, _ = self.run_flow("- tapOn: {text: Right far, timeout: 200}\n")
        self.assertEqual(status, 1)
        self.assertIn("No accessibility element matched", report["steps"][0]["error"])
        self.assertEqual(self.tapped(), ["nextText"])

    def test_the_innermost_of_nested_matches_is_tapped_and_counted(self):
        self.assert_steps_pass("""\
            - tapOn: Inbox
            - tapOn: {text: Inbox, index: 1}
            - assertVisible: {text: Inbox, index: 1}
            - assertNotVisible: {text: Inbox, index: 2}
            """)
        self.assertEqual(self.tapped(), ["firstLabel", "secondLabel"])

    def test_text_matches_the_whole_label_across_line_breaks_in_either_case(self):
        # Labels: "Hello\nWorld" and "Hello World\nHere is a second line".
        self.assert_steps_pass(r"""
            - assertVisible: Hello World
            - assertVisible: hello world
            - assertVisible: "Hello\\nWorld"
            - assertVisible: Hello world.*
            - assertVisible: HELLO WORLD HERE IS A SECOND LINE
            - assertVisible: "Hello[ ]World"
            - assertVisible: "Hello\\QWorld\\E|Hello\\Q World\\E"
            - assertVisible: {text: "hello world", regex: false}
            - assertNotVisible: {text: "Hello.World", regex: false}
            - assertNotVisible: Hello
            - assertNotVisible: World
            - tapOn: Hello World
            """)
        self.assertEqual(self.tapped(), ["twoLines"])

    def test_command_v_pastes_the_pasteboard_into_the_focused_field(self):
        for args in (("tap", "--id", "flows.note"), ("type", "ab"), ("pasteboard", "set", "pasted text"),
                     ("key-combo", "--modifiers", "cmd", "--key", "v")):
            status, out, err = self.kelmora(*args, "--device", self.udid)
            self.assertEqual(status, 0, f"{args}: {out}{err}")
        harness.wait_for(self, lambda: self.node("flows.note").get("AXValue") == "abpasted text")
        # Control-V is not a paste: nothing changes, and no letter is typed either.
        status, _, err = self.kelmora("key-combo", "--modifiers", "ctrl", "--key", "v", "--device", self.udid)
        self.assertEqual(status, 0, err)
        self.assertEqual(self.node("flows.note").get("AXValue"), "abpasted text")

    def test_an_env_value_that_is_an_expression_is_refused_before_the_flow_acts(self):
        header = "appId: ${APP_ID}\nenv:\n  APP_ID: ${APP_ID || 'com.example.default'}\n"
        before = self.running_pid()
        status, report, err = self.run_flow("- launchApp\n", header)
        self.assertEqual((status, report), (1, None))
        self.assertIn("The flow header's `env` entry `APP_ID`: `${APP_ID || 'com.example.default'}` is an expression",
                      err)
        self.assertEqual(self.running_pid(), before)
        # A value that names an entry above it is filled in.
        status, report, err = self.run_flow("- launchApp\n", "appId: ${APP}\nenv:\n  BASE: com.example\n"
                                                             "  APP: ${BASE}.flows\n")
        self.assertEqual(status, 0, err)
        self.assertEqual(report["steps"][0]["detail"], {"bundleId": "com.example.flows"})


if __name__ == "__main__":
    harness.main()
