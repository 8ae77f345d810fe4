"""The WebKit inspector front end under /webkit-inspector-ui, with curl against the built service:
the redirect, Main.html with the host injected (the front end the build extracted into the
platform overlay), the other files as they are, and a machine without the framework."""

import os
import tempfile
import unittest

import harness

MAIN_TAG = b'<script src="Main.js"></script>'
NO_STORE = "no-store, no-cache, must-revalidate, max-age=0"


class WebKitInspectorUiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = harness.start(cls)

    def curl(self, path, *args):
        return harness.curl(list(args) + ["--path-as-is", self.service.url(path)])

    def test_the_bare_prefix_redirects_to_main_html_without_the_query(self):
        for path in ("/webkit-inspector-ui", "/webkit-inspector-ui?ws=127.0.0.1:1/x&y=2"):
            with self.subTest(path):
                reply = self.curl(path)
                self.assertEqual(reply.status, 307, reply)
                self.assertEqual(reply.header("location"), "/webkit-inspector-ui/Main.html")
                self.assertEqual(reply.body, b"")

    def test_main_html_carries_the_host_before_main_js(self):
        reply = self.curl("/webkit-inspector-ui/Main.html")
        self.assertEqual(reply.status, 200, reply)
        page = reply.body
        # The front end's own tag is there once more, right after the host script.
        self.assertEqual(page.count(MAIN_TAG), 1)
        self.assertIn(b'<script src="en.lproj/localizedStrings.js"></script>\n    <script>if (typeof localizedStrings',
                      page)
        self.assertIn(b"window.InspectorFrontendHost = host;", page)
        self.assertIn(b"</script>\n    " + MAIN_TAG, page)
        self.assertLess(page.index(b"kelmora-browser-host"), page.index(MAIN_TAG))
        self.assertIn(b"WI.sharedApp = new WI.AppController;", page)
        # What the tag points at is served too.
        for name in ("Main.js", "en.lproj/localizedStrings.js"):
            with self.subTest(name):
                self.assertEqual(self.curl("/webkit-inspector-ui/" + name).status, 200)

    def test_main_html_headers_in_order_and_head_has_no_body(self):
        get = self.curl("/webkit-inspector-ui/Main.html")
        head = self.curl("/webkit-inspector-ui/Main.html", "--head")
        for reply in (get, head):
            self.assertEqual(reply.status, 200, reply)
            self.assertEqual(reply.headers[:4], [("content-type", "text/html; charset=utf-8"),
                                                 ("cache-control", NO_STORE), ("pragma", "no-cache"),
                                                 ("expires", "0")])
        # With --head curl keeps the header dump as the body: nothing came after the headers.
        self.assertEqual(head.header("content-length"), str(len(get.body)))
        raw = harness.request(self.service.address, self.service.port, "HEAD", "/webkit-inspector-ui/Main.html",
                              {"Host": self.service.host()})
        self.assertEqual((raw.status, raw.body), (200, b""))

    def test_query_and_trailing_slashes_give_the_same_page(self):
        page = self.curl("/webkit-inspector-ui/Main.html").body
        for path in ("/webkit-inspector-ui/Main.html?ws=127.0.0.1:9/api/x", "/webkit-inspector-ui/Main.html/",
                     "/webkit-inspector-ui/Main.html///?ws=x"):
            with self.subTest(path):
                reply = self.curl(path)
                self.assertEqual(reply.status, 200, reply)
                self.assertEqual(reply.body, page)

    def test_other_paths_are_static_files(self):
        main_js = self.curl("/webkit-inspector-ui/Main.js")
        self.assertEqual(main_js.status, 200)
        self.assertEqual(main_js.header("content-type"), "text/javascript; charset=utf-8")
        self.assertEqual(main_js.header("cache-control"), NO_STORE)
        self.assertTrue(main_js.body.startswith(b"/*"))
        for path, status in [
            ("/webkit-inspector-ui/main.html", 404),  # the rewrite is case-sensitive; no such file
            ("/webkit-inspector-ui/Images/none.svg", 404),
            ("/webkit-inspector-ui/Protocol/../../secret", 400),
            ("/webkit-inspector-ui/", 404),  # the root folder, no file
        ]:
            with self.subTest(path):
                reply = self.curl(path)
                self.assertEqual((reply.status, reply.body), (status, b""), reply)

    def test_methods_other_than_get_and_head_are_refused(self):
        token = f"x-kelmora-token: {self.service.token}"
        for method in ("POST", "PUT", "DELETE"):
            with self.subTest(method):
                reply = self.curl("/webkit-inspector-ui/Main.html", "-X", method, "-H", token)
                self.assertEqual((reply.status, reply.body), (405, b""), reply)
                self.assertEqual(reply.header("allow"), "GET,HEAD")

    def test_without_the_framework_every_path_is_a_json_404(self):
        overlay = tempfile.mkdtemp(prefix="kelmora-empty-overlay-")
        self.addCleanup(os.rmdir, overlay)
        service = harness.start(self, env={"KELMORA_PLATFORM_ROOT": overlay})
        for path in ("/webkit-inspector-ui/Main.html", "/webkit-inspector-ui/Main.js", "/webkit-inspector-ui/a/b/",
                     "/webkit-inspector-ui/"):
            with self.subTest(path):
                reply = harness.curl(["--path-as-is", service.url(path)])
                self.assertEqual(reply.status, 404, reply)
                self.assertEqual(reply.header("content-type"), "application/json")
                self.assertEqual(reply.json(), {"error": "WebInspectorUI resources are not available on this Mac."})


if __name__ == "__main__":
    harness.main()
