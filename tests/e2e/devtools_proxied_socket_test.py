"""Proxied DevTools targets through /api/simulators/{udid}/devtools/targets/{target_id}/socket:
headless Chromium on the seed port 9222 (run without --remote-allow-origins, so it refuses any
Origin but its own), `node --inspect` and the Metro-style peer (the real dev middleware with a
fake device) are listed by the target list, and each listed target's socket evaluates 1+1 on
the real endpoint. Runs in a private network namespace: the seed ports are this module's own."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.request

import harness
from devtools_peers import peers
from inspector_support import Simulator, api
from websocket_client import WebSocketClient

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]
PING, PONG = 9, 10
NAME = "Proxied Phone"


def listed(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=2) as reply:
            return json.load(reply)
    except OSError:
        return None


class ProxiedDevToolsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(harness.CHROMIUM, os.X_OK) or shutil.which("node") is None:
            if harness.in_ci():
                raise AssertionError("required in CI: Chromium and node")
            raise unittest.SkipTest("Chromium or node is missing")
        peers.require_metro_peer(cls)
        cls.sim = Simulator(cls, name=NAME)
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.sim.device_set,
                                              "KELMORA_LOG": "kelmora::api::routes::devtools=debug"})
        profile, tmp = harness.browser_folder(cls)
        cls.start([harness.CHROMIUM, *CHROMIUM_FLAGS, "--remote-debugging-port=9222", "--remote-debugging-address=127.0.0.1",
                   f"--user-data-dir={profile}", "about:blank"], env=dict(os.environ, TMPDIR=tmp))
        cls.node_port = harness.free_port()
        cls.start(["node", f"--inspect=127.0.0.1:{cls.node_port}", "-e", "setInterval(() => {}, 1000)"])
        cls.metro_port = peers.metro_peer(cls, "--device-name", NAME)

    def setUp(self):
        # Chromium and node answer their target lists a moment after they start.
        harness.wait_for(self, lambda: any(t.get("type") == "page" for t in listed(9222) or []), timeout=60)
        harness.wait_for(self, lambda: listed(self.node_port), timeout=60)

    @classmethod
    def start(cls, command, env=None):
        process = harness.popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)

        def stop():
            process.kill()
            process.wait(10)

        cls.addClassCleanup(stop)

    def targets(self):
        reply = api(self.service, "GET", f"/api/simulators/{self.sim.udid}/devtools/targets")
        self.assertEqual(reply.status, 200, reply)
        return reply.json()["targets"]

    def open(self, target_id):
        client = WebSocketClient(self.service, f"/api/simulators/{self.sim.udid}/devtools/targets/{target_id}/socket")
        self.addCleanup(client.close)
        self.assertEqual(client.status, 101)
        return client

    def evaluate(self, client):
        client.send(json.dumps({"id": 1, "method": "Runtime.evaluate", "params": {"expression": "1+1"}}))
        while True:
            opcode, payload = client.recv_message()
            self.assertEqual(opcode, 1, payload)
            message = json.loads(payload)
            if message.get("id") == 1:
                return message

    def logged(self, text):
        return harness.wait_for(self, lambda: text in self.service.stdout().decode(errors="replace"))

    def test_listed_targets_evaluate_on_their_endpoints(self):
        listed_targets = self.targets()
        ids = [t["id"] for t in listed_targets]
        chromium = next(i for i, t in zip(ids, listed_targets) if i.startswith("cdp-9222-") and t["type"] == "page")
        node = next(i for i in ids if i.startswith(f"cdp-{self.node_port}-"))
        metro = next(i for i in ids if i.startswith(f"metro-{self.metro_port}-"))
        for target_id in (chromium, node, metro):
            with self.subTest(target_id):
                answer = self.evaluate(self.open(target_id))
                self.assertEqual(answer["result"]["result"]["type"], "number", answer)
                self.assertEqual(answer["result"]["result"]["value"], 2, answer)

        # A ping crosses to Chromium, whose pong comes back after the service's own.
        client = self.open(chromium)
        client.send(b"relayed", opcode=PING)
        self.assertEqual([client.recv(), client.recv()], [(PONG, b"relayed"), (PONG, b"relayed")])
        self.assertEqual(self.evaluate(client)["result"]["result"]["value"], 2)

    def test_targets_that_are_gone_or_never_listed(self):
        self.targets()  # the discovery has seen these ports
        udid = self.sim.udid
        cases = {
            "cdp-9222-no-such-page": "DevTools target cdp-9222-no-such-page is no longer available.",
            f"metro-{self.metro_port}-no-such-page": f"DevTools target metro-{self.metro_port}-no-such-page is no longer available.",
            "cdp-9229-x": "DevTools endpoint on 127.0.0.1:9229 has not been discovered.",
        }
        for target_id, text in cases.items():
            with self.subTest(target_id):
                client = self.open(target_id)
                self.assertEqual(client.recv(), (None, b""))
                self.logged(f"Proxied DevTools target socket failed for {udid}/{target_id}: {text}")


class ForeignSocketTest(unittest.TestCase):
    """A listed endpoint whose target list names sockets elsewhere: the relay goes only to the
    endpoint's own port on loopback."""
    ENDPOINT = 9224  # a seed port: the discovery asks it without lsof

    @classmethod
    def setUpClass(cls):
        logs = tempfile.mkdtemp(prefix="kelmora-foreign-socket-")
        cls.addClassCleanup(shutil.rmtree, logs, True)
        cls.elsewhere_log = os.path.join(logs, "elsewhere.jsonl")
        cls.endpoint_log = os.path.join(logs, "endpoint.jsonl")
        elsewhere = peers.raw_endpoint(cls, "--log", cls.elsewhere_log, "--default", "silent")
        pages = [
            {"id": "other-port", "webSocketDebuggerUrl": f"ws://127.0.0.1:{elsewhere}/evil"},
            {"id": "user-part", "webSocketDebuggerUrl": f"ws://127.0.0.1:{cls.ENDPOINT}@127.0.0.1:{elsewhere}/evil"},
            {"id": "other-host", "webSocketDebuggerUrl": f"ws://10.0.0.1:{cls.ENDPOINT}/evil"},
            {"id": "own", "webSocketDebuggerUrl": "ws://localhost:{port}/devtools/page/own"},
        ]
        peers.raw_endpoint(cls, "--route", "/json/list=list", "--list", json.dumps(pages), "--log", cls.endpoint_log,
                           port=cls.ENDPOINT)
        cls.service = harness.start(cls, env={"KELMORA_LOG": "kelmora::api::routes::devtools=debug,kelmora::devtools=debug"})
        cls.udid = "00000000-0000-0000-0000-000000000000"

    def requests(self, log):
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return [json.loads(line)["target"] for line in f]

    def test_the_relay_does_not_connect_where_the_list_points_elsewhere(self):
        reply = api(self.service, "GET", f"/api/simulators/{self.udid}/devtools/targets")
        ids = [t["id"] for t in reply.json()["targets"]]
        self.assertEqual(sorted(ids), sorted(f"cdp-{self.ENDPOINT}-{p}" for p in ("other-port", "user-part",
                                                                                  "other-host", "own")), reply)
        for page in ("other-port", "user-part", "other-host"):
            with self.subTest(page):
                target = f"cdp-{self.ENDPOINT}-{page}"
                client = WebSocketClient(self.service, f"/api/simulators/{self.udid}/devtools/targets/{target}/socket")
                self.addCleanup(client.close)
                self.assertEqual(client.recv(), (None, b""))
                line = (f"Proxied DevTools target socket failed for {self.udid}/{target}: DevTools target {target} "
                        f"names a socket outside its endpoint on 127.0.0.1:{self.ENDPOINT}.")
                harness.wait_for(self, lambda: line in self.service.stdout().decode(errors="replace"))
        self.assertEqual(self.requests(self.elsewhere_log), [])
        # The endpoint's own socket is connected to (the raw endpoint then refuses the handshake).
        client = WebSocketClient(self.service, f"/api/simulators/{self.udid}/devtools/targets/cdp-{self.ENDPOINT}-own/socket")
        self.addCleanup(client.close)
        harness.wait_for(self, lambda: "/devtools/page/own" in self.requests(self.endpoint_log))
        self.assertEqual(self.requests(self.elsewhere_log), [])


if __name__ == "__main__":
    harness.main(netns=True)
