"""The emulated DevTools endpoint of an app with an in-app inspector agent, over a real WebSocket:
the Profile fixture app on a booted simulated iPhone runs its test agent (through the service's
hub, or on a loopback port), and /api/simulators/{udid}/devtools/targets/kmi-{pid}/socket answers
the DevTools protocol from the agent's view hierarchy. Runs in a private network namespace, so
the agents on the fixed probe ports are this module's own."""

import json
import struct
import unittest

import harness
from inspector_support import Simulator, direct, wait_for_agent
from websocket_client import WebSocketClient

LOG = "kelmora::devtools=debug,kelmora::api::routes::devtools=debug"
PING, PONG, CLOSE = 9, 10, 8


class DevTools:
    """A DevTools client of one target socket. The endpoint serves requests strictly in turn
    and sends a request's events before its answer, so what arrives before an answer is the
    events of that request."""

    def __init__(self, testcase, service, udid, target):
        self.socket = WebSocketClient(service, f"/api/simulators/{udid}/devtools/targets/{target}/socket")
        testcase.addCleanup(self.socket.close)
        testcase.assertEqual(self.socket.status, 101)
        self.next_id = 0

    def message(self):
        opcode, payload = self.socket.recv_message()
        if opcode is None:
            raise AssertionError("the socket ended")
        assert opcode == 1, (opcode, payload)
        return json.loads(payload)

    def send(self, method, params=None, opcode=1):
        self.next_id += 1
        request = {"id": self.next_id, "method": method}
        if params is not None:
            request["params"] = params
        self.socket.send(json.dumps(request), opcode=opcode)
        return self.next_id

    def exchange(self, method, params=None, opcode=1):
        """(answer, events) of one request."""
        request = self.send(method, params, opcode)
        events = []
        while True:
            message = self.message()
            if "id" in message:
                assert message["id"] == request, message
                return message, events
            events.append(message)

    def call(self, method, params=None):
        answer, events = self.exchange(method, params)
        assert not events, events
        return answer

    def ended(self):
        """Whether the connection ends with no close frame and nothing before it."""
        opcode, payload = self.socket.recv()
        return opcode is None


def names(node):
    yield node["nodeName"]
    for child in node.get("children", []):
        yield from names(child)


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


class EmulatedDevToolsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(cls, name="DevTools Phone")
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.sim.device_set, "KELMORA_LOG": LOG})

    def launch(self, **kwargs):
        settings = dict(mode="websocket", service=self.service, framework="react-native")
        settings.update(kwargs)
        pid = self.sim.launch(**settings)
        self.addCleanup(self.sim.terminate)
        if settings["mode"] == "websocket":
            wait_for_agent(self, self.service, self.sim.udid, pid)
        else:
            self.sim.agent_port(pid)
        return pid

    def open(self, target):
        return DevTools(self, self.service, self.sim.udid, target)

    def logged(self, text):
        return harness.wait_for(self, lambda: text in self.service.stdout().decode(errors="replace"))

    def test_the_method_table_over_a_hub_agent(self):
        pid = self.launch()
        devtools = self.open(f"kmi-{pid}")
        runtime_title = "React Native: Profile"

        version = devtools.call("Browser.getVersion")
        self.assertEqual(compact(version), compact({"id": 1, "result": {
            "jsVersion": "0", "product": "KelMora", "protocolVersion": "1.3", "revision": "kelmora",
            "userAgent": "KelMora Chrome DevTools Adapter"}}))

        # The execution context is announced once per socket.
        answer, events = devtools.exchange("Runtime.enable")
        self.assertEqual(answer["result"], {})
        self.assertEqual([e["method"] for e in events], ["Runtime.executionContextCreated"])
        context = events[0]["params"]["context"]
        self.assertEqual(context["name"], runtime_title)
        self.assertEqual(context["uniqueId"], f"kelmora-{pid}")
        self.assertEqual(context["origin"], "kelmora://com.example.profile")
        self.assertEqual(devtools.exchange("Runtime.enable"), ({"id": devtools.next_id, "result": {}}, []))

        targets = devtools.call("Target.getTargets")["result"]["targetInfos"]
        self.assertEqual([(t["targetId"], t["title"], t["type"]) for t in targets], [(f"kmi-{pid}", runtime_title, "page")])
        frame_tree = devtools.call("Page.getFrameTree")["result"]
        self.assertEqual(frame_tree, devtools.call("Page.getResourceTree")["result"])
        self.assertEqual(frame_tree["frameTree"]["frame"]["id"], context["auxData"]["frameId"])

        # The DOM is the agent's view hierarchy, fetched again for every DOM method.
        document = devtools.call("DOM.getDocument", {"depth": -1})["result"]["root"]
        self.assertEqual((document["nodeId"], document["nodeName"], document["nodeType"]), (1, "#document", 9))
        tree = list(names(document))
        self.assertEqual(tree[1], "RCTROOTVIEW")
        self.assertIn("TEXT", tree)
        self.assertGreater(len(tree), 4)
        shallow = devtools.call("DOM.getDocument")["result"]["root"]
        self.assertLess(len(list(names(shallow))), len(tree))
        flat = devtools.call("DOM.getFlattenedDocument")["result"]["nodes"]
        self.assertEqual([n["nodeId"] for n in flat], list(range(1, len(tree) + 1)))

        answer, events = devtools.exchange("DOM.requestChildNodes", {"nodeId": 2})
        self.assertEqual(answer["result"], {})
        self.assertEqual([e["method"] for e in events], ["DOM.setChildNodes"])
        self.assertEqual(events[0]["params"]["parentId"], 2)
        self.assertEqual([n["nodeId"] for n in events[0]["params"]["nodes"]],
                         [n["nodeId"] for n in document["children"][0]["children"]])

        described = devtools.call("DOM.describeNode", {"nodeId": 2})["result"]["node"]
        self.assertEqual(described["nodeName"], "RCTROOTVIEW")
        self.assertTrue(all("children" not in child for child in described["children"]))
        resolved = devtools.call("DOM.resolveNode", {"nodeId": 2})["result"]["object"]
        self.assertEqual((resolved["objectId"], resolved["description"]), ("node:2", "RCTRootView"))
        properties = devtools.call("Runtime.getProperties", {"objectId": "node:2"})["result"]["result"]
        self.assertEqual([p["name"] for p in properties], ["layout", "nativeID", "props", "type"])
        self.assertEqual(properties[1]["value"], {"description": "root", "type": "string", "value": "root"})
        self.assertEqual(devtools.call("DOM.pushNodesByBackendIdsToFrontend", {"backendNodeIds": [3, "x", -1, 4.5, 5]})
                         ["result"], {"nodeIds": [3, 5]})

        # This agent's views carry no inspector id: evaluation has no root view to run on.
        evaluated = devtools.call("Runtime.evaluate", {"expression": "1 + 1"})["result"]
        self.assertEqual(evaluated["exceptionDetails"]["text"], "No inspectable root view is available.")
        self.assertEqual(devtools.call("Runtime.evaluate", {"expression": "  "})["result"],
                         {"result": {"subtype": "null", "type": "object", "value": None}})

        # Methods the table does not know are acknowledged; pings and binary requests are served.
        for method in ("Overlay.highlightNode", "runtime.enable", "CSS.enable", "Nothing.atAll"):
            self.assertEqual(devtools.call(method)["result"], {}, method)
        devtools.socket.send(b"ping!", opcode=PING)
        opcode, payload = devtools.socket.recv()
        self.assertEqual((opcode, payload), (PONG, b"ping!"))
        answer, events = devtools.exchange("Browser.getVersion", opcode=2)
        self.assertEqual((answer["result"]["product"], events), ("KelMora", []))

    def test_agent_failures_are_protocol_errors(self):
        pid = self.launch(behaviour="error", behaviour_methods="View.getHierarchy")
        devtools = self.open(f"kmi-{pid}")
        failure = "Simulated inspector failure in View.getHierarchy."
        for method in ("DOM.getDocument", "DOM.getFlattenedDocument", "DOM.requestChildNodes", "DOM.describeNode",
                       "DOM.resolveNode", "DOM.getBoxModel"):
            request = devtools.send(method, {"nodeId": 2})
            self.assertEqual(compact(devtools.message()),
                             compact({"error": {"code": -32000, "message": failure}, "id": request}), method)
        # Inside an evaluation the failure is the exception's text; fixed answers still work.
        evaluated = devtools.call("Runtime.evaluate", {"expression": "x"})["result"]
        self.assertEqual(evaluated["exceptionDetails"]["text"], failure)
        self.assertEqual(devtools.call("DOM.querySelector")["result"], {"nodeId": 0})

        # Once the app is gone its agent is not connected; the socket still answers.
        self.sim.terminate()
        harness.wait_for(self, lambda: direct(self.service, pid, "Runtime.ping").status == 500)
        request = devtools.send("DOM.getDocument")
        self.assertEqual(devtools.message(), {"error": {"code": -32000, "message":
                                                        f"TesselWeaver inspector for process {pid} is not connected."},
                                              "id": request})
        self.assertEqual(devtools.call("Browser.getVersion")["result"]["product"], "KelMora")

    def test_an_agent_on_a_loopback_port(self):
        pid = self.launch(mode="ndjson", framework="tesselweaver")
        devtools = self.open(f"kmi-{pid}")
        document = devtools.call("DOM.getDocument", {"depth": -1})["result"]["root"]
        self.assertEqual(document["children"][0]["attributes"][:2], ["data-kelmora-id", "root"])
        box = devtools.call("DOM.getBoxModel", {"nodeId": 2})["result"]["model"]
        self.assertGreater(box["width"], 0)
        self.assertEqual(box["content"], box["border"])
        # The root view has an inspector id here: the script goes to the agent, which echoes it.
        evaluated = devtools.call("Runtime.evaluate", {"expression": " 1+1 "})["result"]["result"]
        self.assertEqual(evaluated["type"], "object")
        self.assertEqual(evaluated["value"], {"method": "View.evaluateScript", "params": {"id": "root", "script": "1+1"}})

    def test_sockets_that_end_at_once(self):
        udid = self.sim.udid
        flutter = self.launch(framework="flutter")
        cases = {
            "kmi-abc": "Invalid Chrome DevTools target id.",
            "page-1": "Invalid Chrome DevTools target id.",
            f"kmi-{flutter}": "This app inspector does not expose a Chrome DevTools target.",
            "kmi-999999999": f"No connected WebSocket inspector matched simulator {udid}. Found inspectors for "
                             f"background process {flutter}. No in-app inspector found for simulator {udid} on ports "
                             "47370-47402 or simulator-local listener ports. First probe error: 47370: Unable to "
                             "connect to in-app inspector at 127.0.0.1:47370: ",
        }
        for target, text in cases.items():
            with self.subTest(target):
                devtools = self.open(target)
                self.assertTrue(devtools.ended())
                self.logged(f"Chrome DevTools target socket failed for {udid}/{target}: {text}")

        # Proxied targets: the port comes from the identifier, and only a port a discovery has
        # seen answering is reached.
        for target, text in {"cdp-99999-x": "Invalid proxied DevTools target id.",
                             "metro-": "Invalid proxied DevTools target id.",
                             "cdp-9222-page": "DevTools endpoint on 127.0.0.1:9222 has not been discovered.",
                             "metro-8081-abc": "DevTools endpoint on 127.0.0.1:8081 has not been discovered."}.items():
            with self.subTest(target):
                self.assertTrue(self.open(target).ended())
                self.logged(f"Proxied DevTools target socket failed for {udid}/{target}: {text}")

        # A request that is not JSON ends the loop; the socket gets no answer.
        pid = self.launch()
        devtools = self.open(f"kmi-{pid}")
        self.assertEqual(devtools.call("DOM.enable")["result"], {})
        devtools.socket.send("not json")
        self.assertTrue(devtools.ended())
        self.logged("Chrome DevTools socket closed: Malformed DevTools JSON: ")
        devtools = self.open(f"kmi-{pid}")
        devtools.socket.send(b"\xff\xfe", opcode=2)
        self.assertTrue(devtools.ended())
        self.logged("Chrome DevTools socket closed: Invalid UTF-8 DevTools frame: invalid utf-8 sequence of 1 bytes from index 0")

        # A close from the browser ends the loop without a log event; a new socket starts afresh.
        devtools = self.open(f"kmi-{pid}")
        self.assertEqual(len(devtools.exchange("Runtime.enable")[1]), 1)
        devtools.socket.send(struct.pack("!H", 1000), opcode=CLOSE)
        opcode, _ = devtools.socket.recv()
        self.assertIn(opcode, (CLOSE, None))
        self.assertEqual(len(self.open(f"kmi-{pid}").exchange("Runtime.enable")[1]), 1)
        self.assertEqual(self.service.stdout().decode(errors="replace").count("Chrome DevTools socket closed"), 2)

        # A plain GET is no upgrade.
        plain = self.service.get(f"/api/simulators/{udid}/devtools/targets/kmi-{pid}/socket",
                                 headers={"x-kelmora-token": self.service.token})
        self.assertEqual(plain.status // 100, 4, plain)


if __name__ == "__main__":
    harness.main(netns=True)
