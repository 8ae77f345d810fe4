"""A real browser against the service: the access cookie admits the client's own page, and a
page loaded under another name that resolves to this machine gets nothing. Runs in a private
network namespace, so the browser cannot reach anything but the service."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.dirname(HERE)

INDEX = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>fixture client</title></head>
<body><p id="state">loading</p><script src="/assets/app.js"></script></body></html>
"""
# The API call comes after the page has loaded, as the real client's does.
APP_JS = b"""window.addEventListener('load', () => setTimeout(async () => {
  try {
    const response = await fetch('/api/health');
    window.healthResult = { status: response.status, body: await response.text() };
  } catch (e) {
    window.healthResult = { status: 0, body: String(e) };
  }
  document.getElementById('state').textContent = 'done';
}, 50));
"""


class BrowserTest(unittest.TestCase):
    def test_cookie_admission_in_chromium(self):
        harness.require_browser(self)

        service = harness.start(self, client_files={"index.html": INDEX, "assets/app.js": APP_JS})
        profile, tmp = harness.browser_folder(self)
        environment = dict(os.environ, HOME=service.home, TMPDIR=tmp)
        done = subprocess.run(["node", os.path.join(HERE, "fetch_admission.mjs"), str(service.port), service.token,
                               profile], cwd=E2E, env=environment, capture_output=True, text=True, timeout=180,
                              preexec_fn=harness.ends_with_test())
        print(done.stdout, end="")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr + "\n" + service.describe())


if __name__ == "__main__":
    harness.main(netns=True)
