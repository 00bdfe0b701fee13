#!/usr/bin/python3
"""Varnel and Ostrum on one side, Debian's mosquitto and its command-line
clients on the other, the real ens-server bridging them (--mqtt) in the lab:
a slider moved in Varnel shows up in mosquitto_sub, and mosquitto_pub's
message in Ostrum's value box.

Hosts: ens-server and the broker on 127.0.0.1, Varnel on 127.0.0.2,
Ostrum on 127.0.0.3.
"""

import os
import socket
import sys
import unittest

sys.dont_write_bytecode = True  # no caches beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enslab  # noqa: E402
from test_notification import HUMIDITY, HUMIDITY_BUTTON, TEMPERATURE, LabTest  # noqa: E402

enslab.ensure_in_lab()


def listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


class SliderToMqtt(LabTest):

    def test_varnel_reaches_mosquitto_sub_and_mosquitto_pub_reaches_ostrum(self):
        s = self.session
        conf = os.path.join(s.dir, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("user root\nlistener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n")
        s.start("mosquitto", argv=[enslab.peer_program("mosquitto"), "-c", conf])
        enslab.wait_for(lambda: listening(1883), 10, what="mosquitto listening")
        watcher = s.start("mosquitto_sub", argv=["mosquitto_sub", "-h", "127.0.0.1", "-t", "ens/#", "-v"])

        server, varnel, (ostrum,) = self.start_connected(server_args=["--mqtt", "mqtt://127.0.0.1:1883"])
        enslab.wait_for(lambda: "mqtt: link up" in server.output(), 10, what="the bridge's link")

        self.move(varnel, TEMPERATURE, "Right")
        self.wait_published(varnel, "TemperatureChange", "51")
        enslab.wait_for(lambda: "ens/TemperatureChange 51" in watcher.output().splitlines(), 10,
                        what=lambda: f"mosquitto_sub's line: {watcher.output()!r}")

        self.click(ostrum, HUMIDITY_BUTTON)
        # Until the subscription is in place, a message reaches no one.
        def shown():
            pub = s.start("mosquitto_pub", argv=["mosquitto_pub", "-h", "127.0.0.1", "-t", "ens/HumidityChange",
                                                 "-m", "40"])
            pub.wait(10)
            return ostrum.edit_texts()[HUMIDITY] == "40"
        enslab.wait_for(shown, 20, interval=0.5, what=lambda: f"40 in Ostrum's Humidity box: {ostrum.edit_texts()}")
        self.wait_update(ostrum, "HumidityChange", "40")

        self.close_window(ostrum)
        self.close_window(varnel)


if __name__ == "__main__":
    unittest.main()
