"""A private Linux desktop for the tray client's end-to-end tests and benchmark.

One `Desktop` is one test's world: a fresh folder, an Xvfb display chosen by
Xvfb itself (-displayfd), a private D-Bus bus that is both the session and the
"system" bus, optional dbusmock stand-ins for systemd-logind and the
notification service, a tray host (trayer for XEmbed, sni_watcher.py for
StatusNotifierItem), the test billing server and the client. Everything is
started as a child process and stopped by its process id, in reverse order.

Nothing here knows the client's internals: it is driven as a user and a
desktop drive it (X clicks and keys, the host's D-Bus calls), and checked
through the server's packet log, the bus and screenshots.
"""

import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import dbus
import Xlib.display
import Xlib.error
from Xlib import X
from Xlib.ext import xtest

PYTHON = "/usr/bin/python3"
HERE = os.path.dirname(os.path.abspath(__file__))

# Generous bounds for things the tests wait for (sanitizer builds are slow).
WAIT_START = 60.0
WAIT_STEP = 30.0

CLIENT_VERSION = "5.1.11"

# Function codes of the billing server's remote functions.
FN_GET_ACCOUNT_STATE = -16422
FN_GET_ACCOUNT_INFO = -16423
FN_GET_MESSAGES = -16424
FN_TOGGLE_INTERNET = -16391
FN_SET_SWITCH_OFF_ON_EXIT = -16432


class Failure(AssertionError):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(predicate, timeout, what, interval=0.05):
    """Polls until predicate() is truthy; returns its value or raises Failure."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def scramble_password(password):
    """The profile's scrambled form of a password (hex digits of the complement)."""
    return "".join("%02x" % (~b & 0xFF) for b in password.encode())


def env_float(name, default):
    try:
        return float(os.environ.get(name, default))
    except ValueError:
        return default


class Paths:
    """Where the programs under test are; the ctest registration passes them."""

    client = os.environ.get("ZV_CLIENT", "")
    testserver = os.environ.get("ZV_TESTSERVER", "")
    vistelctl = os.environ.get("ZV_VISTELCTL", "")
    resources = os.environ.get("ZV_RESOURCES", os.path.join(HERE, "..", "..", "resources"))
    # Sanitizer builds run several times slower: the bounds grow with this.
    slowdown = env_float("ZV_SLOWDOWN", 1.0)


class ServerLog:
    """The test billing server's JSON-lines log."""

    def __init__(self, path):
        self.path = path

    def events(self, event=None, connection=None):
        out = []
        try:
            with open(self.path) as f:
                for line in f:
                    line = line.strip()
                    if not line:
                        continue
                    try:
                        e = json.loads(line)
                    except ValueError:
                        continue  # a line being written
                    if event is not None and e.get("event") != event:
                        continue
                    if connection is not None and e.get("connection") != connection:
                        continue
                    out.append(e)
        except FileNotFoundError:
            pass
        return out

    def calls(self, connection=None):
        """(connection, function name) of every call, in order."""
        return [(e["connection"], e.get("name") or str(e["function"])) for e in self.events("call", connection)]

    def call_names(self, connection=None):
        return [name for _, name in self.calls(connection)]

    def connections(self):
        return [e["connection"] for e in self.events("open")]

    def logins(self):
        return self.events("login")

    def logouts(self, connection=None):
        """Logout packets (203) the client sent."""
        return [e for e in self.events("packet", connection) if e.get("direction") == "in" and e.get("code") == 203]

    def http_paths(self):
        return [e.get("path") for e in self.events("http")]


class Desktop:
    """One test's private desktop; use as a context manager."""

    def __init__(self, name, keep=None):
        self.name = name
        base = os.environ.get("ZV_DESKTOP_TMP") or None
        self.dir = tempfile.mkdtemp(prefix="zv-%s-" % name, dir=base)
        self.keep = keep if keep is not None else os.environ.get("ZV_KEEP_DESKTOP") == "1"
        self.procs = []  # (name, Popen) in start order
        self.display = None
        self.bus_address = None
        self._bus = None
        self._xdisplay = None
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.path("home"),
            "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_DATA_HOME": self.path("data"),
            "XDG_CACHE_HOME": self.path("cache"),
            "XDG_RUNTIME_DIR": self.path("runtime"),
            "TMPDIR": self.path("tmp"),
        }
        for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if var in os.environ:
                self.env[var] = os.environ[var]
        for d in ("home", "config", "data", "cache", "tmp", "shots"):
            os.makedirs(self.path(d), exist_ok=True)
        os.makedirs(self.path("runtime"), mode=0o700, exist_ok=True)
        os.chmod(self.path("runtime"), 0o700)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    # ------------------------------------------------------------ processes

    def spawn(self, name, argv, env=None, cwd=None, stdout=None):
        out = open(self.path("%s.out" % name), "ab") if stdout is None else stdout
        full_env = dict(self.env)
        if env:
            full_env.update(env)
        proc = subprocess.Popen(argv, env=full_env, cwd=cwd or self.path("home"), stdout=out,
                                stderr=subprocess.STDOUT if stdout is None else open(self.path("%s.err" % name), "ab"),
                                stdin=subprocess.DEVNULL, start_new_session=True)
        self.procs.append((name, proc))
        return proc

    def stop(self, proc, timeout=5.0):
        if proc.poll() is None:
            try:
                os.kill(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        return proc.returncode

    def close(self):
        if self._xdisplay is not None:
            try:
                self._xdisplay.close()
            except Exception:
                pass
            self._xdisplay = None
        if self._bus is not None:
            self._bus.close()
            self._bus = None
        for name, proc in reversed(self.procs):
            self.stop(proc)
        self.procs = []
        if not self.keep:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def sanitizer_reports(self):
        """Sanitizer reports that the clients under test printed; a report fails the test even
        when the process ended as expected (an exec or a signal leaves no exit code to see)."""
        markers = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:")
        found = []
        for name in sorted(os.listdir(self.dir)):
            if not (name.endswith(".out") and name.startswith(("client", "second"))):
                continue
            with open(self.path(name), errors="replace") as f:
                text = f.read()
            for marker in markers:
                at = text.find(marker)
                if at >= 0:
                    found.append("%s: %s" % (name, text[max(0, at - 200):at + 1500]))
                    break
        return found

    def __exit__(self, kind, value, tb):
        if kind is None:
            reports = self.sanitizer_reports()
            if reports:
                self.close()
                raise Failure("sanitizer report:\n" + "\n".join(reports))
        if kind is not None:
            self.keep = self.keep or os.environ.get("ZV_KEEP_ON_FAILURE", "1") == "1"
            if self.keep:
                print("desktop: kept %s for inspection" % self.dir, file=sys.stderr)
        self.close()
        return False

    # ------------------------------------------------------------ X display

    def start_x(self, size="1024x768"):
        read_fd, write_fd = os.pipe()
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size + "x24", "-nolisten", "tcp",
                                 "-noreset"], pass_fds=(write_fd,), stdin=subprocess.DEVNULL,
                                stdout=open(self.path("xvfb.out"), "ab"), stderr=subprocess.STDOUT,
                                start_new_session=True)
        self.procs.append(("xvfb", proc))
        os.close(write_fd)
        data = b""
        deadline = time.monotonic() + WAIT_START
        while not data.endswith(b"\n"):
            ready, _, _ = select.select([read_fd], [], [], max(0.0, deadline - time.monotonic()))
            check(ready, "Xvfb did not report its display")
            chunk = os.read(read_fd, 64)
            check(chunk, "Xvfb ended before reporting its display")
            data += chunk
        os.close(read_fd)
        self.display = ":" + data.decode().strip()
        self.env["DISPLAY"] = self.display
        return self.display

    def x(self, *argv, timeout=20):
        """Runs an X tool on this display; returns its standard output."""
        result = subprocess.run(list(argv), env=self.env, capture_output=True, text=True, timeout=timeout)
        return result.stdout

    def ocr(self, image_path, box, sparse=False):
        """The text tesseract reads in box (x, y, w, h) of a screenshot. Menus (sparse False) are
        read as one block, grey text darkened first; windows with framed fields (sparse True) have
        the frames' long straight lines removed first and are read as scattered text."""
        from PIL import Image

        image = Image.open(image_path).convert("L").crop((box[0], box[1], box[0] + box[2], box[1] + box[3]))
        threshold = 215 if not sparse else 200
        if sparse:
            image = strip_lines(image, threshold)
        image = image.resize((image.width * 3, image.height * 3), Image.LANCZOS)
        image = image.point(lambda v: 0 if v < threshold else 255)
        scaled = image_path[:-4] + "-ocr-%d-%d.png" % (box[0], box[1])
        image.save(scaled)
        result = subprocess.run(["tesseract", scaled, "-", "--psm", "11" if sparse else "6"], capture_output=True,
                                text=True, timeout=60)
        return result.stdout

    def screenshot(self, name, window="root", crop=None):
        path = self.path("shots", name + ".png")
        argv = ["import", "-window", window]
        if crop:
            argv += ["-crop", "%dx%d+%d+%d" % crop]
        subprocess.run(argv + [path], env=self.env, check=True, timeout=30, capture_output=True)
        return path

    # ------------------------------------------------------------ D-Bus

    def start_bus(self):
        proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=self.env,
                                stdout=subprocess.PIPE, stderr=open(self.path("dbus.out"), "ab"),
                                stdin=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(("dbus", proc))
        line = proc.stdout.readline().decode().strip()
        check(line, "dbus-daemon did not print its address")
        self.bus_address = line
        # The private bus stands for the system bus too (logind lives there).
        self.env["DBUS_SESSION_BUS_ADDRESS"] = line
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = line
        return line

    def bus(self):
        if self._bus is None:
            self._bus = dbus.bus.BusConnection(self.bus_address)
        return self._bus

    def name_has_owner(self, name):
        return bool(self.bus().name_has_owner(name))

    def wait_name(self, name, timeout=WAIT_START):
        wait_for(lambda: self.name_has_owner(name), timeout, "bus name " + name)

    def start_logind(self):
        self.spawn("logind", [PYTHON, "-m", "dbusmock", "--system", "--template", "logind"])
        self.wait_name("org.freedesktop.login1")

    def start_notifications(self):
        self.spawn("notifications", [PYTHON, "-m", "dbusmock", "--template", "notification_daemon"])
        self.wait_name("org.freedesktop.Notifications")

    def mock_calls(self, name, path):
        obj = self.bus().get_object(name, path, introspect=False)
        calls = obj.GetCalls(dbus_interface="org.freedesktop.DBus.Mock")
        return [(float(t), str(m), list(args)) for t, m, args in calls]

    def notifications(self):
        """The Notify calls received: dicts of the interesting arguments."""
        out = []
        for when, method, args in self.mock_calls("org.freedesktop.Notifications", "/org/freedesktop/Notifications"):
            if method != "Notify":
                continue
            app, replaces, icon, summary, body, actions, hints, timeout = args
            out.append({"time": when, "app": str(app), "summary": str(summary), "body": str(body),
                        "actions": [str(a) for a in actions], "timeout": int(timeout)})
        return out

    def click_notification(self, notification_id, action="default"):
        obj = self.bus().get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                    introspect=False)
        obj.EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us",
                       dbus.Array([dbus.UInt32(notification_id), dbus.String(action)], signature="v"),
                       signature="sssav", dbus_interface="org.freedesktop.DBus.Mock")

    def logind_calls(self):
        return self.mock_calls("org.freedesktop.login1", "/org/freedesktop/login1")

    def prepare_for_sleep(self, sleeping):
        obj = self.bus().get_object("org.freedesktop.login1", "/org/freedesktop/login1", introspect=False)
        obj.EmitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                       dbus.Array([dbus.Boolean(sleeping)], signature="v"), signature="sssav",
                       dbus_interface="org.freedesktop.DBus.Mock")

    # ------------------------------------------------------------ tray hosts

    def start_trayer(self, edge="top"):
        self.spawn("trayer", ["trayer", "--edge", edge, "--align", "right", "--widthtype", "request", "--height",
                              "32", "--transparent", "false", "--tint", "0xdddddd", "--SetDockType", "true",
                              "--expand", "true", "--padding", "4"])
        return wait_for(self.trayer_window, WAIT_START, "trayer's window")

    def trayer_window(self):
        out = self.x("xdotool", "search", "--onlyvisible", "--class", "trayer").split()
        return int(out[0]) if out else None

    def start_watcher(self):
        self.watcher_log = self.path("watcher.jsonl")
        self.spawn("watcher", [PYTHON, os.path.join(HERE, "sni_watcher.py"), self.watcher_log])
        wait_for(lambda: self.watcher_events("ready"), WAIT_START, "the StatusNotifierWatcher")

    def watcher_events(self, event=None):
        out = []
        try:
            with open(self.watcher_log) as f:
                for line in f:
                    try:
                        e = json.loads(line)
                    except ValueError:
                        continue
                    if event is None or e["event"] == event:
                        out.append(e)
        except FileNotFoundError:
            pass
        return out

    # ------------------------------------------------------------ X windows

    def xdisplay(self):
        if self._xdisplay is None:
            self._xdisplay = Xlib.display.Display(self.display)
        return self._xdisplay

    def _window_info(self, window):
        d = self.xdisplay()
        attrs = window.get_attributes()
        geom = window.get_geometry()
        pos = window.translate_coords(d.screen().root, 0, 0)
        try:
            name = window.get_wm_name() or ""
        except Xlib.error.XError:
            name = ""
        return {"id": window.id, "name": name if isinstance(name, str) else name.decode(errors="replace"),
                "viewable": attrs.map_state == X.IsViewable, "override": bool(attrs.override_redirect),
                "x": -pos.x, "y": -pos.y, "w": geom.width, "h": geom.height}

    def top_windows(self):
        """Every child of the root window: id, name, viewable, override, x, y, w, h."""
        out = []
        for w in self.xdisplay().screen().root.query_tree().children:
            try:
                out.append(self._window_info(w))
            except Xlib.error.XError:
                pass  # gone meanwhile
        return out

    def popups(self):
        """Viewable override-redirect top-level windows: open menus (and tooltips)."""
        return [w for w in self.top_windows() if w["viewable"] and w["override"] and w["w"] > 40 and w["h"] > 20]

    def embedded_icons(self):
        """Viewable leaf windows inside trayer: the embedded XEmbed icons, in root coordinates."""
        tray = self.trayer_window()
        if tray is None:
            return []
        icons = []

        def walk(window):
            children = window.query_tree().children
            if not children:
                info = self._window_info(window)
                if info["viewable"] and 8 <= info["w"] <= 64 and 8 <= info["h"] <= 64:
                    icons.append(info)
            for child in children:
                walk(child)

        try:
            for child in self.xdisplay().create_resource_object("window", tray).query_tree().children:
                walk(child)
        except Xlib.error.XError:
            return []
        return icons

    def visible_windows(self, name):
        """Viewable windows whose title matches the regular expression name (xdotool search)."""
        out = self.x("xdotool", "search", "--onlyvisible", "--name", name)
        return [int(w) for w in out.split()]

    def window_info(self, window_id):
        return self._window_info(self.xdisplay().create_resource_object("window", window_id))

    def click(self, x, y, button=1):
        """A real pointer click through XTEST, as the user's mouse makes it."""
        d = self.xdisplay()
        xtest.fake_input(d, X.MotionNotify, x=x, y=y)
        d.sync()
        time.sleep(0.05)
        xtest.fake_input(d, X.ButtonPress, button)
        d.sync()
        xtest.fake_input(d, X.ButtonRelease, button)
        d.sync()

    def click_window(self, window, button=1):
        """Clicks the middle of a window given by its info dict (see top_windows)."""
        self.click(window["x"] + window["w"] // 2, window["y"] + window["h"] // 2, button)

    def key(self, *keys):
        self.x("xdotool", "key", "--delay", "60", *keys)

    # ------------------------------------------------------------ servers

    def start_server(self, address, scenario, http=False, http_files=None):
        """Starts zerkon_testserver on address:0 (and address:80 for HTTP); returns (port, ServerLog)."""
        scenario_path = self.path("scenario.json")
        with open(scenario_path, "w") as f:
            json.dump(scenario, f, indent=1)
        log_path = self.path("server.jsonl")
        argv = [Paths.testserver, "--listen", address + ":0", "--scenario", scenario_path, "--log", log_path]
        if http:
            root = self.path("http-root")
            os.makedirs(root, exist_ok=True)
            for name, body in (http_files or {}).items():
                with open(os.path.join(root, name), "w") as f:
                    f.write(body)
            argv += ["--http", address + ":80", "--http-root", root]
        out_path = self.path("server.out")
        self.server = self.spawn("server", argv, stdout=open(out_path, "ab"))

        def port():
            with open(out_path) as f:
                m = re.search(r"^listening [\d.]+:(\d+)$", f.read(), re.M)
            if self.server.poll() is not None:
                raise Failure("the test server ended: " + open(self.path("server.err")).read())
            return int(m.group(1)) if m else None

        self.server_port = wait_for(port, WAIT_START, "the test server's port")
        self.server_log = ServerLog(log_path)
        return self.server_port, self.server_log

    # ------------------------------------------------------------ the client

    def write_settings(self, address, port, login="demo", password="demo", refresh=120, on_start=1, on_exit=1,
                       save=1, last_message_check=0, language="eng"):
        folder = self.path("config", "Korvan")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "zerkon_vistel.conf"), "w") as f:
            f.write("[Network]\nAddress=%s\nPort=%d\nLogin=%s\nPassword=%s\nRefreshTime=%d\n\n"
                    % (address, port, login, scramble_password(password), refresh))
            f.write("[Other]\nSwitchInternetOnStart=%d\nSwitchInternetOnExit=%d\nStartOnSystemLoad=0\n"
                    "SaveEnteredData=%d\nLanguageSuffix=%s\n\n" % (on_start, on_exit, save, language))
            f.write("[MessageDlg]\nLeft=337\nRight=687\nTop=259\nBottom=509\nLastMessageCheck=%d\n"
                    % last_message_check)

    def settings_text(self):
        with open(self.path("config", "Korvan", "zerkon_vistel.conf")) as f:
            return f.read()

    def start_client(self, program=None, refresh_ms=None, cwd=None, name="client", env=None):
        extra = {"QT_QPA_PLATFORM": "xcb"}
        if refresh_ms is not None:
            extra["ZV_TEST_REFRESH_MS"] = str(int(refresh_ms))
        if env:
            extra.update(env)
        proc = self.spawn(name, [program or Paths.client], env=extra, cwd=cwd)
        proc.started = time.monotonic()
        return proc

    def client_output(self, name="client"):
        try:
            with open(self.path("%s.out" % name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def slow(seconds):
    """A bound scaled for sanitizer builds."""
    return seconds * Paths.slowdown


class SniItem:
    """Drives a registered StatusNotifierItem as a desktop host does."""

    ITEM = "org.kde.StatusNotifierItem"
    MENU = "com.canonical.dbusmenu"

    def __init__(self, desktop, registration):
        self.desktop = desktop
        self.service = registration["service"]
        self.path = registration["path"]
        self.registration = registration

    def proxy(self, path=None):
        return self.desktop.bus().get_object(self.service, path or self.path, introspect=False)

    def properties(self):
        props = self.proxy().GetAll(self.ITEM, dbus_interface="org.freedesktop.DBus.Properties", timeout=10)
        return {str(k): v for k, v in props.items()}

    def tooltip(self):
        """(title, text) of the ToolTip property."""
        tip = self.properties()["ToolTip"]
        return str(tip[2]), str(tip[3])

    def icon_pixmaps(self):
        """[(width, height, ARGB32 bytes in network order)] of IconPixmap."""
        return [(int(w), int(h), bytes(data)) for w, h, data in self.properties()["IconPixmap"]]

    def activate(self):
        self.proxy().Activate(dbus.Int32(10), dbus.Int32(10), dbus_interface=self.ITEM, timeout=10)

    def menu_path(self):
        return str(self.properties()["Menu"])

    def menu_proxy(self):
        return self.proxy(self.menu_path())

    def about_to_show(self, item_id=0, timeout=120):
        return bool(self.menu_proxy().AboutToShow(dbus.Int32(item_id), dbus_interface=self.MENU, timeout=timeout))

    def layout(self, parent=0):
        revision, root = self.menu_proxy().GetLayout(dbus.Int32(parent), dbus.Int32(-1), dbus.Array([], signature="s"),
                                                     dbus_interface=self.MENU, timeout=30)
        return self._node(root)

    def _node(self, node):
        item_id, props, children = node
        out = {"id": int(item_id)}
        for k, v in props.items():
            out[str(k)] = plain_value(v)
        out["children"] = [self._node(c) for c in children]
        return out

    def open_menu(self, timeout=120):
        """What a host does when the user right-clicks: AboutToShow on the root, then read the layout."""
        self.about_to_show(0, timeout)
        return self.layout()

    def click(self, item_id):
        self.menu_proxy().Event(dbus.Int32(item_id), "clicked", dbus.Int32(0, variant_level=1),
                                dbus.UInt32(int(time.time())), dbus_interface=self.MENU, timeout=30)


def plain_value(v):
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Int32, dbus.Int64, dbus.UInt32, dbus.Int16, dbus.UInt16, dbus.Byte)):
        return int(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain_value(x) for x in v]
    return v


def menu_entries(node):
    """The visible entries of a dbusmenu node: dicts with label, enabled, separator, submenu, id, children."""
    out = []
    for child in node["children"]:
        if child.get("visible", True) is False:
            continue
        out.append({"id": child["id"], "label": child.get("label", "").replace("&&", "\0").replace("&", "")
                    .replace("\0", "&"), "enabled": child.get("enabled", True),
                    "separator": child.get("type") == "separator",
                    "submenu": child.get("children-display") == "submenu" or bool(child["children"]),
                    "children": child})
    return out


def find_entry(entries, label_start):
    for e in entries:
        if e["label"].startswith(label_start):
            return e
    return None


# ---------------------------------------------------------------- images


def strip_lines(image, threshold, horizontal=30, vertical=16):
    """A copy of a greyscale image without dark straight runs longer than glyphs (field frames)."""
    width, height = image.size
    src = image.load()
    out = image.copy()
    dst = out.load()

    def clear_runs(length, limit, pixel, clear):
        run = 0
        for i in range(length + 1):
            if i < length and pixel(i) < threshold:
                run += 1
                continue
            if run >= limit:
                for j in range(i - run, i):
                    clear(j)
            run = 0

    for y in range(height):
        clear_runs(width, horizontal, lambda x: src[x, y], lambda x: dst.__setitem__((x, y), 255))
    for x in range(width):
        clear_runs(height, vertical, lambda y: src[x, y], lambda y: dst.__setitem__((x, y), 255))
    return out

def classify_icon(pixels):
    """'on' (a green bar), 'off' (a red bar) or 'plain' (neither) from (r, g, b, a) pixels."""
    red = green = 0
    for r, g, b, a in pixels:
        if a < 128:
            continue
        if r > 150 and g < 110 and b < 110:
            red += 1
        elif g > 120 and r < 110 and b < 140 and g > r + 40:
            green += 1
    if green >= 4 and green > 3 * red:
        return "on"
    if red >= 4 and red > 3 * green:
        return "off"
    return "plain" if red < 4 and green < 4 else "mixed"


def pixmap_pixels(width, height, data):
    """Pixels of a StatusNotifierItem pixmap (ARGB32 in network byte order)."""
    return [(data[i + 1], data[i + 2], data[i + 3], data[i]) for i in range(0, width * height * 4, 4)]


def screen_pixels(image_path, box):
    from PIL import Image

    image = Image.open(image_path).convert("RGBA").crop((box[0], box[1], box[0] + box[2], box[1] + box[3]))
    return list(image.getdata())


def sni_icon_state(item):
    pixmaps = item.icon_pixmaps()
    check(pixmaps, "the item has no IconPixmap")
    w, h, data = max(pixmaps, key=lambda p: p[0] * p[1])
    return classify_icon(pixmap_pixels(w, h, data))
