"""GET and POST /api/client-stream-stats on a running service: reports kept for 15 s, one per
client and kind, written back with all their keys; refusals of blank and malformed reports."""

import json
import time
import unittest

import harness

KEYS = ["clientId", "kind", "timestampMs", "udid", "connectionId", "status", "detail", "error", "iceConnectionState",
        "peerConnectionState", "iceGatheringState", "signalingState", "localCandidateSummary",
        "remoteCandidateSummary", "selectedCandidatePair", "url", "userAgent", "clientBundle", "visibilityState",
        "focused", "codec", "width", "height", "receivedPackets", "decodedFrames", "renderedFrames",
        "decoderDroppedFrames", "droppedFrames", "packetsLost", "presentationDroppedFrames", "iceRestarts",
        "iceRestartReason", "reconnects", "reconnectReason", "frameSequence", "decodeQueueSize",
        "waitingForKeyFrame", "packetFps", "decodedFps", "droppedFps", "pageFps", "appFps", "latestRenderMs",
        "maxRenderMs", "averageRenderMs", "latestFrameGapMs", "visualBadPixelRatio", "visualMaxPixelDiff",
        "visualMaxTileDiff", "visualMeanDiff", "visualSampleCount"]
DESERIALIZE = "Failed to deserialize the JSON body into the target type: "


def now_ms():
    return int(time.time() * 1000)


class ClientStreamStatsTest(unittest.TestCase):
    def setUp(self):
        self.service = harness.start(self)

    def post(self, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        return self.service.request("POST", "/api/client-stream-stats", body=data,
                                    headers={"Content-Type": content_type, "Origin": self.service.origin()})

    def listing(self):
        reply = self.service.get("/api/client-stream-stats")
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("content-type"), "application/json")
        return reply

    def test_nothing_reported_lists_nothing(self):
        self.assertEqual(self.listing().body, b'{"clientStreams":[]}')

    def test_reports_are_written_back_with_every_key(self):
        stamp = now_ms()
        reply = self.post({"clientId": "tab-1", "kind": "page", "timestampMs": stamp, "udid": " SIM-1 ",
                           "visibilityState": "visible", "decodedFps": 30, "width": 1280, "focused": True,
                           "unknownKey": {"nested": [1]}})
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.body, b'{"ok":true}')

        listing = self.listing()
        self.assertIn(b'"decodedFps":30.0', listing.body)
        reports = listing.json()["clientStreams"]
        self.assertEqual(len(reports), 1)
        self.assertEqual(list(reports[0]), KEYS)
        report = reports[0]
        self.assertEqual(report["udid"], " SIM-1 ")  # kept as sent
        self.assertEqual((report["timestampMs"], report["width"], report["focused"]), (stamp, 1280, True))
        self.assertIsNone(report["codec"])
        self.assertNotIn("unknownKey", report)

    def test_one_slot_per_client_and_kind_within_fifteen_seconds(self):
        stamp = now_ms()
        for body in ({"clientId": "a", "kind": "page", "timestampMs": stamp, "status": "first"},
                     {"clientId": "b", "kind": "page", "timestampMs": stamp},
                     {"clientId": "a", "kind": "stream", "timestampMs": stamp},
                     {"clientId": "a", "kind": "page", "timestampMs": stamp, "status": "second"},
                     {"clientId": "old", "kind": "page", "timestampMs": stamp - 60_000},
                     {"clientId": "unstamped", "kind": "page"}):
            self.assertEqual(self.post(body).status, 200, body)
        reports = self.listing().json()["clientStreams"]
        self.assertEqual([(r["clientId"], r["kind"], r["status"]) for r in reports],
                         [("a", "page", "second"), ("b", "page", None), ("a", "stream", None)])

    def test_array_form(self):
        values = ["tab-2", "stream", now_ms()] + [None] * 48
        self.assertEqual(self.post(values).status, 200)
        self.assertEqual(self.listing().json()["clientStreams"][0]["clientId"], "tab-2")

    def test_refusals_store_nothing(self):
        blank = "Request body must include `clientId` and `kind`."
        for body in ({"clientId": "   ", "kind": "page"}, {"clientId": "x", "kind": "\u00a0"}):
            with self.subTest(body=body):
                reply = self.post(body)
                self.assertEqual(reply.status, 400, reply)
                self.assertEqual(reply.json(), {"error": blank})

        rejections = [
            ({"kind": "page"}, 422, DESERIALIZE + "missing field `clientId`"),
            ({"clientId": "x", "kind": "page", "width": 1.5}, 422, DESERIALIZE + "width: invalid type: floating point"),
            ({"clientId": "x", "kind": "page", "focused": "yes"}, 422, DESERIALIZE + "focused: invalid type: string"),
            (["x", "page"], 422, DESERIALIZE + "invalid length 2, expected struct ClientStreamStats with 51 elements"),
            (b'{"clientId":"x","kind":"page","kind":"y"}', 422, DESERIALIZE + "duplicate field `kind`"),
            (b"{", 400, "Failed to parse the request body as JSON"),
        ]
        for body, status, text in rejections:
            with self.subTest(body=body):
                reply = self.post(body)
                self.assertEqual(reply.status, status, reply)
                self.assertTrue(reply.body.decode().startswith(text), reply)
        reply = self.post(b'{"clientId":"x","kind":"page"}', "text/plain")
        self.assertEqual(reply.status, 415, reply)
        self.assertEqual(self.listing().body, b'{"clientStreams":[]}')


if __name__ == "__main__":
    harness.main()
