"""A service bound to a non-loopback address is not restarted by its own health watchdog.

The watchdog probes every WATCHDOG_MS (the test setting, for its first wait and each interval),
and three failed probes in a row end the process: one whose probes fail ends after four intervals
(the first wait, then three probes), so a service still serving after twelve has passed its probes.
"""

import subprocess
import unittest

import harness

WATCHDOG_MS = 500
SURVIVAL_SECONDS = 12 * WATCHDOG_MS / 1000


class WatchdogLanTest(unittest.TestCase):
    def test_lan_bound_service_survives_its_watchdog(self):
        service = harness.start(self, bind=harness.LAN_ADDRESS,
                                env={"KELMORA_TEST_HEALTH_WATCHDOG_MS": str(WATCHDOG_MS)})
        try:
            service.proc.wait(timeout=SURVIVAL_SECONDS)
            self.fail("service ended while serving\n" + service.describe())
        except subprocess.TimeoutExpired:
            pass
        reply = service.get("/api/health", headers={"x-kelmora-token": service.token})
        self.assertEqual(reply.status, 200, reply)
        self.assertNotIn(b"watchdog", service.stderr())


if __name__ == "__main__":
    harness.main(netns=True)
