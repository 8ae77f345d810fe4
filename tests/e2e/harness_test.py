#!/usr/bin/env python3
"""The e2e harness skips when a facility is missing, except under CI=true, where the same
module fails: modules that need a network namespace, and tests that find no browser. A test
process that is killed takes the services it started with it."""
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))

NETNS_MODULE = textwrap.dedent("""
    import sys, unittest
    sys.path.insert(0, {here!r})
    import harness

    class Case(unittest.TestCase):
        def test_runs(self):
            pass

    harness.main(netns=True)
""")

MISSING_MODULE = textwrap.dedent("""
    import sys, unittest
    sys.path.insert(0, {here!r})
    import harness

    class Case(unittest.TestCase):
        def test_needs_a_browser(self):
            harness.unavailable(self, "no Chromium here")

    harness.main()
""")

# Starts a service (a stand-in for the executable that waits for a signal, started the way the
# harness starts the service), prints its pid and the test process's, and waits to be killed.
SERVICE_MODULE = textwrap.dedent("""
    import os, signal, sys, unittest
    sys.path.insert(0, {here!r})
    import harness

    class Case(unittest.TestCase):
        def test_waits_with_a_service(self):
            service = harness.spawn(self, program=[sys.executable, "-c", "import signal; signal.pause()"])
            print("pids", os.getpid(), service.pid, flush=True)
            signal.pause()

    harness.main(netns={netns})
""")


def write_module(testcase, source):
    folder = tempfile.mkdtemp(prefix="kelmora-harness-")
    testcase.addCleanup(shutil.rmtree, folder, True)
    module = os.path.join(folder, "module.py")
    with open(module, "w") as f:
        f.write(source)
    return module


def module_env():
    return {k: v for k, v in os.environ.items() if k not in ("CI", "KELMORA_E2E_IN_NETNS")}


class HarnessSkipTest(unittest.TestCase):
    def run_module(self, source, ci, path_prefix=None):
        module = write_module(self, source.format(here=HERE))
        env = module_env()
        if ci:
            env["CI"] = "true"
        if path_prefix:
            env["PATH"] = path_prefix + os.pathsep + env.get("PATH", "")
        # Any executable stands in for the service: these modules never start it.
        return subprocess.run([sys.executable, module, "--kelmora", sys.executable], env=env,
                              capture_output=True, text=True, timeout=60)

    def test_missing_facility_skips_outside_ci_and_fails_in_ci(self):
        # An `unshare` that always fails: network namespaces are unavailable.
        fake = tempfile.mkdtemp(prefix="kelmora-nounshare-")
        self.addCleanup(shutil.rmtree, fake, True)
        with open(os.path.join(fake, "unshare"), "w") as f:
            f.write("#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n")
        os.chmod(os.path.join(fake, "unshare"), 0o755)
        cases = [
            (NETNS_MODULE, fake, "network namespaces unavailable"),
            (MISSING_MODULE, None, "no Chromium here"),
        ]
        for source, prefix, reason in cases:
            with self.subTest(reason=reason):
                outside = self.run_module(source, ci=False, path_prefix=prefix)
                self.assertEqual(outside.returncode, 77, outside.stdout + outside.stderr)
                inside = self.run_module(source, ci=True, path_prefix=prefix)
                self.assertEqual(inside.returncode, 1, inside.stdout + inside.stderr)
                self.assertIn("required in CI", inside.stdout + inside.stderr)
                self.assertIn(reason, inside.stdout + inside.stderr)


class KilledTestTest(unittest.TestCase):
    def test_a_killed_test_process_takes_its_services_with_it(self):
        # In a network namespace the module runs again in a process of its own under unshare.
        for netns in (False, True):
            with self.subTest(netns=netns):
                module = write_module(self, SERVICE_MODULE.format(here=HERE, netns=netns))
                # The killed test cannot remove its service's folder: it is made in this test's.
                env = dict(module_env(), TMPDIR=os.path.dirname(module))
                test = harness.popen([sys.executable, module, "--kelmora", sys.executable], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(test.stderr.close)
                self.addCleanup(test.stdout.close)
                self.addCleanup(test.wait)
                self.addCleanup(test.kill)
                line = test.stdout.readline().split()
                if not line:
                    test.wait(60)
                    self.assertEqual(test.returncode, 77, test.stderr.read())
                    harness.unavailable(self, "network namespaces unavailable")
                self.assertEqual(line[0], "pids", line)
                # pidfds: a pid the kernel hands out again is not mistaken for these processes.
                ends = []
                for pid in map(int, line[1:]):
                    fd = os.pidfd_open(pid)
                    self.addCleanup(os.close, fd)
                    self.addCleanup(kill_if_running, fd)
                    ends.append(fd)
                test.kill()
                test.wait(60)
                ended = lambda fd: bool(select.select([fd], [], [], 0)[0])  # noqa: E731 (readable once it ends)
                harness.wait_for(self, lambda: all(map(ended, ends)), timeout=15,
                                 failure=lambda: "still running after the test process was killed: " + " ".join(
                                     pid for pid, fd in zip(line[1:], ends) if not ended(fd)))


def kill_if_running(pidfd):
    try:
        signal.pidfd_send_signal(pidfd, signal.SIGKILL)
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
