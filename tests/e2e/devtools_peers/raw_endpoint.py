#!/usr/bin/env python3
"""A loopback HTTP endpoint that writes canned raw answers byte for byte, for the malformed,
oversized and silent cases that real DevTools endpoints and bundlers do not produce.

Each connection's request head (and its Content-Length body) is read, then the answer of a
scenario is written. The scenario is chosen by the request path (without its query): a
--route PATH=SCENARIO given on the command line, else the path's last segment when that names
a scenario, else --default. "{port}" in a canned body is the endpoint's own port.

    raw_endpoint.py --port 0 [--host 127.0.0.1|::1] [--route /json/list=not-found]...
                    [--default array] [--log requests.jsonl] [--list JSON]

With --port 0 the system picks the port; the port is printed on stdout, alone on its line,
once the endpoint accepts connections. --list makes the scenario "list": a 200 JSON answer with
that body (a target list of one's own). --log appends one JSON line per request read
({"method", "target", "headers": [[name, value]...], "body"}), flushed at once.
"""
import argparse
import json
import socket
import sys
import threading

MiB = 1 << 20
HOLD_LIMIT_S = 60  # an answer that keeps the connection open waits at most this long


def answer(status_line, headers, body=b"", close=True):
    head = status_line + "\r\n" + "".join(f"{name}: {value}\r\n" for name, value in headers) + "\r\n"
    return head.encode("latin-1") + body, close


def sized(total, content_type, filler=b" ", wrap=(b"[", b"]")):
    """A 200 answer whose raw bytes, head and body together, are exactly `total`."""
    head = lambda length: (f"HTTP/1.1 200 OK\r\nContent-Type: {content_type}\r\n"
                           f"Content-Length: {length}\r\n\r\n").encode()
    length = total - len(head(0))
    while len(head(length)) + length != total:
        length = total - len(head(length))
    body = wrap[0] + filler * (length - len(wrap[0]) - len(wrap[1])) + wrap[1]
    return head(length) + body, True


def chunked(pieces, content_type):
    body = b"".join(f"{len(p):x}\r\n".encode() + p + b"\r\n" for p in pieces) + b"0\r\n\r\n"
    return answer("HTTP/1.1 200 OK", [("Content-Type", content_type), ("Transfer-Encoding", "chunked")], body)


def scenarios(port):
    js = (f'fetch("http://localhost:{port}/index.bundle?platform=ios");\n'
          f'const a = "/debugger-frontend/rn_fusebox.html";\n'
          f'const b = "ws://localhost:{port}/inspector/debug";\n').encode()
    return {
        # What DevTools endpoints answer.
        "array": answer("HTTP/1.1 200 OK", [("Content-Type", "application/json"), ("Content-Length", "2")], b"[]",
                        close=False),
        "http10": answer("HTTP/1.0 200 OK", [("Content-Type", "application/json"), ("Content-Length", "2")], b"[]",
                         close=False),
        "no-space": (b"HTTP/1.1 200 OK\r\nContent-Type:application/json\r\nContent-Length:2\r\n\r\n[]", False),
        "no-length-close": answer("HTTP/1.1 200 OK", [("Content-Type", "application/json")], b'[{"id":"a"}]'),
        "no-length-open": answer("HTTP/1.1 200 OK", [("Content-Type", "application/json")], b'[{"id":"a"}]',
                                 close=False),
        "truncated": answer("HTTP/1.1 200 OK", [("Content-Type", "application/json"), ("Content-Length", "20")],
                            b'["0123456'),
        "bare-lf": (b"HTTP/1.1 200 OK\nContent-Type: application/json\nContent-Length: 2\n\n[]", True),
        "not-found": answer("HTTP/1.1 404 Not Found", [("Content-Type", "text/plain")],
                            f"nothing at http://127.0.0.1:{port}/x".encode()),
        "one-word": (b"NONSENSE\r\nContent-Type: text/plain\r\n\r\nplain words", True),
        "status-299": answer("HTTP/1.1 299 Fine", [("Content-Length", "2")], b"{}"),
        "status-300": answer("HTTP/1.1 300 Choices", [("Content-Length", "2")], b"{}"),
        "chunked-json": chunked([b'["Wiki', b'pedia"]'], "application/json"),
        "silent": (None, False),
        # Raw answers of exactly the limits, and one byte more (made when asked for).
        "size-4m": lambda: sized(4 * MiB, "application/json"),
        "size-4m-plus1": lambda: sized(4 * MiB + 1, "application/json"),
        "size-32m": lambda: sized(32 * MiB, "application/octet-stream", b"a", (b"", b"")),
        "size-32m-plus1": lambda: sized(32 * MiB + 1, "application/octet-stream", b"a", (b"", b"")),
        # What a bundler answers.
        "bundle-js": answer("HTTP/1.1 200 OK", [("Content-Type", "application/javascript"),
                                                ("Content-Length", str(len(js)))], js),
        "chunked-js": chunked([js[:20], js[20:]], "application/javascript; charset=UTF-8"),
        "page-html": answer("HTTP/1.1 200 OK", [("Content-Type", "text/html; charset=utf-8")],
                            f'<script src="/debugger-frontend/x.js"></script><a href="http://localhost:{port}/y">'
                            .encode()),
        "png": answer("HTTP/1.1 200 OK", [("Content-Type", "image/png"), ("Content-Length", "8")],
                      b"\x89PNG\r\n\x1a\n"),
        "bad-content-type": (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\x01x\r\nContent-Length: 2\r\n\r\nok", True),
        "broken-chunks": answer("HTTP/1.1 200 OK", [("Transfer-Encoding", "chunked")], b"4\r\nWik"),
    }


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(65536)
        if not piece:
            return None
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target = (lines[0].split(" ") + ["", ""])[:2]
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:] if ":" in line]
    length = next((int(v) for k, v in headers if k.lower() == "content-length"), 0)
    while len(body) < length:
        piece = conn.recv(65536)
        if not piece:
            break
        body += piece
    return {"method": method, "target": target, "headers": headers, "body": body.decode("latin-1")}


def hold(conn):
    conn.settimeout(HOLD_LIMIT_S)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


class Endpoint:
    def __init__(self, options, port):
        self.options = options
        self.canned = scenarios(port)
        if options.list is not None:
            body = options.list.replace("{port}", str(port)).encode()
            self.canned["list"] = answer("HTTP/1.1 200 OK", [("Content-Type", "application/json"),
                                                             ("Content-Length", str(len(body)))], body)
        self.routes = dict(route.split("=", 1) for route in options.route)
        self.log_lock = threading.Lock()

    def scenario(self, target):
        path = target.split("?", 1)[0]
        if path in self.routes:
            return self.routes[path]
        last = path.rstrip("/").rsplit("/", 1)[-1]
        return last if last in self.canned or last == "echo" else self.options.default

    def serve(self, conn):
        with conn:
            request = read_request(conn)
            if request is None:
                return
            if self.options.log:
                with self.log_lock, open(self.options.log, "a") as log:
                    log.write(json.dumps(request) + "\n")
            name = self.scenario(request["target"])
            if name == "echo":
                body = json.dumps(request).encode()
                raw, close = answer("HTTP/1.1 200 OK", [("Content-Type", "application/json"),
                                                        ("Content-Length", str(len(body)))], body)
            else:
                raw, close = self.canned[name]() if callable(self.canned[name]) else self.canned[name]
            if raw is None:
                return hold(conn)
            if request["method"] == "HEAD":
                raw = raw[:raw.index(b"\r\n\r\n") + 4] if b"\r\n\r\n" in raw else raw
            try:
                conn.sendall(raw)
            except OSError:
                return
            if not close:
                hold(conn)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--route", action="append", default=[], metavar="PATH=SCENARIO")
    parser.add_argument("--default", default="array")
    parser.add_argument("--log")
    parser.add_argument("--list")
    options = parser.parse_args()
    family = socket.AF_INET6 if ":" in options.host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    listener.bind((options.host, options.port))
    listener.listen(64)
    port = listener.getsockname()[1]
    endpoint = Endpoint(options, port)
    for name in list(endpoint.routes.values()) + [options.default]:
        if name not in endpoint.canned and name != "echo":
            parser.error(f"unknown scenario {name}")
    print(port, flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=endpoint.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
