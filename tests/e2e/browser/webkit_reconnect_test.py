"""The WebKit inspector host on a target whose page is gone, in headless Chromium
(webkit_reconnect.mjs): a fixture front end that connects at once, the service's relay in front
of a fake inspector daemon that no longer lists the page. The first socket reaches the daemon,
which says the page is gone; the relay then refuses the target before the upgrade, and the host,
whose sockets never carried a message, waits 500, 750, 1125, 1688, 2532, then 3000 ms between
attempts. Runs in a private network namespace."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from webkit_inspector_test import FIXTURE_FRONTEND, FRAMEWORK  # noqa: E402
from webkit_socket_test import APP, FakeInspectorDaemon  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
GONE = APP.encode().hex() + "-9"  # the daemon lists only page 3
DELAYS = [500, 750, 1125, 1688, 2532, 3000, 3000]
WINDOW_MS = 10000


class WebKitReconnectTest(unittest.TestCase):
    def test_a_gone_target_is_retried_ever_more_slowly_and_refused_early(self):
        harness.require_browser(self)
        udid = str(uuid.uuid4()).upper()
        root = tempfile.mkdtemp(prefix="kw-", dir="/tmp")
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "Devices", udid))
        daemon = FakeInspectorDaemon(os.path.join(root, "Devices", udid, "com.apple.webinspectord_sim.socket"))
        self.addCleanup(daemon.close)
        overlay = os.path.join(root, "overlay")
        harness.write_tree(os.path.join(overlay, FRAMEWORK),
                           dict(FIXTURE_FRONTEND, **{"Main.js": b"InspectorFrontendHost.connect();\n"}))
        # The overlay holds the fixture front end; the platform's own lsof still finds the daemon.
        platform = os.path.join(os.path.dirname(os.path.dirname(harness.binary())), "share", "kelmora", "platform")
        os.makedirs(os.path.join(overlay, "usr", "sbin"))
        os.symlink(os.path.join(platform, "usr", "sbin", "lsof"), os.path.join(overlay, "usr", "sbin", "lsof"))
        service = harness.start(self, env={"KELMORA_PLATFORM_ROOT": overlay, "KELMORA_LOG": "warn"})

        ws = f"127.0.0.1:{service.port}/api/simulators/{udid}/webkit/targets/{GONE}/socket"
        profile, tmp = harness.browser_folder(self)
        done = subprocess.run(["node", os.path.join(HERE, "webkit_reconnect.mjs"),
                               service.url(f"/webkit-inspector-ui/Main.html?ws={ws}"), profile,
                               str(WINDOW_MS)],
                              cwd=HERE, env=dict(os.environ, HOME=service.home, TMPDIR=tmp), capture_output=True, text=True,
                              timeout=120, preexec_fn=harness.ends_with_test())
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        sockets = json.loads(done.stdout.strip().splitlines()[-1])["sockets"]
        gaps = [later - earlier for earlier, later in zip(sockets, sockets[1:])]
        print(f"# {len(sockets)} sockets in {WINDOW_MS} ms, gaps {gaps}")
        # Each wait is at least the host's delay (a loaded machine only makes it longer).
        self.assertGreaterEqual(len(gaps), 3, sockets)
        for gap, delay in zip(gaps, DELAYS):
            self.assertGreaterEqual(gap, delay - 50, gaps)
        self.assertLessEqual(len(sockets), 1 + len([t for t in _cumulative(DELAYS) if t <= WINDOW_MS]), sockets)

        # Only the first socket reached the daemon and was logged; the others were refused.
        identified = [s for s in daemon.selectors() if s == "_rpc_reportIdentifier:"]
        self.assertEqual(len(identified), 1, service.describe())
        warned = service.stdout().decode(errors="replace").count(f"WebKit inspector socket failed for {udid}/{GONE}")
        self.assertEqual(warned, 1, service.describe())


def _cumulative(delays):
    total = 0
    for delay in delays:
        total += delay
        yield total


if __name__ == "__main__":
    harness.main(netns=True)
