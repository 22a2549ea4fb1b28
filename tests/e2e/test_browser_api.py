"""A real browser opens the demo console's status view: its API call goes through the server
to a stub upstream, and the upstream's answer shows in the page."""
import html
import json
import os
import re
import shutil
import tempfile
import unittest

from harness import CHROMIUM, EXAMPLES, app_main, browser_dom
from httpwire import RunningServer
from upstream_stub import Upstream


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(os.path.isfile(os.path.join(EXAMPLES, "index.html")), "no demo console")
class DemoConsoleCallsTheApi(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tvcr-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.upstream = Upstream()
        self.addCleanup(self.upstream.stop)
        self.server = RunningServer(EXAMPLES, self.tmp, API_URL=self.upstream.url + "/").start()
        self.addCleanup(self.server.__exit__)

    def test_status_view_shows_the_upstreams_answer(self):
        status, dom, err = browser_dom(f"http://127.0.0.1:{self.server.port}/status",
                                       tempfile.mkdtemp(dir=self.tmp), budget_ms=8000)
        self.assertEqual(status, 0, err[-2000:])
        main = app_main(dom)
        self.assertIsNotNone(main, dom[:2000])
        self.assertIn('data-state="ready"', main)
        self.assertIn('<p id="api-status">HTTP 200</p>', main)
        body = re.search(r'<pre id="api-body">(.*?)</pre>', main, re.S)
        info = json.loads(html.unescape(body.group(1)))
        # The upstream saw the browser's own call, rewritten and marked with its address.
        self.assertEqual(info["line"], "GET /v1/status HTTP/1.1")
        headers = {n.lower(): v for n, v in info["headers"]}
        self.assertEqual(headers["accept"], "application/json")
        self.assertEqual(headers["x-forwarded-for"], "127.0.0.1")
        self.assertIn("Chrome", headers["user-agent"])
        self.assertEqual(self.server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
