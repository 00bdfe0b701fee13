"""tools/demo as a user runs it: both windows come up on a private Xvfb,
the user closes them with Escape, and the demo ends by itself, leaving
nothing of its own running. In both modes: three hosts, and two segments
federated through a NATS cluster (root only).

ENS_BUILD_DIR names the built programs (tools/demo --no-build).
"""

import os
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "system_tests"))
import enslab  # noqa: E402

DEMO = os.path.join(ROOT, "tools", "demo")
CAPTIONS = (r"Ostrum   \*\*\*PUBLISHER", r"Ostrum   \*\*\*CONSUMER")


def left_running(session_id):
    """The processes still in the session the demo was started in."""
    out = subprocess.run(["ps", "-e", "-o", "sid=,pid=,stat=,args="], capture_output=True,
                         text=True, check=True).stdout
    # A zombie has ended; it waits only for its parent to read its status.
    return [line for line in out.splitlines()
            if line.split()[0] == str(session_id) and not line.split()[2].startswith("Z")]


class Demo(unittest.TestCase):
    def close_both_windows(self, *args):
        build = os.environ.get("ENS_BUILD_DIR", os.path.join(ROOT, "build"))
        with enslab.Session() as session:
            demo = session.start("demo", argv=[DEMO, "--no-build", "--build-dir", build, *args],
                                 new_session=True)
            try:
                windows = [enslab.wait_for(
                    lambda c=caption: session.xdotool("search", "--onlyvisible", "--name", c,
                                                      check=False).split(),
                    60, what=lambda c=caption: f"the window {c}:\n{demo.output()}")[0]
                    for caption in CAPTIONS]
                # As a user closes them: placed side by side, both clients
                # having found their server.
                enslab.wait_for(lambda: "demo: close both windows" in demo.output()
                                and demo.output().count("directory answered") >= 2, 60,
                                what=lambda: f"the windows placed and connected:\n{demo.output()}")
                for window in windows:
                    session.xdotool("windowfocus", "--sync", window)
                    session.xdotool("key", "Escape")
                try:
                    status = demo.wait(30)
                except subprocess.TimeoutExpired:
                    self.fail("the demo still runs 30 s after both windows closed:\n"
                              + "\n".join(left_running(demo.pid)) + "\n" + demo.output())
                self.assertEqual(status, 0, demo.output())
                self.assertIn("demo: all stopped\n", demo.output())
                self.assertEqual(left_running(demo.pid), [], demo.output())
            finally:
                # Whatever is left, for the next test's sake.
                for line in left_running(demo.pid):
                    subprocess.run(["kill", "-KILL", line.split()[1]], capture_output=True)

    def test_closing_both_windows_ends_the_demo(self):
        self.close_both_windows()

    @unittest.skipUnless(os.geteuid() == 0, "two segments need root")
    def test_closing_both_windows_ends_the_demo_of_two_segments(self):
        self.close_both_windows("--segments")


if __name__ == "__main__":
    enslab.ensure_in_lab()
    unittest.main()
