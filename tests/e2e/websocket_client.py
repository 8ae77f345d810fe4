"""A small WebSocket client over a plain socket (RFC 6455 client framing, masked) for the e2e
tests of the service's WebSocket routes."""

import base64
import os
import socket
import struct


def frame(payload, opcode=1, mask=None):
    """One client frame (masked, as a client must send it)."""
    data = payload.encode() if isinstance(payload, str) else payload
    mask = mask or os.urandom(4)
    header = bytes([0x80 | opcode])
    if len(data) < 126:
        header += bytes([0x80 | len(data)])
    else:
        header += bytes([0x80 | 126]) + struct.pack("!H", len(data))
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def close_status(payload):
    """(code, reason text) of a close frame's payload; (None, "") when it carries none."""
    if len(payload) < 2:
        return None, ""
    return struct.unpack("!H", payload[:2])[0], payload[2:].decode()


class WebSocketClient:
    def __init__(self, service, path, origin=True):
        self.sock = socket.create_connection((service.address, service.port), timeout=20)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: {service.host()}", "Upgrade: websocket", "Connection: Upgrade",
                 f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        if origin:
            lines.append(f"Origin: {service.origin()}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            head += chunk
        head, _, self.pending = head.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ", 2)[1])

    def send(self, payload, opcode=1):
        self.sock.sendall(frame(payload, opcode))

    def _read(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def _frame(self):
        """(final, opcode, payload) of the next frame; (True, None, b"") when the connection ends first."""
        try:
            first, second = self._read(2)
            length = second & 0x7F
            if length == 126:
                (length,) = struct.unpack("!H", self._read(2))
            elif length == 127:
                (length,) = struct.unpack("!Q", self._read(8))
            return bool(first & 0x80), first & 0x0F, self._read(length)
        except (EOFError, ConnectionResetError):
            return True, None, b""

    def recv(self):
        """(opcode, payload) of the next frame; (None, b"") when the connection ends first."""
        _, opcode, payload = self._frame()
        return opcode, payload

    def recv_message(self):
        """As `recv`, with a fragmented message's continuation frames joined to its first."""
        final, opcode, payload = self._frame()
        while not final and opcode is not None:
            final, more, rest = self._frame()
            if more is None:
                return None, b""
            payload += rest
        return opcode, payload

    def close(self):
        try:
            self.send(struct.pack("!H", 1000), opcode=8)
        except OSError:
            pass
        self.sock.close()
