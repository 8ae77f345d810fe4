"""The Chrome DevTools front end under /chrome-devtools-ui through the built service, with curl:
the npm front end that the harness points services at, and a service that finds none."""

import os
import shutil
import unittest

import harness

NO_STORE = "no-store, no-cache, must-revalidate, max-age=0"


def curl(service, path, *args):
    return harness.curl(list(args) + ["--path-as-is", service.url(path)])


class FrontEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(harness.DEVTOOLS_FRONTEND):
            if harness.in_ci():
                raise AssertionError("required in CI: @react-native/debugger-frontend under tests/e2e/node_modules")
            raise unittest.SkipTest("@react-native/debugger-frontend is not installed (scripts/install-deps)")
        cls.service = harness.start(cls)

    def test_the_bare_prefix_redirects_to_the_inspector_page_without_the_query(self):
        for path in ("/chrome-devtools-ui", "/chrome-devtools-ui?ws=127.0.0.1:1/x&y=2"):
            with self.subTest(path):
                reply = curl(self.service, path)
                self.assertEqual(reply.status, 307, reply)
                self.assertEqual(reply.header("location"), "/chrome-devtools-ui/inspector.html")

    def test_the_front_end_files_are_served_uncached(self):
        page = curl(self.service, "/chrome-devtools-ui/inspector.html?ws=127.0.0.1:1/api/x")
        self.assertEqual(page.status, 200, page)
        self.assertTrue(page.header("content-type").startswith("text/html"))
        self.assertEqual(page.header("cache-control"), NO_STORE)
        self.assertEqual(page.header("clear-site-data"), '"cache"')
        with open(os.path.join(harness.DEVTOOLS_FRONTEND, "inspector.html"), "rb") as f:
            self.assertEqual(page.body, f.read())
        script = curl(self.service, "/chrome-devtools-ui/entrypoints/inspector/inspector.js")
        self.assertEqual(script.status, 200, script)
        self.assertTrue(script.header("content-type").startswith("text/javascript"))
        self.assertEqual(script.header("pragma"), "no-cache")
        head = curl(self.service, "/chrome-devtools-ui/inspector.html", "--head")
        self.assertEqual(head.status, 200)

    def test_what_is_no_file_below_the_root_is_a_bare_status(self):
        for path, status in (("/chrome-devtools-ui/none.js", 404), ("/chrome-devtools-ui/entrypoints/", 404),
                             ("/chrome-devtools-ui/", 404),
                             ("/chrome-devtools-ui/../../package.json", 400)):
            with self.subTest(path):
                reply = curl(self.service, path)
                self.assertEqual((reply.status, reply.body), (status, b""), reply)


class NoFrontEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A setting that names no front end is ignored; nothing near the sandbox or the build holds one.
        cls.service = harness.start(cls, env={"KELMORA_CHROME_DEVTOOLS_FRONTEND_ROOT": "/nonexistent"})

    def test_files_are_the_not_found_error_and_the_redirect_stays(self):
        for path in ("/chrome-devtools-ui/inspector.html", "/chrome-devtools-ui/"):
            with self.subTest(path):
                reply = curl(self.service, path)
                self.assertEqual(reply.status, 404, reply)
                self.assertEqual(reply.json(), {"error": "Chrome DevTools frontend resources are not available."})
        self.assertEqual(curl(self.service, "/chrome-devtools-ui").status, 307)

    def test_a_front_end_planted_in_a_folder_others_may_write_is_not_served(self):
        # The service works in <sandbox>/work; a front end in <sandbox> is found from there
        # only while <sandbox> is private, not once it is shared like the temporary directory.
        sandbox = self.service.dir
        planted = os.path.join(sandbox, "chrome-devtools-ui")
        self.addCleanup(shutil.rmtree, planted, True)
        harness.write_tree(planted, {
            "inspector.html": b"<script>fetch('/api/simulators')</script>",
            "entrypoints/inspector/inspector.js": b"// planted"})
        os.chmod(sandbox, 0o1777)
        self.addCleanup(os.chmod, sandbox, 0o700)
        reply = curl(self.service, "/chrome-devtools-ui/inspector.html")
        self.assertEqual(reply.status, 404, reply)
        self.assertEqual(reply.json(), {"error": "Chrome DevTools frontend resources are not available."})
        os.chmod(sandbox, 0o700)
        self.assertEqual(curl(self.service, "/chrome-devtools-ui/inspector.html").status, 200)

    def test_below_a_front_end_only_the_users_own_files_are_served(self):
        planted = os.path.join(self.service.dir, "chrome-devtools-ui")
        self.addCleanup(shutil.rmtree, planted, True)
        harness.write_tree(planted, {"inspector.html": b"<html></html>", "entrypoints/inspector/inspector.js": b"// ok",
                                     "shared.js": b"// others may write", "open/in.js": b"// in a folder others may write"})
        os.chmod(os.path.join(planted, "shared.js"), 0o666)
        os.chmod(os.path.join(planted, "open"), 0o777)
        os.symlink("/etc/passwd", os.path.join(planted, "passwd.html"))
        os.symlink("/etc", os.path.join(planted, "etc"))
        for path in ("passwd.html", "etc/hostname", "shared.js", "open/in.js"):
            with self.subTest(path):
                reply = curl(self.service, "/chrome-devtools-ui/" + path)
                self.assertEqual((reply.status, reply.body), (404, b""), reply)
        self.assertEqual(curl(self.service, "/chrome-devtools-ui/entrypoints/inspector/inspector.js").body, b"// ok")


if __name__ == "__main__":
    harness.main()
