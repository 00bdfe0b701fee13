"""tools/install-deps on a machine whose dpkg has never known a package.

Each test runs the script in a private mount namespace where dpkg's status
file is a copy without the qt6-base-dev stanza, as on a fresh machine, with
apt-get, apt and sudo replaced by shims that only record their arguments:
nothing is installed. ENS_INSTALL_DEPS names another script to try (an old
version, say).
"""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.environ.get("ENS_INSTALL_DEPS") or os.path.join(ROOT, "tools", "install-deps")
STATUS = "/var/lib/dpkg/status"
PEERS = ("chrony", "mosquitto", "nats-server")

RECORDER = """#!/bin/sh
echo "$(basename "$0") $*" >> "{log}"
"""
FAILING_DPKG_QUERY = """#!/bin/sh
echo "dpkg-query: error: the status database is locked" >&2
exit 2
"""


def status_without(package):
    """dpkg's status file without the stanza of one package."""
    with open(STATUS, encoding="utf-8") as f:
        stanzas = f.read().split("\n\n")
    kept = [s for s in stanzas if not s.lstrip("\n").startswith(f"Package: {package}\n")]
    return "\n\n".join(kept)


class FreshDpkgTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ens-install-deps-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.log = os.path.join(self.dir, "calls")
        self.shims = os.path.join(self.dir, "shims")
        os.mkdir(self.shims)
        for name in ("apt-get", "apt", "sudo"):
            self.shim(name, RECORDER.format(log=self.log))
        self.status = os.path.join(self.dir, "status")
        with open(self.status, "w", encoding="utf-8") as f:
            f.write(status_without("qt6-base-dev"))
        # The peers count as unpacked already, at the version apt offers,
        # so that the script asks for nothing but packages.
        self.peers = os.path.join(self.dir, "peers")
        os.mkdir(self.peers)
        policy = subprocess.run(["apt-cache", "policy", *PEERS], capture_output=True,
                                text=True, check=True).stdout
        versions = [line.split()[1] for line in policy.splitlines() if "Candidate:" in line]
        self.assertEqual(len(versions), len(PEERS), policy)
        for peer, version in zip(PEERS, versions):
            with open(os.path.join(self.peers, f".unpacked-{peer}"), "w", encoding="utf-8") as f:
                f.write(version + "\n")

    def shim(self, name, text):
        path = os.path.join(self.shims, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def install_deps(self):
        """Runs the script with the copy over dpkg's status file."""
        unshare = ["unshare", "-m", "--propagation", "private"]
        if os.geteuid() != 0:
            unshare.insert(1, "-r")
        env = dict(os.environ, PATH=f"{self.shims}:{os.environ['PATH']}",
                   ENS_PEERS_DIR=self.peers)
        result = subprocess.run(
            unshare + ["sh", "-c", 'mount --bind "$0" /var/lib/dpkg/status && exec "$@"',
                       self.status, "bash", SCRIPT],
            capture_output=True, text=True, timeout=120, env=env)
        calls = []
        if os.path.exists(self.log):
            with open(self.log, encoding="utf-8") as f:
                calls = f.read().splitlines()
        return result, calls

    def test_a_package_dpkg_never_knew_is_installed(self):
        result, calls = self.install_deps()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("install-deps: installing qt6-base-dev\n", result.stdout)
        installs = [c for c in calls if c.startswith("apt-get ") and " install " in c]
        self.assertEqual(len(installs), 1, calls)
        words = installs[0].split()
        packages = [w for w in words[words.index("install") + 1:] if not w.startswith("-")]
        # Only what is missing.
        self.assertEqual(packages, ["qt6-base-dev"], installs[0])

    def test_a_failing_query_stops_it_with_a_clear_message(self):
        self.shim("dpkg-query", FAILING_DPKG_QUERY)
        result, calls = self.install_deps()
        self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(
            "install-deps: cannot ask dpkg which packages are installed (dpkg-query exit status 2)",
            result.stderr)
        self.assertNotIn("present", result.stdout)
        self.assertEqual([c for c in calls if " install " in c], [])


if __name__ == "__main__":
    unittest.main()
