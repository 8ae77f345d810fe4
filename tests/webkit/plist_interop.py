#!/usr/bin/env python3
"""Independent check of the WebKit wire frames with plistlib.

check DIR: decodes every DIR/*.frame named in DIR/expected.json and compares selector, argument
keys in order, and values. write DIR: writes frames built by plistlib (binary and XML) to DIR.
"""
import base64
import json
import os
import plistlib
import struct
import sys


def read_frame(path):
    with open(path, "rb") as f:
        raw = f.read()
    (length,) = struct.unpack(">I", raw[:4])
    body = raw[4:]
    if length != len(body):
        raise ValueError(f"{path}: announced {length} bytes, body has {len(body)}")
    if not body.startswith(b"bplist00"):
        raise ValueError(f"{path}: body is not a binary property list")
    return plistlib.loads(body, fmt=plistlib.FMT_BINARY)


def expected_value(entry):
    kind, value = entry
    if kind == "data":
        return bytes(base64.b64decode(value))
    return value


def check(directory):
    with open(os.path.join(directory, "expected.json")) as f:
        cases = json.load(f)
    failures = 0
    for case in cases:
        path = os.path.join(directory, case["file"])
        try:
            top = read_frame(path)
            assert list(top.keys()) == ["__selector", "__argument"], f"top-level keys {list(top.keys())}"
            assert top["__selector"] == case["selector"], f"selector {top['__selector']!r}"
            argument = top["__argument"]
            keys = [k for k, _ in case["entries"]]
            assert list(argument.keys()) == keys, f"argument keys {list(argument.keys())}, want {keys}"
            for key, entry in case["entries"]:
                want = expected_value(entry)
                got = argument[key]
                kind = entry[0]
                if kind == "bool":
                    assert got is want, f"{key}: {got!r} is not {want!r}"
                elif kind == "int":
                    assert type(got) is int and got == want, f"{key}: {got!r} != {want!r}"
                else:
                    assert type(got) is type(want) and got == want, f"{key}: {got!r} != {want!r}"
            print(f"ok {case['file']} {case['selector']}")
        except Exception as error:  # report every case, then fail
            failures += 1
            print(f"FAIL {case['file']}: {error}")
    return 1 if failures else 0


def frame(body):
    return struct.pack(">I", len(body)) + body


def write(directory):
    listing = {
        "__selector": "_rpc_applicationSentListing:",
        "__argument": {
            "WIRApplicationIdentifierKey": "PID:4242",
            "WIRListingKey": {"1": {"WIRPageIdentifierKey": 1, "WIRTitleKey": "Home", "WIRURLKey": "https://example.test/"}},
        },
    }
    sent_data = {
        "__selector": "_rpc_applicationSentData:",
        "__argument": {"WIRDestinationKey": "sender-1", "WIRMessageDataKey": b'{"id":1,"result":{}}'},
    }
    frames = {
        "listing.bin.frame": frame(plistlib.dumps(listing, fmt=plistlib.FMT_BINARY)),
        "listing.xml.frame": frame(plistlib.dumps(listing, fmt=plistlib.FMT_XML)),
        "data.bin.frame": frame(plistlib.dumps(sent_data, fmt=plistlib.FMT_BINARY)),
        "empty-selector.bin.frame": frame(plistlib.dumps({"__selector": "", "__argument": "x"}, fmt=plistlib.FMT_BINARY)),
        # A peer's string may hold a NUL byte.
        "nul-selector.bin.frame": frame(plistlib.dumps({"__selector": "_rpc_reportSetup:\x00x", "__argument": {"WIRDestinationKey": "sender\x00tail"}}, fmt=plistlib.FMT_BINARY)),
        "array.bin.frame": frame(plistlib.dumps(["_rpc_reportSetup:"], fmt=plistlib.FMT_BINARY)),
        "int-selector.bin.frame": frame(plistlib.dumps({"__selector": 7}, fmt=plistlib.FMT_BINARY)),
    }
    # Two messages back to back, as one read would deliver them.
    frames["two.stream"] = frames["data.bin.frame"] + frames["listing.bin.frame"]
    for name, content in frames.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(content)
    return 0


if __name__ == "__main__":
    mode, directory = sys.argv[1], sys.argv[2]
    sys.exit(check(directory) if mode == "check" else write(directory))
