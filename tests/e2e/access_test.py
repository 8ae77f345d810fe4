"""Who gets in: the loopback and cookie rules, the Host rule, CORS, preflights, 405 and HEAD."""

import socket
import unittest

import harness

from answers import assert_cors, assert_no_cors, assert_unauthorized, cookie

TOKEN = harness.ACCESS_TOKEN
COOKIE = cookie()
ADVERTISED = "kelmora-advertised.test"
EXTRA_ORIGIN = "http://extra-origin.test"


class AccessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = harness.start(cls, args=["--advertise-host", ADVERTISED],
                                    env={"KELMORA_ALLOWED_ORIGINS": f" {EXTRA_ORIGIN} , ,"})

    def get(self, path, headers=None, **kwargs):
        return self.service.get(path, headers=headers, **kwargs)

    def test_loopback_peer_is_admitted_and_gets_the_cookie(self):
        reply = self.get("/api/health")
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("set-cookie"), COOKIE)
        assert_no_cors(self, reply)

    def test_host_rule(self):
        s = self.service
        own = harness.short_host_name()
        admitted = ["localhost", "127.0.0.1", "[::1]", ADVERTISED, own, own + ".local", "LOCALHOST"]
        for name in admitted:
            with self.subTest(host=name):
                reply = self.get("/api/health", {"Host": s.host(name)})
                self.assertEqual(reply.status, 200, reply)
                self.assertEqual(reply.header("set-cookie"), COOKIE)
                page = self.get("/", {"Host": s.host(name)})
                self.assertEqual(page.header("set-cookie"), COOKIE)

        cookie = {"Cookie": f"kelmora_token={TOKEN}"}
        refused = [
            ("another name", {"Host": s.host("evil.test")}),
            ("another port", {"Host": f"127.0.0.1:{s.port + 1}"}),
            ("no port", {"Host": "127.0.0.1"}),
            ("a name ending in one of ours", {"Host": s.host("evil-localhost")}),
            ("another name with the right cookie", {"Host": s.host("evil.test"), **cookie}),
        ]
        for name, headers in refused:
            with self.subTest(name):
                assert_unauthorized(self, self.get("/api/health", headers), s)
                page = self.get("/", headers)
                self.assertEqual(page.status, 200)
                self.assertNotIn("set-cookie", page.names())

        # A token still admits under any Host name, but earns no cookie there.
        for name, path, headers in [
            ("header token", "/api/health", {"x-kelmora-token": TOKEN}),
            ("bearer token", "/api/health", {"Authorization": f"Bearer {TOKEN}"}),
            ("query token", f"/api/health?kelmoraToken={TOKEN}", {}),
        ]:
            with self.subTest(name):
                reply = self.get(path, {"Host": s.host("evil.test"), **headers})
                self.assertEqual(reply.status, 200, reply)
                self.assertNotIn("set-cookie", reply.names())

    def test_rebound_name_through_a_real_client(self):
        s = self.service
        resolve = ["--resolve", f"evil.test:{s.port}:127.0.0.1"]
        reply = harness.curl(resolve + [f"http://evil.test:{s.port}/api/health"])
        assert_unauthorized(self, reply, s)
        page = harness.curl(resolve + [f"http://evil.test:{s.port}/"])
        self.assertEqual(page.status, 200)
        self.assertEqual(page.body, harness.INDEX_HTML)
        self.assertNotIn("set-cookie", page.names())

    def test_origins_without_token(self):
        s = self.service
        cases = [
            # (method, origin, expected status)
            ("GET", s.origin("127.0.0.1"), 200),
            ("GET", s.origin("localhost"), 200),
            ("GET", f"http://{ADVERTISED}:{s.port}", 200),
            ("GET", EXTRA_ORIGIN, 200),
            ("GET", "http://evil.test", 401),
            ("GET", "null", 401),
            # Anything but GET and HEAD needs an allowed Origin, not just a loopback peer.
            ("DELETE", s.origin("127.0.0.1"), 405),
            ("DELETE", None, 401),
            ("DELETE", "http://evil.test", 401),
        ]
        for method, origin, status in cases:
            with self.subTest(method=method, origin=origin):
                headers = {"Origin": origin} if origin else {}
                reply = s.request(method, "/api/health", headers=headers)
                self.assertEqual(reply.status, status, reply)
                if status == 401:
                    assert_unauthorized(self, reply, s)
                    if origin in (None, "http://evil.test", "null"):
                        assert_no_cors(self, reply)
                else:
                    assert_cors(self, reply, origin)

    def test_method_not_allowed_carries_allow_cors_and_cookie(self):
        origin = self.service.origin()
        reply = self.service.request("DELETE", "/api/health", headers={"Origin": origin})
        self.assertEqual(reply.status, 405, reply)
        self.assertEqual(reply.body, b"")
        self.assertEqual({m.strip() for m in reply.header("allow").split(",")}, {"GET", "HEAD"})
        assert_cors(self, reply, origin)
        self.assertEqual(reply.header("set-cookie"), COOKIE)

    def test_head_answers_without_a_body(self):
        s = self.service
        reply = harness.curl(["-I", s.url("/api/health")])
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("content-type"), "application/json")
        self.assertGreater(int(reply.header("content-length")), 0)

        # On the wire: nothing after the header block, even on a kept-alive connection.
        for path in ("/api/health", "/"):
            with self.subTest(path), socket.create_connection(("127.0.0.1", s.port), timeout=10) as conn:
                conn.sendall(f"HEAD {path} HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\n\r\n"
                             f"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\nConnection: close\r\n\r\n"
                             .encode())
                data = b""
                while chunk := conn.recv(65536):
                    data += chunk
                head, sep, rest = data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200"), data)
                self.assertTrue(rest.startswith(b"HTTP/1.1 200"), "HEAD answer carried a body: " + repr(rest[:80]))

    def test_preflights(self):
        s = self.service
        origin = s.origin("localhost")
        for name, path, origin, private, cors, private_allowed in [
            ("allowed origin", "/api/health", origin, "true", True, True),
            ("private network in capitals", "/api/health", origin, "TRUE", True, True),
            ("private network other value", "/api/health", origin, "truee", True, False),
            ("origin from the settings", "/api/health", EXTRA_ORIGIN, None, True, False),
            ("exempt pairing path", "/api/pair", origin, None, True, False),
            ("disallowed origin", "/api/health", "http://evil.test", "true", False, False),
            ("same host but not listed", "/api/health", "http://LOCALHOST:%d" % s.port, "true", False, False),
        ]:
            with self.subTest(name):
                headers = {"Origin": origin, "Access-Control-Request-Method": "POST",
                           "Access-Control-Request-Headers": "content-type"}
                if private:
                    headers["Access-Control-Request-Private-Network"] = private
                reply = s.request("OPTIONS", path, headers=headers)
                self.assertEqual(reply.status, 204, reply)
                self.assertEqual(reply.body, b"")
                self.assertNotIn("set-cookie", reply.names())
                if cors:
                    assert_cors(self, reply, origin)
                else:
                    assert_no_cors(self, reply)
                self.assertEqual(reply.header("access-control-allow-private-network"),
                                 "true" if private_allowed else None)

    def test_unrouted_paths_bypass_the_layer(self):
        s = self.service
        # A trailing slash is another path: the static client answers, not the inventory route.
        reply = self.get("/api/simulators/", {"Host": s.host("evil.test")})
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.body, harness.INDEX_HTML)
        reply = s.request("POST", "/api/no-such-route", headers={"Origin": "http://evil.test"})
        self.assertEqual((reply.status, reply.body), (405, b""))
        self.assertNotEqual(reply.header("access-control-allow-origin"), "http://evil.test")


class Ipv6LoopbackTest(unittest.TestCase):
    def test_ipv6_loopback_peer(self):
        try:
            harness.free_port("::1")
        except OSError as e:
            self.skipTest(f"no IPv6 loopback on this machine: {e}")
        service = harness.start(self, bind="::1", env={"KELMORA_LOG": "info"})
        reply = service.get("/api/health")  # from ::1, Host [::1]:port
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("set-cookie"), COOKIE)
        self.assertEqual(reply.json()["advertiseHost"], "::1")
        self.assertIn(f"HTTP listening on http://[::1]:{service.port}".encode(), service.stdout())


if __name__ == "__main__":
    harness.main()
