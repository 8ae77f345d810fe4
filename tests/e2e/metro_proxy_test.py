"""The Metro bundler proxy through the built service: the raw endpoint's canned answers and the
real dev middleware with a fake device, on seed ports that the DevTools discovery lists; and the
refusals of ports no discovery has seen and of port values that are no port."""

import json
import os
import tempfile
import unittest
import urllib.parse

import harness
from devtools_peers import peers

NOT_AVAILABLE = {"error": "Metro resource is not available through the proxy."}
HTML_POLICY = "sandbox allow-scripts allow-forms allow-popups"
RAW_PORT = 8081    # seed ports: the discovery asks them without lsof
METRO_PORT = 8082


class Proxy:
    def __init__(self, service):
        self.service = service

    def __call__(self, method, path, body=None, headers=None):
        headers = dict(headers or {}, **{"x-kelmora-token": self.service.token})
        return self.service.request(method, path, headers=headers, body=body)


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f]


class ProxyTestCase(unittest.TestCase):
    @classmethod
    def start_service_and_raw_endpoint(cls, port=0):
        """A service, and a raw endpoint whose requests go to `cls.log`; the endpoint's port."""
        cls.service = harness.start(cls)
        cls.proxy = Proxy(cls.service)
        logs = tempfile.TemporaryDirectory(prefix="metro-proxy-")
        cls.addClassCleanup(logs.cleanup)
        cls.log = os.path.join(logs.name, "requests.jsonl")
        return peers.raw_endpoint(cls, "--log", cls.log, port=port)


class UndiscoveredPortTest(ProxyTestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = cls.start_service_and_raw_endpoint()

    def test_a_port_no_discovery_has_seen_is_not_proxied(self):
        for path in (f"/api/metro/{self.port}", f"/api/metro/{self.port}/bundle-js",
                     f"/api/metro-frontend/{self.port}/page-html"):
            with self.subTest(path):
                reply = self.proxy("GET", path)
                self.assertEqual(reply.status, 404, reply)
                self.assertEqual(reply.json(), NOT_AVAILABLE)
        self.assertEqual(read_log(self.log), [])

    def test_a_port_that_is_no_number_is_the_plain_path_rejection(self):
        for value in ("abc", "70000", "-1"):
            with self.subTest(value):
                reply = self.proxy("GET", f"/api/metro/{value}/index.bundle")
                self.assertEqual(reply.status, 400, reply)
                self.assertEqual(reply.body.decode(), f"Invalid URL: Cannot parse `{value}` to a `u16`")
                self.assertTrue(reply.header("content-type").startswith("text/plain"))


class DiscoveredPortTest(ProxyTestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_service_and_raw_endpoint(RAW_PORT)
        peers.require_metro_peer(cls)
        peers.metro_peer(cls, "--device-name", "iPhone 15", port=METRO_PORT)
        simulators = cls.proxy("GET", "/api/simulators")
        udids = [s["udid"] for s in simulators.json()["simulators"]] if simulators.status == 200 else []
        udid = urllib.parse.quote(udids[0] if udids else "00000000-0000-0000-0000-000000000000")
        # The target list notes the endpoints it found; before that no port counts as discovered.
        listed = cls.proxy("GET", f"/api/simulators/{udid}/devtools/targets")
        assert listed.status == 200 and (listed.header("content-type") or "").startswith("application/json"), listed

    def upstream_targets(self):
        return [entry["target"] for entry in read_log(self.log)]

    def test_bundler_files_come_back_rewritten(self):
        bundle = self.proxy("GET", f"/api/metro/{METRO_PORT}/index.bundle?platform=ios&dev=true")
        self.assertEqual(bundle.status, 200, bundle)
        self.assertEqual(bundle.header("cache-control"), "no-store")
        self.assertEqual(bundle.body.decode(), "\n".join([
            f"//# sourceMappingURL=/api/metro/{METRO_PORT}/index.map?platform=ios",
            f'var devServer = "/api/metro/{METRO_PORT}";',
            f'var frontend = "/api/metro/{METRO_PORT}/debugger-frontend/rn_fusebox.html";',
            f'var socket = "ws://localhost:{METRO_PORT}/inspector/debug";', ""]))
        status = self.proxy("GET", f"/api/metro/{METRO_PORT}/status")
        self.assertEqual((status.status, status.body), (200, b"packager-status:running"))

    def test_the_debugger_front_end_is_served_sandboxed(self):
        page = self.proxy("GET", f"/api/metro-frontend/{METRO_PORT}/debugger-frontend/rn_fusebox.html")
        self.assertEqual(page.status, 200, page)
        self.assertTrue(page.header("content-type").startswith("text/html"))
        self.assertEqual(page.header("content-security-policy"), HTML_POLICY)
        listed = self.proxy("GET", f"/api/metro/{METRO_PORT}/json/list").json()
        self.assertEqual([(t["deviceName"], t["reactNative"]["capabilities"]["prefersFuseboxFrontend"]) for t in listed],
                         [("iPhone 15", True)])
        self.assertIsNone(self.proxy("GET", f"/api/metro/{METRO_PORT}/json/list").header("content-security-policy"))

    def test_raw_answers_decoded_and_statuses_passed(self):
        chunked = self.proxy("GET", f"/api/metro/{RAW_PORT}/chunked-js")
        self.assertEqual(chunked.status, 200, chunked)
        self.assertIn(f'fetch("/api/metro/{RAW_PORT}/index.bundle?platform=ios");'.encode(), chunked.body)
        self.assertNotIn("transfer-encoding", chunked.names())
        self.assertEqual(chunked.header("content-length"), str(len(chunked.body)))
        unreadable = self.proxy("GET", f"/api/metro/{RAW_PORT}/one-word")
        self.assertEqual((unreadable.status, unreadable.body), (502, b"plain words"))
        missing = self.proxy("GET", f"/api/metro/{RAW_PORT}/not-found")
        self.assertEqual((missing.status, missing.body), (404, f"nothing at /api/metro/{RAW_PORT}/x".encode()))

    def test_other_methods_and_unsafe_paths_never_reach_the_bundler(self):
        before = len(read_log(self.log))
        refused = [("PUT", "/echo"), ("DELETE", "/echo"), ("PATCH", "/echo"), ("GET", "/a/%2e%2e/b"),
                   ("GET", "/a/%2E%2E"), ("GET", "/a%5Cb"), ("GET", "/a%0Ab"), ("GET", "//host/x")]
        for method, rest in refused:
            with self.subTest(method=method, path=rest):
                reply = self.proxy(method, f"/api/metro/{RAW_PORT}{rest}", body=b"x" if method != "GET" else None)
                self.assertEqual(reply.status, 404, reply)
                self.assertEqual(reply.json(), NOT_AVAILABLE)
        self.assertEqual(len(read_log(self.log)), before)

    def test_decoded_paths_are_sent_encoded_again(self):
        self.proxy("GET", f"/api/metro/{RAW_PORT}/assets/my%20image%3F.png?a=%20")
        self.assertEqual(self.upstream_targets()[-1], "/assets/my%20image%3F.png?a=%20")


if __name__ == "__main__":
    harness.main()
