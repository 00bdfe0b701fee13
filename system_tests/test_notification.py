#!/usr/bin/python3
"""Varnel, Ostrum and the real ens-server in the lab, driven by key presses
and read through the accessibility bus.

Hosts: ens-server on 127.0.0.1, Varnel on 127.0.0.2, Ostrum on 127.0.0.3
and up. Run one test: test_notification.py SliderToOstrum.test_...
"""

import os
import re
import signal
import sys
import time
import unittest

sys.dont_write_bytecode = True  # no caches beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enslab  # noqa: E402

enslab.ensure_in_lab()

RESOLVE_SENT = "Resolve message sent to Directory Service"
CONNECTED = "Connected to ENS server"
SENT = "Message sent to ENS Service"
SUBSCRIBE_T = "Subscribe to Temperature Change events"
UNSUBSCRIBE_T = "UnSubscribe to Temperature Change events"
SUBSCRIBE_H = "Subscribe to Humidity Change events"
UNSUBSCRIBE_H = "UnSubscribe to Humidity Change events"

# Template order of the controls, as the accessibility tree lists them.
DONE, TEMPERATURE_BUTTON, HUMIDITY_BUTTON, CLEAR = range(4)
TEMPERATURE, HUMIDITY = 0, 1  # sliders in Varnel, value boxes in Ostrum

UPDATE_LINE = re.compile(r"^Update received   Event:(\w+)   Value:(.*)$")
PUBLISH_LINE = re.compile(r"^Published Event:(\w+) Value:(.*)$")


def published(varnel, event=None):
    found = [m.groups() for m in map(PUBLISH_LINE.match, varnel.log()) if m]
    return [v for e, v in found if e == event] if event else found


def updates(ostrum, event=None):
    found = [m.groups() for m in map(UPDATE_LINE.match, ostrum.log()) if m]
    return [v for e, v in found if e == event] if event else found


def reply_line(server_host):
    return f"Resolve reply received 127.0.0.{server_host}:4000"


class LabTest(unittest.TestCase):
    """One lab, one display and one session bus per test."""

    def setUp(self):
        self.session = enslab.Session()
        self.addCleanup(self.session.close)

    def fail_report(self):
        return "\n" + self.session.report()

    def start_connected(self, consumers=(3,), server_args=()):
        """ens-server on host 1 (with server_args), Varnel on 2, Ostrum on
        each host given; returns them once every window shows the connection."""
        s = self.session
        server = s.ens_server(host=1, args=server_args)
        varnel = s.varnel(host=2)
        ostrums = [s.ostrum(host=h) for h in consumers]
        for window in [varnel] + ostrums:
            window.wait_log(CONNECTED, timeout=20)
            self.assertEqual(window.log()[:3], [RESOLVE_SENT, reply_line(1), CONNECTED],
                             window.process.name + self.fail_report())
        enslab.wait_for(lambda: varnel.sliders() == [(50, True), (50, True)], 10,
                        what=lambda: f"Varnel's sliders enabled at 50: {varnel.sliders()}")
        for ostrum in ostrums:
            enslab.wait_for(lambda: all(enabled for _, enabled in ostrum.buttons()), 10,
                            what="Ostrum's buttons enabled")
        return server, varnel, ostrums

    def click(self, ostrum, button, key="space"):
        """Tabs to one of Ostrum's buttons and presses it; returns once the
        toggle has been sent."""
        sent_before = ostrum.log().count(SENT)
        ostrum.tab_to("push button", button)
        ostrum.keys(key)
        ostrum.wait_log(SENT, count=sent_before + 1)

    def move(self, varnel, slider, *keys):
        """Key presses on one of Varnel's sliders; the caller waits for what
        they cause (a publish)."""
        varnel.tab_to("slider", slider)
        varnel.keys(*keys)

    def wait_published(self, varnel, event, value, count=1):
        varnel.wait_log(f"Published Event:{event} Value:{value}", count=count)

    def wait_update(self, ostrum, event, value, count=1):
        ostrum.wait_log(f"Update received   Event:{event}   Value:{value}", count=count)

    def close_window(self, window):
        window.keys("Escape")
        try:
            status = window.process.wait(15)
        except Exception:
            self.fail(f"{window.process.name} did not end on Escape" + self.fail_report())
        self.assertEqual(status, 0, window.process.name + self.fail_report())


class SliderToOstrum(LabTest):

    def test_slider_moves_reach_the_value_box(self):
        server, varnel, (ostrum,) = self.start_connected()
        self.assertEqual(ostrum.buttons()[TEMPERATURE_BUTTON], (SUBSCRIBE_T, True))
        self.assertEqual(ostrum.edit_texts(), ["", ""])
        self.assertEqual(published(varnel), [], "nothing is published at 50/50")

        self.click(ostrum, TEMPERATURE_BUTTON)
        self.assertEqual(ostrum.buttons()[TEMPERATURE_BUTTON][0], UNSUBSCRIBE_T)

        # Each key, the value that Varnel publishes and Ostrum shows.
        cases = [
            (("Right",), "51"),
            (("End",), "100"),
            (("Left",), "99"),
            (("Home",), "0"),
            (("Right",), "1"),
            (("Left",), "0"),   # back to a value published before
        ]
        for keys, value in cases:
            with self.subTest(keys=keys, value=value):
                count = published(varnel, "TemperatureChange").count(value) + 1
                self.move(varnel, TEMPERATURE, *keys)
                self.wait_published(varnel, "TemperatureChange", value, count)
                self.wait_update(ostrum, "TemperatureChange", value, count)
                enslab.wait_for(lambda: ostrum.edit_texts()[TEMPERATURE] == value, 5,
                                what=lambda: f"{value} in the Temperature box: {ostrum.edit_texts()}")

        # A burst: every position taken is published, one per pause, the
        # last one carrying where the slider stopped.
        before = len(published(varnel))
        self.move(varnel, TEMPERATURE, *["Right"] * 6)
        self.wait_published(varnel, "TemperatureChange", "6")
        burst = [v for _, v in published(varnel)[before:]]
        self.assertLessEqual(len(burst), 6, burst)
        self.assertEqual(burst[-1], "6", burst)
        self.assertEqual(burst, sorted(burst, key=int), burst)
        self.wait_update(ostrum, "TemperatureChange", "6")
        enslab.wait_for(lambda: ostrum.edit_texts()[TEMPERATURE] == "6", 5, what="6 in the box")

        # Humidity is published but Ostrum did not subscribe to it; a later
        # Temperature change, delivered after it in publish order, shows that
        # no Humidity update is on its way.
        self.move(varnel, HUMIDITY, "Right")
        self.wait_published(varnel, "HumidityChange", "51")
        self.move(varnel, TEMPERATURE, "Right")
        self.wait_published(varnel, "TemperatureChange", "7")
        self.wait_update(ostrum, "TemperatureChange", "7")

        # Ostrum showed exactly what Varnel published, in order.
        self.assertEqual(updates(ostrum),
                         [("TemperatureChange", v) for v in published(varnel, "TemperatureChange")],
                         self.fail_report())
        self.assertEqual(ostrum.edit_texts(), ["7", ""])
        self.assertEqual(varnel.sliders(), [(7, True), (51, True)])

        self.close_window(ostrum)
        self.close_window(varnel)

    def test_subscribe_and_unsubscribe(self):
        server, varnel, (ostrum,) = self.start_connected()

        self.click(ostrum, TEMPERATURE_BUTTON, "space")
        self.click(ostrum, HUMIDITY_BUTTON, "Return")  # Enter clicks the focused button
        self.assertEqual([c for c, _ in ostrum.buttons()[1:3]], [UNSUBSCRIBE_T, UNSUBSCRIBE_H])
        self.assertEqual(ostrum.log().count(SENT), 2)

        self.move(varnel, TEMPERATURE, "Right")
        self.wait_published(varnel, "TemperatureChange", "51")
        self.move(varnel, HUMIDITY, "Left")
        self.wait_published(varnel, "HumidityChange", "49")
        enslab.wait_for(lambda: ostrum.edit_texts() == ["51", "49"], 5,
                        what=lambda: f"both values shown: {ostrum.edit_texts()}")

        # Unsubscribing empties the box at once and stops the updates.
        self.click(ostrum, TEMPERATURE_BUTTON)
        self.assertEqual(ostrum.buttons()[TEMPERATURE_BUTTON][0], SUBSCRIBE_T)
        self.assertEqual(ostrum.edit_texts(), ["", "49"])
        self.move(varnel, TEMPERATURE, "Right")
        self.wait_published(varnel, "TemperatureChange", "52")
        self.move(varnel, HUMIDITY, "Left")  # after it in publish order
        self.wait_published(varnel, "HumidityChange", "48")
        self.wait_update(ostrum, "HumidityChange", "48")
        self.assertNotIn("52", updates(ostrum, "TemperatureChange"), self.fail_report())
        self.assertEqual(ostrum.edit_texts(), ["", "48"])

        # Unsubscribe Humidity too: nothing of either event comes any more.
        self.click(ostrum, HUMIDITY_BUTTON)
        self.assertEqual([c for c, _ in ostrum.buttons()[1:3]], [SUBSCRIBE_T, SUBSCRIBE_H])
        self.assertEqual(ostrum.edit_texts(), ["", ""])
        lines = len(ostrum.log())
        self.move(varnel, TEMPERATURE, "Right")
        self.wait_published(varnel, "TemperatureChange", "53")
        self.move(varnel, HUMIDITY, "Left")
        self.wait_published(varnel, "HumidityChange", "47")
        time.sleep(1.5)  # the span watched: six receive ticks in which nothing may show
        self.assertEqual(len(ostrum.log()), lines, self.fail_report())

        # Subscribing again brings the next change.
        self.click(ostrum, TEMPERATURE_BUTTON)
        self.move(varnel, TEMPERATURE, "Right")
        self.wait_published(varnel, "TemperatureChange", "54")
        self.wait_update(ostrum, "TemperatureChange", "54")
        enslab.wait_for(lambda: ostrum.edit_texts() == ["54", ""], 5, what="54 shown")
        self.assertEqual(updates(ostrum), [("TemperatureChange", "51"), ("HumidityChange", "49"),
                                           ("HumidityChange", "48"), ("TemperatureChange", "54")])
        self.assertEqual(ostrum.log().count(SENT), 5)

        self.close_window(ostrum)
        self.close_window(varnel)


class SeveralConsumers(LabTest):

    def test_each_host_gets_what_it_subscribed(self):
        hosts = (3, 4, 5)
        server, varnel, ostrums = self.start_connected(consumers=hosts)
        temperature_only, humidity_only, both = ostrums
        self.click(temperature_only, TEMPERATURE_BUTTON)
        self.click(humidity_only, HUMIDITY_BUTTON)
        self.click(both, TEMPERATURE_BUTTON)
        self.click(both, HUMIDITY_BUTTON)

        steps = [(TEMPERATURE, "Right", "TemperatureChange", "51"),
                 (HUMIDITY, "Right", "HumidityChange", "51"),
                 (TEMPERATURE, "End", "TemperatureChange", "100"),
                 (HUMIDITY, "Home", "HumidityChange", "0"),
                 (TEMPERATURE, "Left", "TemperatureChange", "99")]
        for slider, key, event, value in steps:
            self.move(varnel, slider, key)
            self.wait_published(varnel, event, value)
        sent = [(e, v) for _, _, e, v in steps]

        expected = {
            temperature_only: [u for u in sent if u[0] == "TemperatureChange"],
            humidity_only: [u for u in sent if u[0] == "HumidityChange"],
            both: sent,
        }
        for ostrum, wanted in expected.items():
            enslab.wait_for(lambda: len(updates(ostrum)) >= len(wanted), 10,
                            what=lambda: f"updates on host {ostrum.process.host}: {updates(ostrum)}")
        time.sleep(1.0)  # the span watched: four more ticks, in which anything misrouted would show
        for ostrum, wanted in expected.items():
            with self.subTest(host=ostrum.process.host):
                self.assertEqual(updates(ostrum), wanted, self.fail_report())
        self.assertEqual(temperature_only.edit_texts(), ["99", ""])
        self.assertEqual(humidity_only.edit_texts(), ["", "0"])
        self.assertEqual(both.edit_texts(), ["99", "0"])

        # Each client asked the directory from its own host's address.
        log = server.output()
        for host in (2,) + hosts:
            self.assertIn(f"directory answered 127.0.0.{host}:8002", log)

        for window in ostrums + [varnel]:
            self.close_window(window)


class ServerGone(LabTest):

    def test_clients_when_the_server_is_stopped(self):
        self.server_goes_away(signal.SIGTERM, expected_status=0)

    def test_clients_when_the_server_is_killed(self):
        # The kernel closes a killed server's connections in order too.
        self.server_goes_away(signal.SIGKILL, expected_status=-signal.SIGKILL)

    def server_goes_away(self, sig, expected_status):
        server, varnel, (ostrum,) = self.start_connected()
        self.click(ostrum, TEMPERATURE_BUTTON)
        self.move(varnel, TEMPERATURE, "Right")
        self.wait_update(ostrum, "TemperatureChange", "51")

        server.stop(sig)
        self.assertEqual(server.popen.returncode, expected_status, self.fail_report())

        # The server closed its side in order: Ostrum stays open and silent.
        ostrum_lines = ostrum.log()
        time.sleep(1.5)  # the span watched: six receive ticks, Ostrum silent and open
        self.assertTrue(ostrum.process.alive(), self.fail_report())
        self.assertEqual(ostrum.log(), ostrum_lines)
        self.assertEqual(ostrum.buttons()[TEMPERATURE_BUTTON], (UNSUBSCRIBE_T, True))

        # Varnel stays up and silent: the first record after the close still
        # leaves (the stack takes it, the peer answers with a reset); every
        # later one fails without a word.
        varnel_lines = len(varnel.log())
        for key in ["Right", "Right", "Left", "End", "Home"]:
            self.move(varnel, TEMPERATURE, key)
            time.sleep(0.4)  # the keys' pace: each past the 200 ms pause after a publish
        time.sleep(0.5)  # the span watched: a last publish would have been tried and logged
        self.assertTrue(varnel.process.alive(), "Varnel ended" + self.fail_report())
        after = varnel.log()[varnel_lines:]
        self.assertLessEqual(len(after), 1, after)
        self.assertTrue(all(PUBLISH_LINE.match(line) for line in after), after)
        self.assertEqual(varnel.sliders()[TEMPERATURE], (0, True))

        # A later subscribe click meets the reset: Ostrum ends.
        ostrum.tab_to("push button", HUMIDITY_BUTTON)
        ostrum.keys("space")
        try:
            status = ostrum.process.wait(10)
        except Exception:
            self.fail("Ostrum did not end on the reset" + self.fail_report())
        self.assertEqual(status, 0, self.fail_report())

        self.assertTrue(varnel.process.alive(), self.fail_report())
        self.close_window(varnel)


if __name__ == "__main__":
    unittest.main(verbosity=2, warnings=False)  # keeps enslab's filters
