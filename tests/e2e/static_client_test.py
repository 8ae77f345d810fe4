"""The browser client served from the client root: types, cache headers, fallback, refusals."""

import unittest

import harness

FILES = harness.CLIENT_FILES
HTML = "text/html; charset=utf-8"


class StaticClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = harness.start(cls)

    def assert_served(self, reply, content, content_type):
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.body, content)
        self.assertEqual(reply.header("content-type"), content_type)
        self.assertEqual(reply.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0")
        self.assertEqual(reply.header("pragma"), "no-cache")
        self.assertEqual(reply.header("expires"), "0")
        self.assertEqual(reply.header("access-control-allow-origin"), "*")
        self.assertEqual(reply.header("clear-site-data"), '"cache"' if content_type.startswith("text/html") else None)

    def test_files_and_their_types(self):
        for path, content, content_type in [
            ("/", FILES["index.html"], HTML),
            ("/index.html", FILES["index.html"], HTML),
            ("/assets/app.js", FILES["assets/app.js"], "text/javascript; charset=utf-8"),
            ("/assets/app.js?v=2&x", FILES["assets/app.js"], "text/javascript; charset=utf-8"),
            ("/assets/App.JS", FILES["assets/App.JS"], "application/octet-stream"),
            ("/styles/site.css", FILES["styles/site.css"], "text/css; charset=utf-8"),
            ("/data.json", FILES["data.json"], "application/json; charset=utf-8"),
            ("/logo.png", FILES["logo.png"], "image/png"),
            ("/module.wasm", FILES["module.wasm"], "application/wasm"),
            ("/a/./b.css", FILES["a/b.css"], "text/css; charset=utf-8"),
            ("//a//b.css", FILES["a/b.css"], "text/css; charset=utf-8"),
            ("/my%20file.txt", FILES["my%20file.txt"], "application/octet-stream"),
            ("/.html", FILES[".html"], "application/octet-stream"),
        ]:
            with self.subTest(path):
                self.assert_served(self.service.get(path), content, content_type)

    def test_index_fallback(self):
        for path in ("/some/route", "/assets", "/assets/", "/missing.js", "/api/simulators/"):
            with self.subTest(path):
                self.assert_served(self.service.get(path), FILES["index.html"], HTML)

    def test_no_index_means_not_found(self):
        files = {k: v for k, v in FILES.items() if k != "index.html"}
        service = harness.start(self, client_files=files)
        for path in ("/", "/some/route"):
            with self.subTest(path):
                reply = service.get(path)
                self.assertEqual((reply.status, reply.body), (404, b""))
        self.assertEqual(service.get("/assets/app.js").status, 200)

    def test_parent_components_are_refused(self):
        reply = harness.curl(["--path-as-is", self.service.url("/../secret")])
        self.assertEqual((reply.status, reply.body), (400, b""))
        for path in ("/a/../b.css", "/a/..", "/assets/../../secret"):
            with self.subTest(path):
                reply = self.service.get(path)
                self.assertEqual((reply.status, reply.body), (400, b""))

    def test_head_and_other_methods(self):
        reply = harness.curl(["-I", self.service.url("/assets/app.js")])
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("content-type"), "text/javascript; charset=utf-8")
        self.assertEqual(reply.header("content-length"), str(len(FILES["assets/app.js"])))
        self.assertEqual(reply.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0")
        for method in ("POST", "PUT", "DELETE"):
            with self.subTest(method):
                reply = self.service.request(method, "/index.html")
                self.assertEqual((reply.status, reply.body), (405, b""))


if __name__ == "__main__":
    harness.main()
