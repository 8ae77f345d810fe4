"""The service's stop: SIGTERM while a boot is held by the simulator tool's fault switch, and
SIGTERM under load (20 control WebSockets with 1,000 queued key messages each, and two WebRTC
viewers) both end with status 0, quickly, and no input reaches the device after the signal. And
100 offer/replace cycles leave the service's threads and descriptors where they were. SIGTERM
during a one-shot screen recording ends its recorder and removes its file; SIGTERM while a WebRTC
teardown hangs (the stack's test switch) still ends the service; and viewers joining and leaving
in rounds of 1, 2, 10 and 2 while accessibility reads run and a second device boots leave no
teardown behind. Runs in a private network namespace; ICE uses loopback candidates only."""

import json
import os
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from simulated_devices import IOS, PHONE, short_device_set, simdevice
from websocket_client import WebSocketClient

SOCKETS = 20
KEYS_PER_SOCKET = 1_000  # under a connection's limit of waiting messages, so every socket stays open
STOP_LIMIT = 10  # seconds; the goal is 2
# A viewer process makes its DTLS key pair (RSA) for its first offer, which takes tens of seconds
# on a loaded machine; the viewer gives up on its offer after 60 s and reports it.
VIEWER_OFFER_LIMIT = 75
CONNECT_LIMIT = 30  # from the offers' arrival at the service to the viewers' connections
READ_PAUSE = 0.05  # seconds between one reader's accessibility reads



def masked_frame(text):
    data = text.encode()
    mask = b"\x01\x02\x03\x04"
    return bytes([0x81, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def events(device_set, udid):
    path = os.path.join(device_set, udid, "events.ndjson")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        # A line the device host is still writing is not an event yet.
        return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]


def count(directory):
    return len(os.listdir(directory))


class Viewer:
    """A test viewer process whose JSON report and error output are kept for the test's failures."""

    def __init__(self, testcase, service, udid, client, receive_ms, *extra):
        self.client = client
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        testcase.addCleanup(self.err.close)
        testcase.addCleanup(self.out.close)
        self.proc = harness.popen([harness.webrtc_peer(), "--base-url", service.origin(), "--udid", udid,
                                   "--header", f"x-kelmora-token:{service.token}", "--client-id", client,
                                   "--receive-ms", str(receive_ms), *extra],
                                  stdout=self.out, stderr=self.err)
        testcase.addCleanup(self.proc.wait)
        testcase.addCleanup(self.proc.kill)

    def wait(self, timeout):
        return self.proc.wait(timeout)

    def failed(self):
        return self.proc.poll() not in (None, 0)

    def describe(self):
        """Whether it runs or how it ended, with its report (less the SDP) and its last error lines."""
        def text(f):
            f.seek(0)
            return f.read().decode(errors="replace")
        status = self.proc.poll()
        said = text(self.out)
        try:
            report = json.loads(said)
            if report.get("httpStatus") == 200:
                report.pop("httpBody", None)
            report.pop("answerSdp", None)
            said = json.dumps(report)
        except ValueError:
            said = said[-1500:]
        state = "running" if status is None else f"exit={status}"
        return f"viewer {self.client}: {state}; report: {said or '(none)'}; stderr: {text(self.err)[-1500:]}"


def described(service, viewers):
    return lambda: "\n".join([v.describe() for v in viewers] + [service.describe()])


def offer_line(udid):
    return f"WebRTC offer for {udid}: ".encode()  # one for each offer the service takes up


def connected_line(udid):
    return f"WebRTC peer connected for {udid} ".encode()


def wait_connected(testcase, service, udid, viewers, offers_before=0, connected_before=0, limit=CONNECT_LIMIT):
    """Waits until each of `viewers` (started just before) has offered and its stream is connected;
    a viewer that fails ends the wait with its report. The `limit` on the service counts from the
    offers' arrival: until then each viewer bounds its own offer."""
    offered, connected = offer_line(udid), connected_line(udid)
    failure = described(service, viewers)
    for done, bound in ((lambda: service.stdout().count(offered) >= offers_before + len(viewers), VIEWER_OFFER_LIMIT),
                        (lambda: service.stdout().count(connected) >= connected_before + len(viewers), limit)):
        harness.wait_for(testcase, lambda: done() or any(v.failed() for v in viewers), timeout=bound, failure=failure)
        testcase.assertTrue(done(), failure())


class ServiceShutdownTest(unittest.TestCase):
    def setUp(self):
        self.device_set = short_device_set(self)
        self.env = {
            "KELMORA_DEVICE_SET": self.device_set,
            "KELMORA_LOG": "warn,kelmora::server=info,kelmora::webrtc=info",
            "KELMORA_WEBRTC_ICE_SERVERS": "stun:127.0.0.1:9",
            "KELMORA_WEBRTC_TEST_LOOPBACK_CANDIDATES": "1",
        }

    def booted_device(self, name="Stop Phone"):
        udid = simdevice(self.device_set, "create", name, PHONE, IOS)
        simdevice(self.device_set, "boot", udid)
        self.addCleanup(lambda: simdevice(self.device_set, "shutdown", udid))
        return udid

    def terminate(self, service):
        """Sends SIGTERM; returns the seconds until the process ended (failing after STOP_LIMIT)."""
        began = time.monotonic()
        self.signal_ns = time.monotonic_ns()  # the clock of the device events' timeNs
        service.signal(signal.SIGTERM)
        status = service.wait_exit(STOP_LIMIT)
        took = time.monotonic() - began
        self.assertEqual(status, 0, service.describe())
        return took

    def test_sigterm_during_a_held_boot_exits_zero(self):
        service = harness.start(self, env=self.env)
        udid = simdevice(self.device_set, "create", "Held Phone", PHONE, IOS)
        with open(os.path.join(self.device_set, "simctl-faults.json"), "w") as f:
            json.dump({"boot": {"hang": True}}, f)
        answer = {}

        def boot():
            try:
                answer["reply"] = service.request("POST", f"/api/simulators/{udid}/boot",
                                                  headers={"Origin": service.origin()}, timeout=60)
            except OSError as e:
                answer["error"] = e

        booting = threading.Thread(target=boot)
        booting.start()
        time.sleep(1)  # the boot is on the blocking pool, held
        self.assertNotIn("reply", answer)
        took = self.terminate(service)
        booting.join(30)
        print(f"SIGTERM during a held boot: exited 0 after {took:.2f} s", flush=True)
        self.assertIn(b"blocking calls still running", service.stdout() + service.stderr())

    def test_sigterm_during_a_one_shot_recording_ends_its_recorder(self):
        service = harness.start(self, env=self.env)
        udid = self.booted_device("Recorded Phone")

        def recorders():
            found = {}
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        args = f.read().split(b"\0")
                except OSError:
                    continue
                if b"recordVideo" in args and udid.encode() in args:
                    found[int(pid)] = args[-2].decode() if len(args) > 1 else ""
            return found

        def record():
            try:
                service.request("POST", f"/api/simulators/{udid}/screen-recording", body=b'{"seconds": 30}',
                                headers={"x-kelmora-token": service.token, "content-type": "application/json"},
                                timeout=60)
            except OSError:
                pass  # the service ends before it answers

        recording = threading.Thread(target=record)
        recording.start()
        self.addCleanup(recording.join, 30)
        harness.wait_for(self, lambda: recorders(), timeout=30)
        (pid, path), = recorders().items()
        harness.wait_for(self, lambda: os.path.exists(path) and os.path.getsize(path) > 0, timeout=30)
        took = self.terminate(service)
        print(f"SIGTERM during a one-shot recording: exited 0 after {took:.2f} s", flush=True)
        # The recorder ends with the service (its file with it), not when its 30 s are over.
        harness.wait_for(self, lambda: not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z",
                         timeout=5)
        self.assertEqual(recorders(), {}, service.describe())
        self.assertFalse(os.path.exists(path), path)

    def test_sigterm_under_control_and_webrtc_load_exits_zero_without_later_input(self):
        harness.require_webrtc_peer(self)
        service = harness.start(self, env=self.env)
        udid = self.booted_device()
        began = time.monotonic()
        # They receive until the service closes their connections (the time only bounds a hang).
        viewers = [Viewer(self, service, udid, f"viewer-{i}", 300_000, "--until-closed") for i in range(2)]
        wait_connected(self, service, udid, viewers)
        streaming = time.monotonic() - began

        clients = []
        for _ in range(SOCKETS):
            client = WebSocketClient(service, f"/api/simulators/{udid}/control")
            self.addCleanup(client.close)
            self.assertEqual(client.recv()[0], 1)  # the greeting: the queue runs
            clients.append(client)
        keys = b"".join(masked_frame(json.dumps({"type": "key", "keyCode": 4 + i % 26})) for i in range(KEYS_PER_SOCKET))

        def flood(client):
            try:
                client.sock.sendall(keys)
            except OSError:
                pass  # the service closes the connection once it stops

        floods = [threading.Thread(target=flood, args=(c,)) for c in clients]
        for t in floods:
            t.start()
        time.sleep(3)
        self.assertGreater(len(events(self.device_set, udid)), 0, "no key reached the device before the signal")
        self.assertEqual([v.proc.poll() for v in viewers], [None, None], described(service, viewers)())
        took = self.terminate(service)
        for t in floods:
            t.join(30)
        time.sleep(1)  # whatever the device host still had to log is logged by now
        logged = events(self.device_set, udid)
        later = [e for e in logged if e.get("timeNs", 0) > self.signal_ns]
        print(f"SIGTERM under load: exited 0 after {took:.2f} s; {len(logged) - len(later)} device events before "
              f"the signal, {len(later)} after; the viewers streamed {streaming:.1f} s after their start", flush=True)
        # Every message queued behind the signal, across all the sockets, is dropped. The device
        # host stamps an event when it handles it: on a loaded machine (the sanitizer build on two
        # cores) presses sent just before the signal can still wait in its socket and be stamped
        # after it, at most one press (down and up) per socket.
        self.assertLessEqual(len(later), 2 * SOCKETS, f"{later}\n{service.describe()}")
        held = set()
        for e in logged:
            if e.get("type") == "key":
                (held.add if e.get("direction") == "down" else held.discard)(e.get("keyCode"))
        self.assertEqual(held, set(), "a key is still down on the device after the stop")
        self.assertNotIn(b"health watchdog failed", service.stderr())

    def test_sigterm_while_a_webrtc_teardown_hangs_ends_the_service(self):
        harness.require_webrtc_peer(self)
        # The stack's test switch: every teardown stops inside the media stack and never returns.
        service = harness.start(self, env={**self.env, "KELMORA_WEBRTC_TEST_HOLD_TEARDOWN": "1"})
        udid = self.booted_device("Held Teardown Phone")
        wait_connected(self, service, udid, [Viewer(self, service, udid, "held", 60000)], limit=60)
        # Its replacement's stream starts while the replaced one's teardown hangs.
        wait_connected(self, service, udid, [Viewer(self, service, udid, "held", 60000)], 1, 1, limit=60)
        harness.wait_for(self, lambda: b"not torn down after" in service.stdout(), timeout=30)
        took = self.terminate(service)
        print(f"SIGTERM while a WebRTC teardown hangs: exited 0 after {took:.2f} s", flush=True)
        self.assertIn(b"WebRTC teardowns still running; ending the process", service.stdout(), service.describe())

    def test_sigterm_after_viewers_join_and_leave_under_load_ends_cleanly(self):
        harness.require_webrtc_peer(self)
        service = harness.start(self, env=self.env)
        udid = self.booted_device("Load Phone")
        second = simdevice(self.device_set, "create", "Load Second Phone", PHONE, IOS)
        self.addCleanup(lambda: simdevice(self.device_set, "shutdown", second))
        headers = {"x-kelmora-token": service.token}
        reads, stop = [], threading.Event()

        def read_trees():
            # Paced (a load's rate, not a wait for the service), so that the load is the same on any
            # machine and leaves the viewers their share.
            while not stop.wait(READ_PAUSE):
                try:
                    reads.append(service.request("GET", f"/api/simulators/{udid}/accessibility-tree", headers=headers,
                                                 timeout=30).status)
                except OSError as e:
                    reads.append(repr(e))

        readers = [threading.Thread(target=read_trees) for _ in range(2)]
        for t in readers:
            t.start()
        offered, connected = offer_line(udid), connected_line(udid)
        boot = None
        # Rounds of 1, 2, 10 and 2 viewers; each round's offers replace the streams of the one
        # before (same client ids), and the last round's viewers leave on their own.
        for n, size in enumerate((1, 2, 10, 2)):
            offers_before, before = service.stdout().count(offered), service.stdout().count(connected)
            viewers = [Viewer(self, service, udid, f"load-{i}", 4000) for i in range(size)]
            if n == 2:
                boot = threading.Thread(target=lambda: reads.append(service.request(
                    "POST", f"/api/simulators/{second}/boot", headers=headers, timeout=60).status))
                boot.start()
            wait_connected(self, service, udid, viewers, offers_before, before, limit=60)
            for viewer in viewers:
                viewer.wait(60)
        boot.join(60)
        stop.set()
        for t in readers:
            t.join(60)
        took = self.terminate(service)
        logged = service.stdout()
        print(f"SIGTERM after 15 viewers, {len(reads)} reads and a boot: exited 0 after {took:.2f} s", flush=True)
        self.assertNotIn(b"not torn down after", logged, service.describe())
        self.assertNotIn(b"still running; ending the process", logged, service.describe())
        self.assertEqual(set(reads), {200}, reads)

    def test_offer_cycles_leave_threads_and_descriptors_at_their_baseline(self):
        harness.require_webrtc_peer(self)
        service = harness.start(self, env=self.env)
        udid = self.booted_device("Cycle Phone")
        printed = subprocess.run([harness.webrtc_peer(), "--base-url", service.origin(), "--udid", udid, "--print-offer"],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(printed.returncode, 0, printed.stderr)
        offer = printed.stdout

        def post(client):
            body = json.dumps({"type": "offer", "sdp": offer, "clientId": client}).encode()
            reply = service.request("POST", f"/api/simulators/{udid}/webrtc/offer", body=body, timeout=60,
                                    headers={"content-type": "application/json", "x-kelmora-token": service.token})
            self.assertEqual(reply.status, 200, reply)

        def cycles(rounds, lanes=4):
            # Each lane's next offer replaces its previous stream (same client id).
            def lane(n):
                for _ in range(rounds):
                    post(f"cycle-{n}")
            workers = [threading.Thread(target=lane, args=(n,)) for n in range(lanes)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()

        tasks, fds = f"/proc/{service.pid}/task", f"/proc/{service.pid}/fd"
        cycles(3)  # warm-up: the stack's own threads, the pool's workers, the session
        time.sleep(1)
        threads_before, fds_before = count(tasks), count(fds)
        began = time.monotonic()
        cycles(25)
        print(f"100 offer cycles in {time.monotonic() - began:.1f} s", flush=True)

        def settled():
            return count(tasks) <= threads_before + 2 and count(fds) <= fds_before + 2

        # Idle blocking-pool workers end after their keep-alive.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not settled():
            time.sleep(0.2)
        self.assertTrue(settled(), f"threads {count(tasks)} (before {threads_before}), "
                                   f"descriptors {count(fds)} (before {fds_before})")
        took = self.terminate(service)
        print(f"SIGTERM after the cycles: exited 0 after {took:.2f} s", flush=True)


if __name__ == "__main__":
    harness.main(netns=True)
