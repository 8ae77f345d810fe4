"""What the service's shared answers look like: the 401 body, the access cookie, CORS headers."""

import harness

UNAUTHORIZED_KEYS = ["advertiseHost", "error", "hostId", "hostName", "httpPort", "ok", "serverId", "serverKind"]
CORS_HEADERS = {
    "access-control-allow-methods": "GET, POST, OPTIONS",
    "access-control-allow-headers": "content-type, authorization, x-kelmora-token, x-kelmora-filename",
    "access-control-allow-credentials": "true",
    "vary": "Origin",
}


def cookie(token=harness.ACCESS_TOKEN):
    return f"kelmora_token={token}; Path=/; HttpOnly; SameSite=Strict"


def assert_unauthorized(test, reply, service, server_kind="standalone"):
    """The 401 answer: eight keys in order that identify the service and never carry secrets."""
    test.assertEqual(reply.status, 401, reply)
    test.assertEqual(reply.header("content-type"), "application/json", reply)
    body = reply.json()
    test.assertEqual(list(body), UNAUTHORIZED_KEYS)
    test.assertEqual(body["error"], "KelMora API access token is required.")
    test.assertIs(body["ok"], False)
    test.assertEqual(body["httpPort"], service.port)
    test.assertEqual(body["serverId"], harness.server_id(service.token))
    test.assertEqual(body["serverKind"], server_kind)
    test.assertRegex(body["hostId"], r"^[0-9a-f]{16}$")
    test.assertNotIn(service.token.encode(), reply.body)
    test.assertNotIn(harness.PAIRING_CODE.encode(), reply.body)
    test.assertNotIn("set-cookie", reply.names())


def assert_cors(test, reply, origin):
    test.assertEqual(reply.header("access-control-allow-origin"), origin, reply)
    for name, value in CORS_HEADERS.items():
        test.assertEqual(reply.header(name), value, name)


def assert_no_cors(test, reply):
    test.assertFalse({n for n in reply.names() if n.startswith("access-control-")}, reply)
