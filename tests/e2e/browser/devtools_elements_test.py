"""The Chrome DevTools front end (npm @react-native/debugger-frontend, served by the service
under /chrome-devtools-ui/) in headless Chromium on the emulated target of the Profile fixture
app, whose test agent is connected to the service's hub: devtools_elements.mjs opens
inspector.html with "ws" naming /api/simulators/{udid}/devtools/targets/kmi-{pid}/socket and
checks that the Elements panel shows the app's React Native view tree. Runs in a private
network namespace.

KELMORA_DEVTOOLS_ELEMENTS_SCREENSHOT names where the panel's screenshot goes (default: a file
in the test's temporary folder)."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from inspector_support import Simulator, wait_for_agent  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FRONT_END = os.path.join(os.path.dirname(HERE), "node_modules", "@react-native", "debugger-frontend", "dist",
                         "third-party", "front_end")
# Views of the Profile screen as its React Native agent names them.
EXPECTED = ["rctrootview", "view", "image", "text", "textinput", "switch", "pressable"]


class DevToolsElementsTest(unittest.TestCase):
    def test_the_elements_panel_shows_the_view_tree(self):
        harness.require_browser(self)
        if not os.path.isfile(os.path.join(FRONT_END, "inspector.html")):
            harness.unavailable(self, "@react-native/debugger-frontend is not installed (npm ci in tests/e2e)")
        sim = Simulator(self, name="Elements Phone")
        service = harness.start(self, env={"KELMORA_DEVICE_SET": sim.device_set, "KELMORA_LOG": "warn",
                                           "KELMORA_CHROME_DEVTOOLS_FRONTEND_ROOT": FRONT_END})
        pid = sim.launch(mode="websocket", service=service, framework="react-native")
        self.addCleanup(sim.terminate)
        wait_for_agent(self, service, sim.udid, pid)

        profile, tmp = harness.browser_folder(self)
        screenshot = os.environ.get("KELMORA_DEVTOOLS_ELEMENTS_SCREENSHOT") or os.path.join(tmp, "elements.png")
        ws = f"127.0.0.1:{service.port}/api/simulators/{sim.udid}/devtools/targets/kmi-{pid}/socket"
        page = service.url(f"/chrome-devtools-ui/inspector.html?ws={ws}")
        done = subprocess.run(["node", os.path.join(HERE, "devtools_elements.mjs"), page, profile,
                               screenshot, *EXPECTED],
                              cwd=HERE, env=dict(os.environ, HOME=service.home, TMPDIR=tmp), capture_output=True, text=True,
                              timeout=240, preexec_fn=harness.ends_with_test())
        print(done.stdout, end="")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr + "\n" + service.describe())
        self.assertTrue(os.path.getsize(screenshot) > 0)


if __name__ == "__main__":
    harness.main(netns=True)
