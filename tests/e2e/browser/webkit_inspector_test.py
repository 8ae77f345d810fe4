"""The WebKit inspector front end in headless Chromium (webkit_inspector.mjs): the service's
/webkit-inspector-ui/Main.html inside an iframe of a page of the service's own origin, its
host shim connected to a target socket. The socket is a stand-in (inspector_backend.py) unless
KELMORA_WEBKIT_INSPECTOR_WS and KELMORA_WEBKIT_INSPECTOR_CONTROL name another backend with the
same control. A second service serves a small fixture front end, for the shim on its own, with
a stand-in backend of its own.
Runs in a private network namespace, so the browser reaches nothing but these servers.

KELMORA_WEBKIT_INSPECTOR_SCREENSHOT names where the connected inspector's screenshot goes."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from inspector_backend import InspectorBackend  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.dirname(HERE)
FRAMEWORK = "System/Library/PrivateFrameworks/WebInspectorUI.framework/Resources"

# The embedding page: shows ?src=… in a full-size iframe and keeps every message it posts.
EMBED = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>embedding page</title>
<style>html, body { margin: 0; height: 100%; } iframe { display: block; border: 0; width: 100%; height: 100%; }</style>
</head><body><script>
window.reports = [];
window.addEventListener('message', (event) => window.reports.push(event.data));
const frame = document.createElement('iframe');
frame.src = new URLSearchParams(location.search).get('src');
document.body.appendChild(frame);
</script></body></html>
"""

# A front end of the shape the host expects, with nothing of its own: the checks drive it.
FIXTURE_FRONTEND = {
    "Main.html": b"""<!DOCTYPE html>
<html>
<head>
    <meta charset="utf-8">
    <script src="Main.js"></script>
</head>
<body></body>
</html>
""",
    "Main.js": b"window.fixtureMainLoaded = true;\n",
    "en.lproj/localizedStrings.js": b'var localizedStrings = new Object;\nlocalizedStrings["Refresh layers"] = "";\n',
}


def run_front_end_checks(testcase, service, ws, control, screenshot=None):
    """Runs webkit_inspector.mjs: the real front end that `service` serves (with embed.html) on the
    target socket `ws`, whose backend `control` drives, and the host's own checks on a fixture
    front end and a stand-in backend of their own. Returns the screenshot's path."""
    fixture_backend = InspectorBackend()
    fixture_backend.start()
    fixture_control = fixture_backend.serve_control()
    testcase.addCleanup(fixture_backend.close)
    fixture_ws = f"127.0.0.1:{fixture_backend.port}/socket"
    overlay = tempfile.mkdtemp(prefix="kelmora-fixture-overlay-")
    testcase.addCleanup(shutil.rmtree, overlay, True)
    harness.write_tree(os.path.join(overlay, FRAMEWORK), FIXTURE_FRONTEND)
    fixture = harness.start(testcase, client_files={"embed.html": EMBED}, env={"KELMORA_PLATFORM_ROOT": overlay})

    profile, tmp = harness.browser_folder(testcase)
    screenshot = screenshot or os.path.join(tmp, "inspector.png")
    environment = dict(os.environ, HOME=service.home, TMPDIR=tmp, KELMORA_WEBKIT_INSPECTOR_WS=ws,
                       KELMORA_WEBKIT_INSPECTOR_CONTROL=control, KELMORA_WEBKIT_INSPECTOR_SCREENSHOT=screenshot)
    done = subprocess.run(["node", os.path.join(HERE, "webkit_inspector.mjs"), service.origin(), fixture.origin(),
                           fixture_ws, fixture_control, profile],
                          cwd=E2E, env=environment, capture_output=True, text=True, timeout=240,
                          preexec_fn=harness.ends_with_test())
    print(done.stdout, end="")
    testcase.assertEqual(done.returncode, 0, done.stdout + done.stderr + "\n" + service.describe())
    testcase.assertTrue(os.path.getsize(screenshot) > 0)
    return screenshot


class WebKitInspectorBrowserTest(unittest.TestCase):
    def test_front_end_and_host_in_chromium(self):
        harness.require_browser(self)
        ws = os.environ.get("KELMORA_WEBKIT_INSPECTOR_WS")
        control = os.environ.get("KELMORA_WEBKIT_INSPECTOR_CONTROL")
        if not ws or not control:
            backend = InspectorBackend()
            backend.start()
            control = backend.serve_control()
            self.addCleanup(backend.close)
            ws = f"127.0.0.1:{backend.port}/api/simulators/SIMULATED/webkit/targets/page-1/socket"
        service = harness.start(self, client_files={"embed.html": EMBED})
        run_front_end_checks(self, service, ws, control, os.environ.get("KELMORA_WEBKIT_INSPECTOR_SCREENSHOT"))


if __name__ == "__main__":
    harness.main(netns=True)
