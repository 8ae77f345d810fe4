#!/usr/bin/env python3
"""An inspector client written with Python's plistlib, independent of the C++ property-list
code: identifies itself, asks for the applications and the listing of APP_ID, attaches to its
page 1 and evaluates document.title there. Prints a JSON list of what it read, one entry per
answer: {"selector", "keys" (top-level keys in order), "argument", "data" (page messages)}.

usage: plist_peer.py SOCKET APP_ID
"""
import json
import plistlib
import socket
import struct
import sys

CONNECTION = "py-peer"


def send(sock, selector, argument):
    body = plistlib.dumps({"__selector": selector, "__argument": {"WIRConnectionIdentifierKey": CONNECTION, **argument}},
                          fmt=plistlib.FMT_BINARY, sort_keys=False)
    sock.sendall(struct.pack(">I", len(body)) + body)


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("the daemon closed the connection")
        data += chunk
    return data


def read_message(sock):
    (length,) = struct.unpack(">I", read_exactly(sock, 4))
    return plistlib.loads(read_exactly(sock, length), dict_type=dict)


def plain(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    return value


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    path, app = argv[1], argv[2]
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.connect(path)
    send(sock, "_rpc_reportIdentifier:", {})
    send(sock, "_rpc_getConnectedApplications:", {})
    send(sock, "_rpc_forwardGetListing:", {"WIRApplicationIdentifierKey": app})
    send(sock, "_rpc_forwardSocketSetup:", {"WIRApplicationIdentifierKey": app, "WIRAutomaticallyPause": False,
                                            "WIRPageIdentifierKey": 1, "WIRSenderKey": CONNECTION})
    request = {"id": 1, "method": "Runtime.evaluate", "params": {"expression": "document.title"}}
    send(sock, "_rpc_forwardSocketData:", {"WIRApplicationIdentifierKey": app, "WIRPageIdentifierKey": 1,
                                           "WIRSenderKey": CONNECTION, "WIRSocketDataKey": json.dumps(request).encode()})
    wanted = ["_rpc_reportSetup:", "_rpc_reportConnectedApplicationList:", "_rpc_applicationSentListing:"]
    seen = []
    while True:
        message = read_message(sock)
        selector, argument = message.get("__selector"), message.get("__argument", {})
        entry = {"selector": selector, "keys": list(message.keys()), "argument": plain(argument)}
        if selector in wanted:
            wanted.remove(selector)
            seen.append(entry)
        elif selector == "_rpc_applicationSentData:":
            data = json.loads(argument["WIRMessageDataKey"])
            if data.get("id") == 1:
                entry["data"] = data
                seen.append(entry)
                break
    print(json.dumps(seen))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
