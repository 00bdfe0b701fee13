"""tools/screenshots --only demo, on the build tree's programs: with the
packages tools/install-deps installs, twm draws the caption bars and the
three pictures are written; a twm that ends at start fails the run, naming
what twm said, and writes no picture.

ENS_BUILD_DIR names the built programs.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("ENS_BUILD_DIR", os.path.join(ROOT, "build"))
FAILING_TWM = """#!/bin/sh
echo 'twm:  unable to open fontset "-adobe-helvetica-bold-r-normal--*-120-*-*-*-*-*-*"' >&2
exit 1
"""


class Screenshots(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ens-screenshots-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.out = os.path.join(self.dir, "out")

    def screenshots(self, env):
        return subprocess.run([os.path.join(ROOT, "tools", "screenshots"), "--only", "demo",
                               "--build-dir", BUILD, "--out", self.out],
                              env=env, capture_output=True, text=True, timeout=150)

    def test_twm_frames_the_windows_of_the_three_pictures(self):
        result = self.screenshots(dict(os.environ))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(sorted(os.listdir(self.out)), ["demo.png", "ostrum.png", "varnel.png"])

    def test_a_window_manager_that_ends_at_start_fails_the_run(self):
        shims = os.path.join(self.dir, "shims")
        os.mkdir(shims)
        with open(os.path.join(shims, "twm"), "w", encoding="utf-8") as f:
            f.write(FAILING_TWM)
        os.chmod(os.path.join(shims, "twm"), 0o755)
        result = self.screenshots(dict(os.environ, PATH=f"{shims}:{os.environ['PATH']}"))
        self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("screenshots: the window manager (twm) ended at start", result.stderr)
        self.assertIn("twm:  unable to open fontset", result.stderr)
        self.assertFalse(os.path.exists(self.out) and os.listdir(self.out), os.listdir(self.out))


if __name__ == "__main__":
    unittest.main()
