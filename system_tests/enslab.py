"""Runs the built programs in the lab as a user would, for the system tests,
the benchmark and the screenshots.

One Session is one private display (Xvfb, a free display number chosen by
the server itself), one private session bus with the accessibility bus on
it, and the programs started on lab hosts. Keys reach the windows through
xdotool; what the windows show is read back through AT-SPI, the way a
screen reader sees it. Every wait is bounded, and every process a session
starts is stopped by it (or by the kernel, should the session die first).

A ProcessTest is the smaller fixture, for tests that start programs
without a display: a folder for their output, and every program stopped at
the end.

Runs only inside a lab network namespace: a script that imports this
module outside one is started again inside `lab/lab run`.
"""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

# pyatspi's own import and deprecation noise says nothing about the programs.
warnings.filterwarnings("ignore", category=DeprecationWarning)
warnings.filterwarnings("ignore", category=ImportWarning)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAB = os.path.join(ROOT, "lab", "lab")

VARNEL_CAPTION = "Ostrum   ***PUBLISHER***"
OSTRUM_CAPTION = "Ostrum   ***CONSUMER***"


def ensure_in_lab():
    """Re-runs the calling script inside a fresh lab when not in one."""
    if os.environ.get("LAB_NETNS") != "1":
        os.execv(LAB, [LAB, "run", "--", sys.executable] + sys.argv)


def program(name):
    """Path of one of the built programs: ENS_BIN_DIR (an installed tree;
    ENS_SBIN_DIR for the server) first, else the build tree that
    ENS_BUILD_DIR names."""
    bin_dir = os.environ.get("ENS_SBIN_DIR" if name == "ens-server" else "ENS_BIN_DIR")
    if bin_dir:
        return os.path.join(bin_dir, name)
    build = os.environ.get("ENS_BUILD_DIR", os.path.join(ROOT, "build"))
    subdir = {"varnel": "publisher", "ostrum": "consumer",
              "timeclient": "timeclient", "ens-server": "ens_server",
              "ens-pub": "ens_tools", "ens-sub": "ens_tools"}[name]
    return os.path.join(build, subdir, name)


def peer_program(name):
    """A daemon the tests talk to (chronyd, mosquitto, nats-server):
    tools/install-deps unpacks their Debian packages, uninstalled, into
    ENS_PEERS_DIR (default <repo>/.peers); then PATH."""
    peers = os.environ.get("ENS_PEERS_DIR") or os.path.join(ROOT, ".peers")
    path = os.pathsep.join([os.path.join(peers, "usr", "sbin"), os.path.join(peers, "usr", "bin"),
                            os.environ.get("PATH", "")])
    found = shutil.which(name, path=path)
    if found is None:
        raise FileNotFoundError(f"{name} is neither in {peers}/usr/{{sbin,bin}} nor on PATH: "
                                "run tools/install-deps")
    return found


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A child outlives nothing: if the session's process is killed (a ctest
    # time-out), the kernel kills what it started.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_for(predicate, timeout, interval=0.05, what="condition"):
    """Polls predicate until it returns a true value; returns that value.
    Raises TimeoutError naming `what` (a text, or a function giving one at
    the time of failure) after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except Exception as error:  # an object that went away mid-read
            last_error = error
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            text = what() if callable(what) else what
            raise TimeoutError(f"timed out after {timeout} s waiting for {text}{detail}")
        time.sleep(interval)


class Process:
    """One program started by the session; its output goes to a file."""

    def __init__(self, name, argv, log_path, env, stdin=None, host=None, new_session=False):
        self.name = name
        self.host = host
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.popen = subprocess.Popen(
            argv, env=env, stdout=self._log, stderr=subprocess.STDOUT,
            stdin=stdin if stdin is not None else subprocess.DEVNULL,
            preexec_fn=_die_with_parent, start_new_session=new_session)
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def wait(self, timeout):
        return self.popen.wait(timeout)

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM, timeout=5):
        """Signals the process and waits; kills it if it does not end."""
        if self.alive():
            self.popen.send_signal(sig)
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(5)
        self._log.close()
        return self.popen.returncode


class ProcessTest(unittest.TestCase):
    """A test that starts programs without a display: a folder of its own
    (named after FOLDER_PREFIX) for their output, and at the end of each
    test every program it started killed, the last first, and the folder
    removed."""

    FOLDER_PREFIX = "ens-test-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.FOLDER_PREFIX)
        self.processes = []
        self.addCleanup(self.stop_all)

    def stop_all(self):
        for p in reversed(self.processes):
            p.stop(signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, name, argv, host=None):
        """argv, on lab host `host` when given; its output goes to the folder."""
        if host is not None:
            argv = [LAB, "host", str(host), "--", *argv]
        process = Process(name, argv, os.path.join(self.dir, f"{name}-{len(self.processes)}.log"),
                          dict(os.environ), host=host)
        self.processes.append(process)
        return process


class Session:
    """A display, a session bus with AT-SPI, and programs on lab hosts."""

    def __init__(self, width=1280, height=800, keep_dir=False):
        if os.environ.get("LAB_NETNS") != "1":
            raise RuntimeError("a Session runs only inside lab/lab run")
        self.dir = tempfile.mkdtemp(prefix="ens-system-")
        self.keep_dir = keep_dir
        self.processes = []
        self.windows = []
        self._services = []
        self.env = dict(os.environ)
        runtime = os.path.join(self.dir, "runtime")
        os.mkdir(runtime, 0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        self.env.pop("WAYLAND_DISPLAY", None)
        try:
            self._start_display(width, height)
            self._start_bus()
        except BaseException:
            self.close()
            raise
        self._desktop = None

    # ------------------------------------------------------------ services

    def _start_display(self, width, height):
        # Display numbers are told apart by abstract sockets, which each
        # network namespace has its own of: an Xvfb here would take :0 and
        # replace the shared /tmp/.X11-unix/X0 of a display outside (the
        # user's own, another test's). A private socket directory in this
        # lab's mount namespace keeps every socket file of ours to ourselves.
        # So does one for the keymap Xvfb compiles at start: it is written
        # as /var/lib/xkb/server-<display>.xkm, where two Xvfbs on :0 in
        # two labs would write, read and remove each other's file.
        for folder in ("/tmp/.X11-unix", "/var/lib/xkb"):
            os.makedirs(folder, mode=0o1777, exist_ok=True)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", folder], check=True)
        read_end, write_end = os.pipe()
        with open(os.path.join(self.dir, "xvfb.log"), "wb") as log:
            xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                 f"{width}x{height}x24", "-nolisten", "tcp", "-nolock", "-noreset"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=log,
                preexec_fn=_die_with_parent)
        os.close(write_end)
        self._services.append(xvfb)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n"):
            chunk = b"" if time.monotonic() > deadline or xvfb.poll() is not None else os.read(read_end, 16)
            if not chunk:
                with open(os.path.join(self.dir, "xvfb.log"), errors="replace") as log:
                    raise RuntimeError("Xvfb did not start:\n" + log.read())
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display
        self.env.pop("XAUTHORITY", None)

    def _start_bus(self):
        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1",
             f"--address=unix:dir={self.dir}"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            env=self.env, preexec_fn=_die_with_parent)
        self._services.append(bus)
        address = bus.stdout.readline().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        # pyatspi connects through the environment of this process.
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        os.environ["DISPLAY"] = self.display
        launcher = subprocess.Popen(
            ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent)
        self._services.append(launcher)

    @property
    def desktop(self):
        if self._desktop is None:
            import pyatspi  # only now: it connects to the bus on import
            self._desktop = pyatspi.Registry.getDesktop(0)
        return self._desktop

    # ------------------------------------------------------------ programs

    def start(self, name, args=(), host=None, host_name=None, stdin=None,
              extra_env=None, argv=None, segment=None, new_session=False):
        """Starts a built program (or argv) on lab host `host`, of segment
        `segment` when given (lab run --segments); in a session of its own
        (whose id is its pid) with new_session, so that what it leaves
        running can be found."""
        command = list(argv) if argv else [program(name)] + list(args)
        if host is not None or segment is not None:
            prefix = [LAB, "segment", str(segment)] if segment is not None else [LAB, "host"]
            if host is not None:
                prefix += ["--host", str(host)] if segment is not None else [str(host)]
            if host_name:
                prefix += ["--name", host_name]
            command = prefix + ["--"] + command
        env = dict(self.env)
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        env["QT_QPA_PLATFORM"] = "xcb"
        env["QT_ACCESSIBILITY"] = "1"
        if extra_env:
            env.update(extra_env)
        log = os.path.join(self.dir, f"{name}-{len(self.processes)}.log")
        process = Process(name, command, log, env, stdin=stdin, host=host, new_session=new_session)
        self.processes.append(process)
        return process

    def ens_server(self, host=1, args=(), segment=None):
        """ens-server on its host's own address, once it says it is ready."""
        server = self.start("ens-server", ["--bind", f"127.0.0.{host}", *args], host=host, segment=segment)
        wait_for(lambda: not server.alive() or "ens-server: ready" in server.output(),
                 20, what="ens-server to get ready")
        if not server.alive():
            raise RuntimeError("ens-server ended at start:\n" + server.output())
        return server

    def varnel(self, host=2, segment=None):
        return Window(self, self.start("varnel", host=host, segment=segment), VARNEL_CAPTION)

    def ostrum(self, host=3, segment=None):
        return Window(self, self.start("ostrum", host=host, segment=segment), OSTRUM_CAPTION)

    # ------------------------------------------------------------ X11

    def xdotool(self, *args, check=True):
        result = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env,
                                capture_output=True, text=True, timeout=20)
        if check and result.returncode != 0:
            raise RuntimeError(f"xdotool {' '.join(map(str, args))}: {result.stderr.strip()}")
        return result.stdout

    def screenshot(self, path, window_id="root"):
        subprocess.run(["import", "-window", str(window_id), path], env=self.env,
                       check=True, timeout=30, capture_output=True)

    # ------------------------------------------------------------ ending

    def report(self):
        """Everything the programs printed, for a failure message."""
        parts = []
        for p in self.processes:
            status = "running" if p.alive() else f"exit {p.popen.returncode}"
            parts.append(f"--- {p.name} (host {p.host}, pid {p.pid}, {status})\n{p.output()[-4000:]}")
        for w in self.windows:
            if w.process.alive():
                parts.append(f"--- event log of {w.process.name} on host {w.process.host}:\n"
                             + "\n".join(map(repr, w._safe_log())))
        return "\n".join(parts)

    def close(self):
        for p in reversed(self.processes):
            p.stop()
        for service in reversed(self._services):
            if service.poll() is None:
                service.terminate()
                try:
                    service.wait(5)
                except subprocess.TimeoutExpired:
                    service.kill()
                    service.wait(5)
            if getattr(service, "stdout", None):
                service.stdout.close()
        self._services.clear()
        if not self.keep_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Window:
    """The dialog of one GUI program: keys in through X11, contents out
    through AT-SPI. Controls are found by role, in template order, which is
    also the order in which the toolkit lists a dialog's children."""

    def __init__(self, session, process, caption):
        self.session = session
        self.process = process
        self.caption = caption
        self.wid = wait_for(self._find_window, 30,
                            what=f"the window of {process.name} (pid {process.pid})")
        self.app = wait_for(self._find_accessible, 30,
                            what=f"{process.name} on the accessibility bus")
        session.windows.append(self)

    def _find_window(self):
        if not self.process.alive():
            raise RuntimeError(f"{self.process.name} ended:\n{self.process.output()}")
        out = self.session.xdotool("search", "--all", "--onlyvisible", "--pid",
                                   self.process.pid, "--name", "PUBLISHER|CONSUMER",
                                   check=False)
        ids = out.split()
        return ids[0] if ids else None

    def _find_accessible(self):
        for app in self.session.desktop:
            if app is not None and app.get_process_id() == self.process.pid and app.childCount:
                return app
        return None

    # ------------------------------------------------------------ input

    def keys(self, *keys, delay_ms=40):
        """Real key presses, into this window."""
        self.session.xdotool("windowfocus", "--sync", self.wid)
        self.session.xdotool("key", "--delay", delay_ms, *keys)

    def tab_to(self, role, index, max_tabs=12):
        """Presses Tab until the index-th control of `role` has the focus."""
        import pyatspi
        for _ in range(max_tabs):
            if self.controls(role)[index].getState().contains(pyatspi.STATE_FOCUSED):
                return
            before = self.focused()
            self.keys("Tab")
            # One key at a time: the next Tab only once this one has moved the focus.
            wait_for(lambda: self.focused() != before, 5, interval=0.02,
                     what=f"Tab to move the focus in {self.process.name}")
        raise AssertionError(f"{max_tabs} Tabs never put the focus on {role} #{index} "
                             f"of {self.process.name}")

    def focused(self):
        """(role, index among the dialog's children) of the focused control."""
        import pyatspi
        for i, c in enumerate(self.dialog()):
            if c is not None and c.getState().contains(pyatspi.STATE_FOCUSED):
                return (c.getRoleName(), i)
        return None

    def move(self, x, y):
        self.session.xdotool("windowmove", self.wid, x, y)

    # ------------------------------------------------------------ reading

    def dialog(self):
        self.app.clear_cache()
        return self.app[0]

    def controls(self, role):
        """The dialog's children of one role name, in template order."""
        return [c for c in self.dialog() if c is not None and c.getRoleName() == role]

    def title(self):
        return self.dialog().name

    def log(self):
        """The lines of the event log (list box 1000), top to bottom."""
        (event_log,) = self.controls("list")
        return [item.name for item in event_log]

    def buttons(self):
        """(caption, enabled) of each push button, in template order."""
        import pyatspi
        return [(b.name, b.getState().contains(pyatspi.STATE_ENABLED))
                for b in self.controls("push button")]

    def sliders(self):
        """(position, enabled) of each slider, in template order."""
        import pyatspi
        return [(int(s.queryValue().currentValue), s.getState().contains(pyatspi.STATE_ENABLED))
                for s in self.controls("slider")]

    def edit_texts(self):
        """The text of each edit box, in template order."""
        texts = []
        for t in self.controls("text"):
            if t.getRoleName() == "text":
                iface = t.queryText()
                texts.append(iface.getText(0, iface.characterCount))
        return texts

    def wait_log(self, line, timeout=15, count=1):
        """Waits until `line` stands `count` times in the event log."""
        return wait_for(lambda: self.log().count(line) >= count and self.log(), timeout,
                        what=lambda: f"{line!r} x{count} in the log of {self.process.name}; "
                                     f"log so far: {self._safe_log()}")

    def _safe_log(self):
        try:
            return self.log()
        except Exception as error:
            return f"<unreadable: {error}>"


def ens_record(kind, name, value=b""):
    """One 120-byte ENS record (0 Subscribe, 1 Unsubscribe, 2 Publish,
    3 Update); name and value are bytes, any bytes."""
    import struct
    return struct.pack("B50s50s3x16s", kind, name, value, bytes(16))


class Browser:
    """Debian's Chromium, headless, driven through chromedriver (Selenium),
    with a profile of its own that goes with it. Runs in the lab like the
    rest: it reaches only the lab's addresses."""

    def __init__(self, width=1280, height=800):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.dir = tempfile.mkdtemp(prefix="ens-browser-")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless=new", "--disable-gpu", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--no-first-run",
                         "--disable-dev-shm-usage", f"--user-data-dir={self.dir}/profile",
                         f"--window-size={width},{height}"):
            options.add_argument(argument)
        if os.geteuid() == 0:  # Chromium's sandbox will not run as root (the lab's user namespace included)
            options.add_argument("--no-sandbox")
        # Console messages and errors, for the tests that check nothing ran.
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service("/usr/bin/chromedriver", log_path=os.path.join(self.dir, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)

    def open(self, url):
        self.driver.get(url)
        return self.driver

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
