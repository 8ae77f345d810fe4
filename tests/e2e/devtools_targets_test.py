"""GET /api/simulators/{udid}/devtools/targets through the built service against real DevTools
endpoints in a private network namespace (so the fixed seed ports are this module's own):
Debian's Chromium with --remote-debugging-port=9222, `node --inspect` on the seed port 9229 and
on 9333 (found only through lsof), and Metro-style peers over the real React Native dev
middleware whose device names match the simulator by name, by device type, or not at all.
A listener that accepts and never answers is named in a warning while the others are listed; the
Metro proxy reaches a port only once a listing has seen it answer with a target list."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import time
import unittest
import urllib.parse

import harness
from simulated_devices import IOS, PHONE, short_device_set, simdevice

HERE = os.path.dirname(os.path.abspath(__file__))
METRO_PEER = os.path.join(HERE, "devtools_peers", "metro_peer.mjs")
DEVICE_NAME = "Web Phone"
DEVICE_TYPE = "iPhone 15"


def target_list(port, timeout=2):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", "/json/list")
        reply = connection.getresponse()
        return json.loads(reply.read()) if reply.status == 200 else None
    finally:
        connection.close()


def wait_listed(testcase, port, process, ready=bool, timeout=30):
    """The endpoint's target list once `ready` holds for it (a page is listed); fails when the
    process ends first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            testcase.fail(f"the endpoint on {port} ended with {process.returncode}")
        try:
            listed = target_list(port)
            if listed and ready(listed):
                return listed
        except (OSError, ValueError, http.client.HTTPException):
            pass
        time.sleep(0.05)
    testcase.fail(f"no target list on port {port}")


def stop(process):
    if process.poll() is None:
        process.kill()
    process.wait(timeout=10)


class Peers:
    """The endpoints one test class starts; all are stopped at its end."""

    def __init__(self, testcase):
        self.testcase = testcase
        self.processes = []
        testcase.addClassCleanup(self.close)

    def start(self, args, **kwargs):
        process = harness.popen(args, stdin=subprocess.DEVNULL, start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def chromium(self, port):
        profile, tmp = harness.browser_folder(self.testcase)
        process = self.start([harness.CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                              "--no-first-run", "--disable-background-networking", "--disable-component-update",
                              "--disable-sync", f"--user-data-dir={profile}", f"--remote-debugging-port={port}",
                              "--remote-debugging-address=127.0.0.1", "about:blank"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=tmp))
        return wait_listed(self.testcase, port, process, ready=lambda pages: any(p["type"] == "page" for p in pages))

    def node(self, port):
        process = self.start(["node", f"--inspect=127.0.0.1:{port}", "-e", "setInterval(() => {}, 1000)"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return wait_listed(self.testcase, port, process)

    def metro(self, port, device_name):
        process = self.start(["node", METRO_PEER, "--port", str(port), "--device-name", device_name],
                             cwd=HERE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = process.stdout.readline().strip()
        if line != str(port):
            self.testcase.fail(f"the Metro peer did not start on {port}: {line!r}")
        return wait_listed(self.testcase, port, process)

    def close(self):
        for process in self.processes:
            stop(process)


class SilentListener:
    """Accepts connections on a port and never writes a byte."""

    def __init__(self, port):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.server.listen(64)

    def close(self):
        self.server.close()


def require_peers():
    """Skips the class (fails it in CI) when a peer program is missing."""
    reason = None
    if shutil.which("node") is None:
        reason = "node is not installed"
    elif not os.access(harness.CHROMIUM, os.X_OK):
        reason = f"no Chromium at {harness.CHROMIUM}"
    elif not os.path.isdir(os.path.join(HERE, "node_modules", "@react-native", "dev-middleware")):
        reason = "@react-native/dev-middleware is not installed (scripts/install-deps)"
    if reason and harness.in_ci():
        raise AssertionError(f"required in CI, unavailable here: {reason}")
    if reason:
        raise unittest.SkipTest(reason)


class DevToolsTargetsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_peers()
        device_set = short_device_set(cls)
        cls.device = simdevice(device_set, "create", DEVICE_NAME, PHONE, IOS)
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": device_set})
        peers = Peers(cls)
        cls.chromium_pages = peers.chromium(9222)
        cls.node_pages = peers.node(9229)
        cls.lsof_node_pages = peers.node(9333)
        cls.metro_pages = peers.metro(8081, f"KelMora {DEVICE_NAME}")
        peers.metro(8082, "KelMora Other Phone")
        peers.metro(8083, DEVICE_TYPE)

    def targets(self, udid, headers=None):
        headers = dict(headers or {}, **{"x-kelmora-token": self.service.token})
        reply = self.service.get(f"/api/simulators/{udid}/devtools/targets", headers=headers)
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("Content-Type"), "application/json", reply)
        return reply.json()

    def by_id(self, answer):
        return {target["id"]: target for target in answer["targets"]}

    def socket_path(self, target_id, udid=None):
        return f"/api/simulators/{udid or self.device}/devtools/targets/{target_id}/socket"

    def test_lists_every_endpoint_for_the_simulator(self):
        answer = self.targets(self.device)
        self.assertEqual(list(answer.keys()), ["udid", "targets", "warnings"], answer)
        self.assertEqual(answer["udid"], self.device)
        self.assertEqual(answer["warnings"], [
            f"Metro on 127.0.0.1:8082 has React Native targets for KelMora Other Phone, but none matched simulator "
            f"{DEVICE_NAME}."])
        targets = self.by_id(answer)
        origin = f"127.0.0.1:{self.service.port}"

        # Every record Chromium lists; its blank page (whose title and URL stay put) in full.
        for page in self.chromium_pages:
            self.assertIn(f"cdp-9222-{page['id']}", targets)
        (blank,) = [page for page in self.chromium_pages if page["type"] == "page"]
        socket_path = self.socket_path(f"cdp-9222-{blank['id']}")
        self.assertEqual(list(targets[f"cdp-9222-{blank['id']}"].items()), [
            ("id", f"cdp-9222-{blank['id']}"), ("title", "about:blank"), ("type", "page"), ("url", "about:blank"),
            ("description", "Chrome DevTools target on 127.0.0.1:9222"),
            ("devtoolsFrontendUrl",
             "/chrome-devtools-ui/inspector.html?ws=" + urllib.parse.quote(origin + socket_path, safe="")),
            ("webSocketDebuggerUrl", f"ws://{origin}{socket_path}"), ("source", "chrome-inspector"),
            ("processIdentifier", 0), ("bundleIdentifier", None), ("appName", None)])

        # Node on a seed port and on a port that only lsof names.
        for port, pages in ((9229, self.node_pages), (9333, self.lsof_node_pages)):
            (page,) = pages
            target = targets[f"cdp-{port}-{page['id']}"]
            self.assertEqual(target["type"], "node")
            self.assertEqual(target["source"], "chrome-inspector")

        # The Metro page of this simulator (by name on 8081, by device type on 8083).
        (page,) = self.metro_pages
        target_id = f"metro-8081-{page['id']}"
        socket_path = self.socket_path(target_id) + f"?kelmoraToken={self.service.token}"
        self.assertEqual(list(targets[target_id].items()), [
            ("id", target_id), ("title", "Hermes React Native"), ("type", "node"),
            ("url", f"metro://com.example.metro/{self.device}"), ("description", "com.example.metro"),
            ("devtoolsFrontendUrl",
             "/api/metro/8081/debugger-frontend/rn_fusebox.html?ws=" + urllib.parse.quote(origin + socket_path, safe="")
             + "&sources.hide_add_folder=true&device=kelmora-device&page=1"),
            ("webSocketDebuggerUrl", f"ws://{origin}{socket_path}"), ("source", "react-native-metro"),
            ("processIdentifier", 0), ("bundleIdentifier", "com.example.metro"), ("appName", "com.example.metro")])
        self.assertIn(f"metro-8083-{page['id']}", targets)
        self.assertFalse([t for t in targets if t.startswith("metro-8082-")])

        # Ports first, and per port the Metro pages before the other pages.
        ports = [int(t["id"].split("-")[1]) for t in answer["targets"]]
        self.assertEqual(ports, sorted(ports))
        self.assertEqual(len(answer["targets"]), len(self.chromium_pages) + 4)

    def test_the_proxy_reaches_only_ports_a_listing_has_seen(self):
        service = harness.start(self, env={"KELMORA_DEVICE_SET": short_device_set(self)})
        headers = {"x-kelmora-token": service.token}
        before = service.get("/api/metro/8082/status", headers=headers)
        self.assertEqual(before.status, 404, before)
        self.assertEqual(before.json(), {"error": "Metro resource is not available through the proxy."})
        listed = service.get("/api/simulators/ANY/devtools/targets", headers=headers)
        self.assertEqual(listed.status, 200, listed)
        # Pages of another device: not listed, but the port answered with a target list.
        after = service.get("/api/metro/8082/status", headers=headers)
        self.assertEqual((after.status, after.body), (200, b"packager-status:running"), after)
        # A port where nothing listens stays refused.
        self.assertEqual(service.get("/api/metro/9226/status", headers=headers).status, 404)

    def test_unknown_simulator_lists_pages_that_name_no_device(self):
        answer = self.targets("NOT-A-UDID", headers={"Origin": "https://front.example"})
        targets = self.by_id(answer)
        self.assertFalse([t for t in targets if t.startswith("metro-")])
        self.assertEqual(answer["warnings"], [
            f"Metro on 127.0.0.1:{port} has React Native targets for {name}, but none matched simulator NOT-A-UDID."
            for port, name in ((8081, f"KelMora {DEVICE_NAME}"), (8082, "KelMora Other Phone"), (8083, DEVICE_TYPE))])
        page = self.chromium_pages[0]
        target = targets[f"cdp-9222-{page['id']}"]
        self.assertEqual(target["webSocketDebuggerUrl"],
                         "wss://front.example" + self.socket_path(target["id"], "NOT-A-UDID"))

    def test_a_silent_port_is_named_and_the_others_stay_listed(self):
        silent = SilentListener(9230)
        self.addCleanup(silent.close)
        answer = self.targets(self.device)
        self.assertEqual(answer["warnings"][-1], "DevTools endpoints on 127.0.0.1 did not answer in time: 9230.")
        self.assertNotIn("Timed out loading Chrome DevTools targets.", answer["warnings"])
        targets = self.by_id(answer)
        self.assertIn(f"cdp-9222-{self.chromium_pages[0]['id']}", targets)
        self.assertIn(f"metro-8081-{self.metro_pages[0]['id']}", targets)
        self.assertIn(f"cdp-9333-{self.lsof_node_pages[0]['id']}", targets)


if __name__ == "__main__":
    harness.main(netns=True)
