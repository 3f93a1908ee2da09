#!/usr/bin/python3
"""End-to-end scenarios of the message store through the real tray client.

    e2e_store.py SCENARIO

A store that cannot be saved, a run whose settings are never written, a store
lock held by another program, vistelctl on a slow server, and the session
manager's requests. The scenarios use e2e.py's helpers and run like its own.
"""

import fcntl
import json
import os
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import zvdesktop as z  # noqa: E402
from e2e import (EXIT_BOUND, TXT_BALLOON_TITLE, TXT_EXIT, TXT_MESSAGES, entry, expect_exit,  # noqa: E402
                 messages_window, new_desktop, read_store, scenario, wait_calls, wait_registered)
from zvdesktop import check, wait_for  # noqa: E402

SUBJECTS = ["Store one", "Store two"]


def two_messages(scen):
    scen["accounts"][0]["messages"] = [
        {"time": 1709280000 + i * 3600, "subject": s, "body": "<p>%s</p>" % s} for i, s in enumerate(SUBJECTS)]
    return scen


def state_reader(path):
    def state():
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}
    return state


def message_args(log, connection=None):
    return [e["args"] for e in log.events("call", connection) if e["name"] == "GetMessages"]


def store_path(d):
    return os.path.join(d.path("data"), "zerkon_vistel", "messages.msd")


def stored_subjects(d):
    path = store_path(d)
    return [m[0] for m in read_store(path)] if os.path.exists(path) else []


def mark_line(d):
    lines = [line for line in d.settings_text().splitlines() if line.startswith("LastMessageCheck=")]
    return lines[0] if lines else None


def click_exit(item):
    entries = z.menu_entries(item.open_menu())
    start = time.monotonic()
    try:
        item.click(entry(entries, TXT_EXIT)["id"])
    except Exception:
        pass  # the process may end before it answers
    return start


@scenario
def store_unsavable():
    """No store can be saved (the data folder cannot be made): the messages are announced and shown
    from memory and not fetched again in this run; the stored mark stays, so the next run, with a
    store it can save, brings them again and stores them once."""
    scen = two_messages(e2e.demo_scenario())
    address = "127.0.0.41"
    with new_desktop("unsavable", "sni") as d:
        port, log = d.start_server(address, scen)
        d.write_settings(address, port, on_start=0, on_exit=0)
        state = state_reader(d.path("state.json"))
        client = d.start_client(refresh_ms=800, env={"XDG_DATA_HOME": "/dev/null/data",
                                                     "ZV_TEST_STATE_FILE": d.path("state.json")})
        item = wait_registered(d)
        wait_calls(log, "GetMessages", 4, z.slow(z.WAIT_START))
        args = message_args(log)
        check(args[0] == [1] and all(a == [3] for a in args[1:]),
              "the first fetch asks from 1, every later one after the two messages: %s" % args)
        notes = wait_for(d.notifications, z.slow(z.WAIT_STEP), "the new-messages notification")
        check(len(notes) == 1 and notes[0]["summary"] == TXT_BALLOON_TITLE, "one notification: %s" % notes)
        entries = z.menu_entries(item.open_menu())
        check(entry(entries, TXT_MESSAGES)["enabled"], "Messages enabled: the store holds them in memory")
        item.click(entry(entries, TXT_MESSAGES)["id"])
        wait_for(lambda: messages_window(d), z.slow(z.WAIT_STEP), "the messages window")
        check(state().get("messagesWindow"), "the state file sees the messages window")
        check(mark_line(d) == "LastMessageCheck=0", "the stored mark stays: %s" % mark_line(d))
        expect_exit(d, client, EXIT_BOUND + (time.monotonic() - click_exit(item)), "Exit")
        check(mark_line(d) == "LastMessageCheck=0", "the exit does not move the mark: %s" % mark_line(d))

        # The next run can save: the same messages come again, stored once, the mark follows.
        client = d.start_client(refresh_ms=60000, name="client2")
        item = wait_registered(d, 2)
        wait_for(lambda: message_args(log, 2), z.slow(z.WAIT_START), "the second run's fetch")
        check(message_args(log, 2)[0] == [1], "the second run asks from 1 again: %s" % message_args(log, 2))
        wait_for(lambda: stored_subjects(d) == SUBJECTS, z.slow(z.WAIT_STEP),
                 "the store file holding each message once (has %s)" % stored_subjects(d))
        wait_for(lambda: mark_line(d) == "LastMessageCheck=2", z.slow(z.WAIT_STEP), "the mark 2 stored")
        expect_exit(d, client, EXIT_BOUND + (time.monotonic() - click_exit(item)), "Exit of the second run")


@scenario
def store_settings_incomplete():
    """Settings that are not complete (MessageDlg/Left missing: the settings dialog opens): the run
    writes no settings and so no mark either; the messages are shown from memory, the store file
    does not get them (the next run, from the same mark, would store them twice)."""
    scen = two_messages(e2e.demo_scenario())
    address = "127.0.0.42"
    with new_desktop("incomplete", "sni") as d:
        port, log = d.start_server(address, scen)
        d.write_settings(address, port, on_start=0, on_exit=0)
        conf = d.path("config", "Korvan", "zerkon_vistel.conf")
        with open(conf) as f:
            text = f.read()
        with open(conf, "w") as f:
            f.write(text.replace("Left=337\n", ""))
        state = state_reader(d.path("state.json"))
        client = d.start_client(refresh_ms=800, env={"ZV_TEST_STATE_FILE": d.path("state.json")})
        item = wait_registered(d)
        wait_for(lambda: state().get("settingsDialog"), z.slow(z.WAIT_START), "the settings dialog")
        wait_calls(log, "GetMessages", 3, z.slow(z.WAIT_START))
        args = message_args(log)
        check(args[0] == [1] and all(a == [3] for a in args[1:]), "fetched once in the run: %s" % args)
        wait_for(d.notifications, z.slow(z.WAIT_STEP), "the new-messages notification")
        check(entry(z.menu_entries(item.open_menu()), TXT_MESSAGES)["enabled"], "Messages enabled")
        check(mark_line(d) == "LastMessageCheck=0", "no mark written: %s" % mark_line(d))
        check(stored_subjects(d) == [], "the store file does not hold them: %s" % stored_subjects(d))
        start = time.monotonic()
        os.kill(client.pid, signal.SIGTERM)
        expect_exit(d, client, EXIT_BOUND + (time.monotonic() - start), "SIGTERM")
        check(mark_line(d) == "LastMessageCheck=0" and "Left=" not in d.settings_text(),
              "the session end writes nothing either:\n%s" % d.settings_text())


@scenario
def store_lock_busy():
    """Another program holds the store's lock (a vistelctl stopped with Ctrl-Z): the ticks go on and
    skip their fetch, nothing is fetched twice or lost once it is free, and SIGTERM while it is held
    still ends the client in time."""
    scen = two_messages(e2e.demo_scenario())
    address = "127.0.0.43"
    with new_desktop("lockbusy", "sni") as d:
        port, log = d.start_server(address, scen)
        d.write_settings(address, port, on_start=0, on_exit=1)
        folder = os.path.dirname(store_path(d))
        os.makedirs(folder)
        held = os.open(store_path(d) + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            state = state_reader(d.path("state.json"))
            client = d.start_client(refresh_ms=700, env={"ZV_TEST_STATE_FILE": d.path("state.json")})
            item = wait_registered(d)
            wait_calls(log, "GetAccountState", 4, z.slow(z.WAIT_START), connection=1)
            wait_for(lambda: state().get("ticks", 0) >= 3, z.slow(z.WAIT_STEP), "three ticks in the state file")
            check(message_args(log) == [], "no fetch while the store is held: %s" % message_args(log))
            check(item.open_menu(timeout=z.slow(10)) is not None, "the menu opens while the store is held")

            fcntl.flock(held, fcntl.LOCK_UN)
            wait_for(lambda: stored_subjects(d) == SUBJECTS, z.slow(z.WAIT_STEP),
                     "the messages stored once the lock is free (have %s)" % stored_subjects(d))
            wait_for(d.notifications, z.slow(z.WAIT_STEP), "the new-messages notification")

            # Held again, across a few ticks; then SIGTERM.
            fcntl.flock(held, fcntl.LOCK_EX)
            ticks = log.call_names(1).count("GetAccountState")
            wait_for(lambda: log.call_names(1).count("GetAccountState") >= ticks + 2, z.slow(z.WAIT_STEP),
                     "ticks with the store held again")
            start = time.monotonic()
            os.kill(client.pid, signal.SIGTERM)
            expect_exit(d, client, EXIT_BOUND + (time.monotonic() - start), "SIGTERM with the store held")
            check(log.logouts(1), "the session end logged out")
        finally:
            os.close(held)
        args = message_args(log)
        check(args[0] == [1] and all(a == [3] for a in args[1:]), "each message fetched once: %s" % args)
        check(stored_subjects(d) == SUBJECTS, "each message stored once: %s" % stored_subjects(d))
        check(mark_line(d) == "LastMessageCheck=2", "the mark: %s" % mark_line(d))


@scenario
def store_vistelctl_slow_server():
    """vistelctl messages waits on a slow server: it does not hold the store across the call, so the
    client's ticks and fetches go on meanwhile; each message ends up in the store once."""
    scen = two_messages(e2e.demo_scenario())
    # vistelctl's connection is the second one; its GetMessages is answered after 6 s.
    scen["faults"] = [{"step": "ack", "function": "GetMessages", "connection": 2, "action": "delay", "ms": 6000}]
    address = "127.0.0.44"
    with new_desktop("ctlslow", "sni") as d:
        port, log = d.start_server(address, scen)
        d.write_settings(address, port, on_start=0, on_exit=0)
        client = d.start_client(refresh_ms=600)
        item = wait_registered(d)
        wait_calls(log, "GetMessages", 1, z.slow(z.WAIT_START), connection=1)
        password = d.path("password")
        with open(password, "w") as f:
            f.write("demo\n")
        ctl = subprocess.Popen([z.Paths.vistelctl, "messages", "--json", "--password-file", password],
                               env=dict(d.env), cwd=d.path("home"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
        # The server logs the delayed call once it answers; the fault as it starts waiting.
        wait_for(lambda: log.events("fault", 2), z.slow(z.WAIT_STEP), "vistelctl's call")
        fetches = log.call_names(1).count("GetMessages")
        wait_for(lambda: log.call_names(1).count("GetMessages") >= fetches + 3, z.slow(5),
                 "the client's fetches while vistelctl waits for the server")
        check(ctl.poll() is None, "vistelctl still waits for its answer")
        out, err = ctl.communicate(timeout=z.slow(30))
        check(ctl.returncode == 0, "vistelctl messages: %s %s" % (ctl.returncode, err))
        expect_exit(d, client, EXIT_BOUND + (time.monotonic() - click_exit(item)), "Exit")
        check(stored_subjects(d) == SUBJECTS, "each message stored once: %s" % stored_subjects(d))
        check(mark_line(d) == "LastMessageCheck=2", "the mark: %s" % mark_line(d))


SESSION_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-session" version="1.0">
  <property name="general" type="empty">
    <property name="FailsafeSessionName" type="string" value="Failsafe"/>
    <property name="SaveOnExit" type="bool" value="false"/>
    <property name="AutoSave" type="bool" value="false"/>
  </property>
  <property name="startup" type="empty">
    <property name="gpg-agent" type="empty"><property name="enabled" type="bool" value="false"/></property>
    <property name="ssh-agent" type="empty"><property name="enabled" type="bool" value="false"/></property>
  </property>
  <property name="shutdown" type="empty">
    <property name="LockScreen" type="bool" value="false"/>
  </property>
  <property name="sessions" type="empty">
    <property name="Failsafe" type="empty">
      <property name="IsFailsafe" type="bool" value="true"/>
      <property name="Count" type="int" value="1"/>
      <property name="Client0_Command" type="array"><value type="string" value="true"/></property>
      <property name="Client0_PerScreen" type="bool" value="false"/>
    </property>
  </property>
</channel>
"""


def start_session_manager(d):
    """xfce4-session with an empty failsafe session; returns the environment its clients get."""
    folder = d.path("config", "xfce4", "xfconf", "xfce-perchannel-xml")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "xfce4-session.xml"), "w") as f:
        f.write(SESSION_CONFIG)
    # An autostart entry records what the session gives its programs.
    os.makedirs(d.path("config", "autostart"), exist_ok=True)
    record = d.path("session.env")
    with open(d.path("config", "autostart", "zv-probe.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=probe\nExec=/bin/sh -c \"env > %s.part && mv %s.part %s\"\n"
                % (record, record, record))
    # No system-wide autostart entries (screen savers and the like).
    d.spawn("session", ["xfce4-session"], env={"XDG_CONFIG_DIRS": d.path("no-system-config")})
    wait_for(lambda: os.path.exists(record), z.slow(z.WAIT_START) + 20, "the session's autostart")
    env = {}
    with open(record) as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition("=")
            if name in ("SESSION_MANAGER", "ICEAUTHORITY"):
                env[name] = value
    check(env.get("SESSION_MANAGER"), "the session manager's address: %s" % env)
    return env


def session_call(d, method, *args):
    return d.x("gdbus", "call", "--session", "--dest", "org.xfce.SessionManager", "--object-path",
               "/org/xfce/SessionManager", "--method", "org.xfce.Session.Manager." + method, *args)


def output_lines(d, name):
    try:
        with open(d.path("%s.out" % name), errors="replace") as f:
            return f.read().split()
    except FileNotFoundError:
        return []


@scenario
def session_manager():
    """A real session manager (xfce4-session, XSMP): a checkpoint and a logout that another program
    cancels ask the client to save its data and change nothing; the logout that goes through ends
    the client with the end-of-session step, once (internet off, logout)."""
    canceller_path = os.environ.get("ZV_SM_CANCELLER", "")
    check(canceller_path, "ZV_SM_CANCELLER is not set")
    scen = e2e.demo_scenario()
    scen["accounts"][0]["internet"] = 1
    address = "127.0.0.45"
    with new_desktop("session", "sni") as d:
        port, log = d.start_server(address, scen)
        d.write_settings(address, port, on_start=1, on_exit=1)
        session_env = start_session_manager(d)
        canceller = d.spawn("canceller", [canceller_path, "--cancel"], env=dict(session_env, QT_QPA_PLATFORM="xcb"))
        wait_for(lambda: "session" in output_lines(d, "canceller"), z.slow(z.WAIT_START), "the canceller's session")
        client = d.start_client(refresh_ms=60000, env=session_env)
        wait_registered(d)
        wait_calls(log, "GetAccountInfo", 1, z.slow(z.WAIT_START))

        # A checkpoint: every program is asked to save its data; the session goes on.
        session_call(d, "Checkpoint", "")
        wait_for(lambda: "committed" in output_lines(d, "canceller"), z.slow(z.WAIT_STEP), "the checkpoint's request")
        time.sleep(z.slow(1.5))
        check(client.poll() is None, "the client runs on after a checkpoint")
        check(not log.logouts(1) and not log.events("toggleInternet"), "nothing switched or logged out")

        # A logout that the other program cancels.
        session_call(d, "Logout", "false", "true")
        wait_for(lambda: "cancelled" in output_lines(d, "canceller"), z.slow(z.WAIT_STEP), "the cancelled logout")
        time.sleep(z.slow(1.5))
        check(client.poll() is None, "the client runs on after a cancelled logout")
        check(not log.logouts(1) and not log.events("toggleInternet"), "nothing switched or logged out")
        check("uint32" in session_call(d, "GetState"), "the session goes on")

        # The logout that goes through: the end-of-session step, once, within the bound.
        d.stop(canceller)
        time.sleep(0.5)
        start = time.monotonic()
        try:
            session_call(d, "Logout", "false", "true")
        except Exception:
            pass  # the session manager may end before it answers
        expect_exit(d, client, EXIT_BOUND + z.slow(3), "the end of the session")
        took = time.monotonic() - start
        toggles = log.events("toggleInternet")
        check(len(toggles) == 1 and toggles[0]["internet"] == 0, "internet switched off once: %s" % toggles)
        check(len(log.logouts(1)) == 1, "one logout: %s" % log.logouts(1))
        print("the session's end took %.2f s from the logout request" % took)


if __name__ == "__main__":
    sys.exit(e2e.main())
