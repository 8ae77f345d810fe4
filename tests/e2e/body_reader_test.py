"""The JSON body reader in front of POST /api/pair: its rejections, their order and texts."""

import os
import shutil
import tempfile
import unittest

import harness

LIMIT = 2_097_152
PARSE = "Failed to parse the request body as JSON: "
DESERIALIZE = "Failed to deserialize the JSON body into the target type: "


class BodyReaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = harness.start(cls)
        cls.tmp = tempfile.mkdtemp(prefix="kelmora-e2e-bodies-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)

    def setUp(self):
        # Every loopback address is one pairing peer; the wrong codes here stay under its lock-out.
        BodyReaderTest.peers = getattr(BodyReaderTest, "peers", 0) + 1
        self.source = f"127.0.2.{BodyReaderTest.peers}"

    def body_file(self, name, content):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def post(self, body, content_type="application/json"):
        headers = {"Origin": self.service.origin()}
        if content_type is not None:
            headers["Content-Type"] = content_type
        return self.service.request("POST", "/api/pair", headers=headers, body=body, source=self.source)

    def post_file(self, path, content_type):
        return harness.curl(["--interface", self.source, "-X", "POST", "-H", f"Content-Type: {content_type}",
                             "-H", f"Origin: {self.service.origin()}",
                             "--data-binary", f"@{path}", self.service.url("/api/pair")])

    def assert_plain_rejection(self, reply, status):
        self.assertEqual(reply.status, status, reply)
        self.assertTrue((reply.header("content-type") or "").startswith("text/plain"), reply)
        # The pairing path is exempt from the authentication layer: no CORS, no cookie.
        self.assertNotIn("access-control-allow-origin", reply.names())
        self.assertNotIn("set-cookie", reply.names())
        return reply.body.decode()

    def test_content_type_is_checked_first(self):
        expected = "Expected request with `Content-Type: application/json`"
        oversized = self.body_file("oversized-valid", b'{"code":"' + b"1" * LIMIT + b'"}')
        cases = [
            ("text/plain with JSON", lambda: self.post(b'{"code":"123456"}', "text/plain")),
            ("no content type", lambda: self.post(b'{"code":"123456"}', None)),
            ("json-like but wrong type", lambda: self.post(b"{}", "text/json")),
            ("oversized text/plain", lambda: self.post_file(oversized, "text/plain")),
        ]
        for name, send in cases:
            with self.subTest(name):
                self.assertEqual(self.assert_plain_rejection(send(), 415), expected)

    def test_json_media_types_are_accepted(self):
        for content_type in ("application/json", "application/json; charset=utf-8", "application/vnd.kelmora+json"):
            with self.subTest(content_type):
                # Read and compared: a wrong code reaches the pairing check.
                self.assertEqual(self.post(b'{"code":"000000"}', content_type).status, 401)

    def test_size_limit(self):
        prefix, suffix = b'{"code":"000000","pad":"', b'"}'
        exact = self.body_file("exact", prefix + b"x" * (LIMIT - len(prefix) - len(suffix)) + suffix)
        self.assertEqual(os.path.getsize(exact), LIMIT)
        self.assertEqual(self.post_file(exact, "application/json").status, 401)

        # One byte over, and malformed too: the limit is checked before the JSON.
        over = self.body_file("over", b"{" + b" " * LIMIT)
        self.assertEqual(os.path.getsize(over), LIMIT + 1)
        text = self.assert_plain_rejection(self.post_file(over, "application/json"), 413)
        self.assertEqual(text, "Failed to buffer the request body: length limit exceeded")

    def test_malformed_json(self):
        for name, body in (("empty body", b""), ("open brace", b"{"), ("trailing garbage", b'{"code":"1"} x')):
            with self.subTest(name):
                text = self.assert_plain_rejection(self.post(body), 400)
                self.assertTrue(text.startswith(PARSE), text)
                self.assertRegex(text, r"line \d+ column \d+$")

    def test_payload_mismatch(self):
        text = self.assert_plain_rejection(self.post(b"{}"), 422)
        self.assertTrue(text.startswith(DESERIALIZE), text)
        reason = text[len(DESERIALIZE):]
        self.assertIn("code", reason)
        self.assertFalse(reason.startswith("code: "), "a missing field has no path prefix: " + text)

        # A wrong type inside the field names the field's path.
        text = self.assert_plain_rejection(self.post(b'{"code": 123456}'), 422)
        self.assertTrue(text.startswith(DESERIALIZE + "code: "), text)

    def test_unknown_keys_are_ignored(self):
        reply = self.post(b'{"extra": [1, {"deep": null}], "code": "123456"}')
        self.assertEqual(reply.status, 200, reply)


if __name__ == "__main__":
    harness.main()
