"""Connections that present no access token and stay open (held WebSockets, token-free request
bodies) have a budget of their own, per peer and in all, well below the connection cap, with a share
of it that only loopback may use. Past it they are refused with 503; a client with the token still gets in, and so does the health
watchdog's probe, so the service keeps running past three probes. Bodies still arriving with the
token have a share of their own, so they cannot fill the table either. The LAN peers are addresses
on the loopback device of a private network namespace (nothing leaves it)."""

import base64
import os
import resource
import selectors
import socket
import time
import unittest
from collections import Counter

import harness
from simulated_devices import IOS, PHONE, short_device_set, simdevice

# The service's budget for connections without the token.
TOKEN_FREE_PER_PEER = 64
TOKEN_FREE_TOTAL = 256
TOKEN_FREE_LOOPBACK = 64  # of the total, kept for loopback

# With this test setting the watchdog waits, probes every interval and bounds each probe by the
# same span: a service whose probes all failed would have exited within three rounds of it.
WATCHDOG_MS = 1000
WATCHDOG_ROUNDS_SECONDS = 3 * 2 * WATCHDOG_MS / 1000 + 1

REFUSAL = b"Too many connections without the access token are open; try again later, or present the access token."
BODIES_REFUSAL = b"Too many request bodies are arriving; try again later."


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def raise_descriptor_limit(testcase, wanted):
    """Enough descriptors for the held sockets here and, before the budget, in the service."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return
    if hard != resource.RLIM_INFINITY and hard < wanted:
        harness.unavailable(testcase, f"descriptor hard limit {hard} is below {wanted}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    testcase.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))


def close_all(sockets):
    for s in sockets:
        s.close()
    sockets.clear()


def answer(send):
    """The reply of `send()`, or one whose status names the error that ended the request."""
    try:
        return send()
    except OSError as e:
        return harness.Reply(type(e).__name__, [], b"")


class HeldBodies:
    """Connections whose bodies the test keeps moving, a byte each at most once a second, so that
    however long a flood takes on a loaded machine none ends at the idle limit between pieces and
    gives its place to a later connection."""

    def __init__(self, byte):
        self.byte = byte
        self.conns = []
        self.moved_at = time.monotonic()

    def move(self, still_open):
        if time.monotonic() - self.moved_at < 1:
            return
        self.moved_at = time.monotonic()
        for conn in self.conns:
            if conn in still_open:
                try:
                    conn.send(self.byte)
                except OSError:
                    pass


def service_with_held_phones(testcase, held):
    """A service (its health watchdog every WATCHDOG_MS) that may hold `held` sockets, over a device
    set of its own with a booted phone and a shut-down one; returns the service and both UDIDs."""
    raise_descriptor_limit(testcase, held + 512)
    device_set = short_device_set(testcase)
    service = harness.start(testcase, env={"KELMORA_DEVICE_SET": device_set, "KELMORA_LOG": "warn",
                                           "KELMORA_TEST_HEALTH_WATCHDOG_MS": str(WATCHDOG_MS)})
    udid = simdevice(device_set, "create", "Held Phone", PHONE, IOS)
    idle = simdevice(device_set, "create", "Idle Phone", PHONE, IOS)
    simdevice(device_set, "boot", udid)
    testcase.addCleanup(lambda: simdevice(device_set, "shutdown", udid))
    return service, udid, idle


def upgrade(service, path, headers=(), after_head=None, address=None, source=None):
    """A WebSocket upgrade with no Origin (and no token unless `headers` carry one), to `address`
    (else the service's) from `source` (an address of this host) when given; returns the socket
    (None unless upgraded) and the answer's status, or "closed" when there was none. The bytes
    that came after the answer's head (the first frames may arrive with it) are appended to
    `after_head` when given."""
    address = address or service.address
    try:
        conn = socket.create_connection((address, service.port), timeout=20,
                                        source_address=(source, 0) if source else None)
    except OSError as e:
        return None, type(e).__name__
    key = base64.b64encode(os.urandom(16)).decode()
    host = f"{address}:{service.port}" if address != service.address else service.host()
    lines = [f"GET {path} HTTP/1.1", f"Host: {host}", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13", *headers]
    head = b""
    try:
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                break
            head += chunk
    except OSError:
        pass
    if not head.startswith(b"HTTP/1.1 "):
        conn.close()
        return None, "closed"
    status = int(head.split(b" ", 2)[1])
    if after_head is not None:
        after_head.append(head.split(b"\r\n\r\n", 1)[1])
    if status != 101:
        conn.close()
        return None, status
    return conn, status


class LoopbackWebSocketsTest(unittest.TestCase):
    """A local process without the token holds control WebSockets, to a shut-down device and to a
    booted one."""

    HELD = 1030

    def test_held_sockets_stay_within_the_budget(self):
        service, udid, idle = service_with_held_phones(self, self.HELD)
        token = {"x-kelmora-token": service.token}
        baseline = descriptors(service.pid)

        held = []
        self.addCleanup(close_all, held)
        statuses = Counter()
        for i in range(self.HELD):
            conn, status = upgrade(service, f"/api/simulators/{udid if i % 2 else idle}/control")
            statuses[status] += 1
            if conn:
                held.append(conn)
        holding = descriptors(service.pid)

        # A new client without the token is refused, on a route and on a socket alike.
        tokenless = answer(lambda: service.get("/api/health"))
        _, tokenless_socket = upgrade(service, f"/api/simulators/{udid}/control")
        # The owner gets in: with the header, the cookie, and on a control socket of their own.
        owner = answer(lambda: service.get("/api/health", headers=token))
        cookie = answer(lambda: service.get("/api/simulators", headers={"Cookie": f"kelmora_token={service.token}"}))
        early = []
        own_socket, own_status = upgrade(service, f"/api/simulators/{udid}/control",
                                         [f"Cookie: kelmora_token={service.token}"], early)
        greeting = b"".join(early)
        if own_socket:
            held.append(own_socket)
            while b'"ready"' not in greeting:
                chunk = own_socket.recv(4096)
                if not chunk:
                    break
                greeting += chunk

        answers = Counter()
        deadline = time.monotonic() + WATCHDOG_ROUNDS_SECONDS
        while time.monotonic() < deadline:
            self.assertIsNone(service.proc.poll(), "service ended\n" + service.describe())
            answers[answer(lambda: service.get("/api/health", headers=token)).status] += 1
            time.sleep(0.25)
        self.assertIsNone(service.proc.poll(), "service ended\n" + service.describe())
        self.assertNotIn(b"watchdog", service.stderr())

        print(f"\n{self.HELD} control sockets without the token (half to a shut-down device, half to a booted "
              f"one): {dict(statuses)}; service descriptors {baseline} before, {holding} while held, "
              f"{descriptors(service.pid)} after {WATCHDOG_ROUNDS_SECONDS:.0f} s of watchdog rounds; "
              f"a new client without the token: health {tokenless.status}, socket {tokenless_socket}; "
              f"the owner: health {owner.status}, list {cookie.status}, socket {own_status}, "
              f"health during the rounds {dict(answers)}", flush=True)

        self.assertEqual(statuses, {101: TOKEN_FREE_PER_PEER, 503: self.HELD - TOKEN_FREE_PER_PEER})
        self.assertLess(holding, baseline + 2 * TOKEN_FREE_PER_PEER)
        self.assertEqual(tokenless.status, 503, tokenless)
        self.assertEqual(tokenless.body, REFUSAL)
        self.assertEqual(tokenless_socket, 503)
        self.assertEqual(owner.status, 200, owner)
        self.assertEqual(cookie.status, 200, cookie)
        self.assertEqual(own_status, 101)
        self.assertIn(b'"ready"', greeting)
        self.assertEqual(set(answers), {200})

        # Sockets given up give their places back.
        close_all(held)
        harness.wait_for(self, lambda: service.get("/api/health").status == 200)


class LoopbackSlowBodiesTest(unittest.TestCase):
    """A local process with the token (any local process can take it from the cookie) opens the
    whole connection table with request bodies that barely arrive."""

    HELD = 1024
    BODIES_TOTAL = 64  # the share of connections still waiting for a body
    TRICKLE_SECONDS = 8  # past the idle limit between a body's pieces (5 s)

    def test_slow_bodies_leave_the_owner_room(self):
        service, udid, _ = service_with_held_phones(self, self.HELD)
        token = {"x-kelmora-token": service.token}
        # 1,000 bytes declared, one sent.
        head = (f"POST /api/simulators/{udid}/action HTTP/1.1\r\nHost: {service.host()}\r\n"
                f"x-kelmora-token: {service.token}\r\nContent-Type: application/json\r\n"
                f"Content-Length: 1000\r\n\r\n{{").encode()

        selector = selectors.DefaultSelector()
        self.addCleanup(selector.close)
        received = {}  # socket -> bytes received
        self.addCleanup(lambda: [conn.close() for conn in list(received)])
        outcome = Counter()

        def read_ready(timeout):
            for key, _ in selector.select(timeout):
                conn = key.fileobj
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    chunk = b""
                if chunk:
                    received[conn] += chunk
                if not chunk or b"\r\n\r\n" in received[conn]:
                    answer = received.pop(conn)
                    selector.unregister(conn)
                    conn.close()
                    if answer.startswith(b"HTTP/1.1 503") and answer.endswith(BODIES_REFUSAL):
                        outcome[503] += 1
                    else:
                        outcome[answer.split(b"\r\n", 1)[0].decode() or "closed"] += 1

        # In batches of 32, each batch's refusals answered before the next opens (as the LAN test
        # below does): the first two batches take the bodies' share, every later connection is
        # refused, and the service never lags a flood far enough to reach its cap on open
        # connections, which closes the oldest idle ones. The bodies move meanwhile.
        moving = HeldBodies(b" ")
        batch = 32
        for first in range(0, self.HELD, batch):
            for k in range(first, first + batch):
                moving.move(received)
                conn = socket.create_connection((service.address, service.port), timeout=10)
                conn.sendall(head)
                conn.setblocking(False)
                received[conn] = b""
                selector.register(conn, selectors.EVENT_READ)
                # Every one: the service may take a later head before an earlier one, and the
                # refused ones are answered and closed soon.
                moving.conns.append(conn)
            refusals = max(0, first + batch - self.BODIES_TOTAL)
            answered_by = time.monotonic() + 10
            while sum(outcome.values()) < refusals and time.monotonic() < answered_by:
                read_ready(0.05)
                moving.move(received)
            self.assertEqual(dict(outcome), {503: refusals} if refusals else {},
                             f"connections #{first}-{first + batch - 1}")
        refused = dict(outcome)

        # The held bodies keep moving, a byte a second; meanwhile the owner asks for health.
        answers = Counter()
        slowest = 0.0
        trickle_at = time.monotonic()
        ends = trickle_at + self.TRICKLE_SECONDS
        while time.monotonic() < ends:
            if time.monotonic() >= trickle_at:
                for conn in list(received):
                    try:
                        conn.send(b" ")
                    except OSError:
                        pass
                trickle_at += 1
            started = time.monotonic()
            answers[answer(lambda: service.get("/api/health", headers=token)).status] += 1
            slowest = max(slowest, time.monotonic() - started)
            read_ready(0.2)
        held = len(received)

        # Once they stop, the held bodies are ended at the idle limit.
        cut_by = time.monotonic() + 15
        while received and time.monotonic() < cut_by:
            read_ready(0.5)
        print(f"\n{self.HELD} slow bodies with the token from one local process: {refused} at first, {held} held "
              f"for {self.TRICKLE_SECONDS} s while moving, then {dict(outcome)}; the owner's health meanwhile "
              f"{dict(answers)}, slowest answer {slowest * 1000:.0f} ms", flush=True)

        self.assertEqual(set(answers), {200})
        self.assertEqual(refused, {503: self.HELD - self.BODIES_TOTAL})
        self.assertEqual(held, self.BODIES_TOTAL)
        self.assertEqual(received, {})
        self.assertEqual(outcome, {503: self.HELD - self.BODIES_TOTAL, "closed": self.BODIES_TOTAL})
        self.assertIsNone(service.proc.poll(), "service ended\n" + service.describe())


class LanPairingBodiesTest(unittest.TestCase):
    """Nine LAN peers each open their whole connection share, every one with a slow pairing body."""

    PEERS = [f"10.203.2.{i}" for i in range(1, 10)]
    STRANGER = "10.203.2.99"
    PER_PEER = 128  # every connection a LAN peer may open

    @classmethod
    def setUpClass(cls):
        harness.add_loopback_addresses(cls.PEERS + [cls.STRANGER])

    def test_slow_bodies_stay_within_the_budget(self):
        raise_descriptor_limit(self, len(self.PEERS) * self.PER_PEER + 512)
        # The pairing route's body deadline (10 s) lengthened, so that the held bodies outlast the
        # flood however long a loaded machine takes for it; they still end at the idle limit.
        service = harness.start(self, bind="0.0.0.0", env={"KELMORA_TEST_HEALTH_WATCHDOG_MS": str(WATCHDOG_MS),
                                                          "KELMORA_TEST_BODY_DEADLINE_MS": "600000"})
        lan = harness.LAN_ADDRESS
        token = {"x-kelmora-token": service.token}
        # 2,000,000 bytes declared, 9 sent.
        head = (f"POST /api/pair HTTP/1.1\r\nHost: {lan}:{service.port}\r\nContent-Type: application/json\r\n"
                f"Content-Length: 2000000\r\n\r\n").encode() + b'{"code":"'
        baseline = descriptors(service.pid)

        # Answers are read, and refused connections closed, as they come.
        selector = selectors.DefaultSelector()
        self.addCleanup(selector.close)
        pending = {}  # socket -> [peer, bytes received]
        self.addCleanup(lambda: [conn.close() for conn in list(pending)])
        outcome = Counter()
        held_per_peer = Counter()

        def settle(conn, how):
            peer, _ = pending.pop(conn)
            selector.unregister(conn)
            conn.close()
            outcome[how] += 1
            if how == "unanswered":
                held_per_peer[peer] += 1

        def read_ready(timeout):
            for key, _ in selector.select(timeout):
                conn = key.fileobj
                try:
                    chunk = conn.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    settle(conn, "partial" if pending[conn][1] else "unanswered")
                    continue
                pending[conn][1] += chunk
                answer = pending[conn][1]
                if b"\r\n\r\n" in answer:
                    refused = answer.startswith(b"HTTP/1.1 503") and answer.endswith(REFUSAL)
                    settle(conn, 503 if refused else answer.split(b"\r\n", 1)[0].decode())

        def settled():
            return sum(count for how, count in outcome.items() if how != "unanswered")

        # The first peers' first bodies fill what the loopback share leaves; every connection after
        # them is refused. The connections open in batches of 32, and each batch's refusals are
        # answered before the next batch opens: a flood that outran the service would reach the cap
        # on open connections, which closes the oldest idle ones, among them connections whose heads
        # the service has not read yet. The held bodies move a byte a second meanwhile, so that
        # however long the flood takes, none ends at the idle limit and gives its place to a later
        # connection.
        lan_budget = TOKEN_FREE_TOTAL - TOKEN_FREE_LOOPBACK
        holders = lan_budget // TOKEN_FREE_PER_PEER
        held = HeldBodies(b"1")

        def move_held():
            held.move(pending)

        batch = 32
        refusals = 0
        flood_began = time.monotonic()
        for index, peer in enumerate(self.PEERS):
            for first in range(0, self.PER_PEER, batch):
                for k in range(first, first + batch):
                    move_held()
                    holder = index < holders and k < TOKEN_FREE_PER_PEER
                    refusals += 0 if holder else 1
                    try:
                        conn = socket.create_connection((lan, service.port), timeout=10, source_address=(peer, 0))
                    except OSError as e:
                        outcome[type(e).__name__] += 1
                        continue
                    conn.setblocking(False)
                    pending[conn] = [peer, b""]
                    selector.register(conn, selectors.EVENT_READ)
                    held.conns.append(conn)  # the refused ones too: which hold is the service's order
                    try:
                        conn.send(head)
                    except OSError:
                        pass
                answered_by = time.monotonic() + 10
                while settled() < refusals and time.monotonic() < answered_by:
                    read_ready(0.05)
                    move_held()
                move_held()
                # Else each later batch would wait out its 10 s behind this one.
                self.assertEqual(settled(), refusals,
                                 f"a refusal was not answered: {dict(outcome)} at {peer} #{first}-{first + batch - 1}")
        flood_took = time.monotonic() - flood_began
        read_ready(0.5)

        # New clients without the token: another LAN peer is refused, a local one gets in on the
        # loopback share.
        stranger = answer(lambda: service.request("POST", "/api/pair", headers={"Content-Type": "application/json"},
                                                  body=b'{"code":"000000"}', address=lan, source=self.STRANGER))
        local = answer(lambda: service.get("/api/health"))
        # The owner gets in from a peer whose share is taken, and from loopback.
        owner_lan = answer(lambda: service.get("/api/health", headers=token, address=lan, source=self.PEERS[0]))
        owner_local = answer(lambda: service.get("/api/health", headers=token))

        answers = Counter()
        peak = 0
        deadline = time.monotonic() + WATCHDOG_ROUNDS_SECONDS
        while time.monotonic() < deadline:
            self.assertIsNone(service.proc.poll(), "service ended\n" + service.describe())
            peak = max(peak, descriptors(service.pid))
            answers[answer(lambda: service.get("/api/health", headers=token, address=lan,
                                               source=self.PEERS[0])).status] += 1
            read_ready(0.25)
        self.assertIsNone(service.proc.poll(), "service ended\n" + service.describe())
        self.assertNotIn(b"watchdog", service.stderr())
        # The refused connections are closed by now, the held bodies not yet.
        holding = descriptors(service.pid)

        # The held bodies end unanswered, at the idle limit between pieces.
        ends = time.monotonic() + 60
        while pending and time.monotonic() < ends:
            read_ready(1)
        print(f"\n{len(self.PEERS)} LAN peers x {self.PER_PEER} slow pairing bodies in {flood_took:.1f} s: {dict(outcome)} "
              f"(held per peer {dict(sorted(held_per_peer.items()))}); service descriptors {baseline} before, "
              f"at most {peak} during {WATCHDOG_ROUNDS_SECONDS:.0f} s of watchdog rounds (refused connections "
              f"lingering until closed), {holding} after them, {descriptors(service.pid)} once the bodies ended; "
              f"new clients without the token: LAN {stranger.status}, local {local.status}; "
              f"the owner: LAN {owner_lan.status}, local {owner_local.status}, "
              f"LAN health during the rounds {dict(answers)}", flush=True)

        self.assertEqual(pending, {})
        total = len(self.PEERS) * self.PER_PEER
        self.assertEqual(outcome, {"unanswered": lan_budget, 503: total - lan_budget})
        self.assertEqual(max(held_per_peer.values()), TOKEN_FREE_PER_PEER)
        self.assertLess(holding, baseline + lan_budget + 64)
        self.assertEqual(stranger.status, 503, stranger)
        self.assertEqual(stranger.body, REFUSAL)
        self.assertEqual(local.status, 200, local)
        self.assertEqual(owner_lan.status, 200, owner_lan)
        self.assertEqual(owner_local.status, 200, owner_local)
        self.assertEqual(set(answers), {200})
        # With the bodies gone, pairing answers again.
        reply = service.request("POST", "/api/pair", headers={"Content-Type": "application/json"},
                                body=f'{{"code":"{harness.PAIRING_CODE}"}}'.encode(), address=lan,
                                source=self.STRANGER)
        self.assertEqual(reply.status, 200, reply)


if __name__ == "__main__":
    harness.main(netns=True)
