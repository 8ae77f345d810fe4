"""A stand-in remote-inspector daemon for the e2e tests, written with plistlib (an implementation
independent of the service's): a Unix stream socket speaking 4-byte big-endian length-prefixed
binary property lists. It answers the identifier with the setup, the application request with
its applications and a listing request with that application's pages, records every request,
and can push messages to (or drop) its connections."""

import os
import plistlib
import socket
import struct
import threading


def frame(selector, argument):
    body = plistlib.dumps({"__selector": selector, "__argument": argument}, fmt=plistlib.FMT_BINARY,
                          sort_keys=False)
    return struct.pack(">I", len(body)) + body


def read_exactly(conn, n):
    """Exactly n bytes from conn, or None when the stream ends first."""
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    """The next message on conn as (selector, argument), or None when the stream ends."""
    head = read_exactly(conn, 4)
    body = head and read_exactly(conn, struct.unpack(">I", head)[0])
    if body is None:
        return None
    message = plistlib.loads(body)
    return message["__selector"], message.get("__argument", {})


def application_entry(app_id, app):
    entry = {"WIRApplicationIdentifierKey": app_id}
    if app.get("name") is not None:
        entry["WIRApplicationNameKey"] = app["name"]
    if app.get("bundle") is not None:
        entry["WIRApplicationBundleIdentifierKey"] = app["bundle"]
    entry["WIRIsApplicationActiveKey"] = app.get("active", 0)
    entry["WIRIsApplicationProxyKey"] = bool(app.get("proxy", False))
    return entry


class FakeWebInspector:
    def __init__(self, path, apps=None, pages=None):
        self.path = path
        self.apps = dict(apps or {})  # app id -> {"name", "bundle", "active", "proxy"}
        self.pages = dict(pages or {})  # app id -> {page id -> {"title", "url"}}
        self.requests = []  # (connection number, selector, argument)
        self.connections = []
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        # Take the path over from whatever else may listen there.
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(8)
        self.closed = False
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def close(self):
        # The accepting thread ends before the descriptor is closed: a later listener that gets the
        # same descriptor number must not be served by this one.
        self.closed = True
        try:
            self.server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.acceptor.join(10)
        self.server.close()
        self.drop()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass

    # What the test does --------------------------------------------------------------------

    def listing(self, app_id):
        pages = {}
        for page_id, page in sorted(self.pages.get(app_id, {}).items()):
            entry = {"WIRPageIdentifierKey": page_id}
            if page.get("title") is not None:
                entry["WIRTitleKey"] = page["title"]
            if page.get("url") is not None:
                entry["WIRURLKey"] = page["url"]
            pages[str(page_id)] = entry
        return {"WIRApplicationIdentifierKey": app_id, "WIRListingKey": pages}

    def push(self, selector, argument):
        """Sends one message on every open connection."""
        with self.lock:
            open_ones = [c for c in self.connections if c is not None]
        for conn, send_lock in open_ones:
            with send_lock:
                try:
                    conn.sendall(frame(selector, argument))
                except OSError:
                    pass

    def drop(self):
        """Closes every connection."""
        with self.lock:
            for i, item in enumerate(self.connections):
                if item is not None:
                    try:
                        item[0].shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                    item[0].close()
                    self.connections[i] = None
            self.changed.notify_all()

    def wait(self, predicate, timeout=15):
        """Waits until predicate(requests, connections accepted) holds; returns its value."""
        with self.lock:
            ok = self.changed.wait_for(lambda: predicate(self.requests, len(self.connections)), timeout)
        if not ok:
            raise AssertionError(f"daemon condition not met; requests: {[r[1] for r in self.requests]}")
        return ok

    # The daemon ----------------------------------------------------------------------------

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append((conn, threading.Lock()))
                number = len(self.connections)
                self.changed.notify_all()
            threading.Thread(target=self._serve, args=(conn, number), daemon=True).start()

    def _serve(self, conn, number):
        send_lock = self.connections[number - 1][1]
        try:
            while (message := read_frame(conn)) is not None:
                selector, argument = message
                with self.lock:
                    self.requests.append((number, selector, argument))
                    self.changed.notify_all()
                for reply in self._answers(selector, argument):
                    with send_lock:
                        conn.sendall(frame(*reply))
        except OSError:
            pass
        finally:
            with self.lock:
                if self.connections[number - 1] is not None:
                    self.connections[number - 1] = None
                    conn.close()
                self.changed.notify_all()

    def _answers(self, selector, argument):
        if selector == "_rpc_reportIdentifier:":
            yield "_rpc_reportSetup:", {}
        elif selector == "_rpc_getConnectedApplications:":
            yield "_rpc_reportConnectedApplicationList:", {
                "WIRApplicationDictionaryKey": {app_id: application_entry(app_id, app) for app_id, app in self.apps.items()}}
        elif selector == "_rpc_forwardGetListing:":
            yield "_rpc_applicationSentListing:", self.listing(argument.get("WIRApplicationIdentifierKey", ""))
