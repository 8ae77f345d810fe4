"""The DevTools test peers as children of a test: started, their port read from the line they
print when ready, and killed when the test (or its class) cleans up."""

import os
import shutil
import subprocess
import sys
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.dirname(HERE)


def _start(testcase, command, cwd=None):
    proc = harness.popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def stop():
        proc.kill()
        proc.wait(10)
        proc.stdout.close()
        proc.stderr.close()

    cleanup = testcase.addClassCleanup if isinstance(testcase, type) else testcase.addCleanup
    cleanup(stop)
    line = proc.stdout.readline().strip()
    if not line.isdigit():
        proc.kill()
        raise AssertionError(f"{command[1]} did not start: {line!r} {proc.stderr.read()}")
    return int(line)


def raw_endpoint(testcase, *options, port=0):
    """tests/e2e/devtools_peers/raw_endpoint.py with `options`; its port."""
    return _start(testcase, [sys.executable, os.path.join(HERE, "raw_endpoint.py"), "--port", str(port), *options])


def require_metro_peer(testcase):
    """Skips (from setUpClass: pass the class) when node or the npm packages are missing."""
    reason = None
    if shutil.which("node") is None:
        reason = "node is not installed"
    elif not os.path.isdir(os.path.join(E2E, "node_modules", "@react-native", "dev-middleware")):
        reason = "@react-native/dev-middleware is not installed (scripts/install-deps runs npm ci in tests/e2e)"
    if reason:
        raise unittest.SkipTest(reason)


def metro_peer(testcase, *options, port=0):
    """tests/e2e/devtools_peers/metro_peer.mjs with `options` (such as "--device-name", NAME);
    its port, once /json/list lists the fake device's page."""
    return _start(testcase, ["node", os.path.join(HERE, "metro_peer.mjs"), "--port", str(port), *options], cwd=E2E)
