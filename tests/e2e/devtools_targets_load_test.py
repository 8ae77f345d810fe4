"""Many concurrent DevTools target lists (a token holder) share their discovery and their
foreground lookup: the DevTools endpoint on a seed port is asked a few times, not once per list,
the service holds little more than the lists' connections (far below the descriptor watchdog's
limit) and every list names the endpoint's page. Runs in a
private network namespace, so the seed ports are this module's own."""

import http.server
import json
import socket
import threading
import time
import unittest

import harness
from connection_budget_test import descriptors, raise_descriptor_limit

PORT = 9229
PAGE = {"id": "N1", "type": "node", "title": "node", "url": "file:///app.js",
        "webSocketDebuggerUrl": f"ws://127.0.0.1:{PORT}/N1"}
UDID = "00000000-0000-0000-0000-000000000000"


class Endpoint(http.server.ThreadingHTTPServer):
    """A DevTools endpoint that answers its target list after 100 ms and counts the requests."""

    daemon_threads = True

    def __init__(self):
        self.lists = 0
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", PORT), Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path in ("/json/list", "/json"):
            with self.server.lock:
                self.server.lists += 1
        time.sleep(0.1)
        body = json.dumps([PAGE]).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ConcurrentTargetListsTest(unittest.TestCase):
    LISTS = 600

    def test_concurrent_lists_share_their_discovery(self):
        raise_descriptor_limit(self, self.LISTS + 512)
        endpoint = Endpoint()
        threading.Thread(target=endpoint.serve_forever, daemon=True).start()
        self.addCleanup(endpoint.server_close)
        self.addCleanup(endpoint.shutdown)
        # The harness lifts each list's 900 ms discovery limit: 600 lists, lsof and this endpoint
        # on a loaded machine may take longer than that.
        service = harness.start(self, env={"KELMORA_LOG": "warn"})
        baseline = descriptors(service.pid)

        peak = [baseline]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                try:
                    peak[0] = max(peak[0], descriptors(service.pid))
                except OSError:
                    return
                time.sleep(0.01)
        sampler = threading.Thread(target=sample)
        sampler.start()

        request = (f"GET /api/simulators/{UDID}/devtools/targets HTTP/1.1\r\nHost: 127.0.0.1:{service.port}\r\n"
                   f"x-kelmora-token: {service.token}\r\nConnection: close\r\n\r\n").encode()
        conns = []
        try:
            for _ in range(self.LISTS):
                conn = socket.create_connection(("127.0.0.1", service.port), timeout=30)
                conns.append(conn)
            started = time.monotonic()
            for conn in conns:
                conn.sendall(request)
            answers = []
            for conn in conns:
                data = b""
                while True:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                answers.append(data)
            took = time.monotonic() - started
        finally:
            for conn in conns:
                conn.close()
            sampling.set()
            sampler.join()

        listed = sum(1 for a in answers if a.startswith(b"HTTP/1.1 200") and b'"cdp-9229-N1"' in a)
        print(f"\n{self.LISTS} concurrent target lists in {took:.1f} s: {listed} name the endpoint's page; "
              f"the endpoint's target list was asked {endpoint.lists} times; service descriptors {baseline} "
              f"before, at most {peak[0]} meanwhile", flush=True)

        self.assertIsNone(service.proc.poll(), "service ended\n" + service.describe())
        self.assertNotIn(b"Open file descriptor count", service.stderr())
        self.assertEqual(listed, self.LISTS)
        # Runs follow one another, and each waits for this endpoint's answer (100 ms) or its
        # deadline, so however slowly the lists are served they start at most one run per 100 ms;
        # each run asks the endpoint once, twice when its first request timed out.
        self.assertLessEqual(endpoint.lists, 2 * (took / 0.1 + 1))
        # The connections themselves and little more: one discovery and one foreground lookup.
        self.assertLess(peak[0], baseline + self.LISTS + 128)


if __name__ == "__main__":
    harness.main(netns=True)
