"""The DevTools WebSocket relay in a real server, between real peers: Python WebSocket peers as
the browser and the upstream (an independent WebSocket implementation that sees every frame),
then Debian's Chromium and Node as real DevTools endpoints. Runs in a private network namespace
with only loopback up (see in_netns.sh), so nothing here can reach another machine.

Usage: websocket_relay_peers_test.py --host PATH-TO-kelmora-devtools-relay-host"""

import asyncio
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

try:
    import websockets
    from websockets.frames import Opcode
    from websockets.legacy.client import WebSocketClientProtocol
    from websockets.legacy.server import WebSocketServerProtocol
except ImportError:
    REASON = "python3-websockets is not installed (scripts/install-deps)"
    print(f"FAILED: required in CI, unavailable here: {REASON}" if harness.in_ci() else f"SKIPPED: {REASON}", flush=True)
    sys.exit(1 if harness.in_ci() else harness.SKIP_EXIT)

RELAY_HOST = None
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]
# The service's own origin, as a browser page on it would send: Chromium refuses it.
FOREIGN_ORIGIN = "http://127.0.0.1:4310"
TIMEOUT = 20


def recording(base):
    """A protocol class that keeps every frame it reads (control frames included)."""

    class Recording(base):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.frames = []
            self.frame_seen = asyncio.Event()

        async def read_frame(self, max_size):
            frame = await super().read_frame(max_size)
            self.frames.append(frame)
            self.frame_seen.set()
            return frame

        def control(self, opcode):
            return [bytes(f.data) for f in self.frames if f.opcode == opcode]

        async def wait_frames(self, predicate):
            while not predicate(self):
                self.frame_seen.clear()
                await self.frame_seen.wait()

    return Recording


BrowserProtocol = recording(WebSocketClientProtocol)
UpstreamProtocol = recording(WebSocketServerProtocol)


class RelayHost:
    """The relay in a real HTTP server, with its output (the log included) kept line by line."""

    def __init__(self):
        environment = dict(os.environ, KELMORA_LOG="error,kelmora::devtools=debug")
        self.proc = subprocess.Popen([RELAY_HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment,
                                     text=True, preexec_fn=harness.ends_with_test())
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.port = int(self.wait_line(r"^listening (\d+)$").group(1))

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def wait_line(self, pattern, timeout=TIMEOUT):
        with self.changed:
            deadline = time.monotonic() + timeout
            while True:
                for line in self.lines:
                    if line is not None and re.search(pattern, line):
                        return re.search(pattern, line)
                if None in self.lines:
                    raise AssertionError(f"relay host ended without {pattern!r}: {self.lines}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line {pattern!r} in {self.lines}")
                self.changed.wait(left)

    def log(self):
        with self.changed:
            return [line for line in self.lines if line is not None]

    def relay_url(self, upstream):
        return f"ws://127.0.0.1:{self.port}/relay?{urllib.parse.quote(upstream, safe='')}"

    def close(self):
        """Stops the server (relays still open are dropped with it); the exit status."""
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            status = self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = None
        self.reader.join()
        self.proc.stdout.close()
        return status


class Upstream:
    """A WebSocket endpoint that records each connection's handshake and frames; `script` runs
    on each connection."""

    def __init__(self, script):
        self.script = script
        self.connections = asyncio.Queue()
        self.server = None

    async def __aenter__(self):
        async def handler(socket, path):
            await self.connections.put(socket)
            await self.script(socket)

        self.server = await websockets.serve(handler, "127.0.0.1", 0, create_protocol=UpstreamProtocol,
                                             max_size=None, ping_interval=None)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        await self.server.wait_closed()

    def url(self, rest="/devtools/page/ABC?x=1"):
        return f"ws://127.0.0.1:{self.port}{rest}"

    async def connection(self):
        return await asyncio.wait_for(self.connections.get(), TIMEOUT)


async def open_browser(relay_url):
    return await websockets.connect(relay_url, create_protocol=BrowserProtocol, max_size=None, ping_interval=None,
                                    close_timeout=2)


async def wait_closed(socket):
    await asyncio.wait_for(socket.wait_closed(), TIMEOUT)


async def hold(socket):
    await socket.wait_closed()


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 120))


class RelayTest(unittest.TestCase):
    def setUp(self):
        self.host = RelayHost()
        self.addCleanup(self.host.close)

    def assert_nothing_logged(self):
        self.host.wait_line(r"^relay ended$")
        self.assertFalse([line for line in self.host.log() if "DevTools proxy socket closed" in line], self.host.log())

    def test_messages_cross_unchanged_with_the_upstreams_origin(self):
        every_byte = bytes(range(256))
        text = '{"id":1,  "method":"Runtime.evaluate","params":{"expression":"\\u00e9 é"}}'

        async def script(socket):
            await socket.send('{"id" :1,"result":{}}')
            await socket.send(every_byte[::-1])
            await socket.wait_closed()

        async def body():
            async with Upstream(script) as upstream:
                browser = await open_browser(self.host.relay_url(upstream.url()))
                await browser.send(text)
                await browser.send(every_byte)
                await browser.send(b"")
                upstream_socket = await upstream.connection()
                self.assertEqual(upstream_socket.path, "/devtools/page/ABC?x=1")
                self.assertEqual(upstream_socket.request_headers.get("Origin"), f"http://127.0.0.1:{upstream.port}")
                self.assertEqual(await asyncio.wait_for(upstream_socket.recv(), TIMEOUT), text)
                self.assertEqual(await asyncio.wait_for(upstream_socket.recv(), TIMEOUT), every_byte)
                self.assertEqual(await asyncio.wait_for(upstream_socket.recv(), TIMEOUT), b"")
                self.assertEqual(await asyncio.wait_for(browser.recv(), TIMEOUT), '{"id" :1,"result":{}}')
                self.assertEqual(await asyncio.wait_for(browser.recv(), TIMEOUT), every_byte[::-1])
                await browser.close()

        run(body())
        self.assert_nothing_logged()

    def test_pings_and_pongs_are_relayed(self):
        async def script(socket):
            await socket.ping(b"from-upstream")
            await socket.pong(b"unasked-pong")
            await socket.wait_closed()

        async def body():
            async with Upstream(script) as upstream:
                browser = await open_browser(self.host.relay_url(upstream.url()))
                upstream_socket = await upstream.connection()
                # The browser's ping reaches the upstream as a ping; the upstream's answer comes
                # back as a second pong beside the one the relay's server sends itself.
                await browser.ping(b"from-browser")
                await asyncio.wait_for(
                    upstream_socket.wait_frames(lambda s: b"from-browser" in s.control(Opcode.PING)), TIMEOUT)
                await asyncio.wait_for(
                    browser.wait_frames(lambda s: s.control(Opcode.PONG).count(b"from-browser") == 2), TIMEOUT)
                # The upstream's ping arrives at the browser as a ping, and its pong as a pong.
                await asyncio.wait_for(browser.wait_frames(
                    lambda s: b"from-upstream" in s.control(Opcode.PING) and b"unasked-pong" in s.control(Opcode.PONG)),
                    TIMEOUT)
                await asyncio.wait_for(
                    upstream_socket.wait_frames(lambda s: b"from-upstream" in s.control(Opcode.PONG)), TIMEOUT)
                await browser.close()

        run(body())

    def test_a_browser_close_drops_the_upstream_without_its_code(self):
        async def body():
            async with Upstream(hold) as upstream:
                browser = await open_browser(self.host.relay_url(upstream.url()))
                upstream_socket = await upstream.connection()
                await browser.send("before the close")
                self.assertEqual(await asyncio.wait_for(upstream_socket.recv(), TIMEOUT), "before the close")
                await browser.close(1000, "browser leaves")
                await wait_closed(upstream_socket)
                self.assertIsNone(upstream_socket.close_rcvd)
                self.assertFalse(upstream_socket.control(Opcode.CLOSE))
                self.assertEqual(upstream_socket.close_code, 1006)

        run(body())
        self.assert_nothing_logged()

    def test_an_upstream_close_drops_the_browser_without_its_code(self):
        async def script(socket):
            await socket.send("last words")
            try:
                await socket.close(1001, "target gone")
            except websockets.exceptions.ConnectionClosed:
                pass  # the relay drops the connection without answering the close

        async def body():
            async with Upstream(script) as upstream:
                browser = await open_browser(self.host.relay_url(upstream.url()))
                self.assertEqual(await asyncio.wait_for(browser.recv(), TIMEOUT), "last words")
                await wait_closed(browser)
                self.assertIsNone(browser.close_rcvd)
                self.assertFalse(browser.control(Opcode.CLOSE))

        run(body())
        self.assert_nothing_logged()

    def test_the_server_stops_cleanly_with_a_relay_open(self):
        async def body():
            async with Upstream(hold) as upstream:
                browser = await open_browser(self.host.relay_url(upstream.url()))
                upstream_socket = await upstream.connection()
                await browser.send("open")
                self.assertEqual(await asyncio.wait_for(upstream_socket.recv(), TIMEOUT), "open")
                self.assertEqual(await asyncio.get_running_loop().run_in_executor(None, self.host.close), 0)
                await wait_closed(upstream_socket)
                await wait_closed(browser)

        run(body())

    def test_failures_close_the_browser_and_log_why(self):
        # A port that nothing listens on.
        import socket as sockets
        probe = sockets.socket()
        probe.bind(("127.0.0.1", 0))
        closed_port = probe.getsockname()[1]
        probe.close()
        cases = [
            (f"ws://127.0.0.1:{closed_port}/devtools/page/1",
             r"DevTools proxy socket closed: Unable to connect to DevTools socket: Connection refused$"),
            ("ws://127.0.0.1 :9/x", r"DevTools proxy socket closed: Invalid DevTools upstream URL: not a URI \(\w+\)$"),
            (f"wss://127.0.0.1:{closed_port}/x",
             r"DevTools proxy socket closed: Unable to connect to DevTools socket: TLS is not supported"),
        ]

        async def body(upstream_url):
            browser = await open_browser(self.host.relay_url(upstream_url))
            await wait_closed(browser)
            self.assertIsNone(browser.close_rcvd)
            self.assertFalse([f for f in browser.frames if f.opcode in (Opcode.TEXT, Opcode.BINARY)])

        for upstream_url, logged in cases:
            with self.subTest(upstream_url):
                run(body(upstream_url))
                line = self.host.wait_line(logged).string
                self.assertIn(" DEBUG kelmora::devtools: ", line)

    def test_a_flood_both_ways_keeps_order_and_moves_both_directions(self):
        # 16 MB each way in fewer, larger messages: half of the relay's work here goes to each
        # message as such, and a starved machine stretches each message's turn.
        count = 1000
        payload = "x" * 16000
        received = {"up": 0, "browser": 0}
        finished = []  # (side, how far the other direction had come then)

        async def flood(socket, side):
            for i in range(count):
                await socket.send(f"{side}-{i:05d}-{payload}")

        async def drain(socket, side, other):
            for i in range(count):
                message = await socket.recv()
                self.assertEqual(message, f"{other}-{i:05d}-{payload}")
                received[side] = i + 1
            finished.append((side, received[other]))

        async def script(socket):
            await asyncio.gather(flood(socket, "up"), drain(socket, "up", "browser"))
            await socket.wait_closed()

        async def body():
            async with Upstream(script) as upstream:
                browser = await open_browser(self.host.relay_url(upstream.url()))
                try:
                    await asyncio.wait_for(asyncio.gather(flood(browser, "browser"), drain(browser, "browser", "up")), 100)
                except asyncio.TimeoutError:
                    self.fail(f"messages received after 100 s: {received} of {count} each way")
                await browser.close()

        run(body())
        self.assertEqual(received, {"up": count, "browser": count})
        # 16 MB each way does not fit in the sockets' buffers: the direction done first could only
        # finish while the other one moved too.
        side, other_progress = finished[0]
        self.assertGreater(other_progress, count // 4, finished)


def free_port():
    import socket as sockets
    with sockets.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def fetch_json(url):
    with urllib.request.urlopen(url, timeout=TIMEOUT) as answer:
        return json.loads(answer.read())


def listed_target(port, pick):
    """The first target of the endpoint's /json/list that `pick` accepts; none while it does not
    answer yet."""
    try:
        targets = fetch_json(f"http://127.0.0.1:{port}/json/list")
    except OSError:
        return None
    return next((t for t in targets if pick(t)), None)


def wait_for(condition, what, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


async def evaluate_through(relay_url, ping=True):
    """Runtime.evaluate of 1+1 through the relay, then (with `ping`) a ping that the endpoint
    answers: a second pong beside the one the relay's server sends itself."""
    browser = await open_browser(relay_url)
    try:
        await browser.send(json.dumps({"id": 1, "method": "Runtime.evaluate", "params": {"expression": "1+1"}}))
        while True:
            answer = json.loads(await asyncio.wait_for(browser.recv(), TIMEOUT))
            if answer.get("id") == 1:
                break
        if not ping:
            return answer
        await browser.ping(b"cdp-ping")
        await asyncio.wait_for(browser.wait_frames(lambda s: s.control(Opcode.PONG).count(b"cdp-ping") == 2), TIMEOUT)
        return answer
    finally:
        await browser.close()


class RealEndpointTest(unittest.TestCase):
    def setUp(self):
        self.host = RelayHost()
        self.addCleanup(self.host.close)

    def start(self, command, env=None):
        process = harness.popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env)

        def stop():
            process.kill()
            process.wait()
            process.stderr.close()

        self.addCleanup(stop)
        return process

    def test_chromium_page_through_the_relay(self):
        if not os.access(harness.CHROMIUM, os.X_OK):
            harness.unavailable(self, f"no Chromium at {harness.CHROMIUM}")
        profile, tmp = harness.browser_folder(self)
        port = free_port()
        self.start([harness.CHROMIUM, *CHROMIUM_FLAGS, f"--remote-debugging-port={port}",
                    "--remote-debugging-address=127.0.0.1", f"--user-data-dir={profile}", "about:blank"],
                   env=dict(os.environ, TMPDIR=tmp))

        target = wait_for(lambda: listed_target(port, lambda t: t.get("type") == "page"), "a Chromium page target", 60)
        url = target["webSocketDebuggerUrl"]
        self.assertTrue(url.startswith(f"ws://127.0.0.1:{port}/devtools/page/"), url)

        async def refused():
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as caught:
                await websockets.connect(url, origin=FOREIGN_ORIGIN, open_timeout=TIMEOUT)
            return caught.exception.status_code

        # Chromium refuses a foreign origin, so the relay's success below rests on the origin
        # it sets being the page's own.
        self.assertEqual(run(refused()), 403)
        answer = run(evaluate_through(self.host.relay_url(url)))
        self.assertEqual(answer["result"]["result"]["value"], 2, answer)
        self.assertEqual(answer["result"]["result"]["type"], "number", answer)
        self.host.wait_line(r"^relay ended$")
        self.assertFalse([line for line in self.host.log() if "DevTools proxy socket closed" in line], self.host.log())

    def test_node_inspector_through_the_relay(self):
        if shutil.which("node") is None:
            harness.unavailable(self, "node is not installed")
        port = free_port()
        self.start(["node", f"--inspect=127.0.0.1:{port}", "-e", "setInterval(() => {}, 1000)"])

        target = wait_for(lambda: listed_target(port, lambda t: True), "the node inspector's target")
        self.assertEqual(target["type"], "node")
        # Node's inspector drops a connection that sends it a ping frame: no ping here.
        answer = run(evaluate_through(self.host.relay_url(target["webSocketDebuggerUrl"]), ping=False))
        self.assertEqual(answer["result"]["result"]["value"], 2, answer)


def main():
    global RELAY_HOST
    argv = [sys.argv[0]]
    rest = sys.argv[1:]
    while rest:
        arg = rest.pop(0)
        if arg == "--host" and rest:
            RELAY_HOST = os.path.abspath(rest.pop(0))
        else:
            argv.append(arg)
    if not RELAY_HOST or not os.access(RELAY_HOST, os.X_OK):
        print(f"relay host not found: {RELAY_HOST}", file=sys.stderr)
        sys.exit(1)
    program = unittest.main(module="__main__", argv=argv, exit=False, verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(harness.SKIP_EXIT)
    sys.exit(0)


if __name__ == "__main__":
    main()
