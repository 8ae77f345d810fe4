#!/usr/bin/env python3
"""A loopback NDJSON in-app inspector agent for tests.

Usage: inspector_agent.py EXECUTABLE [--port N] [--framework react-native|uikit] [--behaviour normal|error]

With --behaviour error it answers every method but "Inspector.getInfo" with an error.

EXECUTABLE only sits in the argument vector: a path in a simulator's data folder
(.../Devices/<UDID>/data/.../Agent.app/Agent), as a simulator app's command line holds, makes
`ps` and `lsof` place the agent in that simulator. It listens on 127.0.0.1 (port 0: any free port),
prints "<port> <pid>" once it listens, and answers each connection's request line with a ready
event line and then the response with the request's id. It runs until it is killed.
"""

import argparse
import json
import os
import socket
import sys
import threading


def info(framework):
    base = {
        "processIdentifier": os.getpid(),
        "protocolVersion": "1",
        "bundleIdentifier": "com.kelmora.fixture",
        "bundleName": "Fixture",
        "displayScale": 2,
    }
    if framework == "react-native":
        base["reactNative"] = {"available": True}
    base["uikit"] = {"available": True}
    return base


def hierarchy(framework, params):
    if framework == "react-native" and (params or {}).get("source") != "uikit":
        return {"source": "react-native", "displayScale": 3,
                "roots": [{"type": "RCTView", "testID": "root", "children": [{"type": "RCTText", "text": "Hello"}]}]}
    return {"roots": [{"className": "UIWindow", "id": "w1", "children": [
        {"className": "UILabel", "text": "Hello", "isUserInteractionEnabled": True}]}]}


def answer(request, args):
    method = request.get("method")
    params = request.get("params")
    if args.behaviour == "error" and method != "Inspector.getInfo":
        return {"id": request.get("id"), "error": {"message": "agent refused " + str(method)}}
    if method == "Inspector.getInfo":
        result = info(args.framework)
    elif method == "Runtime.ping":
        result = {}
    elif method == "View.getHierarchy":
        result = hierarchy(args.framework, params)
    else:
        result = {"method": method, "params": params}
    return {"id": request.get("id"), "result": result}


def serve(connection, args):
    with connection:
        line = connection.makefile("rb").readline()
        try:
            request = json.loads(line)
        except ValueError:
            return
        ready = {"method": "Inspector.ready", "params": info(args.framework)}
        out = json.dumps(ready) + "\n" + json.dumps(answer(request, args)) + "\n"
        connection.sendall(out.encode())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("executable", help="the app executable it stands for (a path in a simulator's data folder)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--framework", default="uikit")
    parser.add_argument("--behaviour", default="normal")
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    print(listener.getsockname()[1], os.getpid(), flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, args), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
