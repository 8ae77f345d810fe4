"""A local process reads the token from the cookie of a tokenless loopback GET and holds control
WebSockets with it, more than the connection table has places; LAN token holders fill their
share from many addresses. WebSockets take at most their share of the table, LAN peers together
theirs, so the owner's requests (and, within what is left, sockets) still get in, and the health
watchdog's probe, which takes no place in the table, keeps succeeding: the service outlives
three watchdog rounds. The LAN peers are addresses on the loopback device of a private network
namespace (nothing leaves it)."""

import time
import unittest
from collections import Counter

import harness
from connection_budget_test import (WATCHDOG_MS, WATCHDOG_ROUNDS_SECONDS, answer, close_all, descriptors,
                                    raise_descriptor_limit, service_with_held_phones, upgrade)
from simulated_devices import IOS, PHONE, short_device_set, simdevice

# The server's share of WebSockets (of a table of 1024) and of all LAN peers together.
SOCKETS_TOTAL = 896
REMOTE_TOTAL = 768


def cookie_token(service):
    """The token as any local process gets it: from the Set-Cookie of a tokenless GET."""
    reply = service.get("/api/health")
    cookie = reply.header("Set-Cookie") or ""
    assert "kelmora_token=" in cookie, reply
    return cookie.split("kelmora_token=", 1)[1].split(";", 1)[0]


def watch_rounds(testcase, service, ask):
    """Asks `ask()` every 250 ms through three watchdog rounds; the answers' statuses, and the
    most descriptors the service held meanwhile."""
    answers = Counter()
    peak = 0
    deadline = time.monotonic() + WATCHDOG_ROUNDS_SECONDS
    while time.monotonic() < deadline:
        testcase.assertIsNone(service.proc.poll(), "service ended\n" + service.describe())
        peak = max(peak, descriptors(service.pid))
        answers[answer(ask).status] += 1
        time.sleep(0.25)
    testcase.assertIsNone(service.proc.poll(), "service ended\n" + service.describe())
    testcase.assertNotIn(b"watchdog", service.stderr())
    return answers, peak


class LoopbackTokenHolderTest(unittest.TestCase):
    HELD = 1100

    def test_held_sockets_leave_room_for_requests_and_the_probe(self):
        service, udid, idle = service_with_held_phones(self, self.HELD)
        token = cookie_token(service)
        headers = {"x-kelmora-token": token}
        baseline = descriptors(service.pid)

        held = []
        self.addCleanup(close_all, held)
        statuses = Counter()
        for i in range(self.HELD):
            conn, status = upgrade(service, f"/api/simulators/{udid if i % 2 else idle}/control",
                                   [f"x-kelmora-token: {token}"])
            statuses[status] += 1
            if conn:
                held.append(conn)
        holding = descriptors(service.pid)

        health = answer(lambda: service.get("/api/health", headers=headers))
        listing = answer(lambda: service.get("/api/simulators", headers=headers))
        _, one_more = upgrade(service, f"/api/simulators/{udid}/control", [f"x-kelmora-token: {token}"])
        answers, peak = watch_rounds(self, service, lambda: service.get("/api/health", headers=headers))

        print(f"\n{self.HELD} control sockets with the cookie's token from loopback: {dict(statuses)}; "
              f"service descriptors {baseline} before, {holding} while held, at most {peak} during "
              f"{WATCHDOG_ROUNDS_SECONDS:.0f} s of watchdog rounds; the token holder: health {health.status}, "
              f"list {listing.status}, one more socket {one_more}, health during the rounds {dict(answers)}",
              flush=True)

        self.assertEqual(statuses, {101: SOCKETS_TOTAL, 503: self.HELD - SOCKETS_TOTAL})
        self.assertLess(peak, baseline + SOCKETS_TOTAL + 128)
        self.assertEqual(health.status, 200, health)
        self.assertEqual(listing.status, 200, listing)
        self.assertEqual(one_more, 503)
        self.assertEqual(set(answers), {200})

        # Sockets given up give their places back.
        close_all(held)

        def socket_again():
            conn, status = upgrade(service, f"/api/simulators/{udid}/control", [f"x-kelmora-token: {token}"])
            if conn:
                conn.close()
            return status == 101
        harness.wait_for(self, socket_again)


class LanTokenHolderTest(unittest.TestCase):
    """Nine LAN addresses with the token each open their whole share of control sockets."""

    PEERS = [f"10.203.4.{i}" for i in range(1, 10)]
    PER_PEER = 128

    @classmethod
    def setUpClass(cls):
        harness.add_loopback_addresses(cls.PEERS)

    def test_lan_holders_leave_the_loopback_share(self):
        raise_descriptor_limit(self, len(self.PEERS) * self.PER_PEER + 512)
        device_set = short_device_set(self)
        service = harness.start(self, bind="0.0.0.0", env={"KELMORA_DEVICE_SET": device_set, "KELMORA_LOG": "warn",
                                                          "KELMORA_TEST_HEALTH_WATCHDOG_MS": str(WATCHDOG_MS)})
        idle = simdevice(device_set, "create", "Idle Phone", PHONE, IOS)
        lan = harness.LAN_ADDRESS
        header = f"x-kelmora-token: {service.token}"
        baseline = descriptors(service.pid)

        held = []
        self.addCleanup(close_all, held)
        statuses = Counter()
        for peer in self.PEERS:
            for _ in range(self.PER_PEER):
                conn, status = upgrade(service, f"/api/simulators/{idle}/control", [header], address=lan, source=peer)
                statuses[status] += 1
                if conn:
                    held.append(conn)
        holding = descriptors(service.pid)

        headers = {"x-kelmora-token": service.token}
        local = answer(lambda: service.get("/api/health", headers=headers))
        local_socket, local_status = upgrade(service, f"/api/simulators/{idle}/control", [header])
        if local_socket:
            held.append(local_socket)
        answers, peak = watch_rounds(self, service, lambda: service.get("/api/health", headers=headers))

        print(f"\n{len(self.PEERS)} LAN peers x {self.PER_PEER} control sockets with the token: {dict(statuses)}; "
              f"service descriptors {baseline} before, {holding} while held, at most {peak} during "
              f"{WATCHDOG_ROUNDS_SECONDS:.0f} s of watchdog rounds; the local owner: health {local.status}, "
              f"socket {local_status}, health during the rounds {dict(answers)}", flush=True)

        # Refused at accept (closed unanswered) once the LAN share is full.
        self.assertEqual(statuses[101], REMOTE_TOTAL, statuses)
        self.assertEqual(local.status, 200, local)
        self.assertEqual(local_status, 101)
        self.assertEqual(set(answers), {200})


if __name__ == "__main__":
    harness.main(netns=True)
