"""Two real service instances sharing one inspector registry (KELMORA_INSPECTOR_REGISTRY_PATH):
the Profile app's WebSocket agent connects to A; A advertises it in inspectors.json (0600: it
holds the instances' tokens), B finds it there and queries it through A's direct request route,
which refuses a caller without A's token. Once A is killed, B can no longer reach it, and an
entry older than 45 s is no longer found at all."""

import json
import os
import shutil
import signal
import stat
import tempfile
import time
import unittest

import harness
from inspector_support import Simulator, api, direct, proxy, tree, wait_for_agent


class SharedRegistryTest(unittest.TestCase):
    def setUp(self):
        parent = tempfile.mkdtemp(prefix="kelmora-registry-")
        self.addCleanup(shutil.rmtree, parent, True)
        self.registry = os.path.join(parent, "shared")  # made by the first instance that writes
        self.sim = Simulator(self)
        env = {"KELMORA_DEVICE_SET": self.sim.device_set, "KELMORA_LOG": "warn",
               "KELMORA_INSPECTOR_REGISTRY_PATH": self.registry}
        self.a = harness.start(self, env=env, token="a" * 64)
        self.b = harness.start(self, env=env, token="b" * 64)
        self.path = os.path.join(self.registry, "inspectors.json")

    def entries(self):
        try:
            with open(self.path) as f:
                return json.load(f)["inspectors"]
        except (OSError, ValueError):
            return []

    def wait_for_entry(self, pid):
        return harness.wait_for(self, lambda: next((e for e in self.entries() if e["processIdentifier"] == pid), None))

    def test_an_agent_of_one_instance_is_found_and_queried_by_the_other(self):
        pid = self.sim.launch("websocket", self.a, framework="react-native")
        wait_for_agent(self, self.a, self.sim.udid, pid)
        entry = self.wait_for_entry(pid)
        self.assertEqual(list(entry), ["accessToken", "availableSources", "serviceId", "info", "processIdentifier",
                                       "serverUrl", "updatedAtUnixMs"])
        self.assertEqual((entry["accessToken"], entry["serverUrl"], entry["serviceId"], entry["availableSources"]),
                         (self.a.token, self.a.url(""), f"{self.a.pid}:{self.a.port}", ["react-native"]))
        self.assertEqual(entry["info"]["processIdentifier"], pid)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)

        # B has no agent of its own: it finds A's in the registry and asks through A.
        reply = proxy(self.b, self.sim.udid, "View.get", {"id": "profile.edit"})
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.json()["result"], {"method": "View.get", "params": {"id": "profile.edit"}})
        metadata = reply.json()["inspector"]
        self.assertEqual((metadata["transport"], metadata["serviceUrl"], metadata["processIdentifier"]),
                         ("remote-websocket", self.a.url(""), pid))
        self.assertNotIn(self.a.token, reply.body.decode())
        snapshot = tree(self.b, self.sim.udid, "source=react-native").json()
        self.assertEqual((snapshot["source"], snapshot["inspector"]["transport"]), ("react-native", "remote-websocket"))
        self.assertEqual(snapshot["roots"][0]["type"], "RCTRootView")

        # A's direct route: only with A's token.
        self.assertEqual(direct(self.a, pid, "Runtime.ping").json(), {"result": {}})
        for token in (False, self.b.token):
            refused = direct(self.a, pid, "Runtime.ping", token=token)
            self.assertEqual(refused.status, 401, refused)
        refused = direct(self.a, pid, "DOM.getDocument")
        self.assertEqual(refused.status, 400, refused)

        # A dies without cleaning up: its entry stays for a while, but B cannot reach the agent.
        os.kill(self.a.pid, signal.SIGKILL)
        self.a.proc.wait(30)
        lost = proxy(self.b, self.sim.udid, "Runtime.ping")
        self.assertEqual(lost.status, 500, lost)
        self.assertIn(f"unreachable registry process {pid}", lost.json()["error"])
        # Once the entry is older than 45 s, B no longer finds it (nor keeps it in the file).
        with open(self.path) as f:
            document = json.load(f)
        for e in document["inspectors"]:
            e["updatedAtUnixMs"] = int(time.time() * 1000) - 46_000
        with open(self.path + ".new", "w") as f:
            json.dump(document, f)
        os.chmod(self.path + ".new", 0o600)
        os.rename(self.path + ".new", self.path)
        gone = proxy(self.b, self.sim.udid, "Runtime.ping")
        self.assertEqual(gone.status, 500, gone)
        self.assertIn(f"No published app inspector found for simulator {self.sim.udid}.", gone.json()["error"])

    def test_disconnect_removes_the_entry(self):
        pid = self.sim.launch("websocket", self.a, framework="uikit")
        wait_for_agent(self, self.a, self.sim.udid, pid)
        self.assertEqual(self.wait_for_entry(pid)["availableSources"], ["in-app-inspector"])
        self.sim.terminate()
        harness.wait_for(self, lambda: all(e["processIdentifier"] != pid for e in self.entries()))
        health = api(self.a, "GET", "/api/health")
        self.assertEqual(health.status, 200, health)


if __name__ == "__main__":
    harness.main()
