"""The command tree as the built executable shows it: every help page against its golden copy,
version, exit statuses and streams of refusals, and the one answer of commands whose behaviour
has not landed. KELMORA_UPDATE_GOLDEN=1 rewrites the golden file from the executable."""

import os
import platform
import subprocess
import tempfile
import unittest

import harness

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "help_pages.txt")

TOP_LEVEL = [
    "kill", "killall", "pair", "orvane", "provider", "maestro", "service", "core-simulator", "list", "use", "boot",
    "shutdown", "open-url", "launch", "toggle-appearance", "erase", "install", "uninstall", "pasteboard", "camera",
    "logs", "processes", "stats", "sample", "screenshot", "record", "describe", "touch", "tap", "back", "wait-for",
    "assert", "swipe", "gesture", "pinch", "rotate-gesture", "key", "key-sequence", "key-combo", "type", "button",
    "crown", "batch", "dismiss-keyboard", "home", "app-switcher", "rotate-left", "rotate-right", "chrome-profile",
    "link",
]

NESTED = {
    "orvane": ["expose"],
    "provider": ["connect", "run", "status"],
    "maestro": ["test"],
    "service": ["start", "on", "restart", "reset", "stop", "kill", "killall", "status", "off", "run"],
    "core-simulator": ["start", "shutdown", "restart"],
    "pasteboard": ["get", "set"],
    "camera": ["sources", "start", "switch", "status", "stop"],
}


def help_invocations():
    """Every help page of the tree, root first, in declaration order."""
    pages = [["--help"]]
    for word in TOP_LEVEL:
        pages.append(["help", word])
        for nested in NESTED.get(word, []):
            pages.append([word, nested, "--help"])
    return pages


def run(args):
    with tempfile.TemporaryDirectory() as home:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TMPDIR": home}
        done = subprocess.run([harness.binary()] + args, capture_output=True, env=env, timeout=30)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def render_pages():
    sections = []
    for args in help_invocations():
        status, out, err = run(args)
        if status != 0 or err:
            raise AssertionError(f"kelmora {' '.join(args)}: status {status}, stderr {err!r}")
        sections.append(f"$ kelmora {' '.join(args)}\n{out}")
    return "\n".join(sections)


class HelpPagesTest(unittest.TestCase):
    def test_help_pages_match_the_golden_file(self):
        rendered = render_pages()
        if os.environ.get("KELMORA_UPDATE_GOLDEN") == "1":
            with open(GOLDEN, "w", encoding="utf-8") as golden:
                golden.write(rendered)
        with open(GOLDEN, encoding="utf-8") as golden:
            expected = golden.read()
        self.maxDiff = None
        self.assertEqual(rendered, expected)
        # Hidden names are accepted but listed on no page.
        for hidden in ("--server-kind", "--type ", "--expect-type", "--keys"):
            self.assertNotIn(hidden, rendered)

    def test_the_service_option_is_shown_and_every_positional_says_what_it_takes(self):
        status, out, _ = run(["--help"])
        self.assertEqual(status, 0)
        self.assertIn("\n      --server-url <SERVER_URL>  ", out)
        self.assertIn("KELMORA_SERVER_URL", out)
        for args in help_invocations():
            status, page, _ = run(args)
            if "\nArguments:\n" not in page:
                continue
            rows = page.split("\nArguments:\n")[1].split("\n\n")[0].splitlines()
            for row in rows:
                with self.subTest(page=" ".join(args), row=row.split()[0]):
                    # The value name, then two blanks or more and its text.
                    self.assertRegex(row, r"^  \S+(\.\.\.)?  +\S")

    def test_the_root_lists_every_command_in_order_with_its_alias(self):
        status, out, _ = run(["--help"])
        self.assertEqual(status, 0)
        listed = out.split("\nCommands:\n")[1].split("\n\n")[0].splitlines()
        self.assertEqual([line.split()[0] for line in listed], TOP_LEVEL + ["help"])
        aliases = {line.split()[0]: line.split("[aliases: ")[1].rstrip("]") for line in listed if "[aliases:" in line}
        self.assertEqual(aliases, {"core-simulator": "simctl-service", "describe": "snapshot", "tap": "press",
                                   "wait-for": "wait"})

    def test_the_three_ways_to_ask_for_help_agree(self):
        for word in ["service", "camera", "tap"]:
            with self.subTest(word):
                pages = {run(args)[1] for args in (["help", word], [word, "--help"], [word, "-h"])}
                self.assertEqual(len(pages), 1)
        self.assertEqual(run(["help", "camera", "start"])[1], run(["camera", "start", "--help"])[1])
        self.assertEqual(run(["snapshot", "--help"])[1], run(["describe", "--help"])[1])


class StartTest(unittest.TestCase):
    @unittest.skipUnless(platform.machine() == "x86_64", "the media libraries are opened on first use on x86-64 only")
    def test_the_media_and_drawing_libraries_are_not_loaded_at_start(self):
        # What the dynamic loader maps before main: the libraries of streaming, encoding, drawing
        # and file formats (and their X11 and font dependencies) come only when a command uses them.
        # The simulator tool's stand-in, run by every in-process command, starts the same way.
        env = dict(os.environ, LD_TRACE_LOADED_OBJECTS="1")
        xcrun = os.path.join(os.path.dirname(harness.binary()), "kelmora-xcrun")
        for command in ([harness.binary(), "--version"], [xcrun, "-f", "simctl"]):
            with self.subTest(command[0]):
                done = subprocess.run(command, capture_output=True, env=env, timeout=30, check=True)
                loaded = [line.split()[0] for line in done.stdout.decode().splitlines() if line.strip()]
                self.assertIn("libstdc++.so.6", loaded)
                for name in loaded:
                    for lazy in ("libgst", "libglib-", "libgobject-", "libcairo", "libx264", "libyuv", "libX11",
                                 "libxcb", "libcrypto", "libqrencode", "libplist", "libpng", "libz."):
                        self.assertFalse(name.startswith(lazy), f"{name} is loaded at start")


class ExitStatusTest(unittest.TestCase):
    def test_version(self):
        for flag in ("--version", "-V"):
            self.assertEqual(run([flag]), (0, "kelmora 0.1.31\n", ""))

    def test_parse_errors_exit_2_with_the_usage_line(self):
        cases = [
            (["touch", "1"], "Usage: kelmora touch [OPTIONS] [UDID_OR_POINT]..."),
            (["stats", "--pid", "-5"], "Usage: kelmora stats [OPTIONS] [UDID]"),
            (["list", "--format", "yaml"], "Usage: kelmora list [OPTIONS]"),
            (["use"], "Usage: kelmora use [OPTIONS] <UDID>"),
            (["key-sequence"], "Usage: kelmora key-sequence [OPTIONS] --keycodes <KEYCODES> [UDID]"),
            (["camera", "start", "a", "b", "c"], "Usage: kelmora camera start [OPTIONS] [UDID_OR_BUNDLE_ID]..."),
            (["ui"], "Usage: kelmora [OPTIONS] [SIMULATOR_NAME_OR_UDID]\n       kelmora <COMMAND> [OPTIONS]"),
            (["orvane", "expose", "--low-latency", "--stream-quality", "fast"], "Usage: kelmora orvane expose"),
        ]
        for args, usage in cases:
            with self.subTest(args):
                status, out, err = run(args)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("error: "), err)
                self.assertIn("\n\n" + usage, err)

    def test_a_mistyped_word_is_refused_with_the_word_meant(self):
        cases = [
            (["lsit", "two"], "error: unrecognized subcommand 'lsit'; did you mean `list`?\n"),
            (["--device", "x", "screnshot"], "error: unrecognized subcommand 'screnshot'; did you mean `screenshot`?\n"),
            (["help", "tpye"], "error: unrecognized subcommand 'tpye'; did you mean `type`?\n"),
            (["service", "stat"], "error: unrecognized subcommand 'stat'; did you mean `start`?\n"),
            (["tap", "--lable", "OK"], "error: unexpected argument '--lable' found; did you mean `--label`?\n"),
            (["screenshot", "--outptu=x.png"], "error: unexpected argument '--outptu' found; did you mean `--output`?\n"),
            # Nothing near enough: no guess.
            (["zzzzzz", "two"], "error: unrecognized subcommand 'zzzzzz'\n"),
            (["tap", "--frobnicate"], "error: unexpected argument '--frobnicate' found\n"),
        ]
        for args, first_line in cases:
            with self.subTest(args):
                status, out, err = run(args)
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err.split("\n")[0] + "\n", first_line)

    def test_a_bare_group_prints_its_help_as_a_refusal(self):
        for group in NESTED:
            with self.subTest(group):
                status, out, err = run([group])
                self.assertEqual((status, out), (2, ""))
                self.assertEqual(err, run([group, "--help"])[1])


if __name__ == "__main__":
    harness.main()
