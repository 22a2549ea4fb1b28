"""A real browser loads a deep link of the demo console through the server: the page, its
script and stylesheet arrive, the script starts and routes on the path."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import EXAMPLES
from httpwire import RunningServer


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


CHROMIUM = find_chromium()


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
@unittest.skipUnless(os.path.isfile(os.path.join(EXAMPLES, "index.html")), "no demo console")
class DemoConsoleInBrowser(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tvcr-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.server = RunningServer(EXAMPLES, self.tmp).start()
        self.addCleanup(self.server.__exit__)

    def dump_dom(self, path):
        profile = tempfile.mkdtemp(dir=self.tmp)
        r = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--user-data-dir=" + profile, "--virtual-time-budget=5000",
             "--dump-dom", f"http://127.0.0.1:{self.server.port}{path}"],
            capture_output=True, timeout=90, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace")[-2000:])
        return r.stdout.decode()

    def test_deep_link_starts_the_app_and_routes(self):
        dom = self.dump_dom("/settings/users/7")
        main = re.search(r'<main id="app"[^>]*>.*?</main>', dom, re.S)
        self.assertIsNotNone(main, dom[:2000])
        self.assertIn('data-state="ready"', main.group(0))
        self.assertIn('data-route="user"', main.group(0))
        self.assertIn("<h1>User 7</h1>", main.group(0))
        records = self.server.access_records()
        requested = {r[1].split(b" ")[1] for r in records}
        self.assertTrue({b"/settings/users/7", b"/assets/app.js", b"/assets/style.css"} <= requested,
                        requested)
        self.assertEqual(self.server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
