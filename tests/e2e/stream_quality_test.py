"""GET and POST /api/stream-quality on a running service: the answer, the changes and their
limits, the refusals, and concurrent changes that never mix two requests' values."""

import json
import threading
import unittest

import harness
from answers import assert_unauthorized

LISTED = ["full", "balanced", "smooth", "economy", "low", "tiny"]
PROFILES = {  # id: (maxEdge, fps, minBitrate, bitsPerPixel)
    "ci-software": (960, 24, 1200000, 2), "quality": (4096, 60, 60000000, 10), "full": (4096, 60, 12000000, 4),
    "balanced": (1280, 60, 6000000, 5), "fast": (960, 30, 2500000, 3), "smooth": (4096, 60, 4000000, 5),
    "economy": (1080, 30, 3500000, 6), "low": (720, 30, 2000000, 5), "tiny": (540, 30, 1200000, 4),
}


def numbers(quality):
    return (quality["maxEdge"], quality["fps"], quality["minBitrate"], quality["bitsPerPixel"])


class StreamQualityTest(unittest.TestCase):
    def setUp(self):
        self.service = harness.start(self)

    def post(self, body, content_type="application/json", service=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        return (service or self.service).request("POST", "/api/stream-quality",
                                                 headers={"Content-Type": content_type,
                                                          "Origin": (service or self.service).origin()},
                                                 body=data)

    def get(self):
        reply = self.service.get("/api/stream-quality")
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    def test_get_answers_the_settings_in_force_and_the_listed_profiles(self):
        reply = self.service.get("/api/stream-quality")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("content-type"), "application/json")
        self.assertTrue(reply.body.startswith(b'{"ok":true,"profiles":[{"bitsPerPixel":4,"fps":60,"id":"full"'), reply)
        answer = reply.json()
        self.assertEqual(list(answer), ["ok", "profiles", "quality", "videoCodec"])
        self.assertEqual([p["id"] for p in answer["profiles"]], LISTED)
        for p in answer["profiles"]:
            self.assertEqual(numbers(p), PROFILES[p["id"]])
        self.assertEqual(answer["quality"], {"bitsPerPixel": 4, "fps": 60, "maxEdge": 4096, "minBitrate": 12000000,
                                             "profile": "full", "videoCodec": "auto"})
        self.assertEqual(answer["videoCodec"], "auto")

    def test_post_changes_what_get_and_health_report(self):
        reply = self.post({"profile": "smooth", "maxEdge": 720, "fps": 24, "videoCodec": " Software "})
        self.assertEqual(reply.status, 200, reply)
        answer = reply.json()
        self.assertEqual(answer["quality"], {"bitsPerPixel": 5, "fps": 24, "maxEdge": 4096, "minBitrate": 4000000,
                                             "profile": "smooth", "videoCodec": "software"})
        self.assertEqual(answer["videoCodec"], "software")
        self.assertEqual(self.get(), answer)
        health = self.service.get("/api/health").json()
        self.assertEqual(health["streamQuality"], answer["quality"])
        self.assertEqual(health["localStreamFps"], 24)
        self.assertEqual(health["videoCodec"], "software")

        # Numbers without a profile start from the base values, whatever was in force.
        custom = self.post({"fps": 60}).json()["quality"]
        self.assertEqual(numbers(custom), (1440, 60, 3000000, 4))
        self.assertEqual(custom["profile"], "custom")
        self.assertEqual(custom["videoCodec"], "software")  # no codec given: kept

        # Out-of-range values are clamped; the array form names the six fields in order.
        clamped = self.post([None, None, 100, 0, 100000000, 0]).json()["quality"]
        self.assertEqual(numbers(clamped), (320, 10, 60000000, 1))

        # Hidden profiles are accepted.
        self.assertEqual(numbers(self.post({"profile": "quality"}).json()["quality"]), PROFILES["quality"])

    def test_empty_or_blank_requests_change_nothing(self):
        before = self.get()
        for body in ({}, {"profile": "", "videoCodec": "  "}, {"profile": None, "unknown": [1, 2]}):
            reply = self.post(body)
            self.assertEqual(reply.status, 200, reply)
            self.assertEqual(reply.json(), before, body)

    def test_refusals(self):
        before = self.get()
        cases = [
            ({"videoCodec": "h265"}, "Unknown video codec `h265`."),
            ({"profile": " Smooth "}, "Unknown stream quality profile `Smooth`."),
            ({"profile": "nope", "videoCodec": "hevc"}, "Unknown video codec `hevc`."),
        ]
        for body, message in cases:
            with self.subTest(body=body):
                reply = self.post(body)
                self.assertEqual(reply.status, 400, reply)
                self.assertEqual(reply.header("content-type"), "application/json")
                self.assertEqual(reply.json(), {"error": message})

        rejections = [
            (b'{"fps": 30}', "text/plain", 415, "Expected request with `Content-Type: application/json`"),
            (b'{"fps": ', "application/json", 400, "Failed to parse the request body as JSON"),
            (b'{"fps": -1}', "application/json", 422,
             "Failed to deserialize the JSON body into the target type: fps: invalid value: integer `-1`, expected u32"),
            (b'{"fps": 1.5}', "application/json", 422,
             "Failed to deserialize the JSON body into the target type: fps: invalid type: floating point `1.5`"),
            (b'{"fps": 1, "fps": 2}', "application/json", 422,
             "Failed to deserialize the JSON body into the target type: duplicate field `fps`"),
            (b'["low"]', "application/json", 422,
             "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct "
             "StreamQualityPayload with 6 elements"),
        ]
        for body, content_type, status, text in rejections:
            with self.subTest(body=body):
                reply = self.post(body, content_type)
                self.assertEqual(reply.status, status, reply)
                self.assertTrue(reply.body.decode().startswith(text), reply)
        self.assertEqual(self.get(), before)

    def test_concurrent_changes_never_mix_their_values(self):
        ids = list(PROFILES)
        errors = []

        def worker(offset):
            try:
                for i in range(20):
                    profile = ids[(offset + i) % len(ids)]
                    reply = self.post({"profile": profile})
                    if reply.status != 200:
                        errors.append(reply)
                        continue
                    # The answer is built under the change's lock: it shows that change complete.
                    quality = reply.json()["quality"]
                    if numbers(quality) != PROFILES[quality["profile"]] or quality["profile"] != profile:
                        errors.append(quality)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])
        final = self.get()["quality"]
        self.assertEqual(numbers(final), PROFILES[final["profile"]])

    def test_changes_sit_behind_the_authentication_layer(self):
        before = self.get()
        reply = self.service.request("POST", "/api/stream-quality", body=b'{"profile":"low"}',
                                     headers={"Content-Type": "application/json", "Origin": self.service.origin(),
                                              "Host": f"rebound.example:{self.service.port}"})
        assert_unauthorized(self, reply, self.service)
        self.assertEqual(self.get(), before)


if __name__ == "__main__":
    harness.main()
