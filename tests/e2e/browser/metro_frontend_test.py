"""The Metro debugger front end through the service's Metro proxy in headless Chromium
(metro_frontend.mjs): a Metro-style peer (the real React Native dev middleware with its
debugger front end and a fake device) on a seed port, a simulator the peer's device names, and
the Metro target's front-end link from the target list opened in the browser. The proxied page
runs sandboxed in an opaque origin; its scripts and styles from the same proxied server load,
while the rest of the API stays closed to it. Runs in a private network namespace."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from devtools_peers import peers  # noqa: E402
from inspector_support import Simulator, api  # noqa: E402

NAME = "Metro Phone"
METRO_PORT = 8081  # a seed port: the discovery asks it without lsof


class MetroFrontEndTest(unittest.TestCase):
    def test_the_proxied_front_end_starts_without_the_services_rights(self):
        harness.require_browser(self)
        peers.require_metro_peer(self)
        sim = Simulator(self, name=NAME)
        service = harness.start(self, env={"KELMORA_DEVICE_SET": sim.device_set, "KELMORA_LOG": "warn"})
        peers.metro_peer(self, "--device-name", NAME, port=METRO_PORT)
        listed = api(service, "GET", f"/api/simulators/{sim.udid}/devtools/targets")
        self.assertEqual(listed.status, 200, listed)
        target = next(t for t in listed.json()["targets"] if t["id"].startswith(f"metro-{METRO_PORT}-"))

        harness.run_page_checks(self, "metro_frontend.mjs", service.url(target["devtoolsFrontendUrl"]), service=service)


if __name__ == "__main__":
    harness.main(netns=True)
