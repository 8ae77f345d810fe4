"""The command line's side of talking to a service, shown with the built executable against
peers of the test's own on 127.0.0.1: the progress line on standard error (a terminal) while a
boot (of either platform), a recording or a flow runs (the peer holds its answer until the line
is there, so no clock decides), none on a standard error that is no terminal, and the access
token of a login job sent to the job's address."""

import json
import os
import plistlib
import pty
import re
import shutil
import subprocess
import tempfile
import textwrap
import threading
import unittest

import harness
from list_media_cli_test import CannedService

UDID = "11111111-2222-3333-4444-555555555555"


class CliServiceClientTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="cli-client-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def env(self, **extra):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TMPDIR": self.home,
                "KELMORA_LOG": "warn", **extra}

    def run_held(self, peer, args, line, terminal=True):
        """Runs the executable against `peer`, its standard error a terminal; the peer answers
        only once standard error shows a line matching `line`. Returns (status, stdout, stderr
        lines)."""
        master, slave = pty.openpty() if terminal else os.pipe()[::-1]
        proc = harness.popen([harness.binary(), *args], cwd=self.home, env=self.env(KELMORA_SERVER_URL=peer.url),
                             stdout=subprocess.PIPE, stderr=slave, text=True)
        os.close(slave)
        lines = []

        def read():
            pending = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the terminal's other side closed
                    break
                if not chunk:
                    break
                pending += chunk
                while b"\n" in pending:
                    text, pending = pending.split(b"\n", 1)
                    lines.append(text.decode().rstrip("\r"))
                    if re.fullmatch(line, lines[-1]):
                        peer.release.set()
            os.close(master)

        reader = threading.Thread(target=read)
        reader.start()
        out = proc.stdout.read()
        proc.wait(180)
        reader.join(30)
        return proc.returncode, out, lines

    def test_a_boot_of_either_platform_shows_its_progress(self):
        for device, name in ((UDID, UDID), ("android:Pixel_8_API_34", "Pixel_8_API_34")):
            with self.subTest(device=device):
                peer = CannedService(self, {("POST", "/api/simulators/"): (200, {"ok": True})}, held=True)
                status, out, lines = self.run_held(peer, ["boot", device], f"Booting {re.escape(name)} \u2026")
                self.assertEqual(status, 0, lines)
                self.assertEqual(json.loads(out), {"action": "boot", "ok": True, "udid": device})
                self.assertEqual(lines[0], f"Booting {name} \u2026")
                # Later lines, when the answer was slow to come, count the seconds.
                for later in lines[1:]:
                    self.assertRegex(later, rf"^Booting {re.escape(name)} \u2026 \d+ s$")

    def test_a_recording_and_a_flow_show_their_progress(self):
        peer = CannedService(self, {("POST", f"/api/simulators/{UDID}/screen-recording"): (200, b"\x00\x00\x00\x18ftypmp42")},
                             held=True)
        status, out, lines = self.run_held(peer, ["record", UDID, "--seconds", "3", "-o", "rec.mp4"],
                                           f"Recording {UDID} \u2026")
        self.assertEqual(status, 0, lines)
        self.assertEqual(json.loads(out)["action"], "record")

        with open(os.path.join(self.home, "flow.yaml"), "w") as f:
            f.write(textwrap.dedent("""\
                appId: com.example.login
                ---
                - launchApp
                """))
        peer = CannedService(self, {("POST", f"/api/simulators/{UDID}/action"): (200, {"ok": True})}, held=True)
        status, out, lines = self.run_held(peer, ["maestro", "test", UDID, "flow.yaml"],
                                           f"Running flow.yaml on {UDID} \u2026")
        self.assertEqual(status, 0, lines)
        self.assertEqual(json.loads(out)["ok"], True)

    def test_a_standard_error_that_is_no_terminal_gets_no_progress(self):
        peer = CannedService(self, {("POST", "/api/simulators/"): (200, {"ok": True})}, held=True)
        # The answer comes 4 s on, past the time of a first progress line.
        timer = threading.Timer(4, peer.release.set)
        timer.start()
        self.addCleanup(timer.cancel)
        status, out, lines = self.run_held(peer, ["boot", UDID], "never", terminal=False)
        self.assertEqual((status, lines), (0, []))
        self.assertEqual(json.loads(out)["action"], "boot")

    def test_the_login_jobs_token_goes_to_the_login_jobs_address(self):
        peer = CannedService(self, {("GET", "/api/simulators"): (200, {"simulators": []})})
        agents = os.path.join(self.home, "Library", "LaunchAgents")
        os.makedirs(agents)
        with open(os.path.join(agents, "org.tesselweaver.kelmora.plist"), "wb") as f:
            plistlib.dump({"Label": "org.tesselweaver.kelmora",
                           "ProgramArguments": [harness.binary(), "service", "run", "--port", str(peer.port)],
                           "EnvironmentVariables": {"KELMORA_ACCESS_TOKEN": "job-token", "KELMORA_PAIRING_CODE": "123456"}},
                          f)
        for url, token in ((peer.url, "job-token"), (f"http://localhost:{peer.port}", None)):
            with self.subTest(url=url):
                done = subprocess.run([harness.binary(), "list", "--server-url", url], cwd=self.home, env=self.env(),
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(peer.headers[-1].get("x-kelmora-token"), token)


if __name__ == "__main__":
    harness.main()
