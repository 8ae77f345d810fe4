"""The shared inspector registry under contention, through the built service: while util-linux
`flock(1)` holds inspectors.json.lock the service keeps answering (health, inspector requests)
and publishes its agent once the lock is free; writer processes that follow the file's protocol
(lock, read, change, write a 0600 temporary file, rename) alongside the service's own writes
lose no entry."""

import concurrent.futures
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from inspector_support import Simulator, api, proxy, wait_for_agent

WRITER = r"""
import fcntl, json, os, sys, time
registry, ident, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
path = os.path.join(registry, "inspectors.json")
for n in range(rounds):
    with open(path + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(path) as f:
                document = json.load(f)
        except (OSError, ValueError):
            document = {"version": 1, "inspectors": []}
        entries = [e for e in document["inspectors"] if e["serviceId"] != f"writer-{ident}"]
        entries.append({"accessToken": "w", "availableSources": ["in-app-inspector"], "serviceId": f"writer-{ident}",
                        "info": {"processIdentifier": ident}, "processIdentifier": ident,
                        "serverUrl": "http://127.0.0.1:9", "updatedAtUnixMs": int(time.time() * 1000)})
        temporary = f"{path}.writer{ident}.tmp"
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump({"version": 1, "inspectors": entries}, f, indent=2)
        os.rename(temporary, path)
    time.sleep(0.005)
"""


class RegistryLockTest(unittest.TestCase):
    def setUp(self):
        self.registry = tempfile.mkdtemp(prefix="kelmora-registry-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.registry]))
        self.sim = Simulator(self)
        self.service = harness.start(self, env={"KELMORA_DEVICE_SET": self.sim.device_set, "KELMORA_LOG": "warn",
                                                "KELMORA_INSPECTOR_REGISTRY_PATH": self.registry})
        self.path = os.path.join(self.registry, "inspectors.json")

    def entries(self):
        try:
            with open(self.path) as f:
                return json.load(f)["inspectors"]
        except (OSError, ValueError):
            return []

    def test_a_held_lock_stalls_nothing(self):
        # flock(1) and the command it runs (which inherits the lock) form a group of their own.
        holder = harness.popen(["flock", self.path + ".lock", "-c", "echo held; exec sleep 120"],
                               stdout=subprocess.PIPE, text=True, start_new_session=True)

        def release():
            if holder.poll() is None:
                os.killpg(holder.pid, signal.SIGKILL)
                holder.wait()
            holder.stdout.close()
        self.addCleanup(release)
        self.assertEqual(holder.stdout.readline(), "held\n")

        pid = self.sim.launch("websocket", self.service, framework="react-native")
        wait_for_agent(self, self.service, self.sim.udid, pid)
        for _ in range(10):
            started = time.monotonic()
            health = api(self.service, "GET", "/api/health", timeout=10)
            self.assertEqual(health.status, 200, health)
            self.assertEqual(proxy(self.service, self.sim.udid, "Runtime.ping").status, 200)
            print(f"health and a ping while the lock is held: {time.monotonic() - started:.3f} s", flush=True)
        self.assertEqual([e for e in self.entries() if e["processIdentifier"] == pid], [],
                         "nothing is written while another process holds the lock")

        # Free again: the next heartbeat (every 10 s) publishes the agent.
        release()
        harness.wait_for(self, lambda: any(e["processIdentifier"] == pid for e in self.entries()), timeout=30)

    def test_writers_and_the_service_lose_no_entry(self):
        polled = [800_001, 800_002, 800_003, 800_004]
        writers = [900_001, 900_002, 900_003]

        def publish(pid):
            # Every reply with info from a polled agent rewrites its entry; the route waits for the write.
            first = self.service.get(f"/api/inspector/poll?processIdentifier={pid}", timeout=30)
            self.assertEqual(first.status, 200, first)
            for _ in range(25):
                reply = api(self.service, "POST", "/api/inspector/response",
                            {"processIdentifier": pid, "id": 0,
                             "result": {"processIdentifier": pid, "protocolVersion": "1"}}, token=False)
                self.assertEqual(reply.status, 204, reply)

        procs = [harness.popen([sys.executable, "-c", WRITER, self.registry, str(ident), "60"]) for ident in writers]
        self.addCleanup(lambda: [p.kill() for p in procs])
        with concurrent.futures.ThreadPoolExecutor(len(polled)) as pool:
            for done in [pool.submit(publish, pid) for pid in polled]:
                done.result()
        for p in procs:
            self.assertEqual(p.wait(60), 0)
        self.assertEqual(api(self.service, "GET", "/api/health").status, 200)

        entries = self.entries()
        self.assertEqual(sorted(e["processIdentifier"] for e in entries), sorted(polled + writers), entries)
        own = {e["processIdentifier"]: e for e in entries if e["serviceId"] == f"{self.service.pid}:{self.service.port}"}
        self.assertEqual(sorted(own), polled)
        self.assertEqual(oct(os.stat(self.path).st_mode & 0o777), oct(0o600))
        leftovers = [n for n in os.listdir(self.registry) if n.endswith(".tmp")]
        self.assertEqual(leftovers, [])


if __name__ == "__main__":
    harness.main()
