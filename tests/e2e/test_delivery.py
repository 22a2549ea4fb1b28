"""The opt-in delivery features through running servers: precompressed variants on the wire,
validators that agree across instances and restarts, immutable prefixes, and bad values."""
import gzip
import os

from harness import TempDirTestCase, clean_env, run
from httpwire import RunningServer, get, make_tree
from upstream_stub import Upstream

INDEX = b"<!doctype html><title>Tal Vessa</title><script src=/assets/app.1a2b3c.js></script>\n" * 8
APP_JS = b"export const route = (path) => console.log('navigating to', path);\n" * 80
FILES = {
    "index.html": INDEX,
    "assets/app.1a2b3c.js": APP_JS,
    "assets/logo.png": os.urandom(3000),
    "robots.txt": b"User-agent: *\n",
}
DELIVERY = {"COMPRESS": "br,gzip,zstd", "VALIDATORS": "content", "IMMUTABLE": "/assets/"}
YEAR = "public, max-age=31536000, immutable"


class Delivery(TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.static = os.path.join(self.tmp, "static")
        make_tree(self.static, FILES)

    def server(self, **env):
        server = RunningServer(self.static, self.tmp, **{**DELIVERY, **env}).start()
        self.addCleanup(self.finish, server)
        return server

    def finish(self, server):
        if server.proc.stdout.closed:
            return
        status = server.stop()
        server.__exit__()
        self.assertEqual(status, 0, server.stderr.decode(errors="replace")[-3000:])
        self.assertNotIn(b"Sanitizer", server.stderr)

    def test_variants_on_the_wire(self):
        server = self.server()
        port = server.port
        plain = get(port, "/assets/app.1a2b3c.js")
        self.assertEqual(plain.body, APP_JS)
        self.assertEqual(plain.header("vary"), "Accept-Encoding")
        self.assertIsNone(plain.header("content-encoding"))
        self.assertEqual(plain.header("cache-control"), YEAR)

        zipped = get(port, "/assets/app.1a2b3c.js", [("Accept-Encoding", "gzip, deflate")])
        self.assertEqual(zipped.header("content-encoding"), "gzip")
        self.assertEqual(gzip.decompress(zipped.body), APP_JS)
        self.assertEqual(int(zipped.header("content-length")), len(zipped.body))
        self.assertLess(len(zipped.body), len(APP_JS) * 0.9)

        tags = {plain.header("etag"), zipped.header("etag")}
        for accept, coding in [("gzip, deflate, br, zstd", "br"), ("zstd, br;q=0.9", "zstd"),
                               ("br;q=0, gzip;q=0", None), ("*;q=0", None), ("identity", None)]:
            answer = get(port, "/assets/app.1a2b3c.js", [("Accept-Encoding", accept)])
            with self.subTest(accept=accept):
                self.assertEqual(answer.header("content-encoding"), coding)
                self.assertEqual(answer.header("vary"), "Accept-Encoding")
                self.assertEqual(int(answer.header("content-length")), len(answer.body))
                if coding:
                    tags.add(answer.header("etag"))
        self.assertEqual(len(tags), 4)  # identity, gzip, br, zstd: one tag each

        # HEAD: the headers of GET, the variant's own length, no body.
        head = get(port, "/assets/app.1a2b3c.js", [("Accept-Encoding", "gzip")], method="HEAD")
        self.assertEqual(head.status, 200)
        self.assertEqual(head.body, b"")
        for name in ("content-length", "content-encoding", "etag", "vary", "cache-control"):
            self.assertEqual(head.header(name), zipped.header(name), name)

        # Not modified, with Vary; a validator of another form gets that form's bytes.
        again = get(port, "/assets/app.1a2b3c.js",
                    [("Accept-Encoding", "gzip"), ("If-None-Match", zipped.header("etag"))])
        self.assertEqual((again.status, again.header("vary")), (304, "Accept-Encoding"))
        other = get(port, "/assets/app.1a2b3c.js",
                    [("Accept-Encoding", "gzip"), ("If-None-Match", plain.header("etag"))])
        self.assertEqual((other.status, other.header("content-encoding")), (200, "gzip"))

        # Ranges come from the file itself.
        part = get(port, "/assets/app.1a2b3c.js", [("Accept-Encoding", "br"), ("Range", "bytes=0-5")])
        self.assertEqual((part.status, part.body), (206, APP_JS[:6]))
        self.assertEqual(part.header("content-encoding"), "identity")
        self.assertEqual(part.header("vary"), "Accept-Encoding")
        self.assertEqual(part.header("etag"), plain.header("etag"))

        # Incompressible and tiny files go out as they are, without Vary.
        for path in ("/assets/logo.png", "/robots.txt"):
            answer = get(port, path, [("Accept-Encoding", "br, gzip, zstd")])
            self.assertEqual((answer.status, answer.header("content-encoding"), answer.header("vary")),
                             (200, None, None), path)

        # The variant folder is hidden in the working copy, so no path reaches it.
        folder = [n for n in os.listdir(server.served) if n.startswith(".variants")]
        self.assertEqual(len(folder), 1)
        variants = os.listdir(os.path.join(server.served, folder[0]))
        self.assertTrue(variants)
        self.assertEqual(get(port, f"/{folder[0]}/{variants[0]}").status, 400)

    def test_immutable_prefixes(self):
        port = self.server().port
        cases = [
            ("/assets/app.1a2b3c.js", 200, YEAR),
            ("/assets/app.000000.js", 404, None),  # a bundle of an older release
            ("/assets/", 404, None),
            ("/settings/users", 200, "no-cache"),  # outside: the index fallback
            ("/robots.txt", 200, None),
        ]
        for path, status, cache_control in cases:
            answer = get(port, path, [("Accept-Encoding", "gzip")])
            with self.subTest(path=path):
                self.assertEqual(answer.status, status)
                self.assertEqual(answer.header("cache-control"), cache_control)
                if status == 404:
                    self.assertEqual(answer.header("content-type"), "text/plain; charset=utf-8")

    def test_two_instances_agree_on_validators(self):
        one, two = self.server().port, self.server().port
        for path in ("/", "/assets/app.1a2b3c.js", "/assets/logo.png"):
            for accept in ("", "br", "gzip"):
                first = get(one, path, [("Accept-Encoding", accept)])
                second = get(two, path, [("Accept-Encoding", accept)])
                with self.subTest(path=path, accept=accept):
                    self.assertEqual(first.header("etag"), second.header("etag"))
                    self.assertEqual(first.header("last-modified"), second.header("last-modified"))
                    cross = get(two, path, [("Accept-Encoding", accept),
                                            ("If-None-Match", first.header("etag")),
                                            ("If-Modified-Since", first.header("last-modified"))])
                    self.assertEqual(cross.status, 304)
                    dated = get(two, path, [("Accept-Encoding", accept),
                                            ("If-Modified-Since", first.header("last-modified"))])
                    self.assertEqual(dated.status, 304)

    def test_a_changed_file_or_brand_changes_the_validators(self):
        first = self.server(BRAND="Acme")
        before = {path: get(first.port, path) for path in ("/", "/assets/app.1a2b3c.js", "/robots.txt")}
        self.finish(first)
        make_tree(self.static, {"assets/app.1a2b3c.js": APP_JS + b"// fixed\n"})
        after = self.server(BRAND="Other").port
        for path, old in before.items():
            new = get(after, path)
            with self.subTest(path=path):
                changed = path != "/robots.txt"
                self.assertEqual(new.header("etag") != old.header("etag"), changed)
                revalidated = get(after, path, [("If-None-Match", old.header("etag")),
                                                ("If-Modified-Since", old.header("last-modified"))])
                self.assertEqual(revalidated.status, 200 if changed else 304)
        # The page's source did not change, only the brand: its date must not claim otherwise.
        dated = get(after, "/", [("If-Modified-Since", before["/"].header("last-modified"))])
        self.assertEqual(dated.status, 200)
        self.assertIn(b"Other", dated.body)

    def test_relayed_answers_are_never_touched(self):
        upstream = Upstream()
        self.addCleanup(upstream.stop)
        script = b"console.log('api');\n" * 100
        upstream.raw["/v1/script.js"] = (b"HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\n"
                                         b"Content-Length: %d\r\nConnection: close\r\n\r\n"
                                         % len(script)) + script
        port = self.server(API_URL=upstream.url + "/").port
        answer = get(port, "/api/v1/script.js", [("Accept-Encoding", "br, gzip")])
        self.assertEqual((answer.status, answer.body), (200, script))
        self.assertIsNone(answer.header("content-encoding"))
        self.assertIsNone(answer.header("vary"))

    def test_start_up_logs_the_settings_and_the_catalogue(self):
        server = self.server()
        self.assertRegex(server.stderr, rb"COMPRESS set to br,gzip,zstd\n")
        self.assertRegex(server.stderr, rb"IMMUTABLE set to /assets/\n")
        self.assertRegex(server.stderr, rb"Catalogued 4 files in \d+ ms: 6 compressed variants")

    def test_bad_values_stop_start_up(self):
        cases = [
            ("COMPRESS", "br,lz4", "unknown encoding 'lz4'"),
            ("COMPRESS", "", "empty value"),
            ("VALIDATORS", "etag", "unknown mode 'etag'"),
            ("IMMUTABLE", "/assets", "'/assets' does not begin and end with '/'"),
        ]
        for name, value, problem in cases:
            result = run(env=clean_env(DIR=self.static, TMPDIR=self.tmp, PORT="0", **{name: value}))
            with self.subTest(name=name, value=value):
                self.assertEqual(result.returncode, 101)
                self.assertIn(f"Failed to parse {name}: {problem}".encode(), result.stderr)
                self.assertNotIn(b"starting service", result.stderr)


if __name__ == "__main__":
    import unittest
    unittest.main()
