"""In-app inspector agents on a running service: a WebSocket agent registers and is advertised in
the registry file (and leaves it when it closes), a long-poll agent fetches its getInfo and posts
its reply with curl, and requests from a web page of another site, or addressed by a foreign
name, are refused on all three agent routes."""

import fcntl
import json
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import unittest

import harness
from websocket_client import WebSocketClient

GET_INFO_ZERO = b'{"id":0,"method":"Inspector.getInfo","params":null}'
FOREIGN_ORIGIN = "http://pages.example"


def compact(value):
    return json.dumps(value, separators=(",", ":"))


class HubAgentsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.registry = tempfile.mkdtemp(prefix="kelmora-registry-")
        cls.addClassCleanup(shutil.rmtree, cls.registry, True)
        cls.service = harness.start(cls, env={"KELMORA_INSPECTOR_REGISTRY_PATH": cls.registry, "KELMORA_LOG": "debug"})
        cls.registry_file = os.path.join(cls.registry, "inspectors.json")

    def entries(self):
        try:
            with open(self.registry_file) as f:
                return json.load(f)["inspectors"]
        except FileNotFoundError:
            return []

    def entry(self, pid):
        return next((e for e in self.entries() if e["processIdentifier"] == pid), None)

    def agent(self):
        client = WebSocketClient(self.service, "/api/inspector/connect", origin=False)
        self.addCleanup(client.close)
        self.assertEqual(client.status, 101)
        return client

    def curl(self, path, *args):
        return harness.curl([*args, self.service.url(path)])

    def handshake(self, headers):
        """Status and body of a WebSocket upgrade sent with extra header lines."""
        with socket.create_connection((self.service.address, self.service.port), timeout=20) as s:
            lines = ["GET /api/inspector/connect HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade",
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13", *headers]
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            status = int(head.split(b" ", 2)[1])
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while status != 101 and len(body) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
            return status, body

    def test_a_websocket_agent_registers_is_advertised_and_leaves_with_its_connection(self):
        agent = self.agent()
        opcode, request = agent.recv()
        self.assertEqual((opcode, request), (1, b'{"id":1,"method":"Inspector.getInfo","params":null}'))
        info = {"processIdentifier": 4242, "protocolVersion": "1", "source": "swiftui", "bundleIdentifier": "com.example"}
        agent.send(compact({"id": 1, "result": info}))
        entry = harness.wait_for(self, lambda: self.entry(4242))
        log = self.service.stdout() + self.service.stderr()
        self.assertIn(b"Registered TesselWeaver inspector for process 4242.", log)
        self.assertEqual(entry, {
            "accessToken": self.service.token,
            "availableSources": ["swiftui", "in-app-inspector"],
            "serviceId": f"{self.service.pid}:{self.service.port}",
            "info": info,
            "processIdentifier": 4242,
            "serverUrl": f"http://127.0.0.1:{self.service.port}",
            "updatedAtUnixMs": entry["updatedAtUnixMs"],
        })
        with open(self.registry_file) as f:
            text = f.read()
        self.assertEqual(list(json.loads(text)), ["version", "inspectors"])
        self.assertTrue(text.startswith('{\n  "version": 1,\n  "inspectors": [\n    {\n      "accessToken": '))
        self.assertFalse(text.endswith("\n"))
        self.assertEqual(stat.S_IMODE(os.stat(self.registry_file).st_mode), 0o600)

        # A second agent announces itself with a ready event in a binary frame.
        other = self.agent()
        other.recv()
        other.send(compact({"event": "Inspector.ready", "info": {"processIdentifier": 4243, "flutter": {"available": True}}}).encode(),
                   opcode=2)
        self.assertEqual(harness.wait_for(self, lambda: self.entry(4243))["availableSources"], ["flutter"])

        agent.close()
        harness.wait_for(self, lambda: self.entry(4242) is None)
        self.assertIsNotNone(self.entry(4243))

    def test_a_long_poll_agent_fetches_get_info_and_posts_its_reply(self):
        first = self.curl("/api/inspector/poll?processIdentifier=777")
        self.assertEqual(first.status, 200)
        self.assertEqual(first.body, GET_INFO_ZERO)
        self.assertEqual(first.header("content-type"), "application/json")

        reply = compact({"processIdentifier": 777, "id": 0, "result": {"processIdentifier": 777, "protocolVersion": "1"}})
        answered = self.curl("/api/inspector/response", "-H", "Content-Type: application/json", "--data-binary", reply)
        self.assertEqual(answered.status, 204)
        self.assertEqual(answered.body, b"")
        # The answer comes once the entry is written.
        self.assertEqual(self.entry(777)["availableSources"], ["in-app-inspector"])

        # With nothing queued the poll is held (up to 25 s): curl gives up first.
        held = subprocess.run(["curl", "--silent", "--noproxy", "*", "--max-time", "1",
                               self.service.url("/api/inspector/poll?processIdentifier=777")], capture_output=True)
        self.assertEqual(held.returncode, 28, held)

        refused = self.curl("/api/inspector/poll?processIdentifier=0")
        self.assertEqual(refused.status, 400)
        self.assertEqual(refused.json(), {"error": "`processIdentifier` must be a positive process id."})
        unsupported = self.curl("/api/inspector/response", "--data-binary", reply)
        self.assertEqual(unsupported.status, 415)
        self.assertEqual(unsupported.body, b"Expected request with `Content-Type: application/json`")
        unknown = self.curl("/api/inspector/response", "-H", "Content-Type: application/json", "--data-binary",
                            compact({"processIdentifier": 778, "id": 1, "result": 1}))
        self.assertEqual(unknown.status, 500)
        self.assertEqual(unknown.json(), {"error": "TesselWeaver inspector for process 778 is not connected."})

    def test_web_pages_of_other_sites_and_foreign_host_names_are_refused(self):
        page = "Inspector agent routes refuse requests from web pages of other origins."
        status, body = self.handshake([f"Host: {self.service.host()}", f"Origin: {FOREIGN_ORIGIN}"])
        self.assertEqual(status, 403)
        self.assertEqual(json.loads(body), {"error": page})
        poll = self.curl("/api/inspector/poll?processIdentifier=900", "-H", f"Origin: {FOREIGN_ORIGIN}")
        self.assertEqual((poll.status, poll.json()), (403, {"error": page}))
        post = self.curl("/api/inspector/response", "-H", f"Origin: {FOREIGN_ORIGIN}", "-H", "Content-Type: application/json",
                         "--data-binary", compact({"processIdentifier": 900, "id": 0, "result": {}}))
        self.assertEqual((post.status, post.json()), (403, {"error": page}))
        rebound = self.curl("/api/inspector/poll?processIdentifier=900", "-H", f"Host: rebound.example:{self.service.port}")
        self.assertEqual(rebound.status, 403)
        self.assertIsNone(self.entry(900))

        # The service's own page may connect.
        status, _ = self.handshake([f"Host: {self.service.host()}", f"Origin: {self.service.origin()}"])
        self.assertEqual(status, 101)

    def test_a_held_registry_lock_does_not_stall_the_service(self):
        lock_path = os.path.join(self.registry, "inspectors.json.lock")
        with open(lock_path, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            agent = self.agent()
            agent.recv()
            agent.send(compact({"id": 1, "result": {"processIdentifier": 5151}}))
            # The registration's write waits for the lock on the blocking pool, not here.
            health = self.service.get("/api/health", headers={"x-kelmora-token": self.service.token})
            self.assertEqual(health.status, 200)
            first = self.curl("/api/inspector/poll?processIdentifier=5152")
            self.assertEqual(first.body, GET_INFO_ZERO)


if __name__ == "__main__":
    harness.main()
