"""The Debian packages as a user and Debian's tools see them.

ENS_DEBS_DIR holds the .deb files that packaging/build-debs made. Each test
unpacks them (dpkg -x) into a scratch root of its own, then checks them with
lintian, man, systemd-analyze and desktop-file-validate, as installed.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

DEBS_DIR = os.environ.get("ENS_DEBS_DIR", "")

# What each of these packages holds, every file of it.
CONTENTS = {
    "ens-server": [
        "etc/default/ens-server",
        "usr/lib/systemd/system/ens-server.service",
        "usr/sbin/ens-server",
        "usr/share/doc/ens-server/README.Debian.gz",
        "usr/share/doc/ens-server/changelog.Debian.gz",
        "usr/share/doc/ens-server/copyright",
        "usr/share/man/man8/ens-server.8.gz",
    ],
    "ens-gui": [
        "usr/bin/ostrum",
        "usr/bin/varnel",
        "usr/share/applications/ostrum.desktop",
        "usr/share/applications/varnel.desktop",
        "usr/share/doc/ens-gui/changelog.Debian.gz",
        "usr/share/doc/ens-gui/copyright",
        "usr/share/icons/hicolor/128x128/apps/ostrum.png",
        "usr/share/icons/hicolor/128x128/apps/varnel.png",
        "usr/share/icons/hicolor/48x48/apps/ostrum.png",
        "usr/share/icons/hicolor/48x48/apps/varnel.png",
        "usr/share/icons/hicolor/scalable/apps/ostrum.svg",
        "usr/share/icons/hicolor/scalable/apps/varnel.svg",
        "usr/share/man/man1/ostrum.1.gz",
        "usr/share/man/man1/varnel.1.gz",
    ],
    "ens-clients": [
        "usr/bin/ens-pub",
        "usr/bin/ens-sub",
        "usr/share/doc/ens-clients/changelog.Debian.gz",
        "usr/share/doc/ens-clients/copyright",
        "usr/share/man/man1/ens-pub.1.gz",
        "usr/share/man/man1/ens-sub.1.gz",
    ],
    "ens-wireshark": [
        "usr/lib/x86_64-linux-gnu/wireshark/plugins/ens.lua",
        "usr/share/doc/ens-wireshark/changelog.Debian.gz",
        "usr/share/doc/ens-wireshark/copyright",
    ],
    "timeclient": [
        "usr/bin/timeclient",
        "usr/share/doc/timeclient/changelog.Debian.gz",
        "usr/share/doc/timeclient/copyright",
        "usr/share/man/man1/timeclient.1.gz",
    ],
}

# Libraries whose package each must depend on (found by dpkg-shlibdeps).
DEPENDS = {
    "ens-server": ["libc6", "libstdc++6", "libsystemd0"],
    "ens-gui": ["libc6", "libqt6core6", "libqt6gui6", "libqt6widgets6"],
    "ens-clients": ["libc6", "libstdc++6"],
    "timeclient": ["libc6", "libstdc++6"],
}


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=240, **kwargs)


def debs():
    """package name -> .deb path."""
    found = {}
    for deb in sorted(glob.glob(os.path.join(DEBS_DIR, "*.deb"))):
        found[run(["dpkg-deb", "-f", deb, "Package"]).stdout.strip()] = deb
    return found


def files_under(root):
    listed = []
    for folder, _, names in os.walk(root):
        for name in names:
            listed.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(listed)


class PackagesTest(unittest.TestCase):
    """Each test has every package unpacked, alone and all in one root."""

    def setUp(self):
        self.debs = debs()
        self.assertTrue(self.debs, f"no .deb files in ENS_DEBS_DIR={DEBS_DIR!r}")
        self.dir = tempfile.mkdtemp(prefix="ens-debs-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.root = os.path.join(self.dir, "root")
        self.alone = {}
        for package, deb in self.debs.items():
            self.alone[package] = os.path.join(self.dir, package)
            for target in (self.root, self.alone[package]):
                result = run(["dpkg-deb", "-x", deb, target])
                self.assertEqual(result.returncode, 0, result.stderr)

    def programs(self, package):
        """(path in the package, man section) of each program it installs."""
        found = []
        for folder, section in (("usr/bin", "1"), ("usr/sbin", "8")):
            where = os.path.join(self.alone[package], folder)
            if os.path.isdir(where):
                found += [(os.path.join(folder, name), section) for name in sorted(os.listdir(where))]
        return found


class Lintian(PackagesTest):

    def test_no_errors(self):
        result = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0"]
                     + list(self.debs.values()))
        print(result.stdout, result.stderr, sep="\n")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertNotRegex(result.stdout, r"(?m)^E: ")


class Layout(PackagesTest):

    def test_each_package_holds_its_files(self):
        for package, expected in CONTENTS.items():
            with self.subTest(package=package):
                self.assertIn(package, self.debs)
                self.assertEqual(files_under(self.alone[package]), expected)

    def test_every_package_has_its_copyright_and_changelog(self):
        for package in self.debs:
            for name in ("copyright", "changelog.Debian.gz"):
                with self.subTest(package=package, file=name):
                    self.assertTrue(os.path.isfile(
                        os.path.join(self.alone[package], "usr/share/doc", package, name)))

    def test_binaries_are_stripped_and_the_server_is_in_sbin(self):
        self.assertFalse(os.path.exists(os.path.join(self.root, "usr/bin/ens-server")))
        for package in self.debs:
            for program, _ in self.programs(package):
                with self.subTest(program=program):
                    kind = run(["file", "-b", os.path.join(self.alone[package], program)]).stdout
                    if kind.startswith("ELF"):
                        self.assertRegex(kind, r", stripped$")

    def test_dependencies_come_from_the_binaries(self):
        for package, libraries in DEPENDS.items():
            with self.subTest(package=package):
                depends = run(["dpkg-deb", "-f", self.debs[package], "Depends"]).stdout
                names = {re.sub(r"\s*\(.*\)", "", d).strip() for d in depends.split(",")}
                for library in libraries:
                    self.assertIn(library, names, depends)

    def test_the_defaults_file_is_a_conffile(self):
        control = os.path.join(self.dir, "control")
        run(["dpkg-deb", "-e", self.debs["ens-server"], control])
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(f.read(), "/etc/default/ens-server\n")


class ManPages(PackagesTest):

    def test_every_program_has_one_that_man_finds(self):
        manpath = os.path.join(self.root, "usr/share/man")
        for package in self.debs:
            for program, section in self.programs(package):
                name = os.path.basename(program)
                with self.subTest(program=name):
                    found = run(["man", "--manpath", manpath, "-w", section, name])
                    self.assertEqual(found.stdout.strip(),
                                     os.path.join(manpath, f"man{section}", f"{name}.{section}.gz"),
                                     found.stderr)

    def test_they_format_without_warnings(self):
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        for page in sorted(glob.glob(os.path.join(self.root, "usr/share/man/man*/*"))):
            with self.subTest(page=os.path.basename(page)):
                shown = run(["man", "--warnings", "-E", "UTF-8", "-l", page], env=env)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertEqual(shown.stderr, "")
                self.assertIn("NAME", shown.stdout)


class Unit(PackagesTest):
    UNIT = "usr/lib/systemd/system/ens-server.service"

    def setUp(self):
        super().setUp()
        # The units it names (multi-user.target, network.target, ...) are
        # this machine's: systemd-analyze reads them from the scratch root.
        units = os.path.join(self.root, "usr/lib/systemd/system")
        for name in os.listdir("/lib/systemd/system"):
            if not os.path.lexists(os.path.join(units, name)):
                source = os.path.join("/lib/systemd/system", name)
                if os.path.islink(source):
                    os.symlink(os.readlink(source), os.path.join(units, name))
                elif os.path.isfile(source):
                    shutil.copy(source, units)
        # So is the kill(1) its ExecReload runs (procps, which it depends on).
        os.makedirs(os.path.join(self.root, "usr/bin"), exist_ok=True)
        shutil.copy(shutil.which("kill", path="/usr/bin:/bin"), os.path.join(self.root, "usr/bin/kill"))

    def test_systemd_analyze_verify_is_clean(self):
        result = run(["systemd-analyze", "verify", "--man=no", f"--root={self.root}",
                      "ens-server.service"])
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_a_reload_sends_sighup_with_the_kill_of_a_dependency(self):
        with open(os.path.join(self.root, self.UNIT)) as f:
            self.assertRegex(f.read(), r"(?m)^ExecReload=kill -HUP \$MAINPID$")
        depends = run(["dpkg-deb", "-f", self.debs["ens-server"], "Depends"]).stdout
        self.assertIn("procps", {re.sub(r"\s*\(.*\)", "", d).strip() for d in depends.split(",")}, depends)

    def test_it_runs_the_packaged_server_sandboxed(self):
        with open(os.path.join(self.root, self.UNIT)) as f:
            unit = f.read()
        self.assertRegex(unit, r"(?m)^ExecStart=/usr/sbin/ens-server --state-dir \$\{STATE_DIRECTORY\} "
                               r"\$ENS_SERVER_OPTIONS$")
        # The state directory systemd makes for the dynamic user, and keeps.
        self.assertRegex(unit, r"(?m)^StateDirectory=ens-server$")
        self.assertRegex(unit, r"(?m)^EnvironmentFile=-/etc/default/ens-server$")
        # A bad argument or rules file, or a state directory it cannot
        # write, is not started again and again.
        self.assertRegex(unit, r"(?m)^RestartPreventExitStatus=64 73$")
        self.assertTrue(os.path.isfile(os.path.join(self.root, "etc/default/ens-server")))
        with open(os.path.join(self.root, "etc/default/ens-server")) as f:
            self.assertRegex(f.read(), r'(?m)^ENS_SERVER_OPTIONS=""$')
        # systemd's own reckoning of the sandbox: 0 is sealed, 10 wide open.
        security = run(["systemd-analyze", "security", "--offline=yes", f"--root={self.root}",
                        "--threshold=20", "ens-server.service"])
        print(security.stdout.splitlines()[-1] if security.stdout else security.stderr)
        self.assertEqual(security.returncode, 0, security.stdout + security.stderr)

    def test_its_documentation_is_the_packaged_man_page(self):
        with open(os.path.join(self.root, self.UNIT)) as f:
            self.assertRegex(f.read(), r"(?m)^Documentation=man:ens-server\(8\)$")
        found = run(["man", "--manpath", os.path.join(self.root, "usr/share/man"), "-w", "8",
                     "ens-server"])
        self.assertEqual(found.returncode, 0, found.stderr)


class DesktopEntries(PackagesTest):

    def test_they_validate_and_name_a_program_and_icons_of_their_package(self):
        gui = self.alone["ens-gui"]
        for name in ("varnel", "ostrum"):
            with self.subTest(entry=name):
                entry = os.path.join(gui, "usr/share/applications", f"{name}.desktop")
                result = run(["desktop-file-validate", entry])
                self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
                with open(entry) as f:
                    text = f.read()
                self.assertRegex(text, rf"(?m)^Exec={name}$")
                self.assertRegex(text, rf"(?m)^Icon={name}$")
                self.assertTrue(os.access(os.path.join(gui, "usr/bin", name), os.X_OK))
                icons = os.path.join(gui, "usr/share/icons/hicolor")
                with open(os.path.join(icons, "scalable/apps", f"{name}.svg")) as f:
                    self.assertIn("<svg", f.read())
                for size in (48, 128):
                    kind = run(["file", "-b", os.path.join(icons, f"{size}x{size}/apps/{name}.png")])
                    self.assertIn(f"PNG image data, {size} x {size},", kind.stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv, verbosity=2)
