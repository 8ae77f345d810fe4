"""What one client can make the service hold: open connections, descriptors and memory."""

import os
import resource
import socket
import time
import unittest

import harness

FLOOD = 5000
DESCRIPTOR_LIMIT = 4096  # past this the descriptor watchdog restarts the service
MIB = 1024 * 1024


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class ConnectionFloodTest(unittest.TestCase):
    def test_idle_connections_cannot_exhaust_descriptors(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = FLOOD + 200
        if hard != resource.RLIM_INFINITY and hard < wanted:
            self.skipTest(f"descriptor hard limit {hard} is below {wanted}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

        service = harness.start(self)
        baseline = descriptors(service.pid)
        flood, peak = [], baseline
        self.addCleanup(lambda: [s.close() for s in flood])
        for i in range(FLOOD):
            flood.append(socket.create_connection(("127.0.0.1", service.port), timeout=10))
            if i % 100 == 0:
                peak = max(peak, descriptors(service.pid))
        peak = max(peak, descriptors(service.pid))

        # A new client is answered while the flood is held, through more than one watchdog
        # round (it counts once a second).
        started = time.monotonic()
        answered = 0
        while time.monotonic() - started < 2.5:
            reply = service.get("/api/health")
            self.assertEqual(reply.status, 200, reply)
            answered += 1
            peak = max(peak, descriptors(service.pid))
        self.assertIsNone(service.proc.poll(), service.describe())
        held = descriptors(service.pid)
        print(f"\n{FLOOD} idle connections: service descriptors {baseline} before, peak {peak}, {held} held; "
              f"{answered} health requests answered", flush=True)
        self.assertLess(peak, DESCRIPTOR_LIMIT)
        self.assertLessEqual(held, baseline + 1024 + 64)
        # Most of the flood was closed by the service: oldest first.
        flood[0].settimeout(10)
        self.assertEqual(flood[0].recv(1), b"")


class UploadMemoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = harness.start(cls)

    def uploads(self):
        directory = os.path.join(self.service.dir, "run", "kelmora", "uploads")
        return os.listdir(directory) if os.path.isdir(directory) else []

    def head(self, framing):
        return (f"POST /api/simulators/UPLOAD-UDID/install-upload HTTP/1.1\r\nHost: {self.service.host()}\r\n"
                f"x-kelmora-token: {self.service.token}\r\nx-kelmora-filename: big.ipa\r\nContent-Type: application/octet-stream\r\n{framing}\r\n\r\n").encode()

    def answer(self, conn):
        conn.settimeout(60)
        data = b""
        while b"\r\n\r\n" not in data:
            piece = conn.recv(65536)
            if not piece:
                break
            data += piece
        return data

    def test_upload_is_streamed_to_its_file(self):
        piece = b"\x5a" * MIB
        cases = [("sized", 300, f"Content-Length: {300 * MIB}"), ("chunked", 200, "Transfer-Encoding: chunked")]
        for name, mib, framing in cases:
            with self.subTest(name):
                with open(f"/proc/{self.service.pid}/clear_refs", "w") as f:
                    f.write("5")  # the peak resident size starts again from the present one
                before = proc_status(self.service.pid, "VmRSS")
                with socket.create_connection(("127.0.0.1", self.service.port)) as conn:
                    conn.sendall(self.head(framing))
                    for _ in range(mib):
                        conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece) if name == "chunked" else piece)
                    if name == "chunked":
                        conn.sendall(b"0\r\n\r\n")
                    answer = self.answer(conn)
                peak = proc_status(self.service.pid, "VmHWM")
                growth = peak - before
                print(f"\n{name} upload of {mib} MiB: service RSS {before // MIB} MiB before, peak {peak // MIB} MiB "
                      f"(+{growth // MIB} MiB)", flush=True)
                # The answer is the install's (there is no such device); the body was taken whole.
                self.assertTrue(answer.startswith(b"HTTP/1.1 "), answer)
                self.assertNotIn(answer[9:12], (b"400", b"413"), answer)
                self.assertLess(growth, 64 * MIB)
                self.assertEqual(self.uploads(), [], "the upload file goes with its install attempt")

    def test_declared_length_reserves_nothing(self):
        before = proc_status(self.service.pid, "VmSize")
        with socket.create_connection(("127.0.0.1", self.service.port)) as conn:
            conn.sendall(self.head(f"Content-Length: {1024 * MIB}") + b"0123456789")
            # Readiness: the first bytes reached the upload file.
            deadline = time.monotonic() + 10
            while not self.uploads() and time.monotonic() < deadline:
                time.sleep(0.01)
            after = proc_status(self.service.pid, "VmSize")
            print(f"\ndeclared 1 GiB, sent 10 bytes: service VSZ {before // MIB} MiB before, {after // MIB} MiB after",
                  flush=True)
            self.assertLess(after - before, 256 * MIB)
            self.assertTrue(self.uploads(), "the body goes to its upload file as it arrives")
        # An abandoned upload leaves no file behind.
        deadline = time.monotonic() + 10
        while self.uploads() and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.uploads(), [])


if __name__ == "__main__":
    harness.main()
