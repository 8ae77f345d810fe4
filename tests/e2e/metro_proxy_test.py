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
RAW_METRO_PAGE = {"id": "page1", "title": "Raw App", "reactNative": {"logicalDeviceId": "d1"},
                  "webSocketDebuggerUrl": f"ws://127.0.0.1:{RAW_PORT}/inspector/debug?device=d1&page=page1"}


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
    def start_service_and_raw_endpoint(cls, *options, port=0):
        """A service, and a raw endpoint (with `options`) whose requests go to `cls.log`; the
        endpoint's port."""
        cls.service = harness.start(cls)
        cls.proxy = Proxy(cls.service)
        logs = tempfile.TemporaryDirectory(prefix="metro-proxy-")
        cls.addClassCleanup(logs.cleanup)
        cls.log = os.path.join(logs.name, "requests.jsonl")
        return peers.raw_endpoint(cls, "--log", cls.log, *options, port=port)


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
        # The raw endpoint lists one React Native page that names no device: a Metro target of
        # every simulator, whose front-end link leads back to the recording endpoint.
        cls.start_service_and_raw_endpoint("--route", "/json/list=list", "--list", json.dumps([RAW_METRO_PAGE]),
                                           port=RAW_PORT)
        peers.require_metro_peer(cls)
        peers.metro_peer(cls, "--device-name", "iPhone 15", port=METRO_PORT)
        simulators = cls.proxy("GET", "/api/simulators")
        udids = [s["udid"] for s in simulators.json()["simulators"]] if simulators.status == 200 else []
        udid = urllib.parse.quote(udids[0] if udids else "00000000-0000-0000-0000-000000000000")
        # The target list notes the endpoints it found; before that no port counts as discovered.
        cls.udid = udid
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

    def test_the_access_token_goes_only_to_clients_that_show_it_and_never_upstream(self):
        token = self.service.token
        path = f"/api/simulators/{self.udid}/devtools/targets"

        def metro_target(headers):
            reply = self.service.get(path, headers=headers)
            self.assertEqual(reply.status, 200, reply)
            return next(t for t in reply.json()["targets"] if t["id"] == f"metro-{RAW_PORT}-page1")

        # Admitted as a loopback peer without the token: the list does not hand it out.
        self.assertNotIn("kelmoraToken", json.dumps(metro_target({})))
        for shown in ({"x-kelmora-token": token}, {"Cookie": f"kelmora_token={token}"}):
            with self.subTest(shown=list(shown)):
                target = metro_target(shown)
                self.assertTrue(target["webSocketDebuggerUrl"].endswith(f"/socket?kelmoraToken={token}"), target)
                self.assertIn(f"socket%3FkelmoraToken%3D{token}", target["devtoolsFrontendUrl"])

        # Opening the front-end link (with a token of its own added): the endpoint's request line
        # carries neither.
        reply = self.proxy("GET", target["devtoolsFrontendUrl"] + f"&kelmoraToken={token}")
        self.assertEqual(reply.status, 200, reply)
        sent = self.upstream_targets()[-1]
        self.assertTrue(sent.startswith("/debugger-frontend/rn_fusebox.html?ws="), sent)
        self.assertNotIn(token, sent)
        self.assertNotIn("kelmoraToken", sent)
        ws = urllib.parse.parse_qs(sent.split("?", 1)[1])["ws"][0]
        self.assertTrue(ws.endswith(f"/devtools/targets/{target['id']}/socket"), sent)

    def test_a_sandboxed_page_may_load_scripts_of_the_bundler_and_nothing_else(self):
        def tokenless(method, path, **headers):
            return self.service.request(method, path, headers={"Origin": "null", **headers}, body=b"x" if method == "POST" else None)

        loaded = tokenless("GET", f"/api/metro/{RAW_PORT}/bundle-js", **{"Sec-Fetch-Dest": "script"})
        self.assertEqual(loaded.status, 200, loaded)
        self.assertEqual(loaded.header("access-control-allow-origin"), "null")
        self.assertIsNone(loaded.header("set-cookie"))
        # The page's own read of the same script, a document, a POST and the rest of the API.
        read = tokenless("GET", f"/api/metro/{RAW_PORT}/bundle-js", **{"Sec-Fetch-Dest": "empty"})
        self.assertEqual(read.status, 200, read)
        self.assertIsNone(read.header("access-control-allow-origin"))
        page = tokenless("GET", f"/api/metro/{RAW_PORT}/page-html", **{"Sec-Fetch-Dest": "script"})
        self.assertIsNone(page.header("access-control-allow-origin"))
        for method, path in (("POST", f"/api/metro/{RAW_PORT}/echo"), ("GET", "/api/simulators"),
                             ("GET", "/chrome-devtools-ui/inspector.html")):
            with self.subTest(method=method, path=path):
                self.assertEqual(tokenless(method, path, **{"Sec-Fetch-Dest": "script"}).status, 401)

    def test_decoded_paths_are_sent_encoded_again(self):
        self.proxy("GET", f"/api/metro/{RAW_PORT}/assets/my%20image%3F.png?a=%20")
        self.assertEqual(self.upstream_targets()[-1], "/assets/my%20image%3F.png?a=%20")


if __name__ == "__main__":
    harness.main(netns=True)
