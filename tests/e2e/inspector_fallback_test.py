"""Agents that fail, through the built service: the Profile fixture app's test agent in its error,
no-result, slow and silent behaviours (Inspector.getInfo stays answered, so the agent is found)
over each carrier. The inspector request route answers with the carrier's failure text, and the
accessibility tree falls back to the native tree while still listing the agent's sources.
Takes the inspector_ports lock."""

import json
import unittest

import harness
from inspector_support import Simulator, proxy, tree, wait_for_agent

TIMED_OUT = "Timed out waiting for TesselWeaver inspector method View.get."
FAILURE = {"message": "Simulated inspector failure in View.get."}


class FailingAgentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(cls)
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.sim.device_set, "KELMORA_LOG": "warn"})

    def tearDown(self):
        self.sim.terminate()

    def test_request_route_answers_with_the_carriers_failure(self):
        cases = [
            ("websocket", "error", 500, FAILURE["message"]),
            ("ndjson", "error", 500, "Inspector method View.get failed: " + json.dumps(FAILURE, separators=(",", ":"))),
            ("websocket", "no-result", 500, "Inspector response did not include result."),
            ("ndjson", "no-result", 500, "Inspector method View.get did not include a result."),
            # A posted reply without result or error completes the request with null.
            ("poll", "no-result", 200, None),
            ("ndjson", "slow", 500, "Timed out waiting for in-app inspector method View.get."),
            ("poll", "slow", 500, TIMED_OUT),
            ("websocket", "silent", 500, TIMED_OUT),
        ]
        for mode, behaviour, status, answer in cases:
            with self.subTest(mode=mode, behaviour=behaviour):
                pid = self.sim.launch(mode, self.service, behaviour=behaviour)
                wait_for_agent(self, self.service, self.sim.udid, pid)
                reply = proxy(self.service, self.sim.udid, "View.get", {"id": "profile.edit"})
                print(f"{mode:<9} {behaviour:<9} View.get -> {reply.status} {reply.body[:120]!r}", flush=True)
                self.assertEqual(reply.status, status, reply)
                self.assertEqual(reply.json()["error" if status != 200 else "result"], answer)
                self.sim.terminate()

    def test_tree_falls_back_to_the_native_tree(self):
        for mode, behaviour in [("websocket", "error"), ("ndjson", "no-result"), ("websocket", "silent")]:
            with self.subTest(mode=mode, behaviour=behaviour):
                pid = self.sim.launch(mode, self.service, behaviour=behaviour)
                wait_for_agent(self, self.service, self.sim.udid, pid)
                reply = tree(self.service, self.sim.udid, "source=react-native&maxDepth=3")
                self.assertEqual(reply.status, 200, reply)
                snapshot = reply.json()
                self.assertEqual(snapshot["source"], "native-ax")
                self.assertEqual(snapshot["availableSources"], ["react-native", "native-ax"])
                self.assertNotIn("fallbackReason", snapshot)
                self.assertNotIn("inspector", snapshot)
                app = [r for r in snapshot["roots"] if r.get("AXLabel") == "Profile"]
                self.assertEqual([r["role"] for r in app], ["AXApplication"], snapshot["roots"])
                self.sim.terminate()


if __name__ == "__main__":
    harness.main(netns=True)
