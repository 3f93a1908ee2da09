#!/usr/bin/python3
"""End-to-end scenarios of the tray client on a real X display.

    e2e.py SCENARIO

Each scenario runs one client session on its own Xvfb display and private
D-Bus bus against the test billing server, and asserts several things in it:
on the server's packet log, on the bus (the StatusNotifierItem and its
exported menu, the notification service, logind) and on screenshots. The
programs come from the environment (ZV_CLIENT, ZV_TESTSERVER, ZV_VISTELCTL,
ZV_RESOURCES, ZV_SCENARIOS); ctest sets them. ZV_SLOWDOWN scales the waits for
sanitizer builds. ZV_KEEP_DESKTOP=1 keeps the folder (logs, screenshots).
"""

import fcntl
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

# Nothing of the tests is written into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zvdesktop as z  # noqa: E402
from zvdesktop import check, wait_for  # noqa: E402

# The idle limit of a connection: a receive that hears nothing this long is a
# broken connection.
IDLE_LIMIT = 30.0
# Exit, the updater launch and SIGTERM end the process within this bound.
EXIT_BOUND = 2.0
# When the server stalls during the exit's own calls, the exit gives up within this.
EXIT_STALL_BOUND = 5.0

SCENARIOS = {}


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


def strings():
    """The English strings file: text n is line n."""
    with open(os.path.join(z.Paths.resources, "language_eng.msd"), encoding="latin-1") as f:
        lines = f.read().split("\n")
    return [line.rstrip("\r") for line in lines] + [""] * 44


T = strings()
TXT_ACCOUNT_MENU, TXT_ENTRY, TXT_FIRST, TXT_SECOND = T[5], T[6], T[7], T[8]
TXT_ITEM, TXT_AMOUNT, TXT_ON, TXT_OFF, TXT_BALANCE, TXT_UNIT = T[9], T[10], T[11], T[12], T[13], T[14]
TXT_WEB, TXT_SETTINGS, TXT_ABOUT, TXT_EXIT, TXT_MESSAGES = T[15], T[16], T[17], T[18], T[34]
TXT_BALLOON_TITLE, TXT_BALLOON_TEXT, TXT_THIRD = T[39], T[40], T[41]


def demo_scenario():
    folder = os.environ.get("ZV_SCENARIOS") or os.path.join(z.HERE, "..", "..", "tools", "testserver", "scenarios")
    with open(os.path.join(folder, "demo.json")) as f:
        return json.load(f)


def account_lines(account):
    """The account submenu's lines as the client must show them (None = separator)."""
    scale = float(account.get("amountScale", 100))
    lines = []
    for index, entry in enumerate(account["entries"]):
        if index:
            lines.append(None)
        lines.append("%s: %s" % (TXT_ENTRY, entry["name"]))
        for caption, key in ((TXT_FIRST, "first"), (TXT_SECOND, "second"), (TXT_THIRD, "third")):
            lines.append("  %s:" % caption)
            for item in entry.get(key, []):
                if isinstance(item, list):
                    item = {"id": item[0], "name": item[1], "amount": item[2]}
                lines.append("    %s: %s (%d), %s: %.2f %s" % (TXT_ITEM, item["name"], item["id"], TXT_AMOUNT,
                                                              item["amount"] / scale, TXT_UNIT))
    return lines


def balance_text(balance):
    return "%s: %.2f" % (TXT_BALANCE, balance)


def new_desktop(name, tray, logind=True, notifications=True, watcher_first=True):
    d = z.Desktop(name)
    d.start_x()
    d.start_bus()
    if logind:
        d.start_logind()
    if notifications:
        d.start_notifications()
    if tray == "xembed":
        d.start_trayer()
    elif tray == "sni" and watcher_first:
        d.start_watcher()
    return d


def wait_registered(d, count=1, timeout=None):
    events = wait_for(lambda: len(d.watcher_events("registered")) >= count and d.watcher_events("registered"),
                      timeout or z.slow(z.WAIT_START), "the client's StatusNotifierItem")
    return z.SniItem(d, events[count - 1])


def wait_calls(log, name, count, timeout=None, connection=None):
    return wait_for(lambda: log.call_names(connection).count(name) >= count, timeout or z.slow(z.WAIT_STEP),
                    "%d x %s in the server log (have %s)" % (count, name, log.call_names(connection)))


def menu_view(item, parent=0):
    """(entries, labels) of a dbusmenu level, labels with separators as None."""
    entries = z.menu_entries(item.layout(parent))
    return entries, [None if e["separator"] else e["label"] for e in entries]


def submenu_lines(item, entry):
    item.about_to_show(entry["id"])
    _, labels = menu_view(item, entry["id"])
    return labels


def entry(entries, label):
    found = [e for e in entries if e["label"] == label]
    check(found, "no menu item %r in %s" % (label, [e["label"] for e in entries]))
    return found[0]


def expect_exit(d, proc, bound, what):
    """Waits for the client to end; checks the exit code 0 and the time bound."""
    start = time.monotonic()
    try:
        proc.wait(timeout=max(bound * 4, z.slow(bound) * 2))
    except subprocess.TimeoutExpired:
        raise z.Failure("%s: the client did not end (%s)" % (what, d.client_output()[-2000:]))
    took = time.monotonic() - start
    check(proc.returncode == 0, "%s: exit code %s" % (what, proc.returncode))
    check(took <= z.slow(bound), "%s: the client took %.2f s to end (bound %.1f s)" % (what, took, bound))
    return took


def messages_window(d):
    return d.visible_windows("^%s$" % TXT_MESSAGES)


def read_store(path):
    """Messages of a store file: [(subject, body, dateText)]."""
    with open(path, "rb") as f:
        data = f.read()
    out, pos = [], 0
    while pos < len(data):
        fields = []
        for _ in range(3):
            check(pos + 4 <= len(data), "store file cut inside a length")
            (length,) = struct.unpack_from("<I", data, pos)
            pos += 4
            check(pos + length <= len(data), "store file cut inside a string")
            fields.append(data[pos:pos + length].decode("utf-8", "replace"))
            pos += length
        out.append(tuple(fields))
    return out


def screen_text(d, name, window, wanted, sparse=False):
    """What OCR reads in a window's area, read again while wanted(text) is false (the window may
    still be painting), for a bounded time; returns the last text."""
    deadline = time.monotonic() + z.slow(10)
    while True:
        shot = d.screenshot(name)
        text = d.ocr(shot, (window["x"], window["y"], window["w"], window["h"]), sparse=sparse)
        if wanted(text) or time.monotonic() > deadline:
            return text
        time.sleep(0.3)


def line_on_screen(line, text):
    """OCR reads words reliably, punctuation less so: most words of the line must be there."""
    words = [w for w in line.replace(",", " ").replace("(", " ").replace(")", " ").split() if len(w) > 3]
    return sum(1 for w in words if w in text) >= len(words) * 0.6


def lock_is_free(runtime_dir):
    path = os.path.join(runtime_dir, "VistelMutex")
    try:
        fd = os.open(path, os.O_RDWR)
    except FileNotFoundError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


# ====================================================================== scenarios


@scenario
def sni_session():
    """StatusNotifierItem: late tray host, start-up sequence, icon states, fresh menu, toggles,
    a message arriving on a tick with its notification and click, Exit switching internet off."""
    scen = demo_scenario()
    account = scen["accounts"][0]
    account["internet"] = 0
    account["messages"] = [
        {"time": 1709280000, "subject": "Welcome", "body": "<p>Hello</p>"},
        {"time": 1710489600, "subject": "Arrives later", "body": "<p>Second</p>", "visibleFromCall": 2},
    ]
    address = "127.0.0.31"
    with new_desktop("sni", "sni", watcher_first=False) as d:
        port, log = d.start_server(address, scen, http=True, http_files={"zerkon_vistel.version": "5.1.11\n"})
        d.write_settings(address, port, on_start=1, on_exit=1)
        client = d.start_client(refresh_ms=2500)

        # Start-up call sequence, while no tray host exists yet.
        wait_calls(log, "GetAccountInfo", 1, z.slow(z.WAIT_START))
        logins = log.logins()
        check(len(logins) == 1 and logins[0]["accepted"] and logins[0]["login"] == "demo", "one login: %s" % logins)
        calls = log.call_names(1)
        expected = ["GetAccountState", "GetMessages", "ToggleInternet", "GetAccountState", "SetSwitchOffOnExit",
                    "GetAccountInfo"]
        check(calls[:6] == expected, "start-up calls %s, expected %s" % (calls, expected))
        first_messages = log.events("call", 1)[1]
        check(first_messages["args"] == [1], "GetMessages asks from mark + 1 = 1: %s" % first_messages["args"])
        switch = [e for e in log.events("call", 1) if e["name"] == "SetSwitchOffOnExit"][0]
        check(switch["args"] == [1], "SetSwitchOffOnExit(1): %s" % switch["args"])
        check("/zerkon_vistel.version" in log.http_paths(), "version file fetched: %s" % log.http_paths())
        check(log.events("http")[0]["time"] >= logins[0]["time"], "the version is fetched after the login")
        check(client.poll() is None, "the client runs without a tray host")

        # The tray host appears late: the icon must come then.
        d.start_watcher()
        item = wait_registered(d)
        title, text = item.tooltip()
        check(balance_text(1234.56) in (title, text), "tooltip shows the balance: %r %r" % (title, text))
        check(z.sni_icon_state(item) == "on", "icon: connected, internet on")

        # The new-messages notification of the start-up refresh, with a default action.
        notes = wait_for(d.notifications, z.slow(z.WAIT_STEP), "the new-messages notification")
        check(notes[0]["summary"] == TXT_BALLOON_TITLE and notes[0]["body"] == TXT_BALLOON_TEXT,
              "notification texts: %s" % notes[0])
        check("default" in notes[0]["actions"][0::2], "a default action: %s" % notes[0]["actions"])

        # The menu as the host shows it after a tick: account data fetched before the layout is read.
        ticks = log.call_names(1).count("GetAccountState")
        wait_calls(log, "GetAccountState", ticks + 1, connection=1)
        infos = log.call_names(1).count("GetAccountInfo")
        layout = item.open_menu()
        check(log.call_names(1).count("GetAccountInfo") == infos + 1,
              "AboutToShow after a tick fetched the account information first")
        entries = z.menu_entries(layout)
        labels = [None if e["separator"] else e["label"] for e in entries]
        expected = [balance_text(1234.56), None, TXT_ON, TXT_ACCOUNT_MENU, TXT_WEB, TXT_MESSAGES, None,
                    TXT_SETTINGS, TXT_ABOUT, None, TXT_EXIT]
        # The balance line stands above the items; a separator between them is optional.
        if None not in labels[1:2]:
            expected.remove(None)
        check(labels == expected, "menu %s, expected %s" % (labels, expected))
        check(not entries[0]["enabled"], "the balance line is disabled")
        for label in (TXT_ON, TXT_ACCOUNT_MENU, TXT_WEB, TXT_MESSAGES, TXT_SETTINGS, TXT_ABOUT, TXT_EXIT):
            check(entry(entries, label)["enabled"], "%s enabled" % label)
        lines = submenu_lines(item, entry(entries, TXT_ACCOUNT_MENU))
        check(lines == account_lines(account), "account submenu:\n%s\nexpected:\n%s" % (
            "\n".join(map(str, lines)), "\n".join(map(str, account_lines(account)))))
        sub_entries = z.menu_entries(item.layout(entry(entries, TXT_ACCOUNT_MENU)["id"]))
        check(all(not e["enabled"] for e in sub_entries if not e["separator"]), "account lines are not choosable")
        # A second opening in the same interval makes no call (unless a tick came in between).
        ticks = log.call_names(1).count("GetAccountState")
        item.open_menu()
        if log.call_names(1).count("GetAccountState") == ticks:
            check(log.call_names(1).count("GetAccountInfo") == infos + 1, "no second GetAccountInfo in one interval")

        # Toggling from the menu: internet off, the icon turns red, the item text follows.
        toggles = log.call_names(1).count("ToggleInternet")
        item.click(entry(entries, TXT_ON)["id"])
        wait_calls(log, "ToggleInternet", toggles + 1, connection=1)
        wait_for(lambda: z.sni_icon_state(item) == "off", z.slow(z.WAIT_STEP), "the red icon after switching off")
        check(log.events("toggleInternet")[-1]["internet"] == 0, "the server's state is off")
        entries = z.menu_entries(item.open_menu())
        check(entry(entries, TXT_OFF)["enabled"], "the item now reads %r" % TXT_OFF)
        # ... and on again, so that Exit has something to switch off.
        item.click(entry(entries, TXT_OFF)["id"])
        wait_calls(log, "ToggleInternet", toggles + 2, connection=1)
        wait_for(lambda: z.sni_icon_state(item) == "on", z.slow(z.WAIT_STEP), "the green icon after switching on")

        # A tick delivers the second message: a second notification; its click opens the messages window.
        notes = wait_for(lambda: len(d.notifications()) >= 2 and d.notifications(), z.slow(z.WAIT_STEP),
                         "the notification of the message that arrived on a tick")
        check(notes[1]["summary"] == TXT_BALLOON_TITLE, "second notification: %s" % notes[1])
        mark_calls = [e["args"] for e in log.events("call") if e["name"] == "GetMessages"]
        check([2] in mark_calls, "a tick asked from mark 1 + 1: %s" % mark_calls)
        check(not messages_window(d), "no messages window before the click")
        d.click_notification(len(notes))  # the service numbers its notifications from 1
        window = wait_for(lambda: messages_window(d), z.slow(z.WAIT_STEP),
                          "the messages window after the notification click")
        shows = lambda t: "arrives later" in t.lower() and "second" in t.lower()  # noqa: E731
        text = screen_text(d, "messages-window", d.window_info(window[0]), shows, sparse=True)
        check(shows(text), "the window shows the newest message:\n" + text)

        # Exit: internet switched off (the option asks for it), logout, the process ends in time.
        entries = z.menu_entries(item.open_menu())
        before = len(log.events("toggleInternet"))
        start = time.monotonic()
        try:
            item.click(entry(entries, TXT_EXIT)["id"])
        except Exception:
            pass  # the process may end before it answers
        expect_exit(d, client, EXIT_BOUND + (time.monotonic() - start), "Exit")
        toggles = log.events("toggleInternet")
        check(len(toggles) == before + 1 and toggles[-1]["internet"] == 0, "Exit switched internet off: %s" % toggles)
        check(log.logouts(1), "Exit logged out")
        wait_for(lambda: d.watcher_events("unregistered"), z.slow(z.WAIT_STEP), "the item leaving the tray")
        settings = d.settings_text()
        check("LastMessageCheck=2" in settings, "the mark 2 is saved at exit:\n" + settings)


@scenario
def xembed_session():
    """XEmbed in trayer: the icon in each state on screen, the popup menu with the account submenu
    (read off the screen), toggling with the keyboard, a second client ending at once, Exit."""
    scen = demo_scenario()
    account = scen["accounts"][0]
    address = "127.0.0.32"
    with new_desktop("xembed", "xembed") as d:
        port, log = d.start_server(address, scen)
        d.write_settings(address, port, on_start=1, on_exit=0)
        state_file = d.path("state.json")
        client = d.start_client(refresh_ms=2000, env={"ZV_TEST_STATE_FILE": state_file})

        def state():
            try:
                with open(state_file) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return {}

        wait_for(d.embedded_icons, z.slow(z.WAIT_START), "the icon in trayer")
        wait_calls(log, "GetAccountInfo", 1, z.slow(z.WAIT_START))
        calls = log.call_names(1)
        expected = ["GetAccountState", "GetMessages", "SetSwitchOffOnExit", "GetAccountInfo"]
        check(calls[:4] == expected, "start-up calls with internet already on: %s" % calls)
        check([e["args"] for e in log.events("call", 1) if e["name"] == "SetSwitchOffOnExit"] == [[0]],
              "SetSwitchOffOnExit(0)")

        def icon_state():
            icons = d.embedded_icons()
            if not icons:
                return None
            shot = d.screenshot("icon-probe")
            ic = icons[0]
            return z.classify_icon(z.screen_pixels(shot, (ic["x"], ic["y"], ic["w"], ic["h"])))

        wait_for(lambda: icon_state() == "on", z.slow(z.WAIT_STEP), "the green icon (connected, internet on)")
        d.screenshot("icon-on")
        check(len(d.embedded_icons()) == 1, "one icon in the tray")

        # A second client ends at once, silently, and the first keeps its icon.
        logins = len(log.logins())
        profile = os.path.join(d.env["XDG_CONFIG_HOME"], "Korvan", "zerkon_vistel.conf")
        profile_before = os.stat(profile).st_mtime_ns
        second = d.start_client(name="second")
        try:
            second.wait(timeout=z.slow(10))
        except subprocess.TimeoutExpired:
            raise z.Failure("the second client did not end")
        check(second.returncode == 0, "the second client's exit code: %s" % second.returncode)
        check(os.stat(profile).st_mtime_ns == profile_before, "the second client did not write the profile")
        time.sleep(0.5)
        check(len(d.embedded_icons()) == 1 and client.poll() is None, "the first client keeps its icon")
        check(len(log.logins()) == logins, "the second client made no connection")

        # Right click after a tick: the account information is fetched, then the menu opens.
        ticks = log.call_names(1).count("GetAccountState")
        wait_calls(log, "GetAccountState", ticks + 1, connection=1)
        infos = log.call_names(1).count("GetAccountInfo")
        icon = d.embedded_icons()[0]
        d.click_window(icon, 3)
        menu = wait_for(d.popups, z.slow(z.WAIT_STEP), "the popup menu")[0]
        check(log.call_names(1).count("GetAccountInfo") == infos + 1, "GetAccountInfo before the menu was shown")
        labels = (balance_text(1234.56), TXT_ON, TXT_ACCOUNT_MENU, TXT_WEB, TXT_MESSAGES, TXT_SETTINGS, TXT_ABOUT,
                  TXT_EXIT)
        text = screen_text(d, "menu", menu, lambda t: all(label in t for label in labels))
        for label in labels:
            check(label in text, "the menu on screen shows %r:\n%s" % (label, text))
        order = [text.find(label) for label in (balance_text(1234.56), TXT_ON, TXT_ACCOUNT_MENU, TXT_WEB,
                                                TXT_MESSAGES, TXT_SETTINGS, TXT_ABOUT, TXT_EXIT)]
        check(order == sorted(order), "menu order on screen:\n%s" % text)

        # The account submenu: first enabled item is ONOFF, the next one the submenu.
        d.key("Down", "Down", "Right")
        popups = wait_for(lambda: len(d.popups()) >= 2 and d.popups(), z.slow(z.WAIT_STEP), "the account submenu")
        sub = [p for p in popups if p["id"] != menu["id"]][0]
        lines = [line for line in account_lines(account) if line is not None]
        text = screen_text(d, "menu-account", sub, lambda t: all(line_on_screen(line, t) for line in lines))
        for line in lines:
            check(line_on_screen(line, text), "the submenu on screen shows %r:\n%s" % (line, text))
        d.key("Escape", "Escape")
        wait_for(lambda: not d.popups(), z.slow(z.WAIT_STEP), "the menu closing")

        # Toggle with the keyboard: the first enabled item is ONOFF.
        d.click_window(icon, 3)
        wait_for(d.popups, z.slow(z.WAIT_STEP), "the popup menu")
        d.key("Down", "Return")
        wait_calls(log, "ToggleInternet", 1, connection=1)
        wait_for(lambda: icon_state() == "off", z.slow(z.WAIT_STEP), "the red icon (connected, internet off)")
        d.screenshot("icon-off")

        # The server goes away: the next tick shows the icon as not connected, ONOFF greyed.
        d.stop(d.server)
        wait_for(lambda: icon_state() == "plain", z.slow(z.WAIT_STEP), "the not-connected icon")
        d.screenshot("icon-disconnected")
        d.click_window(d.embedded_icons()[0], 3)
        menu = wait_for(d.popups, z.slow(z.WAIT_STEP), "the popup menu while not connected")[0]
        text = screen_text(d, "menu-disconnected", menu, lambda t: TXT_EXIT in t and TXT_SETTINGS in t)
        check(TXT_EXIT in text, "the menu is on screen:\n" + text)
        check(balance_text(1234.56) not in text, "no balance line while not connected:\n" + text)
        # What the screen shows greyed, as the client itself reports it.
        menu_state = state().get("menu", {})
        check(menu_state.get("onOff", {}).get("enabled") is False, "ONOFF greyed while not connected: %s" % menu_state)
        check(state().get("protocol") == "XEmbed", "the client uses XEmbed in trayer: %s" % state().get("protocol"))

        # Exit, the last item: the process ends in time.
        d.key("Up", "Return")
        expect_exit(d, client, EXIT_BOUND, "Exit while not connected")
        wait_for(lambda: not d.embedded_icons(), z.slow(z.WAIT_STEP), "the icon leaving the tray")


@scenario
def sleep_resume():
    """Sleep and resume through a mock logind: the delay inhibitor, internet switched off and logout
    before sleep, the icon away and back, a new connection after resume; SIGTERM ends the session once."""
    scen = demo_scenario()
    address = "127.0.0.33"
    with new_desktop("sleep", "sni") as d:
        port, log = d.start_server(address, scen)
        d.write_settings(address, port, on_start=1, on_exit=1)
        client = d.start_client(refresh_ms=60000)
        item = wait_registered(d)
        wait_calls(log, "GetAccountInfo", 1, z.slow(z.WAIT_START))

        def inhibitors():
            obj = d.bus().get_object("org.freedesktop.login1", "/org/freedesktop/login1", introspect=False)
            return [tuple(str(v) for v in i[:4]) for i in obj.ListInhibitors(dbus_interface="org.freedesktop.login1.Manager")]

        held = wait_for(lambda: [i for i in inhibitors() if "sleep" in i[0].split(":") and i[3] == "delay"],
                        z.slow(z.WAIT_STEP), "a delay inhibitor for sleep (have %s)" % inhibitors())
        check(len(held) == 1, "one sleep inhibitor: %s" % held)

        # Going to sleep.
        d.prepare_for_sleep(True)
        wait_for(lambda: d.watcher_events("unregistered"), z.slow(z.WAIT_STEP), "the icon leaving the tray")
        wait_for(lambda: log.logouts(1), z.slow(z.WAIT_STEP), "the logout before sleep")
        toggles = log.events("toggleInternet")
        check(len(toggles) == 1 and toggles[0]["internet"] == 0, "internet switched off before sleep: %s" % toggles)
        calls = log.call_names(1)
        check(calls[-2:] == ["GetAccountState", "ToggleInternet"], "the sleep step's calls: %s" % calls)
        wait_for(lambda: not [i for i in inhibitors() if "sleep" in i[0].split(":")], z.slow(z.WAIT_STEP),
                 "the inhibitor released once the sleep step is done")
        check(client.poll() is None, "the client still runs")
        logins = len(log.logins())

        # Resumed: the icon comes back and a new connection is made, without switching internet on again.
        d.prepare_for_sleep(False)
        item = wait_registered(d, 2)
        wait_for(lambda: len(log.logins()) > logins, z.slow(z.WAIT_STEP), "a new login after resume")
        wait_calls(log, "SetSwitchOffOnExit", 1, connection=2)
        check("ToggleInternet" not in log.call_names(2), "internet is not switched on after a reconnection")
        wait_for(lambda: z.sni_icon_state(item) == "off", z.slow(z.WAIT_STEP), "the red icon after resume")
        wait_for(lambda: [i for i in inhibitors() if "sleep" in i[0].split(":") and i[3] == "delay"],
                 z.slow(z.WAIT_STEP), "the sleep inhibitor taken again")

        # Switch internet on, then end the session by SIGTERM: the end-of-session step runs once.
        entries = z.menu_entries(item.open_menu())
        item.click(entry(entries, TXT_OFF)["id"])
        wait_for(lambda: len(log.events("toggleInternet")) == 2, z.slow(z.WAIT_STEP), "internet switched on")
        start = time.monotonic()
        os.kill(client.pid, signal.SIGTERM)
        try:
            client.wait(timeout=z.slow(EXIT_BOUND) * 3)
        except subprocess.TimeoutExpired:
            raise z.Failure("SIGTERM did not end the client")
        took = time.monotonic() - start
        check(client.returncode == 0, "exit code after SIGTERM: %s" % client.returncode)
        check(took <= z.slow(EXIT_BOUND), "SIGTERM ended the client in %.2f s" % took)
        toggles = log.events("toggleInternet")
        check(len(toggles) == 3 and toggles[-1]["internet"] == 0, "the end of the session switched off: %s" % toggles)
        check(len(log.logouts(2)) == 1, "one logout at the end of the session")


@scenario
def silent_server():
    """A server that accepts and then says nothing: the menu waits no longer than the idle limit;
    Exit is not delayed by a worker waiting on the silent server."""
    scen = demo_scenario()
    account = scen["accounts"][0]
    # The second GetAccountInfo of the first connection (after a tick) is never answered,
    # and the second connection hears no greeting.
    account["faults"] = [{"step": "ack", "function": "GetAccountInfo", "call": 2, "connection": 1,
                          "action": "stall"}]
    scen["faults"] = [{"step": "greeting", "connection": 2, "action": "stall"}]
    address = "127.0.0.34"
    with new_desktop("silent", "sni") as d:
        port, log = d.start_server(address, scen)
        d.write_settings(address, port, on_start=0, on_exit=1)
        client = d.start_client(refresh_ms=3000)
        item = wait_registered(d)
        wait_calls(log, "GetAccountInfo", 1, z.slow(z.WAIT_START))
        wait_calls(log, "GetAccountState", 2, connection=1)  # a tick: the account information is stale

        start = time.monotonic()
        layout = item.open_menu(timeout=IDLE_LIMIT * 4)
        took = time.monotonic() - start
        check(took <= z.slow(IDLE_LIMIT) + 5, "the menu opened after %.1f s, beyond the idle limit" % took)
        stalled = [e for e in log.events("fault", 1) if e.get("step") == "ack"]
        check(stalled and log.events("stall", 1), "the second GetAccountInfo met the silent server: %s" % stalled)
        entries = z.menu_entries(layout)
        onoff = [e for e in entries if e["label"] in (TXT_ON, TXT_OFF)]
        check(onoff and not onoff[0]["enabled"], "ONOFF greyed after the broken call: %s" % entries)
        # A call that fails keeps the list fetched before.
        check(entry(entries, TXT_ACCOUNT_MENU)["enabled"], "the account submenu keeps the last list")
        check(submenu_lines(item, entry(entries, TXT_ACCOUNT_MENU)) == account_lines(account),
              "the account submenu shows the list fetched at start-up")
        check(entry(entries, TXT_EXIT)["enabled"], "Exit enabled")

        # The next tick starts a worker that waits for a greeting that never comes.
        wait_for(lambda: len(log.connections()) >= 2, z.slow(z.WAIT_STEP), "the second connection")
        time.sleep(0.5)
        start = time.monotonic()
        try:
            item.click(entry(entries, TXT_EXIT)["id"])
        except Exception:
            pass
        expect_exit(d, client, EXIT_BOUND + (time.monotonic() - start), "Exit while a worker waits")


@scenario
def exit_stalled_server():
    """The server stops answering during the exit's own calls: the exit gives up on them in time."""
    scen = demo_scenario()
    account = scen["accounts"][0]
    # The exit's GetAccountState (the second of the connection) is never answered.
    account["faults"] = [{"step": "ack", "function": "GetAccountState", "call": 2, "connection": 1,
                          "action": "stall"}]
    address = "127.0.0.38"
    with new_desktop("exitstall", "sni") as d:
        port, log = d.start_server(address, scen)
        d.write_settings(address, port, on_start=0, on_exit=1)
        client = d.start_client(refresh_ms=600000)
        item = wait_registered(d)
        wait_calls(log, "GetAccountInfo", 1, z.slow(z.WAIT_START))
        entries = z.menu_entries(item.open_menu())
        start = time.monotonic()
        try:
            item.click(entry(entries, TXT_EXIT)["id"])
        except Exception:
            pass
        expect_exit(d, client, EXIT_STALL_BOUND + (time.monotonic() - start), "Exit with a stalled server")
        check(log.events("stall", 1), "the exit's call met the stall")
        check(not log.events("toggleInternet"), "nothing was switched")


@scenario
def unreachable_address():
    """An address that never answers: the menu opens at once while the worker waits in connect(),
    and Exit is not delayed by it."""
    address = "127.0.0.35"
    # A listener whose backlog is full drops every further SYN: connect() gets no answer.
    listener = socket.socket()
    listener.bind((address, 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(3):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect((address, port))
        except BlockingIOError:
            pass
        fillers.append(s)
    time.sleep(0.3)
    try:
        with new_desktop("unreachable", "sni") as d:
            d.write_settings(address, port, on_start=1, on_exit=1)
            client = d.start_client(refresh_ms=60000)
            item = wait_registered(d)
            time.sleep(1.0)  # the worker is inside connect() now
            start = time.monotonic()
            entries = z.menu_entries(item.open_menu(timeout=IDLE_LIMIT * 4))
            took = time.monotonic() - start
            check(took <= z.slow(IDLE_LIMIT), "the menu opened after %.1f s" % took)
            onoff = [e for e in entries if e["label"] in (TXT_ON, TXT_OFF)]
            check(onoff and not onoff[0]["enabled"], "ONOFF greyed while not connected")
            check(not entry(entries, TXT_ACCOUNT_MENU)["enabled"], "the account submenu greyed")
            check(not entry(entries, TXT_MESSAGES)["enabled"], "Messages greyed with an empty store")
            for label in (TXT_WEB, TXT_SETTINGS, TXT_ABOUT, TXT_EXIT):
                check(entry(entries, label)["enabled"], "%s enabled while not connected" % label)
            check(z.sni_icon_state(item) == "plain", "the not-connected icon")
            start = time.monotonic()
            try:
                item.click(entry(entries, TXT_EXIT)["id"])
            except Exception:
                pass
            expect_exit(d, client, EXIT_BOUND + (time.monotonic() - start), "Exit while connect() waits")
    finally:
        for s in fillers:
            s.close()
        listener.close()


@scenario
def outdated_client():
    """The server offers 5.1.12: the client says so, quits, switches internet off, logs out and
    starts the updater from its own folder with the version as its only argument."""
    scen = demo_scenario()
    address = "127.0.0.36"
    with new_desktop("outdated", "sni") as d:
        port, log = d.start_server(address, scen, http=True, http_files={"zerkon_vistel.version": "5.1.12\n"})
        d.write_settings(address, port, on_start=1, on_exit=1)
        # The program folder: the client, its strings files and a stand-in updater.
        program = d.path("program")
        os.makedirs(program)
        shutil.copy2(z.Paths.client, os.path.join(program, "zerkon_vistel"))
        for name in os.listdir(z.Paths.resources):
            if name.startswith("language_"):
                shutil.copy2(os.path.join(z.Paths.resources, name), program)
        record = d.path("updater-record.json")
        updater = os.path.join(program, "updater")
        with open(updater, "w") as f:
            f.write("#!/usr/bin/python3\n"
                    "import fcntl, json, os, sys\n"
                    "lock = os.path.join(os.environ['XDG_RUNTIME_DIR'], 'VistelMutex')\n"
                    "free = True\n"
                    "try:\n"
                    "    fd = os.open(lock, os.O_RDWR)\n"
                    "    try:\n"
                    "        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                    "    except BlockingIOError:\n"
                    "        free = False\n"
                    "except FileNotFoundError:\n"
                    "    pass\n"
                    "json.dump({'argv': sys.argv, 'cwd': os.getcwd(), 'pid': os.getpid(), 'lockFree': free},\n"
                    "          open(%r, 'w'))\n" % record)
        os.chmod(updater, 0o755)
        client = d.start_client(program=os.path.join(program, "zerkon_vistel"), cwd=d.path("home"), refresh_ms=60000)

        # The outdated report: a message box naming both versions.
        box = wait_for(lambda: d.visible_windows("."), z.slow(z.WAIT_START), "the outdated-client message box")
        text = screen_text(d, "outdated-box", d.window_info(box[0]), lambda t: "5.1.12" in t and "5.1.11" in t,
                           sparse=True)
        check("5.1.12" in text and "5.1.11" in text, "the message names 5.1.12 and 5.1.11:\n" + text)
        check(client.poll() is None and not os.path.exists(record), "nothing starts before OK")
        check(log.call_names(1)[-1:] != ["ToggleInternet"], "no remote call for the report")

        # OK: the client quits and becomes the updater.
        d.x("xdotool", "windowactivate", "--sync", str(box[0]))
        d.x("xdotool", "windowfocus", "--sync", str(box[0]))
        start = time.monotonic()
        d.key("Return")
        wait_for(lambda: os.path.exists(record) and os.path.getsize(record) > 0, z.slow(EXIT_BOUND) + 10,
                 "the updater to start")
        took = time.monotonic() - start
        with open(record) as f:
            started = json.load(f)
        check(started["argv"][1:] == ["5.1.12"], "the updater's arguments: %s" % started["argv"])
        check(os.path.realpath(started["cwd"]) == os.path.realpath(program), "the updater's folder: %s" % started["cwd"])
        check(started["pid"] == client.pid, "the updater replaced the client process")
        check(started["lockFree"], "the single-instance lock was released before the updater started")
        check(took <= z.slow(EXIT_BOUND) + 0.5, "the updater started %.2f s after OK" % took)
        toggles = log.events("toggleInternet")
        check(toggles and toggles[-1]["internet"] == 0, "internet switched off at the exit: %s" % toggles)
        check(log.logouts(1), "logged out at the exit")
        client.wait(timeout=10)
        check(client.returncode == 0, "the updater stand-in ended with 0")


@scenario
def messages_with_vistelctl():
    """vistelctl messages runs again and again while the client refreshes every few hundred
    milliseconds: every message ends up in the store exactly once and the mark is the last one."""
    scen = demo_scenario()
    account = scen["accounts"][0]
    count = 24
    account["messages"] = [{"time": 1709280000 + i * 3600, "subject": "Message %02d" % i, "body": "<p>%d</p>" % i,
                            "visibleFromCall": i} for i in range(1, count + 1)]
    address = "127.0.0.37"
    with new_desktop("vistelctl", "sni") as d:
        port, log = d.start_server(address, scen)
        d.write_settings(address, port, on_start=0, on_exit=0)
        client = d.start_client(refresh_ms=300)
        wait_registered(d)
        wait_calls(log, "GetMessages", 1, z.slow(z.WAIT_START))
        password = d.path("password")
        with open(password, "w") as f:
            f.write("demo\n")
        runs = 0
        deadline = time.monotonic() + z.slow(60)
        while time.monotonic() < deadline:
            result = subprocess.run([z.Paths.vistelctl, "messages", "--json", "--password-file", password],
                                    env=dict(d.env), cwd=d.path("home"), capture_output=True, text=True,
                                    timeout=z.slow(60))
            check(result.returncode == 0, "vistelctl messages: %s %s" % (result.returncode, result.stderr))
            runs += 1
            numbers = [e["args"][0] for e in log.events("call") if e["name"] == "GetMessages"]
            if len(numbers) > count + 2 and max(numbers) > count:
                break
        calls = [e for e in log.events("call") if e["name"] == "GetMessages"]
        check(runs >= 5, "vistelctl ran %d times" % runs)
        check(len(calls) > count, "GetMessages was called %d times" % len(calls))
        peers = {e["connection"] for e in calls}
        check(len(peers) >= 3, "calls came from the client and from vistelctl: %s" % peers)
        # Stop the refreshing client, then read what both kept.
        entries = z.menu_entries(z.SniItem(d, d.watcher_events("registered")[0]).open_menu())
        try:
            z.SniItem(d, d.watcher_events("registered")[0]).click(entry(entries, TXT_EXIT)["id"])
        except Exception:
            pass
        expect_exit(d, client, z.slow(EXIT_STALL_BOUND), "Exit")
        store = os.path.join(d.path("data"), "zerkon_vistel", "messages.msd")
        check(os.path.exists(store), "the message store exists at %s" % store)
        subjects = [m[0] for m in read_store(store)]
        expected = ["Message %02d" % i for i in range(1, count + 1)]
        check(sorted(subjects) == expected, "each message exactly once:\n%s" % subjects)
        check("LastMessageCheck=%d" % count in d.settings_text(), "the mark is %d:\n%s" % (count, d.settings_text()))



@scenario
def hostile_message():
    """A message whose pictures are SVGs pointing at a red picture on disk and at the client's own
    descriptors, with 22 tables nested in a spelling with blanks: the window opens at once after the
    notification click, not one red pixel of the file is on screen, and the client keeps refreshing."""
    import base64
    from PIL import Image

    scen = demo_scenario()
    account = scen["accounts"][0]
    address = "127.0.0.45"
    with new_desktop("hostile", "sni") as d:
        red = d.path("red.png")
        Image.new("RGB", (300, 300), (255, 0, 0)).save(red)

        def svg(href):
            text = ('<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" '
                    'width="150" height="150"><image xlink:href="%s" href="%s" width="150" height="150"/></svg>'
                    % (href, href))
            return base64.b64encode(text.encode()).decode()

        parts = ["<p>Hostile pictures</p>"]
        for href in [red, "file://" + red] + ["/proc/self/fd/%d" % n for n in range(0, 41)]:
            parts.append('<img src="data:image/svg+xml;base64,%s"><img src="data:image/png;base64,%s">'
                         '<img src="%s">' % (svg(href), svg(href), href))
        parts.append("< table>< tr>< td>" * 22 + "deep")
        account["messages"] = [{"time": 1709280000, "subject": "Pictures", "body": "".join(parts)}]
        port, log = d.start_server(address, scen)
        d.write_settings(address, port, on_start=0, on_exit=0)
        client = d.start_client(refresh_ms=1000)
        item = wait_registered(d)
        notes = wait_for(d.notifications, z.slow(z.WAIT_STEP), "the new-messages notification")
        d.click_notification(len(notes))
        window = wait_for(lambda: messages_window(d), z.slow(10), "the messages window after the click")
        # The client keeps running: ticks go on after the window opened.
        ticks = log.call_names(1).count("GetAccountState")
        wait_calls(log, "GetAccountState", ticks + 2, connection=1)
        check(client.poll() is None, "the client runs")
        info = d.window_info(window[0])
        shows = lambda t: "hostile" in t.lower()  # noqa: E731
        text = screen_text(d, "hostile-window", info, shows, sparse=True)
        check(shows(text), "the window shows the message:\n" + text)
        shot = Image.open(d.screenshot("hostile-pixels")).convert("RGB")
        box = shot.crop((info["x"], info["y"], info["x"] + info["w"], info["y"] + info["h"]))
        reds = sum(1 for r, g, b in box.getdata() if r > 240 and g < 16 and b < 16)
        check(reds == 0, "%d pixels of the red file on screen" % reds)
        entries = z.menu_entries(item.open_menu())
        try:
            item.click(entry(entries, TXT_EXIT)["id"])
        except Exception:
            pass
        expect_exit(d, client, z.slow(EXIT_STALL_BOUND), "Exit")

def main():
    if len(sys.argv) != 2 or sys.argv[1] not in SCENARIOS:
        print("usage: e2e.py {%s}" % ",".join(SCENARIOS), file=sys.stderr)
        return 64
    for var in ("ZV_CLIENT", "ZV_TESTSERVER"):
        if not os.environ.get(var):
            print("e2e: %s is not set" % var, file=sys.stderr)
            return 64
    name = sys.argv[1]
    start = time.monotonic()
    try:
        SCENARIOS[name]()
    except z.Failure as failure:
        print("FAIL %s after %.1f s: %s" % (name, time.monotonic() - start, failure), file=sys.stderr)
        return 1
    print("PASS %s in %.1f s" % (name, time.monotonic() - start))
    return 0


if __name__ == "__main__":
    sys.exit(main())
