"""The WebKit target socket (GET /api/simulators/{udid}/webkit/targets/{target_id}/socket) on a
running service, against a fake inspector daemon that this test runs: a Unix socket under
".../Devices/<udid>/" that the service finds through lsof, speaking framed binary property lists
(plistlib). The page is claimed and relayed both ways; pings stay between the browser and the
service; the page's application quitting ends the socket with a bare close frame; a target that
cannot be relayed still upgrades, then drops without a close frame and logs why, unless the
daemon said a moment ago that its page is gone or it names no page (404 before the upgrade); the
service stops with a relay open."""

import os
import shutil
import signal
import socket
import tempfile
import threading
import unittest
import uuid

import harness
from fake_webinspectord import frame, read_frame
from websocket_client import WebSocketClient

APP = "PID:42"
PAGE = 3
TARGET = APP.encode().hex() + f"-{PAGE}"


class FakeInspectorDaemon:
    """Answers listings with one free page, acknowledges the socket setup with {"ready":true} and
    echoes forwarded socket data back as page messages. Records every request it receives."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        self.received = []  # (selector, argument), in arrival order over all connections
        self.connections = []
        self.changed = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()
        for conn in self.connections:
            conn.close()

    def send(self, conn, selector, argument):
        conn.sendall(frame(selector, argument))

    def broadcast(self, selector, argument):
        for conn in list(self.connections):
            try:
                self.send(conn, selector, argument)
            except OSError:
                pass

    def selectors(self):
        with self.changed:
            return [selector for selector, _ in self.received]

    def wait_for(self, predicate, timeout=20):
        with self.changed:
            if not self.changed.wait_for(lambda: predicate(self.received), timeout):
                raise AssertionError(f"daemon never saw the expected requests: {self.received}")

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            while (message := read_frame(conn)) is not None:
                selector, argument = message
                with self.changed:
                    self.received.append((selector, argument))
                    self.changed.notify_all()
                self._answer(conn, selector, argument)
        except OSError:
            pass

    def _answer(self, conn, selector, argument):
        if selector == "_rpc_forwardGetListing:":
            self.send(conn, "_rpc_applicationSentListing:", {
                "WIRApplicationIdentifierKey": APP,
                "WIRListingKey": {str(PAGE): {"WIRPageIdentifierKey": PAGE, "WIRTitleKey": "Fixture",
                                              "WIRURLKey": "https://example.test/"}}})
        elif selector == "_rpc_forwardSocketSetup:":
            self.send(conn, "_rpc_applicationSentData:",
                      {"WIRDestinationKey": argument["WIRSenderKey"], "WIRMessageDataKey": b'{"ready":true}'})
        elif selector == "_rpc_forwardSocketData:":
            self.send(conn, "_rpc_applicationSentData:",
                      {"WIRDestinationKey": argument["WIRSenderKey"],
                       "WIRMessageDataKey": b"echo:" + argument["WIRSocketDataKey"]})


class WebKitSocketTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.udid = str(uuid.uuid4()).upper()
        cls.root = tempfile.mkdtemp(prefix="kw-", dir="/tmp")
        cls.addClassCleanup(lambda: shutil.rmtree(cls.root, ignore_errors=True))
        device_dir = os.path.join(cls.root, "Devices", cls.udid)
        os.makedirs(device_dir)
        cls.daemon = FakeInspectorDaemon(os.path.join(device_dir, "com.apple.webinspectord_sim.socket"))
        cls.addClassCleanup(cls.daemon.close)
        cls.service = harness.start(cls, env={"KELMORA_LOG": "warn"})

    def open(self, service=None, target=TARGET):
        client = WebSocketClient(service or self.service, f"/api/simulators/{self.udid}/webkit/targets/{target}/socket")
        self.addCleanup(client.sock.close)
        self.assertEqual(client.status, 101)
        return client

    def test_relays_a_page_until_its_application_quits(self):
        client = self.open()
        self.assertEqual(client.recv(), (1, b'{"ready":true}'))
        client.send('{"id":1,"method":"Runtime.enable"}')
        self.assertEqual(client.recv(), (1, b'echo:{"id":1,"method":"Runtime.enable"}'))
        client.send(b"ping!", opcode=9)
        self.assertEqual(client.recv(), (10, b"ping!"))
        client.send(b"\x01\x02", opcode=2)
        self.assertEqual(client.recv(), (1, b"echo:\x01\x02"))

        # Another application quitting changes nothing; this one's ends the socket with a bare
        # close frame after forwardDidClose.
        self.daemon.broadcast("_rpc_applicationDisconnected:", {"WIRApplicationIdentifierKey": "PID:99"})
        client.send("still there?")
        self.assertEqual(client.recv(), (1, b"echo:still there?"))
        self.daemon.broadcast("_rpc_applicationDisconnected:", {"WIRApplicationIdentifierKey": APP})
        self.assertEqual(client.recv(), (8, b""))

        def relay_requests(received):
            ids = [a.get("WIRConnectionIdentifierKey") for s, a in received if s == "_rpc_reportIdentifier:"]
            return [(s, a) for s, a in received if ids and a.get("WIRConnectionIdentifierKey") == ids[-1]]
        self.daemon.wait_for(lambda received: any(s == "_rpc_forwardDidClose:" for s, _ in relay_requests(received)))
        requests = relay_requests(self.daemon.received)
        self.assertEqual([s for s, _ in requests], [
            "_rpc_reportIdentifier:", "_rpc_forwardGetListing:", "_rpc_forwardIndicateWebView:",
            "_rpc_forwardIndicateWebView:", "_rpc_forwardSocketSetup:", "_rpc_forwardSocketData:",
            "_rpc_forwardSocketData:", "_rpc_forwardSocketData:", "_rpc_forwardDidClose:"])
        # The ping never reached the page.
        self.assertEqual([a["WIRSocketDataKey"] for s, a in requests if s == "_rpc_forwardSocketData:"],
                         [b'{"id":1,"method":"Runtime.enable"}', b"\x01\x02", b"still there?"])

    def test_a_browser_close_releases_the_page(self):
        client = self.open()
        self.assertEqual(client.recv(), (1, b'{"ready":true}'))
        ids_before = len([s for s in self.daemon.selectors() if s == "_rpc_forwardDidClose:"])
        client.close()
        self.daemon.wait_for(lambda received: len([s for s, _ in received if s == "_rpc_forwardDidClose:"]) > ids_before)

    def test_a_target_that_cannot_be_relayed_upgrades_then_drops_without_a_close_frame(self):
        udid = str(uuid.uuid4()).upper()  # no daemon: the failure is the search's, not the page's
        for _ in range(2):
            client = WebSocketClient(self.service, f"/api/simulators/{udid}/webkit/targets/{TARGET}/socket")
            self.addCleanup(client.sock.close)
            self.assertEqual(client.status, 101)
            self.assertEqual(client.recv(), (None, b""))
        line = f"WebKit inspector socket failed for {udid}/{TARGET}: No WebKit Remote Inspector socket was found"
        harness.wait_for(self, lambda: self.service.stdout().count(line.encode()) == 2)

    def test_a_target_known_to_be_gone_is_refused_before_the_upgrade(self):
        gone = APP.encode().hex() + "-9"
        client = self.open(target=gone)
        self.assertEqual(client.recv(), (None, b""))
        line = f"WebKit inspector socket failed for {self.udid}/{gone}: WebKit target {APP}/9 is no longer available."
        harness.wait_for(self, lambda: line.encode() in self.service.stdout())
        # The daemon said so a moment ago; a target that names no page never is one.
        for target, message in ((gone, f"WebKit target {gone} is no longer available."),
                                ("zz-1", "Invalid WebKit target app id.")):
            with self.subTest(target):
                path = f"/api/simulators/{self.udid}/webkit/targets/{target}/socket"
                client = WebSocketClient(self.service, path)
                self.addCleanup(client.sock.close)
                self.assertEqual(client.status, 404)
                self.assertEqual(self.service.stdout().count(line.encode()), 1)
        reply = harness.curl(["-H", "Upgrade: websocket", "-H", "Connection: Upgrade", "-H", "Sec-WebSocket-Version: 13",
                              "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                              self.service.url(f"/api/simulators/{self.udid}/webkit/targets/zz-1/socket")])
        self.assertEqual((reply.status, reply.json()), (404, {"error": "Invalid WebKit target app id."}))

    def test_the_service_stops_with_a_relay_open(self):
        service = harness.start(self, env={"KELMORA_LOG": "warn"})
        client = self.open(service)
        self.assertEqual(client.recv(), (1, b'{"ready":true}'))
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait_exit(), 0, service.describe())
        self.assertEqual(client.recv(), (None, b""))


if __name__ == "__main__":
    harness.main()
