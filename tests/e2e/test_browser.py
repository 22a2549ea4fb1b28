"""A real browser loads a deep link of the demo console through the server: the page, its
script and stylesheet arrive, the script starts and routes on the path."""
import os
import shutil
import tempfile
import unittest

from harness import CHROMIUM, EXAMPLES, app_main, browser_dom
from httpwire import RunningServer


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(os.path.isfile(os.path.join(EXAMPLES, "index.html")), "no demo console")
class DemoConsoleInBrowser(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tvcr-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.server = RunningServer(EXAMPLES, self.tmp).start()
        self.addCleanup(self.server.__exit__)

    def test_deep_link_starts_the_app_and_routes(self):
        status, dom, err = browser_dom(f"http://127.0.0.1:{self.server.port}/settings/users/7",
                                       tempfile.mkdtemp(dir=self.tmp))
        self.assertEqual(status, 0, err[-2000:])
        main = app_main(dom)
        self.assertIsNotNone(main, dom[:2000])
        self.assertIn('data-state="ready"', main)
        self.assertIn('data-route="user"', main)
        self.assertIn("<h1>User 7</h1>", main)
        records = self.server.access_records()
        requested = {r[1].split(b" ")[1] for r in records}
        self.assertTrue({b"/settings/users/7", b"/assets/app.js", b"/assets/style.css"} <= requested,
                        requested)
        self.assertEqual(self.server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
