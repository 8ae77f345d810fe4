"""A real browser page as an inspector agent (inspector_browser.mjs): headless Chromium opens a
WebSocket to /api/inspector/connect from the service's own page, which is admitted, and from a
page of another origin (a second local web server), which is refused. Runs in a private network
namespace, so the browser reaches nothing but these two servers."""

import functools
import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))

# The agent page: ?service=PORT&pid=N. It records what its WebSocket did in window.agentResult.
AGENT_PAGE = b"""<!doctype html>
<html><head><meta charset="utf-8"><title>agent page</title></head><body><script>
const query = new URLSearchParams(location.search);
const pid = Number(query.get('pid'));
const ws = new WebSocket(`ws://127.0.0.1:${query.get('service')}/api/inspector/connect`);
let opened = false;
ws.onopen = () => {
  opened = true;
  ws.send(JSON.stringify({ method: 'Inspector.ready', params: { processIdentifier: pid, protocolVersion: '1' } }));
  window.agentResult = { opened: true };
};
ws.onmessage = (event) => {
  const message = JSON.parse(event.data);
  if (typeof message.id !== 'number' || typeof message.method !== 'string') return;
  const result = message.method === 'Inspector.getInfo' ? { processIdentifier: pid, protocolVersion: '1' }
                                                          : { from: 'page', method: message.method };
  ws.send(JSON.stringify({ id: message.id, result }));
};
ws.onclose = (event) => { if (!opened) window.agentResult = { opened: false, code: event.code }; };
</script></body></html>
"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class InspectorBrowserTest(unittest.TestCase):
    def test_only_the_services_own_page_connects(self):
        harness.require_browser(self)

        service = harness.start(self, client_files={"index.html": AGENT_PAGE})
        # The other origin: a plain web server on another port serving the same page.
        site = tempfile.mkdtemp(prefix="kelmora-foreign-site-")
        self.addCleanup(shutil.rmtree, site, True)
        with open(os.path.join(site, "index.html"), "wb") as f:
            f.write(AGENT_PAGE)
        handler = functools.partial(QuietHandler, directory=site)
        foreign = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.addCleanup(foreign.server_close)
        threading.Thread(target=foreign.serve_forever, daemon=True).start()
        self.addCleanup(foreign.shutdown)

        profile, tmp = harness.browser_folder(self)
        done = subprocess.run(["node", os.path.join(HERE, "inspector_browser.mjs"), str(service.port), service.token,
                               str(foreign.server_address[1]), profile],
                              cwd=HERE, env=dict(os.environ, HOME=service.home, TMPDIR=tmp), capture_output=True, text=True,
                              timeout=180, preexec_fn=harness.ends_with_test())
        print(done.stdout, end="")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr + "\n" + service.describe())


if __name__ == "__main__":
    harness.main(netns=True)
