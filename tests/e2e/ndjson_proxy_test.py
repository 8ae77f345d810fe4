"""The inspector request routes and the in-app tree source through the built service, with a
Python NDJSON agent on a loopback port of its own: discovery finds it through `lsof` and `ps`
(its argument vector names an app in the simulator's data folder), POST /api/simulators/{udid}/inspector/request
reaches it (the accessibility tree, which needs a booted device, refuses the shut-down one), and
once it is gone the route answers with discovery's three-part message; an id in no inventory is
answered 404 once the method has passed. Prints one line per request."""

import json
import os
import subprocess
import sys
import unittest

import harness
from simulated_devices import IOS, PHONE, short_device_set, simdevice

AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inspector_client", "inspector_agent.py")


class Agent:
    def __init__(self, udid, *options):
        # Its command line is that of an app in the simulator's data folder.
        executable = f"/simulated/Devices/{udid}/data/Containers/Bundle/Application/agent/Agent.app/Agent"
        self.proc = harness.popen([sys.executable, AGENT, executable, *options], stdout=subprocess.PIPE)
        port, pid = self.proc.stdout.readline().split()
        self.port, self.pid = int(port), int(pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()


class NdjsonProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device_set = short_device_set(cls)
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.device_set, "KELMORA_LOG": "warn"})
        # Shut down: nothing is known to be in front of it.
        cls.udid = simdevice(cls.device_set, "create", "Proxy Phone", PHONE, IOS)

    def call(self, method, path, body=None, token=True):
        headers = {"x-kelmora-token": self.service.token} if token else {}
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body).encode()
        reply = self.service.request(method, path, headers=headers, body=data, timeout=60)
        print(f"{method} {path} {json.dumps(body) if body is not None else ''} -> {reply.status} "
              f"{reply.body[:160].decode(errors='replace')}", flush=True)
        return reply

    def proxy(self, body):
        return self.call("POST", f"/api/simulators/{self.udid}/inspector/request", body)

    def test_an_agent_found_on_its_port_answers_the_proxy_and_the_tree(self):
        agent = Agent(self.udid, "--framework", "react-native")
        self.addCleanup(agent.stop)

        ping = self.proxy({"method": " Runtime.ping "})
        self.assertEqual(ping.status, 200, ping)
        inspector = ping.json()["inspector"]
        self.assertEqual(ping.json()["result"], {})
        self.assertEqual(inspector["transport"], "tcp+ndjson")
        self.assertEqual(inspector["port"], agent.port)
        self.assertEqual(inspector["processIdentifier"], agent.pid)
        self.assertEqual(inspector["bundleIdentifier"], "com.kelmora.fixture")
        self.assertIsNone(inspector["serviceUrl"])

        echo = self.proxy({"method": "View.setProperty", "params": {"name": "text", "value": "Hi"}})
        self.assertEqual(echo.status, 200, echo)
        self.assertEqual(echo.json()["result"], {"method": "View.setProperty", "params": {"name": "text", "value": "Hi"}})

        refused = self.proxy({"method": "DOM.getDocument"})
        self.assertEqual(refused.status, 400, refused)
        self.assertEqual(refused.json(), {"error": "Unsupported inspector proxy method `DOM.getDocument`."})

        # The tree route reads a booted device, which this one is not.
        tree = self.call("GET", f"/api/simulators/{self.udid}/accessibility-tree?source=react-native")
        self.assertEqual(tree.status, 409, tree)

        agent.stop()
        gone = self.proxy({"method": "Runtime.ping"})
        self.assertEqual(gone.status, 500, gone)
        # The module holds the inspector port lock: nothing of the tests listens on the fixed range.
        self.assertEqual(gone.json()["error"],
                         f"No connected WebSocket inspector found for simulator {self.udid}. "
                         f"No published app inspector found for simulator {self.udid}. "
                         f"No in-app inspector found for simulator {self.udid} on ports 47370-47402 or "
                         "simulator-local listener ports. First probe error: 47370: Unable to connect to in-app "
                         "inspector at 127.0.0.1:47370: Connection refused")

    def test_an_agent_error_is_answered_500_with_the_method(self):
        udid = simdevice(self.device_set, "create", "Refusing Phone", PHONE, IOS)
        agent = Agent(udid, "--behaviour", "error")
        self.addCleanup(agent.stop)
        reply = self.call("POST", f"/api/simulators/{udid}/inspector/request", {"method": "View.get"})
        self.assertEqual(reply.status, 500, reply)
        self.assertEqual(reply.json(), {"error": 'Inspector method View.get failed: {"message":"agent refused View.get"}'})

    def test_an_id_in_no_inventory_is_unknown_once_the_method_passes(self):
        udid = f"E2E-PROXY-{os.getpid()}"
        agent = Agent(udid, "--framework", "react-native")
        self.addCleanup(agent.stop)
        refused = self.call("POST", f"/api/simulators/{udid}/inspector/request", {"method": "DOM.getDocument"})
        self.assertEqual((refused.status, refused.json()),
                         (400, {"error": "Unsupported inspector proxy method `DOM.getDocument`."}))
        unknown = self.call("POST", f"/api/simulators/{udid}/inspector/request", {"method": "Runtime.ping"})
        self.assertEqual((unknown.status, unknown.json()),
                         (404, {"error": f"Unknown device {udid}. Run `kelmora list` to see the available devices."}))

    def test_the_direct_route_needs_the_token_and_a_connected_process(self):
        body = {"processIdentifier": 4242, "method": "Runtime.ping"}
        self.assertEqual(self.call("POST", "/api/inspector/request", body, token=False).status, 401)
        missing = self.call("POST", "/api/inspector/request", body)
        self.assertEqual(missing.status, 500, missing)
        self.assertEqual(missing.json(), {"error": "TesselWeaver inspector for process 4242 is not connected."})
        zero = self.call("POST", "/api/inspector/request", {"processIdentifier": 0, "method": "DOM.x"})
        self.assertEqual(zero.status, 400, zero)
        self.assertEqual(zero.json(), {"error": "`processIdentifier` must be a positive process id."})


if __name__ == "__main__":
    harness.main(netns=True)
