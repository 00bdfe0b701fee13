#!/usr/bin/python3
"""Varnel on one segment and Ostrum on another, each segment with its own
ens-server and Directory Service, the two servers federated through three
nats-server nodes on the lab's backbone (lab run --segments 2, as root).

Run one test: test_federation.py AcrossSegments.test_...
"""

import os
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no caches beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enslab  # noqa: E402

if os.environ.get("LAB_NETNS") != "1" and os.geteuid() == 0:
    os.execv(enslab.LAB, [enslab.LAB, "run", "--segments", "2", "--", sys.executable] + sys.argv)

from test_notification import (CONNECTED, RESOLVE_SENT, TEMPERATURE, TEMPERATURE_BUTTON,  # noqa: E402
                               LabTest, published, updates)


class AcrossSegments(LabTest):

    def setUp(self):
        if os.environ.get("LAB_SEGMENTS") != "2":
            self.skipTest("segments need root (lab run --segments)")
        super().setUp()

    def test_varnel_on_one_segment_reaches_ostrum_on_another(self):
        s = self.session
        nats = enslab.peer_program("nats-server")
        routes = "nats://127.0.0.1:6221,nats://127.0.0.1:6222,nats://127.0.0.1:6223"
        for node in (1, 2, 3):
            s.start(f"nats{node}", argv=[nats, "-a", "0.0.0.0", "-p", f"422{node}", "-n", f"n{node}",
                                          "--cluster_name", "ens-system", "--cluster",
                                          f"nats://127.0.0.1:622{node}", "--routes", routes])
        # The federation's key, made as an operator makes it.
        key = os.path.join(s.dir, "federation.key")
        with open(key, "w") as file:
            subprocess.run(["openssl", "rand", "-hex", "32"], stdout=file, check=True)
        os.chmod(key, 0o600)
        # Each server knows the one node its segment's link leads to.
        servers = [s.ens_server(host=1, segment=segment,
                                args=["--federation", f"nats://10.0.{segment}.1:422{segment}", "--federation-key", key])
                   for segment in (1, 2)]
        for server in servers:
            enslab.wait_for(lambda: "federation: link up" in server.output(), 20,
                            what=lambda: "the federation link:\n" + server.output())
            self.assertIn("sealed with the federation key", server.output())
        varnel = s.varnel(host=2, segment=1)
        ostrum = s.ostrum(host=3, segment=2)
        for window in (varnel, ostrum):
            window.wait_log(CONNECTED, timeout=20)
            self.assertEqual(window.log()[:3],
                             [RESOLVE_SENT, "Resolve reply received 127.0.0.1:4000", CONNECTED],
                             window.process.name + self.fail_report())
        # Each client found its own segment's server: a broadcast stays in its segment.
        self.assertIn("directory answered 127.0.0.2:8002", servers[0].output())
        self.assertNotIn("127.0.0.3:8002", servers[0].output())
        self.assertIn("directory answered 127.0.0.3:8002", servers[1].output())
        self.assertNotIn("127.0.0.2:8002", servers[1].output())
        enslab.wait_for(lambda: varnel.sliders() == [(50, True), (50, True)], 10, what="Varnel's sliders")
        enslab.wait_for(lambda: all(enabled for _, enabled in ostrum.buttons()), 10, what="Ostrum's buttons")

        self.click(ostrum, TEMPERATURE_BUTTON)
        # The interest crosses the cluster in moments; a bounded wait, no figure.
        for _ in range(20):
            self.move(varnel, TEMPERATURE, "Right")
            try:
                enslab.wait_for(lambda: updates(ostrum, "TemperatureChange"), 1)
                break
            except TimeoutError:
                continue
        first = updates(ostrum, "TemperatureChange")
        self.assertTrue(first, "no update crossed the segments" + self.fail_report())

        for keys in (("End",), ("Left",), ("Home",)):
            self.move(varnel, TEMPERATURE, *keys)
        self.wait_published(varnel, "TemperatureChange", "0")
        self.wait_update(ostrum, "TemperatureChange", "0")
        sent = published(varnel, "TemperatureChange")
        # Once across, every value arrives once, in Varnel's order.
        self.assertEqual(updates(ostrum, "TemperatureChange"), sent[sent.index(first[0]):], self.fail_report())
        enslab.wait_for(lambda: ostrum.edit_texts()[TEMPERATURE] == "0", 5, what="0 in the box")

        self.close_window(ostrum)
        self.close_window(varnel)


if __name__ == "__main__":
    unittest.main()
