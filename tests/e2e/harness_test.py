#!/usr/bin/env python3
"""The e2e harness skips when a facility is missing, except under CI=true, where the same
module fails: modules that need a network namespace, and tests that find no browser."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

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


class HarnessSkipTest(unittest.TestCase):
    def run_module(self, source, ci, path_prefix=None):
        folder = tempfile.mkdtemp(prefix="kelmora-harness-")
        self.addCleanup(shutil.rmtree, folder, True)
        module = os.path.join(folder, "module.py")
        with open(module, "w") as f:
            f.write(source.format(here=HERE))
        env = {k: v for k, v in os.environ.items() if k not in ("CI", "KELMORA_E2E_IN_NETNS")}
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
