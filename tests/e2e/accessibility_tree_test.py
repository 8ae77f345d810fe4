"""GET /api/simulators/{udid}/accessibility-tree through the built service and curl, against a
simulated iPhone booted by the service (its warm-up included) with the Login fixture app in
front: the envelope and node keys, maxDepth, includeHidden, interactiveOnly, every source name
and alias (no in-app inspector is found, so each is served by the native tree), the refusals
of an unknown source and of the Android source on an iOS device, and the answer for an Android
id. Prints one line per request."""

import json
import tempfile
import unittest

import harness
from simulated_devices import IOS, accessibility_apps, short_device_set, simctl, simdevice, walk

SE = "com.apple.CoreSimulator.SimDeviceType.iPhone-SE-3rd-generation"
ENVELOPE = {"availableSources", "roots", "source"}
# Keys every native node carries; label-like keys are present only where the element has them.
NODE_KEYS = {"AXFrame", "children", "enabled", "focused", "frame", "hidden", "pid", "role", "type"}
SOURCES = ["auto", "", "tesselweaver", "TW", "react-native", "reactnative", "rn", "flutter", "fl", "swiftui",
           "Swift-UI", "uikit", "in-app-inspector", "native-ax", "ax", "native-accessibility"]


def depth(node):
    return 1 + max((depth(c) for c in node.get("children", [])), default=-1)


class AccessibilityTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device_set = short_device_set(cls)
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.device_set, "KELMORA_LOG": "warn"})
        cls.udid = simdevice(cls.device_set, "create", "Tree Phone", SE, IOS)
        cls.addClassCleanup(lambda: simdevice(cls.device_set, "shutdown", cls.udid))
        cls.apps = accessibility_apps(tempfile.mkdtemp(prefix="kelmora-ax-apps-", dir=cls.service.dir))

    def curl(self, method, path, body=None):
        args = ["-X", method, "-H", f"x-kelmora-token: {self.service.token}", "-H", f"Origin: {self.service.origin()}"]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        return harness.curl(args + [self.service.url(path)])

    def simctl(self, *args):
        return simctl(self.device_set, *args)

    def tree(self, query="", udid=None, status=200):
        path = f"/api/simulators/{udid or self.udid}/accessibility-tree" + (f"?{query}" if query else "")
        reply = self.curl("GET", path)
        print(f"GET {path.split('/')[-1]:<60} {reply.status} {reply.body[:100].decode(errors='replace')}", flush=True)
        self.assertEqual(reply.status, status, reply)
        return reply.json() if reply.header("content-type") == "application/json" else reply.body.decode()

    def app_root(self, snapshot):
        roots = [r for r in snapshot["roots"] if r.get("AXLabel") == "Login"]
        self.assertEqual(len(roots), 1, [r.get("AXLabel") for r in snapshot["roots"]])
        return roots[0]

    def test_tree_of_the_app_in_front(self):
        booted = self.curl("POST", f"/api/simulators/{self.udid}/boot")
        self.assertEqual(booted.status, 200, booted)
        # The home screen is a tree too: one button per installed app.
        installed = self.curl("POST", f"/api/simulators/{self.udid}/install", {"appPath": self.apps["com.example.login"]})
        self.assertEqual(installed.status, 200, installed)
        home = self.tree("source=native-ax")
        self.assertEqual(home["roots"][0]["AXLabel"], "SpringBoard")
        self.assertTrue(any(n.get("AXLabel") == "Login" and n["type"] == "Button" for n in walk(home["roots"][0])))

        self.simctl("launch", self.udid, "com.example.login")
        # The service did not see the launch; the next install drops the cached trees and warms
        # them again with the app in front.
        installed = self.curl("POST", f"/api/simulators/{self.udid}/install", {"appPath": self.apps["com.example.options"]})
        self.assertEqual(installed.status, 200, installed)
        full = self.tree("source=native-ax&maxDepth=40")
        self.assertEqual(set(full), ENVELOPE)
        self.assertEqual((full["source"], full["availableSources"]), ("native-ax", ["native-ax"]))
        root = self.app_root(full)
        self.assertEqual((root["role"], root["type"]), ("AXApplication", "Application"))
        self.assertEqual(root["AXFrame"], "{{0, 0}, {375, 667}}")
        for node in walk(root):
            self.assertLessEqual(NODE_KEYS, set(node), node)
            self.assertEqual(set(node["frame"]), {"x", "y", "width", "height"})
            for key in ("enabled", "hidden", "focused"):
                self.assertIsInstance(node[key], bool)
        by_label = {n.get("AXLabel"): n for n in walk(root)}
        sign_in = by_label["Sign in"]
        self.assertEqual((sign_in["type"], sign_in["AXUniqueId"]), ("Button", "login.signIn"))
        self.assertEqual(sign_in["frame"], {"x": 20, "y": 280, "width": 335, "height": 50})
        self.assertIs(by_label["Forgot password"]["enabled"], False)
        self.assertIs(by_label["Debug build"]["hidden"], True)

        # maxDepth: the roots' children carry empty children, nothing deeper.
        shallow = self.tree("source=native-ax&maxDepth=1")
        self.assertEqual(depth(self.app_root(shallow)), 1)
        self.assertTrue(all(c["children"] == [] for c in self.app_root(shallow)["children"]))
        self.assertEqual(depth(self.app_root(self.tree("source=ax&maxDepth=0"))), 0)

        # includeHidden is recorded on the native path; interactiveOnly keeps what a user can act on.
        hidden = self.tree("source=native-ax&includeHidden=true")
        self.assertIs(hidden["includeHidden"], True)
        self.assertNotIn("includeHidden", self.tree("source=native-ax&includeHidden=false"))
        interactive = self.tree("interactiveOnly=true&maxDepth=8")
        self.assertIs(interactive["interactiveOnly"], True)
        self.assertEqual(interactive["source"], "native-ax")
        kept = {n.get("AXLabel") for n in walk(self.app_root(interactive))}
        self.assertLessEqual({"User name", "Password", "Remember me", "Sign in", "Forgot password"}, kept)
        self.assertFalse(kept & {"Sign In", "Debug build"}, kept)  # a static text, a hidden element
        self.assertEqual(self.tree("source=native-ax&interactiveOnly=true&maxDepth=8")["roots"], interactive["roots"])

        # Every other source finds no in-app inspector and answers with the native tree.
        for source in SOURCES:
            snapshot = self.tree(f"source={source}&maxDepth=1")
            self.assertEqual((snapshot["source"], snapshot["availableSources"]), ("native-ax", ["native-ax"]), source)
            self.assertNotIn("fallbackReason", snapshot, source)
            self.assertEqual(snapshot["roots"], shallow["roots"], source)

    def test_refusals(self):
        # The handler refuses these; it runs for a booted device.
        self.assertEqual(self.curl("POST", f"/api/simulators/{self.udid}/boot").status, 200)
        cases = [
            ("source=bogus", 400, {"error": "Unsupported accessibility hierarchy source `bogus`."}),
            ("source=%20Native%20", 400, {"error": "Unsupported accessibility hierarchy source `native`."}),
            ("source=android-uiautomator", 400,
             {"error": "`android-uiautomator` source is only available for Android emulator IDs."}),
        ]
        for query, status, body in cases:
            self.assertEqual(self.tree(query, status=status), body)
        for query in ("maxDepth=-1", "maxDepth=1.5", "includeHidden=1", "interactiveOnly=yes", "source=ax&source=ax"):
            self.assertTrue(self.tree(query, status=400).startswith("Failed to deserialize query string"), query)
        # This service has no Android SDK: no Android id names a device, whatever the source.
        for query in ("source=android-uiautomator", "source=bogus"):
            answer = self.tree(query, udid="android:Pixel_8", status=404)
            self.assertIn("Android SDK binary not found", answer["error"], (query, answer))


if __name__ == "__main__":
    harness.main()
