"""Every developer tool and benchmark answers --help with its usage on
standard output and exit status 0, and does nothing else: the programs a
tool would go on to run (the build, ctest, apt, a fresh root, a display)
are replaced by shims that only record that they were called.

ENS_BUILD_DIR names the build whose benchmarks are asked.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("ENS_BUILD_DIR", os.path.join(ROOT, "build"))
PYTHON = "/usr/bin/python3"

# What a tool would run once past its arguments.
SHIMMED = ("cmake", "ctest", "ninja", "cpack", "apt-get", "apt", "sudo", "dpkg-query",
           "dpkg-buildflags", "mmdebstrap", "systemd-nspawn", "nsenter", "unshare", "Xvfb",
           "xvfb-run", "convert", "clang", "clang++", "taskset")
RECORDER = """#!/bin/sh
echo "$(basename "$0") $*" >> "{log}"
"""

# The command, and a line its usage must hold.
TOOLS = [
    (["tools/test"], "tools/test [--sanitize | --tsan] [--werror]"),
    (["tools/fresh-check"], "tools/fresh-check [ctest args...]"),
    (["tools/fuzz"], "tools/fuzz [--seconds N] [--jobs N]"),
    (["tools/demo"], "tools/demo [--no-build] [--build-dir DIR] [--segments]"),
    (["tools/install-deps"], "tools/install-deps [--demo | --ci | --help]"),
    (["tools/systemd-check"], "tools/systemd-check [--build-dir DIR]"),
    (["tools/screenshots"], "tools/screenshots [--build-dir DIR] [--out DIR]"),
    (["lab/lab"], "lab run [--host N] [--name NAME] [--segments S] -- CMD..."),
    (["packaging/build-debs"], "packaging/build-debs [DIR [CMAKE-ARGS...]]"),
    (["packaging/make-icons"], "packaging/make-icons [--help]"),
    ([".ci/run"], ".ci/run [--help]"),
    (["bench/ostrum_bench.sh"], "bench/ostrum_bench.sh [BUILD_DIR] [--xvfb]"),
    (["bench/varnel_bench.sh"], "bench/varnel_bench.sh [BUILD_DIR] [IDLE_SECONDS]"),
    ([PYTHON, "bench/e2e_latency.py"], "usage: e2e_latency.py"),
    ([PYTHON, "bench/federation_segments.py"], "[--delay MS+JITTER]"),
    ([PYTHON, "bench/live_view_latency.py"], "usage: live_view_latency.py"),
    ([PYTHON, "bench/live_view_memory.py"], "usage: live_view_memory.py"),
    ([PYTHON, "bench/retained_memory.py"], "usage: retained_memory.py"),
    ([PYTHON, "bench/state_store.py"], "usage: state_store.py"),
    ([PYTHON, "bench/scrape_load.py"], "python3 bench/scrape_load.py build/ens_server/ens-server"),
    ([PYTHON, "bench/server_memory.py"], "python3 bench/server_memory.py build/ens_server/ens-server"),
    ([f"{BUILD}/bench/ens_access_rules_bench"], "usage: ens_access_rules_bench [RULES_FILE] [CHECKS]"),
    ([f"{BUILD}/bench/ens_fanout_bench"], "usage: ens_fanout_bench [--cores 1,2,4,8]"),
    ([f"{BUILD}/bench/ens_federation_bench"], "usage: ens_federation_bench [--key] [N...]"),
    ([f"{BUILD}/bench/ens_segment_load"], "ens_segment_load --watch NAME"),
    ([f"{BUILD}/bench/ens_newcomer_bench"], "usage: ens_newcomer_bench [--threads N]"),
    ([f"{BUILD}/bench/ostrum_bench"], "usage: ostrum_bench [--idle-seconds N]"),
]


class Help(unittest.TestCase):
    def test_each_tool_answers_help_with_its_usage_alone(self):
        folder = tempfile.mkdtemp(prefix="ens-help-")
        self.addCleanup(shutil.rmtree, folder, True)
        log = os.path.join(folder, "calls")
        shims = os.path.join(folder, "shims")
        os.mkdir(shims)
        for name in SHIMMED:
            path = os.path.join(shims, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(RECORDER.format(log=log))
            os.chmod(path, 0o755)
        env = dict(os.environ, PATH=f"{shims}:{os.environ['PATH']}", ENS_BUILD_DIR=BUILD)
        for command, usage in TOOLS:
            for spelling in ("--help", "-h"):
                with self.subTest(command=command[-1], spelling=spelling):
                    result = subprocess.run([*command, spelling], cwd=ROOT, env=env,
                                            capture_output=True, text=True, timeout=30)
                    self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
                    self.assertIn(usage, result.stdout)
                    calls = open(log, encoding="utf-8").read() if os.path.exists(log) else ""
                    self.assertEqual(calls, "", "it went on to run these")


if __name__ == "__main__":
    unittest.main()
