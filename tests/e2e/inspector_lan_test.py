"""The three token-free agent routes from a LAN peer, in a private network namespace: curl from
the namespace's non-loopback address is refused on GET /api/inspector/connect (a WebSocket
upgrade), GET /api/inspector/poll and POST /api/inspector/response, and nothing reaches the hub;
the same requests from loopback are served."""

import json
import unittest

import harness
from inspector_support import direct
from websocket_client import WebSocketClient

LAN = harness.LAN_ADDRESS
UPGRADE = ["-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
           "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="]


class AgentRoutesFromTheLanTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = harness.start(cls, bind="0.0.0.0", args=["--advertise-host", LAN])

    def curl(self, host, path, *args):
        return harness.curl(["--max-time", "10", *args, f"http://{host}:{self.service.port}{path}"], timeout=20)

    def test_a_lan_peer_is_refused_on_every_agent_route(self):
        response = json.dumps({"processIdentifier": 4242, "id": 0, "result": {"processIdentifier": 4242,
                                                                           "protocolVersion": "1"}})
        replies = {
            "connect": self.curl(LAN, "/api/inspector/connect", *UPGRADE),
            "poll": self.curl(LAN, "/api/inspector/poll?processIdentifier=4242"),
            "response": self.curl(LAN, "/api/inspector/response", "-H", "Content-Type: application/json",
                                  "--data-binary", response),
        }
        for route, reply in replies.items():
            with self.subTest(route):
                print(f"LAN {route}: {reply.status} {reply.body[:100]!r}", flush=True)
                self.assertEqual(reply.status, 403, reply)
                self.assertEqual(reply.json(), {"error": "Inspector agent routes are served only to agents on this machine."})
        # The hub holds no record for the process the LAN peer polled for.
        missing = direct(self.service, 4242, "Runtime.ping")
        self.assertEqual(missing.status, 500, missing)
        self.assertEqual(missing.json()["error"], "TesselWeaver inspector for process 4242 is not connected.")

    def test_loopback_agents_are_served(self):
        agent = WebSocketClient(self.service, "/api/inspector/connect", origin=False)
        self.addCleanup(agent.close)
        self.assertEqual(agent.status, 101)
        opcode, payload = agent.recv()
        self.assertEqual((opcode, json.loads(payload)), (1, {"id": 1, "method": "Inspector.getInfo", "params": None}))
        poll = self.curl("127.0.0.1", "/api/inspector/poll?processIdentifier=4343")
        self.assertEqual((poll.status, poll.json()), (200, {"id": 0, "method": "Inspector.getInfo", "params": None}))
        reply = self.curl("127.0.0.1", "/api/inspector/response", "-H", "Content-Type: application/json",
                          "--data-binary", json.dumps({"processIdentifier": 4343, "id": 0, "result": {}}))
        self.assertEqual(reply.status, 204, reply)


if __name__ == "__main__":
    harness.main(netns=True)
