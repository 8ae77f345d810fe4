"""GET /api/health, the service's self-description, and POST /api/pair with its guess limits."""

import json
import socket
import time
import unittest

import harness
from answers import assert_cors, assert_unauthorized, cookie

HEALTH_KEYS = ["advertiseHost", "androidGpu", "hostId", "hostName", "httpPort", "localStreamFps", "lowLatency", "ok",
               "realtimeStream", "serverId", "serverKind", "streamQuality", "timestamp", "videoCodec", "webRtc"]
STREAM_KEYS = ["bitsPerPixel", "fps", "maxEdge", "minBitrate", "profile", "videoCodec"]


class HealthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = harness.start(cls)

    def test_report_shape(self):
        reply = self.service.get("/api/health")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("content-type"), "application/json")
        report = reply.json()
        self.assertEqual(list(report), HEALTH_KEYS)
        self.assertEqual(list(report["streamQuality"]), STREAM_KEYS)
        self.assertEqual(list(report["webRtc"]), ["iceServers", "iceTransportPolicy"])
        self.assertIsInstance(report["webRtc"]["iceServers"], list)
        self.assertIn(report["webRtc"]["iceTransportPolicy"], ("all", "relay"))

        s = self.service
        expected = {
            "advertiseHost": "127.0.0.1",
            "androidGpu": "host",
            "hostName": harness.short_host_name(),
            "httpPort": s.port,
            "localStreamFps": 60,
            "lowLatency": False,
            "ok": True,
            "realtimeStream": True,  # the "full" profile is in force by default
            "serverId": harness.server_id(s.token),
            "serverKind": "standalone",
            "videoCodec": "auto",
        }
        self.assertEqual({k: report[k] for k in expected}, expected)
        self.assertRegex(report["hostId"], r"^[0-9a-f]{16}$")
        self.assertEqual(report["streamQuality"], {"bitsPerPixel": 4, "fps": 60, "maxEdge": 4096,
                                                   "minBitrate": 12000000, "profile": "full", "videoCodec": "auto"})
        self.assertAlmostEqual(report["timestamp"], time.time(), delta=60)
        self.assertNotIn(s.token.encode(), reply.body)

    def test_reports_differ_only_in_time(self):
        first = self.service.get("/api/health").json()
        second = self.service.get("/api/health").json()
        self.assertGreaterEqual(second.pop("timestamp"), first.pop("timestamp"))
        self.assertEqual(first, second)

    def test_launch_options_reach_the_report(self):
        service = harness.start(self, args=["--stream-quality", "low", "--local-stream-fps", "45",
                                            "--server-kind", "launch-agent", "--video-codec", "h264-software",
                                            "--android-gpu", "swiftshader-indirect"])
        report = service.get("/api/health").json()
        self.assertEqual(report["localStreamFps"], 45)
        self.assertEqual(report["serverKind"], "launchAgent")
        self.assertEqual(report["videoCodec"], "software")
        self.assertEqual(report["androidGpu"], "swiftshader_indirect")
        self.assertIs(report["realtimeStream"], True)
        self.assertEqual(report["streamQuality"], {"bitsPerPixel": 5, "fps": 45, "maxEdge": 720,
                                                   "minBitrate": 2000000, "profile": "low", "videoCodec": "software"})
        # The 401 body names the same kind.
        denied = service.get("/api/health", headers={"Host": service.host("evil.test")})
        assert_unauthorized(self, denied, service, server_kind="launchAgent")


class PairingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = harness.start(cls)

    def pair(self, code, peer, service=None, origin=None):
        service = service or self.service
        headers = {"Content-Type": "application/json"}
        if origin:
            headers["Origin"] = origin
        return service.request("POST", "/api/pair", headers=headers, body=json.dumps({"code": code}).encode(),
                               source=peer)

    def assert_paired(self, reply, token=harness.ACCESS_TOKEN):
        self.assertEqual(reply.status, 200, reply)
        body = reply.json()
        self.assertEqual(list(body), ["accessToken", "ok"])
        self.assertEqual(body, {"accessToken": token, "ok": True})
        self.assertEqual(reply.header("set-cookie"), cookie(token))

    def test_right_code_in_any_spelling(self):
        origin = self.service.origin("localhost")
        for i, code in enumerate(["123456", "123 456", "123-456", " 123456\n"], start=1):
            with self.subTest(code=code):
                reply = self.pair(code, f"127.0.3.{i}", origin=origin)
                self.assert_paired(reply)
                assert_cors(self, reply, origin)

    def test_wrong_code(self):
        service = harness.start(self)  # four failures of the one loopback peer
        for code in ["123457", "", "abcdef", "1234567"]:
            with self.subTest(code=code):
                assert_unauthorized(self, self.pair(code, "127.0.0.1", service), service)

    def test_every_loopback_address_is_one_peer(self):
        # Rotating 127.0.0.x source addresses does not buy more guesses.
        service = harness.start(self)
        for attempt in range(5):
            self.assertEqual(self.pair("000000", f"127.0.5.{attempt + 1}", service).status, 401, f"attempt {attempt + 1}")
        for peer in ("127.0.5.1", "127.0.5.200", "127.9.9.9"):
            locked = self.pair(harness.PAIRING_CODE, peer, service)
            self.assertEqual(locked.status, 429, locked)
            self.assertNotIn("set-cookie", locked.names())
            self.assertNotIn(harness.ACCESS_TOKEN.encode(), locked.body)

    def test_a_slow_body_is_dropped_after_ten_seconds(self):
        # Without a token nobody may hold the connection for long: a body that stops arriving is
        # dropped at the pause limit between pieces (5 s), one that trickles at the route's 10 s.
        for name, trickle, low, high in [("stalled", False, 4.5, 9.5), ("trickling", True, 9.5, 20)]:
            with self.subTest(name), socket.create_connection(("127.0.0.1", self.service.port), timeout=1) as conn:
                started = time.monotonic()  # before the head goes: the service's clock starts later
                conn.sendall(f"POST /api/pair HTTP/1.1\r\nHost: {self.service.host()}\r\n"
                             "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{".encode())
                while time.monotonic() - started < 30:
                    try:
                        if not conn.recv(4096):
                            break
                    except socket.timeout:
                        if trickle:
                            conn.sendall(b" ")
                    except ConnectionResetError:
                        break
                elapsed = time.monotonic() - started
                self.assertGreater(elapsed, low)
                self.assertLess(elapsed, high)

    def test_credentials_from_the_environment(self):
        token = "f00d" * 16
        service = harness.start(self, token=None, pairing=None,
                                env={"KELMORA_ACCESS_TOKEN": token, "KELMORA_PAIRING_CODE": "654321"})
        self.assert_paired(self.pair("654 321", "127.0.7.1", service), token=token)
        reply = service.get("/api/health", headers={"Host": service.host("evil.test"), "x-kelmora-token": token})
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.json()["serverId"], harness.server_id(token))


if __name__ == "__main__":
    harness.main()
