"""A stand-in for a WebKit target socket: a WebSocket server on 127.0.0.1 that speaks enough of
the inspector protocol of a multiplexing web-page backend for the inspector front end to show a
page (one page target, "page-1", with a small document), plus an HTTP control for tests:

  POST /stop      closes every connection and stops listening (the port stays reserved)
  POST /start     listens again on the same port
  GET  /received  [{"connection": n, "message": text}, ...] in arrival order
  GET  /state     {"connections": n, "listening": bool}

The browser test drives only this control and the socket's "ws" value, so another backend with
the same control (the service's relay in front of the simulated daemon) can take its place."""

import base64
import hashlib
import http.server
import json
import socket
import struct
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
PAGE_TARGET = "page-1"

DOCUMENT = {
    "nodeId": 1, "nodeType": 9, "nodeName": "#document", "localName": "", "nodeValue": "",
    "documentURL": "https://example.test/", "baseURL": "https://example.test/", "xmlVersion": "",
    "childNodeCount": 2,
    "children": [
        {"nodeId": 2, "nodeType": 10, "nodeName": "html", "localName": "", "nodeValue": "", "publicId": "",
         "systemId": ""},
        {"nodeId": 3, "nodeType": 1, "nodeName": "HTML", "localName": "html", "nodeValue": "", "attributes": [],
         "childNodeCount": 2, "children": [
             {"nodeId": 4, "nodeType": 1, "nodeName": "HEAD", "localName": "head", "nodeValue": "",
              "attributes": [], "childNodeCount": 0, "children": []},
             {"nodeId": 5, "nodeType": 1, "nodeName": "BODY", "localName": "body", "nodeValue": "",
              "attributes": ["class", "app"], "childNodeCount": 1, "children": [
                  {"nodeId": 6, "nodeType": 1, "nodeName": "H1", "localName": "h1", "nodeValue": "",
                   "attributes": ["id", "title"], "childNodeCount": 1, "children": [
                       {"nodeId": 7, "nodeType": 3, "nodeName": "#text", "localName": "",
                        "nodeValue": "Hello from the simulator"}]}]}]},
    ],
}
FRAME = {"id": "frame-1", "loaderId": "loader-1", "url": "https://example.test/", "securityOrigin": "https://example.test",
         "mimeType": "text/html"}
ANSWERS = {
    "DOM.getDocument": {"root": DOCUMENT},
    "Page.getResourceTree": {"frameTree": {"frame": FRAME, "resources": []}},
    "CSS.getSupportedCSSProperties": {"cssProperties": [{"name": n} for n in ("color", "display", "margin")]},
    "CSS.getSupportedSystemFontFamilyNames": {"fontFamilyNames": []},
    "CSS.getAllStyleSheets": {"headers": []},
    "Runtime.evaluate": {"result": {"type": "undefined"}},
    "Page.getCookies": {"cookies": []},
    "Debugger.setBreakpointByUrl": {"breakpointId": "b1", "locations": []},
}


def answer_for(method):
    return ANSWERS.get(method, {})


class InspectorBackend:
    def __init__(self, host="127.0.0.1"):
        self.host = host
        self._lock = threading.Lock()
        self._gone = threading.Condition(self._lock)  # a connection ended
        self._send_lock = threading.Lock()
        self._closing = set()  # sent their close frame: nothing more goes out on them
        self._received = []
        self._connections = 0
        self._clients = set()
        self._listener = None
        self.port = None
        self._control = None

    # --- control -----------------------------------------------------------------------

    def start(self):
        with self._lock:
            if self._listener is not None:
                return
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((self.host, self.port or 0))
            listener.listen(16)
            self.port = listener.getsockname()[1]
            self._listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def stop(self):
        """Refuses new connections and closes each open one cleanly (close frame 1001, the
        client's answer, then the TCP close), so the browser sees a close without an error."""
        with self._lock:
            listener, self._listener = self._listener, None
            clients = list(self._clients)
        if listener is not None:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
        for client in clients:
            try:
                with self._send_lock:
                    self._closing.add(client)
                    client.sendall(bytes([0x88, 2]) + struct.pack("!H", 1001))
            except OSError:
                pass
        with self._lock:
            if not self._gone.wait_for(lambda: not self._clients, timeout=10):
                for client in self._clients:
                    client.shutdown(socket.SHUT_RDWR)

    def received(self):
        with self._lock:
            return list(self._received)

    def state(self):
        with self._lock:
            return {"connections": self._connections, "listening": self._listener is not None}

    def serve_control(self):
        """Starts the HTTP control on a free port of the same host; returns its base URL."""
        backend = self

        class Control(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, value):
                body = json.dumps(value).encode()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(body)))
                self.send_header("access-control-allow-origin", "*")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/received":
                    return self.reply(backend.received())
                if self.path == "/state":
                    return self.reply(backend.state())
                self.send_error(404)

            def do_POST(self):
                if self.path == "/stop":
                    backend.stop()
                    return self.reply(backend.state())
                if self.path == "/start":
                    backend.start()
                    return self.reply(backend.state())
                self.send_error(404)

        self._control = http.server.ThreadingHTTPServer((self.host, 0), Control)
        threading.Thread(target=self._control.serve_forever, daemon=True).start()
        return f"http://{self.host}:{self._control.server_address[1]}"

    def close(self):
        self.stop()
        if self._control is not None:
            self._control.shutdown()
            self._control.server_close()

    # --- the socket --------------------------------------------------------------------

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            if not self._handshake(client):
                return
            with self._lock:
                if self._listener is None:
                    return
                self._connections += 1
                number = self._connections
                self._clients.add(client)
            self._send(client, {"method": "Target.targetCreated", "params": {"targetInfo": {
                "targetId": PAGE_TARGET, "type": "page", "isProvisional": False, "isPaused": False}}})
            for text in self._messages(client):
                with self._lock:
                    self._received.append({"connection": number, "message": text})
                self._answer(client, text)
        except OSError:
            pass
        finally:
            client.close()
            with self._send_lock:
                self._closing.discard(client)
            with self._lock:
                self._clients.discard(client)
                self._gone.notify_all()

    @staticmethod
    def _handshake(client):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(4096)
            if not chunk:
                return False
            head += chunk
        key = None
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip()
        if key is None:
            client.sendall(b"HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n")
            return False
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        client.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        return True

    @staticmethod
    def _read_exactly(client, n):
        data = b""
        while len(data) < n:
            chunk = client.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def _messages(self, client):
        """Yields each text message; answers pings; ends at a close frame."""
        parts = []
        while True:
            first, second = self._read_exactly(client, 2)
            opcode, length = first & 0x0F, second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._read_exactly(client, 2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._read_exactly(client, 8))[0]
            mask = self._read_exactly(client, 4) if second & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self._read_exactly(client, length)))
            if opcode == 0x8:
                with self._lock:
                    closing = self._listener is None
                if not closing:  # the client's close: answered; else it answers ours
                    self._frame(client, 0x8, payload[:2])
                    with self._send_lock:
                        self._closing.add(client)
                return
            if opcode == 0x9:
                self._frame(client, 0xA, payload)
                continue
            if opcode in (0x1, 0x0):
                parts.append(payload)
                if first & 0x80:
                    yield b"".join(parts).decode()
                    parts = []

    def _frame(self, client, opcode, payload):
        header = bytes([0x80 | opcode])
        if len(payload) < 126:
            header += bytes([len(payload)])
        elif len(payload) < 65536:
            header += bytes([126]) + struct.pack("!H", len(payload))
        else:
            header += bytes([127]) + struct.pack("!Q", len(payload))
        with self._send_lock:
            if client not in self._closing:
                client.sendall(header + payload)

    def _send(self, client, value):
        self._frame(client, 0x1, json.dumps(value).encode())

    def _answer(self, client, text):
        try:
            request = json.loads(text)
        except ValueError:
            return
        if not isinstance(request, dict) or "id" not in request:
            return
        method = request.get("method")
        params = request.get("params") or {}
        if method == "Target.sendMessageToTarget":
            self._send(client, {"id": request["id"], "result": {}})
            try:
                inner = json.loads(params.get("message", ""))
            except ValueError:
                return
            if isinstance(inner, dict) and "id" in inner:
                reply = {"id": inner["id"], "result": answer_for(inner.get("method"))}
                self._send(client, {"method": "Target.dispatchMessageFromTarget",
                                    "params": {"targetId": params.get("targetId"), "message": json.dumps(reply)}})
            return
        self._send(client, {"id": request["id"], "result": answer_for(method)})
