"""A service bound to a non-loopback address is not restarted by its own health watchdog.

The watchdog's first probe comes 20 s after start and three failed probes end the process,
so a service that is still serving after 40 s has passed its probes.
"""

import time
import unittest

import harness

SURVIVAL_SECONDS = 40


class WatchdogLanTest(unittest.TestCase):
    def test_lan_bound_service_survives_its_watchdog(self):
        service = harness.start(self, bind=harness.LAN_ADDRESS)
        deadline = time.monotonic() + SURVIVAL_SECONDS
        while (left := deadline - time.monotonic()) > 0:
            if service.proc.poll() is not None:
                self.fail("service ended while serving\n" + service.describe())
            time.sleep(min(left, 1.0))
        self.assertIsNone(service.proc.poll(), service.describe())
        reply = service.get("/api/health", headers={"x-kelmora-token": service.token})
        self.assertEqual(reply.status, 200, reply)
        self.assertNotIn(b"watchdog", service.stderr())


if __name__ == "__main__":
    harness.main(netns=True)
