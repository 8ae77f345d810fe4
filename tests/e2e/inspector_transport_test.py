"""In-app inspector agents over each carrier, through the built service: the Profile fixture app
on a booted simulated iPhone runs its test agent over a WebSocket to the hub, by long polling,
or on a loopback port (in 47370-47402, or another port that `lsof` and `ps` tie to the
simulator). Each is found for its simulator; POST /api/simulators/{udid}/inspector/request
reaches it; the accessibility tree serves its hierarchy for every framework source and lists it
in `auto`'s available sources. Takes the inspector_ports lock."""

import unittest

import harness
import inspector_support as inspect
from inspector_support import Simulator, api, proxy, tree, wait_for_agent, walk

REFUSED = "Unsupported inspector proxy method `{}`."


class CarrierTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(cls)
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.sim.device_set, "KELMORA_LOG": "warn"})

    def tearDown(self):
        self.sim.terminate()

    def check_agent(self, mode, transport, framework, **settings):
        pid = self.sim.launch(mode, self.service, framework=framework, **settings)
        first = wait_for_agent(self, self.service, self.sim.udid, pid)
        info = first["result"]
        self.assertEqual((info["bundleIdentifier"], info["bundleName"], info["protocolVersion"]),
                         (inspect.PROFILE, "Profile", "1"))
        metadata = first["inspector"]
        self.assertEqual((metadata["transport"], metadata["processIdentifier"], metadata["bundleIdentifier"],
                          metadata["host"]), (transport, pid, inspect.PROFILE, "127.0.0.1"))

        # Allowed methods reach the agent (here an echo), the method trimmed; others are refused.
        echoed = proxy(self.service, self.sim.udid, "  View.get ", {"id": "profile.edit"})
        self.assertEqual(echoed.status, 200, echoed)
        self.assertEqual(echoed.json()["result"], {"method": "View.get", "params": {"id": "profile.edit"}})
        self.assertEqual(proxy(self.service, self.sim.udid, "Runtime.ping").json()["result"], {})
        for method in ("DOM.getDocument", "view.get"):
            refused = proxy(self.service, self.sim.udid, method)
            self.assertEqual((refused.status, refused.json()["error"]), (400, REFUSED.format(method)), refused)
        # Refused before discovery: an unknown simulator gets the same 400, not a 500.
        refused = proxy(self.service, "NO-SUCH-DEVICE", "DOM.getDocument")
        self.assertEqual(refused.status, 400, refused)

        # The framework's own hierarchy, passed through with the session's metadata.
        reply = tree(self.service, self.sim.udid, f"source={framework}")
        self.assertEqual(reply.status, 200, reply)
        snapshot = reply.json()
        self.assertEqual(snapshot["source"], framework)
        self.assertNotIn("fallbackReason", snapshot)
        self.assertEqual(snapshot["inspector"]["transport"], transport)
        self.assertIn(framework, snapshot["availableSources"])
        self.assertEqual(snapshot["availableSources"][-1], "native-ax")
        return pid, snapshot

    def test_websocket_agent(self):
        pid, snapshot = self.check_agent("websocket", "websocket", "react-native")
        self.assertEqual(snapshot["availableSources"], ["react-native", "native-ax"])
        root = snapshot["roots"][0]
        self.assertEqual((root["type"], root["props"]["appKey"]), ("RCTRootView", "Profile"))
        edit = next(n for n in walk(root) if n.get("testID") == "profile.edit")
        self.assertEqual((edit["type"], edit["props"]["accessibilityLabel"]), ("Pressable", "Edit profile"))
        self.assertFalse(any(n.get("testID") == "profile.internal" for n in walk(root)), "hidden views are left out")
        self.assertEqual(snapshot["inspector"]["port"], None)

        # `auto` reads the app's own hierarchy and lists it first.
        auto = tree(self.service, self.sim.udid, "source=auto").json()
        self.assertEqual((auto["source"], auto["availableSources"]), ("react-native", ["react-native", "native-ax"]))
        # A framework the app does not publish: its hierarchy still comes, with the reason.
        other = tree(self.service, self.sim.udid, "source=flutter").json()
        self.assertEqual(other["source"], "react-native")
        self.assertEqual(other["fallbackReason"], "Flutter hierarchy is not published by the app.")

    def test_long_poll_agent(self):
        pid, snapshot = self.check_agent("poll", "websocket", "flutter")
        self.assertEqual(snapshot["availableSources"], ["flutter", "native-ax"])
        root = snapshot["roots"][0]
        self.assertEqual(root["widget"], "MaterialApp")
        email = next(n for n in walk(root) if n["semantics"].get("identifier") == "profile.email")
        self.assertEqual((email["widget"], email["semantics"]["value"]), ("TextField", "ada@example.com"))

    def test_line_agent_on_the_fixed_ports(self):
        pid, snapshot = self.check_agent("ndjson", "tcp+ndjson", "swiftui")
        port = self.sim.agent_port(pid)
        self.assertTrue(inspect.FIRST_PORT <= port <= inspect.LAST_PORT, port)
        self.assertEqual(snapshot["inspector"]["port"], port)
        self.assertEqual(snapshot["availableSources"], ["swiftui", "in-app-inspector", "native-ax"])
        self.assertEqual(snapshot["roots"][0]["view"], "WindowGroup")

    def test_line_agent_on_a_port_of_the_simulator(self):
        outside = harness.free_port()
        pid, snapshot = self.check_agent("ndjson", "tcp+ndjson", "tesselweaver", port=outside)
        self.assertEqual(snapshot["inspector"]["port"], outside)
        self.assertEqual(snapshot["availableSources"], ["tesselweaver", "native-ax"])
        stage = snapshot["roots"][0]
        self.assertEqual(stage["component"], "Stage")
        self.assertIn("Ada Lovelace", [n.get("text") for n in walk(stage)])

    def test_uikit_views_are_normalized(self):
        pid = self.sim.launch("websocket", self.service, framework="uikit")
        wait_for_agent(self, self.service, self.sim.udid, pid)
        for source in ("uikit", "in-app-inspector"):
            reply = tree(self.service, self.sim.udid, f"source={source}&includeHidden=true")
            self.assertEqual(reply.status, 200, reply)
            snapshot = reply.json()
            self.assertEqual((snapshot["source"], snapshot["availableSources"]),
                             ("in-app-inspector", ["in-app-inspector", "native-ax"]), source)
            nodes = {n.get("AXUniqueId"): n for n in walk(snapshot["roots"][0])}
            window, edit = nodes["window"], nodes["edit"]
            self.assertEqual((window["type"], window["role"], window["pid"]), ("UIWindow", "UIKit View", pid))
            self.assertEqual(nodes["root"]["title"], "Profile", "the view controller's title")
            self.assertEqual((edit["type"], edit["title"], edit["AXLabel"], edit["AXIdentifier"]),
                             ("UIButton", "Edit profile", "Edit profile", "profile.edit"))
            self.assertEqual((edit["enabled"], edit["custom_actions"]), (True, ["tap"]))
            self.assertEqual(edit["frame"], {"x": 20, "y": 290, "width": 335, "height": 50})
            self.assertEqual(nodes["email"]["AXValue"], "ada@example.com")
            self.assertIs(nodes["internal"]["isHidden"], True)
            self.assertIs(nodes["build"]["enabled"], False, "inside a hidden view nothing is enabled")
        shallow = tree(self.service, self.sim.udid, "source=uikit&maxDepth=2").json()
        self.assertTrue(all(n["children"] == [] for n in shallow["roots"][0]["children"][0]["children"]))

    def test_agent_of_another_simulator_is_not_taken(self):
        other = Simulator(self, device_set=self.sim.device_set, name="Other Phone")
        pid = other.launch("ndjson", framework="react-native")
        port = other.agent_port(pid)
        # The agent answers on its port, but its process belongs to the other simulator.
        reply = proxy(self.service, self.sim.udid, "Runtime.ping")
        self.assertEqual(reply.status, 500, reply)
        message = reply.json()["error"]
        self.assertIn(f"No connected WebSocket inspector found for simulator {self.sim.udid}.", message)
        self.assertRegex(message, f"{port}: (background )?process {pid}")
        self.assertEqual(proxy(self.service, other.udid, "Runtime.ping").status, 200)
        snapshot = tree(self.service, self.sim.udid, "source=react-native").json()
        self.assertEqual((snapshot["source"], snapshot["availableSources"]), ("native-ax", ["native-ax"]))
        other.terminate()


if __name__ == "__main__":
    harness.main(netns=True)
