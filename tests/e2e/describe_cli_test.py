"""`kelmora describe`, `wait-for`, `assert` and `back` as the built executable runs them against a
service and a simulated phone with the Login fixture app in front: the three output formats of
the tree (parsed and checked against the tree the service serves), the in-process road without
any service, the element waits and assertions that pass and that fail, the back navigation, and
the exit statuses 0, 1 (with the "Error: ..." report) and 2 (refused by the parser)."""

import json
import os
import re
import subprocess
import unittest

import harness
from simulated_devices import device_events, find_node, simctl, start_with_booted_phone, walk

NODE_LINE = re.compile(r"^(?P<indent>(?:  )*)- @e(?P<n>\d+) (?P<role>\S+)(?: #(?P<id>[^:\s]+))?(?P<rest>.*)$")


def sorted_keys(pairs):
    """object_pairs_hook that refuses an object whose keys are not in ascending order."""
    keys = [k for k, _ in pairs]
    if keys != sorted(keys):
        raise AssertionError(f"keys out of order: {keys}")
    return dict(pairs)


class DescribeCliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_with_booted_phone(cls, "Describe Phone", "com.example.login")
        simctl(cls.device_set, "launch", cls.udid, "com.example.login")

    def setUp(self):
        self.work = os.path.join(self.service.dir, "cli")
        os.makedirs(self.work, exist_ok=True)

    def kelmora(self, *args, service=True, timeout=120):
        """Runs the executable; with `service` it is pointed at the running service."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.work, "TMPDIR": self.work,
               "KELMORA_LOG": "warn", "KELMORA_DEVICE_SET": self.device_set}
        if service:
            env["KELMORA_SERVER_URL"] = self.service.url("/")
            env["KELMORA_ACCESS_TOKEN"] = self.service.token
        done = subprocess.run([harness.binary(), *args], cwd=self.work, env=env, capture_output=True, text=True,
                              timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def ok(self, *args, **kwargs):
        status, out, err = self.kelmora(*args, **kwargs)
        self.assertEqual((status, err), (0, ""))
        return out

    def failure(self, *args, **kwargs):
        """The error report of a command that must fail with status 1 and print nothing."""
        status, out, err = self.kelmora(*args, **kwargs)
        self.assertEqual((status, out), (1, ""), err)
        self.assertTrue(err.startswith("Error: ") and err.endswith("\n"), err)
        return err

    def wait_for_login_screen(self):
        harness.wait_for(self, lambda: any(find_node(r, "AXUniqueId", "login.user")
                                           for r in json.loads(self.ok("describe", self.udid))["roots"]), timeout=30)

    def test_the_three_formats_show_the_same_tree(self):
        self.wait_for_login_screen()
        tree = json.loads(self.ok("describe", self.udid), object_pairs_hook=sorted_keys)
        self.assertEqual(tree["source"], "native-ax")
        nodes = [n for root in tree["roots"] for n in walk(root)]

        out = self.ok("snapshot", self.udid, "--format", "compact-json")
        self.assertEqual(out.count("\n"), 1)
        self.assertTrue(out.endswith("\n"))
        compact = json.loads(out, object_pairs_hook=sorted_keys)
        self.assertEqual(compact["source"], "native-ax")
        self.assertEqual(compact["availableSources"], tree["availableSources"])
        compact_nodes = [n for root in compact["roots"] for n in walk(root)]
        self.assertEqual(len(compact_nodes), len(nodes))
        user = next(n for n in compact_nodes if n.get("id") == "login.user")
        self.assertEqual(user["role"], "TextField")
        self.assertEqual(user["label"], "User name")
        self.assertEqual(len(user["frame"]), 4)
        self.assertTrue(next(n for n in compact_nodes if n.get("id") == "login.debug")["hidden"])
        self.assertFalse(next(n for n in compact_nodes if n.get("id") == "login.forgot")["enabled"])

        lines = self.ok("describe", self.udid, "--format", "agent").splitlines()
        self.assertEqual(lines[0], "source: native-ax")
        self.assertTrue(lines[1].startswith("available: native-ax"), lines)
        matched = [NODE_LINE.match(line) for line in lines[2:]]
        self.assertTrue(all(matched), lines)
        self.assertEqual([int(m["n"]) for m in matched], list(range(1, len(nodes) + 1)))
        by_id = {m["id"]: m for m in matched if m["id"]}
        frame = find_node(tree["roots"][0], "AXUniqueId", "login.signIn")["frame"]
        self.assertEqual(by_id["login.signIn"]["role"], "Button")
        self.assertIn(f": Sign in @{frame['x']:g},{frame['y']:g} {frame['width']:g}x{frame['height']:g}",
                      by_id["login.signIn"]["rest"])
        self.assertTrue(by_id["login.forgot"]["rest"].endswith(" disabled"))
        self.assertTrue(by_id["login.debug"]["rest"].endswith(" hidden"))
        # The app's elements sit one level below its root; no line is deeper than one below the last.
        self.assertEqual((matched[0]["indent"], by_id["login.user"]["indent"]), ("", "  "))
        self.assertTrue(all(len(b["indent"]) <= len(a["indent"]) + 2 for a, b in zip(matched, matched[1:])))

    def test_the_query_options_reach_the_service(self):
        self.wait_for_login_screen()
        flat = json.loads(self.ok("describe", self.udid, "-i", "--max-depth", "500"))
        self.assertTrue(flat["interactiveOnly"])
        ids = {n.get("AXUniqueId") for root in flat["roots"] for n in walk(root)}
        self.assertIn("login.signIn", ids)
        self.assertNotIn("login.debug", ids)
        shallow = json.loads(self.ok("describe", self.udid, "--max-depth", "0"))
        self.assertTrue(all(not r.get("children") for r in shallow["roots"]), shallow)
        # A point goes to the point route; Android's source is no in-app source.
        frame = find_node(json.loads(self.ok("describe", self.udid))["roots"][0], "AXUniqueId", "login.signIn")["frame"]
        at = json.loads(self.ok("describe", self.udid, "--point",
                                f"{frame['x'] + 5},{frame['y'] + 5}", "--source", "android-uiautomator"))
        self.assertTrue(any(find_node(r, "AXUniqueId", "login.signIn") for r in at["roots"]), at)

    def test_direct_reads_the_device_without_a_service(self):
        self.wait_for_login_screen()
        env_free = {"service": False}
        tree = json.loads(self.ok("describe", self.udid, "--direct", **env_free))
        self.assertEqual(tree["source"], "native-ax")
        self.assertTrue(any(find_node(r, "AXUniqueId", "login.user") for r in tree["roots"]))
        flat = json.loads(self.ok("describe", "--device", self.udid, "--direct", "--interactive", **env_free))
        self.assertTrue(flat["interactiveOnly"])
        ids = {n.get("AXUniqueId") for root in flat["roots"] for n in walk(root)}
        self.assertIn("login.signIn", ids)
        self.assertNotIn("login.debug", ids)
        agent = self.ok("describe", self.udid, "--direct", "--format", "agent", "--source", "auto", **env_free)
        self.assertIn(" #login.user: User name", agent)

    def test_describe_refusals(self):
        in_app = ("Error: The `{}` hierarchy source requires a running KelMora service. Start it with "
                  "`kelmora service start --port 4311`, or use --source native-ax.\n")
        self.assertEqual(self.failure("describe", self.udid, "--direct", "--source", "in-app-inspector",
                                      service=False), in_app.format("uikit"))
        self.assertEqual(self.failure("describe", self.udid, "--point", "10,20", "--source", "swiftui"),
                         in_app.format("swiftui"))
        # The service refuses Android's source for a simulator: that is the error, unless the
        # source is auto, which falls back to the native tree.
        err = self.failure("describe", self.udid, "--source", "android-uiautomator")
        self.assertTrue(err.startswith("Error: KelMora service returned HTTP 4"), err)
        for args in (["describe", "--format", "yaml"], ["describe", "--max-depth", "-1"], ["describe", "--point", "1"]):
            with self.subTest(args):
                status, out, err = self.kelmora(*args, self.udid)
                self.assertEqual((status, out), (2, ""), err)
                self.assertTrue(err.startswith("error: "), err)

    def test_wait_for_and_assert(self):
        self.wait_for_login_screen()
        answer = json.loads(self.ok("wait-for", self.udid, "--label", "Sign in", "--timeout-ms", "5000"))
        self.assertEqual(answer["action"], "waitFor")
        self.assertEqual(answer["match"]["id"], "login.signIn")
        answer = json.loads(self.ok("assert", "--id", "login.user", "--device", self.udid, "--type", "TextField"))
        self.assertEqual(answer["action"], "assert")
        self.assertEqual(answer["match"]["label"], "User name")
        self.ok("wait", self.udid, "--index", "0", "--timeout-ms", "0")

        err = self.failure("wait-for", self.udid, "--label", "No such element", "--timeout-ms", "300",
                           "--poll-interval-ms", "50")
        self.assertTrue(err.startswith("Error: KelMora service returned HTTP 4"), err)
        self.assertIn('"error"', err)
        err = self.failure("assert", self.udid, "--value", "nothing", "--timeout-ms", "0")
        self.assertTrue(err.startswith("Error: KelMora service returned HTTP 4"), err)
        self.assertEqual(self.failure("wait-for", self.udid, "--source", "auto"),
                         "Error: wait-for requires a selector flag.\n")
        self.assertEqual(self.failure("assert", self.udid), "Error: assert requires a selector flag.\n")
        for args in (["wait-for", "--index", "-1"], ["assert", "--timeout-ms", "soon"], ["wait-for", "--source", "x"]):
            with self.subTest(args):
                status, out, err = self.kelmora(*args, self.udid)
                self.assertEqual((status, out), (2, ""), err)

    def touches(self):
        return device_events(self.device_set, self.udid, "touch")

    def test_back_swipes_from_the_edge_unless_told_not_to(self):
        self.wait_for_login_screen()
        err = self.failure("back", self.udid, "--timeout-ms", "200", "--no-fallback-swipe")
        self.assertTrue(err.startswith("Error: KelMora service returned HTTP 4"), err)
        touches = len(self.touches())
        answer = json.loads(self.ok("back", self.udid, "--timeout-ms", "200", "--poll-interval-ms", "50"))
        self.assertEqual((answer["action"], answer["method"]), ("back", "edgeSwipe"))
        swipe = harness.wait_for(self, lambda: len(got := self.touches()[touches:]) >= 2 and got)
        self.assertLess(swipe[0]["x"], swipe[-1]["x"])


if __name__ == "__main__":
    harness.main()
