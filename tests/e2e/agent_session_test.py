"""One session of an automated agent with the built executable: it finds the booted phone with
`list`, opens the Login fixture app, reads the screen as agent text, taps what it read there (by
element reference, by identifier, by point), types, waits for what the taps made appear, takes a
screenshot, runs a batch from standard input and a flow file, and touches the screen in its own
process. Every output is parsed as the agent would parse it, and every command's effect is
checked where the device shows it: the device host's event log, the tree and the screen.

The agent names no service: the executable finds the running `service run` through the
service record in its HOME (and reads the access token from there), as after `kelmora` started
one. Timing belongs to bench/cli, not to these assertions."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import unittest

import harness
import png_probe
from simulated_devices import device_events, start_with_booted_phone

APP = "com.example.login"
# One element line of the agent outline: reference, role, #identifier, ": label", " = value",
# " @x,y wxh", " actions=...", state words.
NODE_LINE = re.compile(r"^(?P<indent>(?:  )*)- @e(?P<ref>\d+) (?P<role>\S+)(?: #(?P<id>[^\s:]+))?(?:: (?P<label>.*?))?"
                       r"(?: = (?P<value>.*?))?(?: @(?P<x>-?[\d.]+),(?P<y>-?[\d.]+) (?P<w>[\d.]+)x(?P<h>[\d.]+))?"
                       r"(?: actions=(?P<actions>\S+))?(?: (?P<state>[a-z,]+))?$")
WELCOME_GREEN = (0x2E, 0x7D, 0x32)


def overlay_bin():
    return os.path.join(os.path.dirname(os.path.dirname(harness.binary())), "share", "kelmora", "platform", "bin")


class Outline:
    """The agent text of `describe --format agent`: its header lines and one entry per element."""

    def __init__(self, text):
        lines = text.splitlines()
        self.header = [line for line in lines if not line.lstrip().startswith("- @e")]
        self.elements = []
        for line in lines[len(self.header):]:
            match = NODE_LINE.match(line)
            if not match:
                raise AssertionError(f"not an element line: {line!r}")
            self.elements.append(match.groupdict())

    def by_id(self, identifier):
        return next((e for e in self.elements if e["id"] == identifier), None)

    def centre(self, identifier):
        """The centre of the element's frame, in screen points."""
        e = self.by_id(identifier)
        return float(e["x"]) + float(e["w"]) / 2, float(e["y"]) + float(e["h"]) / 2


class AgentSessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The service writes its record into its own HOME; the copy the option asks for is unused.
        copy = tempfile.mkdtemp(prefix="agent-meta-")
        cls.addClassCleanup(shutil.rmtree, copy, ignore_errors=True)
        start_with_booted_phone(cls, "Agent Phone", APP, args=["--metadata-path", os.path.join(copy, "service.json")])
        cls.record = os.path.join(cls.service.home, ".kelmora", "service.json")
        if not os.path.exists(cls.record):
            raise AssertionError("the service wrote no record for the command line to find")

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="agent-", dir=self.service.dir)

    def agent_env(self):
        """The agent's environment: no service URL, no token, the service's HOME."""
        return {"PATH": overlay_bin() + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.service.home,
                "TMPDIR": self.work, "KELMORA_LOG": "warn", "KELMORA_DEVICE_SET": self.device_set}

    def agent(self, *args, stdin=None, text=True):
        """Runs the executable as the agent does."""
        done = subprocess.run([harness.binary(), *args], cwd=self.work, env=self.agent_env(), input=stdin,
                              capture_output=True, text=text, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def ok(self, *args, **kwargs):
        status, out, err = self.agent(*args, **kwargs)
        self.assertEqual((status, err), (0, ""), f"kelmora {' '.join(args)}\n{out}")
        return out

    def acknowledged(self, action, *args):
        """Runs a device command whose output is the acknowledgement; checks and returns it."""
        answer = json.loads(self.ok(action, *args))
        self.assertEqual(answer, {"action": action, "ok": True, "udid": self.udid})
        return answer

    def outline(self):
        return Outline(self.ok("snapshot", self.udid, "-i", "--format", "agent"))

    def outline_with(self, identifier):
        return harness.wait_for(self, lambda: (o := self.outline()).by_id(identifier) and o, timeout=30)

    def value_of(self, identifier):
        compact = json.loads(self.ok("describe", "--device", self.udid, "--format", "compact-json"))
        stack = list(compact["roots"])
        while stack:
            node = stack.pop()
            if node.get("id") == identifier:
                return node.get("value")
            stack.extend(node.get("children", []))
        raise AssertionError(f"{identifier} is not on the screen: {compact}")

    def assert_value(self, identifier, expected):
        """The element shows `expected` in the tree the service answers right after the input, also
        when this process typed it: the service is told, and does not answer from a tree it read
        before."""
        self.assertEqual(self.value_of(identifier), expected)

    def events(self):
        return device_events(self.device_set, self.udid)

    def since(self, mark, kind, count):
        """The device host's events of type `kind` after its first `mark` events, once there are
        `count` of them (the host may log an input just after the command that sent it ended)."""
        pick = lambda: [e for e in self.events()[mark:] if e["type"] == kind]
        harness.wait_for(self, lambda: len(pick()) >= count)
        return pick()

    def assert_tapped(self, mark, *elements):
        """The device host saw exactly these elements tapped after its first `mark` events."""
        self.assertEqual([e["element"] for e in self.since(mark, "tap", len(elements))], list(elements))

    def test_an_agent_session_from_the_list_to_a_flow(self):
        # The list names the booted phone; the agent takes its udid from there.
        out = self.ok("list")
        self.assertEqual(out.count("\n"), 1)
        phones = [s for s in json.loads(out)["simulators"] if s.get("name") == "Agent Phone"]
        self.assertEqual([(s["udid"], s["isBooted"], s["state"]) for s in phones], [(self.udid, True, "Booted")])

        launched = json.loads(self.ok("launch", self.udid, APP))
        self.assertEqual((launched["ok"], launched["bundleId"]), (True, APP))

        # The agent text of the interactive elements: a header, then one referenced line per
        # element in pre-order; these references are what `tap` takes.
        screen = self.outline_with("login.user")
        self.assertEqual(screen.header, ["source: native-ax", "available: native-ax"])
        self.assertEqual([e["id"] for e in screen.elements],
                         [None, "login.user", "login.password", "login.remember", "login.signIn", "login.forgot"])
        # The whole tree's outline (static texts too) gives every element the same reference.
        whole = Outline(self.ok("describe", self.udid, "--format", "agent"))
        self.assertEqual([int(e["ref"]) for e in whole.elements], list(range(1, len(whole.elements) + 1)))
        self.assertIn(("StaticText", "Sign In"), [(e["role"], e["label"]) for e in whole.elements])
        for element in screen.elements[1:]:
            self.assertEqual(whole.by_id(element["id"])["ref"], element["ref"], element)
        mark = len(self.events())
        self.acknowledged("tap", self.udid, f"@e{whole.by_id('login.password')['ref']}")
        self.assert_tapped(mark, "password")
        status, out, err = self.agent("tap", self.udid, f"@e{len(whole.elements) + 1}")
        self.assertEqual((status, out), (1, ""))
        self.assertIn(f"Error: Element reference @e{len(whole.elements) + 1} is not in the tree on the screen, "
                      f"which has {len(whole.elements)} elements", err)
        user, sign_in = screen.by_id("login.user"), screen.by_id("login.signIn")
        self.assertEqual((user["role"], user["label"]), ("TextField", "User name"))
        self.assertEqual((sign_in["role"], sign_in["label"]), ("Button", "Sign in"))
        self.assertEqual(screen.by_id("login.forgot")["state"], "disabled")

        # A reference from the outline taps that element; typing then goes into it.
        mark = len(self.events())
        self.acknowledged("tap", self.udid, f"@e{user['ref']}")
        self.assert_tapped(mark, "user")
        mark = len(self.events())
        self.value_of("login.user")  # the service keeps this tree for a while
        self.acknowledged("type", self.udid, "alice")
        keys = self.since(mark, "key", 10)
        self.assertEqual([e["keyCode"] for e in keys if e["direction"] == "down"], [4, 15, 12, 6, 8])
        self.assert_value("login.user", "alice")

        # An identifier read in the outline taps the button; the next screen is waited for.
        mark = len(self.events())
        self.acknowledged("tap", "--id", "login.signIn", "--device", self.udid)
        self.assert_tapped(mark, "signIn")
        answer = json.loads(self.ok("wait-for", self.udid, "--label", "Welcome"))
        self.assertEqual((answer["action"], answer["match"]["id"]), ("waitFor", "welcome.title"))

        # The title is a static text: a wait by its identifier finds it in the first tree that
        # shows it. (A wait that read only the interactive elements would still be waiting 15 s
        # on, when the title goes, and its last read after the time-out would miss it.)
        wait = harness.popen([harness.binary(), "wait-for", self.udid, "--id", "welcome.title", "--timeout-ms",
                              "20000"], cwd=self.work, env=self.agent_env(), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        try:
            wait.wait(15)
        except subprocess.TimeoutExpired:
            self.acknowledged("tap", "--id", "welcome.signOut", "--device", self.udid)
        out, err = wait.communicate(timeout=60)
        self.assertEqual((wait.returncode, err), (0, ""), out)
        self.assertEqual(json.loads(out)["match"]["id"], "welcome.title")

        # The screenshot is the device's whole display, showing the green welcome screen.
        listed = json.loads(self.ok("list", "--format", "json"))["simulators"]
        display = next(s for s in listed if s["udid"] == self.udid)["privateDisplay"]
        shot = json.loads(self.ok("screenshot", self.udid, "-o", "shot.png"))
        self.assertEqual(shot, {"action": "screenshot", "ok": True, "output": "shot.png", "udid": self.udid})
        with open(os.path.join(self.work, "shot.png"), "rb") as f:
            image = png_probe.read(f.read())
        self.assertEqual((image.width, image.height), (display["displayWidth"], display["displayHeight"]))
        background = image.pixel(image.width // 2, image.height * 3 // 4)
        self.assertTrue(all(abs(a - b) <= 8 for a, b in zip(background, WELCOME_GREEN)), background)

        # A batch from standard input: sign out, wait for the form, type into the name field.
        script = textwrap.dedent("""\
            # back to the form, and more of the name
            tap --id welcome.signOut
            wait-for --id login.user --timeout-ms 5000
            tap --id login.user
            type bob --delay-ms 0
            """)
        mark = len(self.events())
        report = json.loads(self.ok("batch", self.udid, "--stdin", stdin=script))
        self.assertEqual((report["ok"], report["failureCount"]), (True, 0), report)
        self.assertEqual([(s["index"], s["ok"]) for s in report["steps"]], [(i, True) for i in range(4)])
        self.assert_tapped(mark, "signOut", "user")
        self.assert_value("login.user", "alicebob")

        # A flow file: sign in again, check the welcome screen, keep a screenshot of it.
        with open(os.path.join(self.work, "flow.yaml"), "w") as f:
            f.write(textwrap.dedent(f"""\
                appId: {APP}
                ---
                - tapOn:
                    id: login.signIn
                - assertVisible: Welcome
                - assertNotVisible: Sign in
                - takeScreenshot: welcome
                """))
        mark = len(self.events())
        report = json.loads(self.ok("maestro", "test", self.udid, "flow.yaml"))
        self.assertEqual((report["ok"], report["failureCount"], report["udid"]), (True, 0, self.udid), report)
        self.assertEqual([(s["command"], s["ok"]) for s in report["steps"]],
                         [("tapOn", True), ("assertVisible", True), ("assertNotVisible", True),
                          ("takeScreenshot", True)])
        self.assertEqual(report["steps"][3]["detail"], {"path": "kelmora-artifacts/flow/welcome.png"})
        with open(os.path.join(self.work, "kelmora-artifacts", "flow", "welcome.png"), "rb") as f:
            self.assertEqual(png_probe.read(f.read()).width, display["displayWidth"])
        self.assert_tapped(mark, "signIn")

        # In its own process: a touch down and up on the sign-out button (screen points from the
        # outline), then a tap at the point of the sign-in button.
        screen = self.outline_with("welcome.signOut")
        width, height = float(screen.elements[0]["w"]), float(screen.elements[0]["h"])  # the app's root
        x, y = screen.centre("welcome.signOut")
        mark = len(self.events())
        self.acknowledged("touch", self.udid, f"{x:g}", f"{y:g}", "--down", "--up", "--delay-ms", "20")
        touches = self.since(mark, "touch", 2)
        self.assertEqual([e["phase"] for e in touches], ["began", "ended"])
        for touch in touches:
            self.assertAlmostEqual(touch["x"], x / width, places=6)
            self.assertAlmostEqual(touch["y"], y / height, places=6)
        self.assert_tapped(mark, "signOut")
        x, y = self.outline_with("login.signIn").centre("login.signIn")
        mark = len(self.events())
        self.acknowledged("tap", self.udid, f"{x:g}", f"{y:g}")
        self.assert_tapped(mark, "signIn")
        self.assertEqual(json.loads(self.ok("wait-for", self.udid, "--label", "Welcome"))["match"]["id"],
                         "welcome.title")


if __name__ == "__main__":
    harness.main(recorded_services=True)
