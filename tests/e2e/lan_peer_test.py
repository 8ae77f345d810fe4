"""Peers that are not loopback, on addresses of a private network namespace (nothing leaves it)."""

import json
import socket
import unittest

import harness
from answers import assert_unauthorized, cookie

LAN = harness.LAN_ADDRESS


class LanPeerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = harness.start(cls, bind="0.0.0.0", args=["--advertise-host", LAN])

    def lan(self, method, path, headers=None, body=None):
        return self.service.request(method, path, headers=headers, body=body, address=LAN)

    def test_api_needs_a_token(self):
        s = self.service
        reply = self.lan("GET", "/api/health")
        assert_unauthorized(self, reply, s)
        self.assertEqual(reply.json()["advertiseHost"], LAN)

        for name, headers in [("wrong token", {"x-kelmora-token": "0" * 64}),
                              ("allowed origin only", {"Origin": s.origin(LAN)}),
                              ("loopback Host name", {"Host": s.host("127.0.0.1")})]:
            with self.subTest(name):
                assert_unauthorized(self, self.lan("GET", "/api/health", headers), s)

        reply = self.lan("GET", "/api/health", {"x-kelmora-token": s.token})
        self.assertEqual(reply.status, 200, reply)
        self.assertIs(reply.json()["ok"], True)
        self.assertNotIn("set-cookie", reply.names())

    def test_authentication_comes_before_method_matching(self):
        s = self.service
        assert_unauthorized(self, self.lan("DELETE", "/api/health", {"Origin": s.origin(LAN)}), s)
        reply = self.lan("DELETE", "/api/health", {"x-kelmora-token": s.token})
        self.assertEqual(reply.status, 405, reply)
        self.assertNotIn("set-cookie", reply.names())

    def test_static_client_without_cookie(self):
        reply = self.lan("GET", "/")
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.body, harness.INDEX_HTML)
        self.assertNotIn("set-cookie", reply.names())

    def test_paired_lan_browser_uses_the_cookie(self):
        s = self.service
        reply = self.lan("POST", "/api/pair", {"Content-Type": "application/json"},
                         json.dumps({"code": harness.PAIRING_CODE}).encode())
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("set-cookie"), cookie())
        jar = {"Cookie": f"kelmora_token={s.token}"}
        self.assertEqual(self.lan("GET", "/api/health", jar).status, 200)
        # Under a name that is not the service's, the cookie does not count.
        assert_unauthorized(self, self.lan("GET", "/api/health", {**jar, "Host": s.host("evil.test")}), s)


class PairingPeersTest(unittest.TestCase):
    """Pairing guesses from several LAN peers: each is limited on its own, all share one budget."""

    PEERS = [f"10.203.1.{i}" for i in range(1, 12)]

    @classmethod
    def setUpClass(cls):
        for peer in cls.PEERS:
            added = harness._run(["ip", "addr", "add", f"{peer}/32", "dev", "lo"])
            if added.returncode != 0 and "exists" not in added.stderr:
                raise unittest.SkipTest(f"cannot add {peer}: {added.stderr.strip()}")

    def pair(self, service, code, peer):
        return service.request("POST", "/api/pair", headers={"Content-Type": "application/json"},
                               body=json.dumps({"code": code}).encode(), address=LAN, source=peer)

    def assert_paired(self, reply):
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.json(), {"accessToken": harness.ACCESS_TOKEN, "ok": True})

    def test_lock_out_is_per_peer(self):
        service = harness.start(self, bind="0.0.0.0")
        for attempt in range(5):
            self.assertEqual(self.pair(service, "000000", self.PEERS[0]).status, 401, f"attempt {attempt + 1}")
        self.assertEqual(self.pair(service, harness.PAIRING_CODE, self.PEERS[0]).status, 429)
        self.assert_paired(self.pair(service, harness.PAIRING_CODE, self.PEERS[1]))

    def test_code_is_spent_after_fifty_failures(self):
        service = harness.start(self, bind="0.0.0.0")
        for failure in range(49):
            peer = self.PEERS[failure // 5]
            self.assertEqual(self.pair(service, "000000", peer).status, 401, f"failure {failure + 1}")
        self.assert_paired(self.pair(service, harness.PAIRING_CODE, self.PEERS[10]))
        self.assertEqual(self.pair(service, "000000", self.PEERS[9]).status, 401)  # the fiftieth
        assert_unauthorized(self, self.pair(service, harness.PAIRING_CODE, self.PEERS[10]), service)

        # Until the service restarts.
        service.close()
        restarted = harness.start(self, bind="0.0.0.0")
        self.assert_paired(self.pair(restarted, harness.PAIRING_CODE, self.PEERS[10]))


class PeerConnectionCapTest(unittest.TestCase):
    PER_PEER = 128

    def test_a_lan_peer_is_held_to_its_own_share(self):
        peer = "10.203.1.50"
        added = harness._run(["ip", "addr", "add", f"{peer}/32", "dev", "lo"])
        if added.returncode != 0 and "exists" not in added.stderr:
            self.skipTest(f"cannot add {peer}: {added.stderr.strip()}")
        service = harness.start(self, bind="0.0.0.0")
        local = socket.create_connection(("127.0.0.1", service.port), timeout=10)
        self.addCleanup(local.close)
        remote = []
        self.addCleanup(lambda: [s.close() for s in remote])
        for _ in range(self.PER_PEER + 2):
            remote.append(socket.create_connection((LAN, service.port), timeout=10, source_address=(peer, 0)))
        # The peer's own oldest idle connections make way; the local one, older still, stays.
        for s in remote[:2]:
            self.assertEqual(s.recv(1), b"")
        for s in (remote[2], remote[-1], local):
            s.sendall(f"GET / HTTP/1.1\r\nHost: {LAN}:{service.port}\r\n\r\n".encode())
            self.assertTrue(s.recv(12).startswith(b"HTTP/1.1 200"))


class MappedLoopbackTest(unittest.TestCase):
    def test_ipv4_peer_on_an_ipv6_listener_is_not_loopback(self):
        try:
            harness.free_port("::")
        except OSError as e:
            self.skipTest(f"no IPv6 in the network namespace: {e}")
        service = harness.start(self, bind="::")
        # Over IPv4 the peer is ::ffff:127.0.0.1.
        reply = service.get("/api/health", address="127.0.0.1")
        assert_unauthorized(self, reply, service)
        page = service.get("/", address="127.0.0.1")
        self.assertEqual(page.status, 200)
        self.assertNotIn("set-cookie", page.names())
        # Over IPv6 from ::1 the same requests are a loopback peer's.
        reply = service.get("/api/health", address="::1")
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("set-cookie"), cookie())
        self.assertEqual(service.get("/", address="::1").header("set-cookie"), cookie())


if __name__ == "__main__":
    harness.main(netns=True)
