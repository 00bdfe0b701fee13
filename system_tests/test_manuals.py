#!/usr/bin/python3
"""The installed manual pages against the installed programs: the options
each page lists are the ones its program's --help lists, each help and
version spelling works, the exit status of each bad input is one the
page lists, the metrics ens-server(8) and the README list are those
the server serves, and the README's /events sample starts as the stream
does.

Run one test: test_manuals.py ManPages.test_...
"""

import gzip
import json
import os
import re
import shlex
import socket
import subprocess
import sys
import unittest
import urllib.request

sys.dont_write_bytecode = True  # no caches beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enslab  # noqa: E402

enslab.ensure_in_lab()

PAGES = {"ens-server": 8, "ens-pub": 1, "ens-sub": 1, "varnel": 1, "ostrum": 1, "timeclient": 1}
# timeclient takes one operand and no option: "--help" is a bad index to it.
WITHOUT_OPTIONS = {"timeclient"}

# Macros whose arguments alternate fonts and are joined without blanks.
ALTERNATING = {"BR", "RB", "BI", "IB", "IR", "RI"}
OPTION = r"--?[A-Za-z][A-Za-z0-9-]*"


def run(name, args, stdin=""):
    """One run of an installed program without a display: (status, stdout, stderr)."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    result = subprocess.run([enslab.program(name), *args], input=stdin.encode(), capture_output=True,
                            env=env, timeout=60)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def plain(roff_line):
    """A roff text line or font macro line as the text it shows."""
    if roff_line.startswith("."):
        macro, _, rest = roff_line[1:].partition(" ")
        words = shlex.split(rest.replace("\\", "\\\\"))
        roff_line = ("" if macro in ALTERNATING else " ").join(words)
    text = re.sub(r"\\f(\[[^]]*\]|.)", "", roff_line)
    return text.replace("\\-", "-").replace("\\,", "").replace("\\/", "").replace("\\&", "").replace("\\e", "\\")


def page_lines(name):
    path = os.path.join(os.environ["ENS_MAN_DIR"], f"man{PAGES[name]}", f"{name}.{PAGES[name]}.gz")
    with gzip.open(path, "rt") as f:
        return f.read().splitlines()


def page_section(name, heading):
    """The text of one .SH section of the installed page."""
    lines = page_lines(name)
    start = lines.index(f".SH {heading}")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith(".SH")), len(lines))
    return "\n".join(plain(line) for line in lines[start + 1:end])


def page_entries(name):
    """(heading, tag text, body text) of every .TP entry of the installed
    page; the heading is the .SH or .SS it stands under, the body the text
    up to the next entry, paragraph or heading, its lines joined by blanks."""
    lines = page_lines(name)
    entries, heading, body = [], "", None
    for i, line in enumerate(lines):
        if line.startswith((".SH", ".SS", ".TP", ".PP")):
            body = None
        if line.startswith((".SH", ".SS")):
            heading = plain(line.split(None, 1)[1]).strip('"').rstrip(":")
        elif line == ".TP" and i + 1 < len(lines):
            body = []
            entries.append((heading, plain(lines[i + 1]), body))
        elif body is not None and i > 0 and lines[i - 1] != ".TP":
            body.append(plain(line))
    return [(heading, tag, " ".join(" ".join(body).split())) for heading, tag, body in entries]


def page_tags(name):
    return [(heading, tag) for heading, tag, _ in page_entries(name)]


def page_options(name):
    return {option for _, tag in page_tags(name) for option in re.findall(rf"(?:^|, )({OPTION})", tag)}


def page_statuses(name):
    return {int(tag) for heading, tag in page_tags(name) if heading.upper() == "EXIT STATUS" and tag.isdigit()}


def help_options(name):
    """The options of the lines that start an entry of --help's list."""
    if name in WITHOUT_OPTIONS:
        return set()
    status, out, err = run(name, ["--help"])
    assert (status, err) == (0, ""), (name, status, err)
    entries = [line.strip().split("  ")[0] for line in out.splitlines() if re.match(r"^ {2}-\S", line)]
    return {option for entry in entries for option in re.findall(rf"(?:^|, )({OPTION})", entry)}


def help_entries(name):
    """{spellings and argument: help words} of --help's list, as "--name ARG"
    (or "-h, --help") against the entry's lines joined by blanks."""
    status, out, err = run(name, ["--help"])
    assert (status, err) == (0, ""), (name, status, err)
    entries, words = {}, None
    for line in out.splitlines():
        if re.match(r"^ {2}-\S", line):
            head, _, rest = line.strip().partition("  ")
            words = entries.setdefault(head, [])
            words.append(rest)
        elif words is not None and line.startswith(" " * 25):
            words.append(line)
        else:
            words = None
    return {head: " ".join(" ".join(words).split()) for head, words in entries.items()}


def default_of(words):
    """What an option's words say of its default: ("value", V) for
    "(default V)" or "(default V;", else the kind of words it uses."""
    value = re.search(r"\(default (\S+?)[;)]", words)
    if value:
        return ("value", value.group(1))
    for kind, pattern in (("the most", r"\(default and most:"), ("described", r"\bdefault:"),
                          ("off", r"\boff by default\b")):
        if re.search(pattern, words, re.IGNORECASE):
            return (kind, None)
    return None


# The default --max-connections, as ens-server takes it (the connection-limit
# test in ens_server/tests/command_line_test.cpp measures it).
CONNECTION_LIMIT = "the open-file limit less 16, and 3 more for each thread past the first"


METRIC = r"(?:ens|process)_[a-z_]+"


class ManPages(enslab.ProcessTest):

    def test_ens_server_page_has_each_option_of_the_table_with_its_argument_and_default(self):
        # The help is the option table's own rendering.
        table = {head: default_of(words) for head, words in help_entries("ens-server").items()}
        page = {tag: default_of(body) for heading, tag, body in page_entries("ens-server") if heading == "OPTIONS"}
        self.assertEqual(set(page), set(table), "options and their arguments")
        for option, default in table.items():
            with self.subTest(option=option):
                self.assertEqual(page[option], default)
        self.assertIn(("value", "8008"), table.values(), "the defaults were found at all")

    def test_the_connection_limit_is_worded_as_the_server_takes_it(self):
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ens_server", "README.md")
        with open(readme) as f:
            readme_text = " ".join(f.read().split())
        page = {tag: body for _, tag, body in page_entries("ens-server")}
        for where, text in (("--help", help_entries("ens-server")["--max-connections N"]),
                            ("ens-server(8)", page["--max-connections N"]), ("ens_server/README.md", readme_text)):
            with self.subTest(where=where):
                self.assertIn(CONNECTION_LIMIT, text)

    def test_each_page_lists_the_options_of_its_programs_help(self):
        for name in PAGES:
            with self.subTest(program=name):
                self.assertEqual(page_options(name), help_options(name))

    def test_help_and_version_answer_in_every_spelling_help_lists(self):
        expected = {"--help": ["ens-server", "ens-pub", "ens-sub", "varnel", "ostrum"],
                    "-h": ["ens-server", "ens-pub", "ens-sub"],
                    "--version": ["ens-server", "ens-pub", "ens-sub", "varnel", "ostrum"],
                    "-V": ["ens-server", "ens-pub", "ens-sub"]}
        for spelling, names in expected.items():
            for name in PAGES:
                with self.subTest(program=name, option=spelling):
                    self.assertEqual(spelling in help_options(name), name in names, "listed in --help")
                    if name in names:
                        long_form = "--help" if spelling in ("-h", "--help") else "--version"
                        status, out, err = run(name, [spelling])
                        self.assertEqual((status, err), (0, ""))
                        self.assertEqual(out, run(name, [long_form])[1])

    def test_the_status_of_each_bad_input_is_in_its_page(self):
        # Something holds the ENS port, as another program on a server might.
        held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        held.bind(("127.0.0.1", 4000))
        held.listen()
        self.addCleanup(held.close)
        cases = [
            # (program, arguments, standard input, status)
            ("ens-server", ["--bogus"], "", 64),
            ("ens-server", ["--threads", "0"], "", 64),
            ("ens-server", ["--no-directory", "--bind", "127.0.0.1"], "", 69),
            ("ens-pub", ["--bogus"], "", 64),
            ("ens-pub", ["--server", "127.0.0.1:4000", "--timeout", "0.5"], "TemperatureChange " + "v" * 50 + "\n", 65),
            ("ens-pub", ["--server", "127.0.0.1:4001", "TemperatureChange", "1"], "", 69),
            ("ens-sub", ["--count", "0", "TemperatureChange"], "", 64),
            ("ens-sub", ["--server", "127.0.0.1:4001", "TemperatureChange"], "", 69),
            ("timeclient", [], "", 255),
            ("timeclient", ["1", "2"], "", 255),
            ("timeclient", ["abc"], "", 254),
            ("timeclient", ["99"], "", 254),
            ("timeclient", ["--help"], "", 254),
        ]
        for name, args, stdin, status in cases:
            with self.subTest(program=name, args=args):
                self.assertEqual(run(name, args, stdin)[0], status)
                self.assertIn(status, page_statuses(name))

    def test_the_metrics_the_page_and_the_readme_list_are_those_served(self):
        # Every option that adds metrics of its own; nothing listens for the
        # federation or the broker, which the server tries again and again
        # meanwhile.
        server = self.start("ens-server", [enslab.program("ens-server"), "--bind", "127.0.0.1",
                                           "--metrics", "127.0.0.1:9100", "--retain",
                                           "--state-dir", os.path.join(self.dir, "state"),
                                           "--federation", "nats://127.0.0.1:4222",
                                           "--mqtt", "mqtt://127.0.0.1:1883",
                                           "--http", "127.0.0.1:8080"])
        enslab.wait_for(lambda: "ens-server: ready" in server.output() or not server.alive(), 20,
                        what="ens-server to get ready")
        with urllib.request.urlopen("http://127.0.0.1:9100/metrics", timeout=10) as answer:
            text = answer.read().decode()
        served = {re.match(METRIC, line).group(0) for line in text.splitlines()
                  if line and not line.startswith("#")}
        self.assertIn("ens_federation_link_up", served)
        self.assertIn("ens_mqtt_link_up", served)
        with open(os.path.join(enslab.ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        readme = readme[readme.index("## Inside a running ens-server: metrics"):]
        readme = readme[:readme.index("\n## ")]
        for doc, listed in (("ens-server(8)", set(re.findall(METRIC, page_section("ens-server", "METRICS")))),
                            ("README.md", set(re.findall(rf"`({METRIC})", readme)))):
            with self.subTest(doc=doc):
                self.assertEqual(listed, served)

    def test_the_readmes_events_sample_starts_as_the_stream_does(self):
        server = self.start("ens-server", [enslab.program("ens-server"), "--bind", "127.0.0.1",
                                           "--http", "127.0.0.1:8080"])
        enslab.wait_for(lambda: "ens-server: ready" in server.output() or not server.alive(), 20,
                        what="ens-server to get ready")
        self.assertEqual(run("ens-pub", ["--server", "127.0.0.1:4000", "TemperatureChange", "42"])[0], 0)
        with open(os.path.join(enslab.ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        block = readme[readme.index("curl -sN http://127.0.0.1:8080/events\n"):]
        block = block[:block.index("```")].splitlines()[1:]
        sample = [line[2:] if line.startswith("# ") else line.lstrip("#") for line in block]
        stream = []
        with urllib.request.urlopen("http://127.0.0.1:8080/events", timeout=10) as events:
            # Up to the first names event, which may follow a few of the server's.
            while "event: names" not in stream[-3:-1]:
                stream.append(events.readline().decode().rstrip("\n"))

        def shape(line):
            """A line as what it is: its field, the event or delay it names,
            or the keys of the JSON it carries."""
            field, _, value = line.partition(": ")
            if field != "data":
                return line
            data = json.loads(value)
            return field, sorted((data[0] if isinstance(data, list) else data).keys())

        at_names = stream.index("event: names")
        self.assertEqual([shape(line) for line in sample[:5]], [shape(line) for line in stream[:5]])
        self.assertEqual([shape(line) for line in sample[5:]],
                         [shape(line) for line in stream[at_names:at_names + 2]])


if __name__ == "__main__":
    unittest.main()
