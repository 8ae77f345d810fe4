"""POST /api/simulators/{udid}/webrtc/offer against a booted simulated device, with the scripted
webrtcbin viewer: an offer on payload type 102 is answered on 102 with the exact fmtp and rtcp-fb
lines and its video decodes at the answer's size; each picture-loss request gives one key-frame
request; a second offer of the same client replaces the first stream, and the replaced viewer is
told (its DTLS transport and data channels close); an offer of the same client abandoned as soon as
it was sent replaces nothing; and the refusals. Runs in a private network namespace; ICE uses
loopback candidates only."""

import json
import os
import re
import socket
import subprocess
import threading
import time
import unittest

import harness
from simulated_devices import IOS, PHONE, short_device_set, simdevice

FEEDBACK = ["goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"]
# In a message the viewer sends: its wall clock at the moment of sending, in ms.
NOW_MS = "@now-ms@"



def udp_drops():
    """The UDP datagrams this network namespace dropped for full receive buffers, so far."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    counts = dict(zip(rows[0][1:], rows[1][1:]))
    return f"UDP datagrams dropped at full receive buffers in this namespace: {counts.get('RcvbufErrors', '?')}"


class WebRtcOfferTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_webrtc_peer(cls)
        cls.device_set = short_device_set(cls)
        cls.service = harness.start(cls, env={
            "KELMORA_DEVICE_SET": cls.device_set,
            "KELMORA_LOG": os.environ.get("KELMORA_TEST_LOG", "warn,kelmora::webrtc=info"),
            "KELMORA_WEBRTC_ICE_SERVERS": "stun:127.0.0.1:9",
            "KELMORA_WEBRTC_TEST_LOOPBACK_CANDIDATES": "1",
        })
        cls.udid = simdevice(cls.device_set, "create", "Stream Phone", PHONE, IOS)
        simdevice(cls.device_set, "boot", cls.udid)
        cls.addClassCleanup(lambda: simdevice(cls.device_set, "shutdown", cls.udid))

    def peer_command(self, *args):
        return [harness.webrtc_peer(), "--base-url", self.service.origin(), "--udid", self.udid,
                "--header", f"x-kelmora-token:{self.service.token}", *args]

    def peer(self, *args, timeout=60):
        done = subprocess.run(self.peer_command(*args), capture_output=True, text=True, timeout=timeout)
        try:
            return json.loads(done.stdout)
        except ValueError:
            self.fail(f"viewer printed no report: {done.stdout}\n{done.stderr}\n{self.service.describe()}")

    def log_count(self, text):
        return self.service.stdout().decode(errors="replace").count(text)

    def post_offer(self, body):
        return self.service.request("POST", f"/api/simulators/{self.udid}/webrtc/offer",
                                    headers={"content-type": "application/json", "x-kelmora-token": self.service.token},
                                    body=json.dumps(body).encode())

    def test_offer_on_another_payload_type_streams_and_answers_picture_loss(self):
        requests_before = self.log_count(f"WebRTC RTCP requested keyframe for {self.udid}")
        # The viewer stops once both indications are out and enough frames decoded, however long
        # the first frame took on a loaded machine.
        report = self.peer("--video", "h264-pt102", "--receive-ms", "30000", "--stop-after-frames", "11",
                           "--pli-after-ms", "500", "--pli-after-ms", "1500")
        context = json.dumps(report)[:3000] + "\n" + self.service.describe()
        self.assertEqual(report["httpStatus"], 200, context)
        self.assertEqual(report["error"], "", context)
        answer = report["answerSdp"]
        self.assertIn("m=video 9 UDP/TLS/RTP/SAVPF 102", answer)
        fmtp = re.findall(r"a=fmtp:102 ([^\r\n]*)", answer)
        self.assertEqual(fmtp, ["level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42c033"], answer)
        self.assertEqual(re.findall(r"a=rtcp-fb:102 ([^\r\n]*)", answer), FEEDBACK, answer)
        self.assertIn("a=sendonly", answer)
        video = answer[answer.index("m=video"):answer.index("m=application")]
        self.assertEqual(re.findall(r"a=msid:([^\r\n]*)", video), ["kelmora kelmora-video"], answer)
        self.assertEqual(set(re.findall(r"a=ssrc:\d+ msid:([^\r\n]*)", video)), {"kelmora kelmora-video"}, answer)
        self.assertRegex(answer, r"a=candidate:\S+ 1 UDP \d+ 127\.0\.0\.1 \d+ typ host")

        body = json.loads(report["httpBody"])
        self.assertEqual(list(body), ["sdp", "type", "video"])
        self.assertEqual(body["type"], "answer")
        self.assertGreater(report["framesDecoded"], 10, context)
        self.assertIn(report["width"] - body["video"]["width"], (0, 1), context)  # 4:2:0 sides are even
        self.assertEqual(report["height"], body["video"]["height"], context)

        self.assertEqual(report["plisSent"], 2, context)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and self.log_count(f"WebRTC RTCP requested keyframe for {self.udid}") < requests_before + 2:
            time.sleep(0.1)
        self.assertEqual(self.log_count(f"WebRTC RTCP requested keyframe for {self.udid}"), requests_before + 2,
                         self.service.describe())

    def test_same_client_replaces_its_older_stream(self):
        connected = f"WebRTC peer connected for {self.udid}"
        connected_before = self.log_count(connected)
        # The first viewer receives until the test ends: its stream must still be there when the
        # second viewer offers, however long that viewer takes to start on a loaded machine.
        first = harness.popen(self.peer_command("--client-id", " viewer-1 ", "--receive-ms", "120000"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(first.wait)
        self.addCleanup(first.kill)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and self.log_count(connected) == connected_before:
            time.sleep(0.1)
        self.assertGreater(self.log_count(connected), connected_before, self.service.describe())
        # The first viewer's offer has already ended every anonymous stream of earlier tests.
        replaced_before = self.log_count(f"WebRTC media stream replaced for {self.udid}")
        second = self.peer("--client-id", "viewer-1", "--receive-ms", "15000", "--stop-after-frames", "5")
        self.assertEqual(second["httpStatus"], 200, json.dumps(second)[:2000])
        self.assertGreaterEqual(second["framesDecoded"], 5, json.dumps(second)[:300] + self.service.describe())
        self.assertIsNone(first.poll(), "the first viewer ended before the second offered")
        self.assertEqual(self.log_count(f"WebRTC media stream replaced for {self.udid}"), replaced_before + 1,
                         self.service.describe())

    def streaming_viewer(self, client, receive_ms=60000):
        """A viewer of `client` that receives until the service closes it (or `receive_ms`);
        returns the process once its stream is connected."""
        connected = f"WebRTC peer connected for {self.udid}"
        before = self.log_count(connected)
        viewer = harness.popen(self.peer_command("--client-id", client, "--receive-ms", str(receive_ms), "--until-closed"),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(viewer.wait)
        self.addCleanup(viewer.kill)
        harness.wait_for(self, lambda: self.log_count(connected) > before, timeout=60)
        return viewer

    def report_of(self, viewer, timeout):
        try:
            out, _ = viewer.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.fail(f"the viewer did not end within {timeout} s; {udp_drops()}\n{self.service.describe()}")
        return json.loads(out)

    @staticmethod
    def brief(report):
        return json.dumps({k: v for k, v in report.items() if k not in ("answerSdp", "httpBody")})

    def test_a_replaced_viewer_is_told_its_connection_closed(self):
        first = self.streaming_viewer("told-1")
        second = self.peer("--client-id", "told-1", "--receive-ms", "15000", "--stop-after-frames", "5")
        self.assertEqual(second["httpStatus"], 200, json.dumps(second)[:2000])
        # Told, the first viewer stops long before its 60 s; a frozen one would run them out.
        report = self.report_of(first, 30)
        context = self.brief(report) + "\n" + self.service.describe()
        self.assertGreater(report["closedMs"], report["connectedMs"], context)
        print(f"replaced viewer told after {report['closedMs'] - report['connectedMs']:.0f} ms of its connection",
              flush=True)

    def test_an_abandoned_offer_of_the_same_client_replaces_nothing(self):
        printed = subprocess.run([harness.webrtc_peer(), "--base-url", self.service.origin(), "--udid", self.udid,
                                  "--print-offer"], capture_output=True, text=True, timeout=60)
        self.assertEqual(printed.returncode, 0, printed.stderr)
        live = self.streaming_viewer("reload-1", receive_ms=12000)
        abandoned = f"WebRTC offer for {self.udid} abandoned by its client"
        replaced = f"WebRTC media stream replaced for {self.udid}"
        abandoned_before, replaced_before = self.log_count(abandoned), self.log_count(replaced)
        body = json.dumps({"type": "offer", "sdp": printed.stdout, "clientId": "reload-1"}).encode()
        # A quick reload: the same client's offer, its connection closed as soon as it was sent.
        # The close follows the request on the socket, so the service sees it while it works on
        # the offer however late this process runs again on a loaded machine (a close after a
        # pause could come after the answer).
        with socket.create_connection(("127.0.0.1", self.service.port)) as sock:
            sock.sendall((f"POST /api/simulators/{self.udid}/webrtc/offer HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          f"x-kelmora-token: {self.service.token}\r\ncontent-type: application/json\r\n"
                          f"content-length: {len(body)}\r\n\r\n").encode() + body)
        gone_at = time.time()
        harness.wait_for(self, lambda: self.log_count(abandoned) > abandoned_before or self.log_count(replaced) > replaced_before,
                         timeout=30)
        self.assertEqual(self.log_count(replaced), replaced_before, self.service.describe())
        report = self.report_of(live, 60)
        context = self.brief(report) + "\n" + self.service.describe()
        # The live viewer kept its stream to its own end, with pictures long after the abandon.
        self.assertEqual(report["closedMs"], -1, context)
        self.assertGreater(report["lastFrameAtMs"] / 1000, gone_at + 3, context)

    def api(self, method, path, body=None):
        headers = {"x-kelmora-token": self.service.token}
        if body is not None:
            headers["content-type"] = "application/json"
        return self.service.request(method, path, headers=headers,
                                    body=None if body is None else json.dumps(body).encode())

    def device_events(self, kind):
        path = os.path.join(self.device_set, self.udid, "events.ndjson")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [e for e in (json.loads(line) for line in f if line.strip()) if e.get("type") == kind]

    def test_data_channel_messages_act_on_the_service_and_the_device(self):
        self.addCleanup(lambda: self.api("POST", "/api/stream-quality", {"profile": "full"}))
        touches_before = len(self.device_events("touch"))
        started_ms = time.time() * 1000
        # Stamped by the viewer when it sends the report, as a browser stamps it: the store keeps
        # a report for 15 s from its stamp, however long the viewer took to connect.
        stats = {"clientId": "dc-viewer", "kind": "page", "udid": self.udid, "visibilityState": "visible",
                 "timestampMs": NOW_MS, "status": "over-the-channel"}
        messages = [
            ("kelmora-control", {"type": "streamControl", "clientId": "dc-viewer", "foreground": True,
                                 "forceKeyframe": True}),
            ("kelmora-control", {"type": "streamQuality", "config": {"profile": "full", "fps": 45}}),
            ("kelmora-telemetry", {"type": "clientStats", "stats": stats}),
            # Input goes through the channel's own queue on either label (two channels' queues
            # are not ordered against each other).
            ("kelmora-telemetry", {"type": "touch", "phase": "began", "x": 0.3, "y": 0.6}),
            ("kelmora-telemetry", {"type": "touch", "phase": "ended", "x": 0.3, "y": 0.6}),
        ]
        sends = [arg for label, message in messages
                 for arg in ("--send", f"{label}={json.dumps(message).replace(json.dumps(NOW_MS), NOW_MS)}")]
        report = self.peer("--client-id", "dc-viewer", "--receive-ms", "30000", "--stop-after-frames", "6", *sends)
        context = json.dumps(report)[:2000] + "\n" + self.service.describe()
        self.assertEqual(report["httpStatus"], 200, context)
        self.assertTrue(report["dataChannelsOpen"], context)
        self.assertEqual(report["messagesSent"], len(messages), context)
        self.assertGreater(report["framesDecoded"], 5, context)  # nothing on the channels ends the video

        quality = self.api("GET", "/api/stream-quality").json()["quality"]
        self.assertEqual((quality["profile"], quality["fps"]), ("full", 45), quality)
        listed = self.api("GET", "/api/client-stream-stats").json()["clientStreams"]
        self.assertIn(("dc-viewer", "page", "over-the-channel"),
                      [(r["clientId"], r["kind"], r["status"]) for r in listed])
        stamp = next(r["timestampMs"] for r in listed if r["clientId"] == "dc-viewer")
        self.assertTrue(started_ms <= stamp <= time.time() * 1000, (started_ms, stamp))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and len(self.device_events("touch")) < touches_before + 2:
            time.sleep(0.05)
        touches = self.device_events("touch")[touches_before:]
        self.assertEqual([t["phase"] for t in touches], ["began", "ended"], self.service.describe())
        self.assertAlmostEqual(touches[0]["x"], 0.3, places=3)
        log = self.service.stdout().decode(errors="replace")
        self.assertNotIn(f"Invalid WebRTC control message for {self.udid}", log)
        self.assertNotIn(f"WebRTC stream quality update failed for {self.udid}", log)

    def test_the_seventeenth_stream_of_a_device_stops_the_oldest(self):
        udid = simdevice(self.device_set, "create", "Crowded Phone", PHONE, IOS)
        simdevice(self.device_set, "boot", udid)
        self.addCleanup(lambda: simdevice(self.device_set, "shutdown", udid))
        # Offers without candidates: the viewers never connect, so every stream stays registered
        # (for its connection limit) while the next offers come in.
        offer = subprocess.run([harness.webrtc_peer(), "--base-url", self.service.origin(), "--udid", udid, "--print-offer"],
                               capture_output=True, text=True, timeout=60).stdout
        sdp = "".join(line for line in offer.splitlines(keepends=True) if not line.startswith("a=candidate"))
        self.assertIn("m=video", sdp)
        replaced = f"WebRTC media stream replaced for {udid}"

        def post_all(n):
            statuses = [None] * n

            def post(i):
                statuses[i] = self.api("POST", f"/api/simulators/{udid}/webrtc/offer",
                                       {"type": "offer", "sdp": sdp}).status
            threads = [threading.Thread(target=post, args=(i,)) for i in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return statuses

        self.assertEqual(post_all(16), [200] * 16, self.service.describe())
        time.sleep(0.5)
        self.assertEqual(self.log_count(replaced), 0, self.service.describe())
        self.assertEqual(post_all(1), [200], self.service.describe())
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self.log_count(replaced) < 1:
            time.sleep(0.05)
        time.sleep(0.5)
        self.assertEqual(self.log_count(replaced), 1, self.service.describe())

    def test_refusals(self):
        cases = [
            ({"type": "Offer", "sdp": "v=0"}, 400, "WebRTC payload must include type `offer`."),
            ({"type": "offer", "sdp": "v=0", "transport": ""}, 400,
             "Unsupported WebRTC transport. KelMora streams WebRTC video over media tracks."),
            ({"type": "offer", "sdp": "v=0", "transport": "websocket"}, 400,
             "Unsupported WebRTC transport. KelMora streams WebRTC video over media tracks."),
        ]
        for body, status, message in cases:
            with self.subTest(body=body):
                answer = self.post_offer(body)
                self.assertEqual(answer.status, status, answer.body)
                self.assertEqual(answer.json(), {"error": message})
        # The array form with a null transport passes the checks and reaches the SDP parser.
        answer = self.post_offer([None, "not an offer", None, "offer", None])
        self.assertEqual(answer.status, 400, answer.body)
        self.assertTrue(answer.json()["error"].startswith("invalid WebRTC offer: "), answer.body)
        missing = self.post_offer({"type": "offer"})
        self.assertEqual(missing.status, 422 if missing.status == 422 else 400, missing.body)
        self.assertIn("sdp", missing.body.decode())

        no_h264 = self.peer("--video", "no-h264", "--receive-ms", "100")
        self.assertEqual(no_h264["httpStatus"], 400, json.dumps(no_h264) + self.service.describe())
        self.assertIn("H.264", json.loads(no_h264["httpBody"])["error"])

        unknown = self.service.request("POST", "/api/simulators/NO-SUCH-DEVICE/webrtc/offer",
                                       headers={"content-type": "application/json",
                                                "x-kelmora-token": self.service.token},
                                       body=json.dumps({"type": "offer", "sdp": "v=0"}).encode())
        self.assertGreaterEqual(unknown.status, 400, unknown.body)
        self.assertIn("error", unknown.json())


def candidate_addresses(sdp):
    """The connection address of every candidate line."""
    return [line.split()[4] for line in sdp.splitlines() if line.startswith("a=candidate:")]


class IceScopeTest(unittest.TestCase):
    """A loopback-bound service gathers on loopback alone and asks no STUN server; a LAN-bound
    one gathers on the LAN address and asks the configured server. The server is a UDP socket of
    this test on the namespace's LAN address."""

    @classmethod
    def setUpClass(cls):
        harness.require_webrtc_peer(cls)
        cls.device_set = short_device_set(cls)
        # One server per service: an agent repeats an unanswered request for a while.
        cls.loopback, cls.loopback_stun = cls.start_with_stun(bind="127.0.0.1")
        cls.lan, cls.lan_stun = cls.start_with_stun(bind="0.0.0.0")

    @classmethod
    def start_with_stun(cls, bind):
        stun = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        cls.addClassCleanup(stun.close)
        stun.bind(("0.0.0.0", 0))
        stun.setblocking(False)
        env = {"KELMORA_DEVICE_SET": cls.device_set,
               "KELMORA_WEBRTC_ICE_SERVERS": f"stun:{harness.LAN_ADDRESS}:{stun.getsockname()[1]}",
               "KELMORA_LOG": os.environ.get("KELMORA_TEST_LOG", "warn,kelmora::webrtc=info")}
        return harness.start(cls, env=env, bind=bind), stun

    @staticmethod
    def requests(stun):
        count = 0
        while True:
            try:
                stun.recv(2048)
            except BlockingIOError:
                return count
            count += 1

    def watch(self, service, name, *args):
        udid = simdevice(self.device_set, "create", name, PHONE, IOS)
        simdevice(self.device_set, "boot", udid)
        self.addCleanup(lambda: simdevice(self.device_set, "shutdown", udid))
        command = [harness.webrtc_peer(), "--base-url", service.origin(), "--udid", udid,
                   "--header", f"x-kelmora-token:{service.token}", *args]
        done = subprocess.run(command, capture_output=True, text=True, timeout=60)
        try:
            return json.loads(done.stdout)
        except ValueError:
            self.fail(f"viewer printed no report: {done.stdout}\n{done.stderr}\n{service.describe()}")

    def test_a_loopback_bound_service_gathers_on_loopback_only(self):
        report = self.watch(self.loopback, "Loopback Phone", "--receive-ms", "20000", "--stop-after-frames", "3")
        context = json.dumps(report)[:3000] + "\n" + self.loopback.describe()
        self.assertEqual(report["httpStatus"], 200, context)
        addresses = candidate_addresses(report["answerSdp"])
        self.assertTrue(addresses, context)
        self.assertEqual(set(addresses), {"127.0.0.1"}, context)
        self.assertGreaterEqual(report["framesDecoded"], 3, context)
        self.assertEqual(self.requests(self.loopback_stun), 0, "the loopback-bound service asked the STUN server")

    def test_a_lan_bound_service_gathers_on_the_lan_and_asks_the_stun_server(self):
        report = self.watch(self.lan, "LAN Phone", "--receive-ms", "500")
        context = json.dumps(report)[:3000] + "\n" + self.lan.describe()
        self.assertEqual(report["httpStatus"], 200, context)
        self.assertIn(harness.LAN_ADDRESS, candidate_addresses(report["answerSdp"]), context)
        self.assertGreater(self.requests(self.lan_stun), 0, "the LAN-bound service asked no STUN server")


if __name__ == "__main__":
    harness.main(netns=True)
