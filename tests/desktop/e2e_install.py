#!/usr/bin/python3
"""End-to-end scenarios of the client as a subscriber installs it: a program
folder that belongs to root (as a package leaves it) and the password in the
desktop keyring.

    e2e_install.py SCENARIO

The scenarios register into e2e.py's table and use its helpers; the client
runs on the same private desktop. Where the client must run as an ordinary
user (root may write any folder), it runs as "nobody" on a bus that lets
that user in.
"""

import json
import os
import shutil
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import zvdesktop as z  # noqa: E402
from e2e import entry, scenario, wait_calls, wait_registered  # noqa: E402
from zvdesktop import check, wait_for  # noqa: E402

NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
NOTICE_TITLE = "Update available"
NOTICE_TEXT = "Version %s is available and is installed with the system's package manager."
KEYRING_SCHEMA = "org.korvan.zerkon_vistel.Password"
KEYRING_PASSWORD = "known keyring password"


def start_shared_bus(d):
    """Desktop.start_bus with a session bus that other users of the machine may join."""
    config = d.path("bus.conf")
    with open(config, "w") as f:
        f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                "<busconfig><include>/usr/share/dbus-1/session.conf</include>"
                '<policy context="default"><allow user="*"/></policy></busconfig>\n')
    proc = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"], env=d.env,
                            stdout=subprocess.PIPE, stderr=open(d.path("dbus.out"), "ab"), stdin=subprocess.DEVNULL,
                            start_new_session=True)
    d.procs.append(("dbus", proc))
    line = proc.stdout.readline().decode().strip()
    check(line, "dbus-daemon did not print its address")
    d.bus_address = line
    d.env["DBUS_SESSION_BUS_ADDRESS"] = line
    d.env["DBUS_SYSTEM_BUS_ADDRESS"] = line


def hand_to_nobody(d):
    """The user's own folders go to nobody; the desktop folder becomes passable."""
    os.chmod(d.dir, 0o755)
    for name in ("home", "config", "data", "cache", "tmp", "runtime"):
        for root, dirs, files in os.walk(d.path(name)):
            os.chown(root, NOBODY, NOBODY)
            for f in files:
                os.chown(os.path.join(root, f), NOBODY, NOBODY)


def root_program_folder(d):
    """A program folder as a package installs it: root's, not writable by the user, with a
    stand-in updater that records a start (none may happen)."""
    program = d.path("program")
    os.makedirs(program)
    shutil.copy2(z.Paths.client, os.path.join(program, "zerkon_vistel"))
    for name in os.listdir(z.Paths.resources):
        if name.startswith("language_"):
            shutil.copy2(os.path.join(z.Paths.resources, name), program)
    record = d.path("tmp", "updater-started")
    updater = os.path.join(program, "updater")
    with open(updater, "w") as f:
        f.write("#!/bin/sh\necho \"$@\" > %s\n" % record)
    os.chmod(updater, 0o755)
    os.chmod(program, 0o755)
    return os.path.join(program, "zerkon_vistel"), record


def read_state(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def notices(d):
    return [n for n in d.notifications() if n["summary"] == NOTICE_TITLE]


def exit_by_menu(d, client, registration):
    item = z.SniItem(d, registration)
    entries = z.menu_entries(item.open_menu())
    try:
        item.click(entry(entries, e2e.TXT_EXIT)["id"])
    except Exception:
        pass
    e2e.expect_exit(d, client, z.slow(e2e.EXIT_STALL_BOUND), "Exit")


@scenario
def package_update_notice():
    """A program folder the user cannot write (a package install): offered 5.1.12 the client does not
    quit; it announces the version once, with a line in the menu's status area, and goes on working.
    A restart does not announce it again; 5.1.13 is announced once more."""
    scen = e2e.demo_scenario()
    address = "127.0.0.38"
    with z.Desktop("package-update") as d:
        d.start_x()
        start_shared_bus(d)
        d.start_logind()
        d.start_notifications()
        d.start_watcher()
        port, log = d.start_server(address, scen, http=True, http_files={"zerkon_vistel.version": "5.1.12\n"})
        d.write_settings(address, port, on_start=0, on_exit=0)
        program, record = root_program_folder(d)
        hand_to_nobody(d)
        state_file = d.path("tmp", "state.json")
        env = {"QT_QPA_PLATFORM": "xcb", "ZV_TEST_STATE_FILE": state_file, "ZV_TEST_REFRESH_MS": "1500"}
        check(subprocess.run(AS_NOBODY + ["test", "-w", os.path.dirname(program)]).returncode != 0,
              "the program folder is not writable for the user")

        # First run: one notice, the menu line, and the client keeps refreshing.
        client = d.spawn("client", AS_NOBODY + [program], env=env, cwd=d.path("home"))
        item = wait_registered(d)
        wait_for(lambda: notices(d), z.slow(z.WAIT_START), "the package-update notification")
        first = notices(d)[0]
        check(first["body"] == NOTICE_TEXT % "5.1.12", "the notice names 5.1.12: %s" % first)
        check(first["actions"] == [], "the notice has no action (a click does nothing): %s" % first["actions"])
        entries = z.menu_entries(item.open_menu())
        line = entries[1] if len(entries) > 1 else {}
        check(entries[0]["label"].startswith(e2e.TXT_BALANCE), "the balance line first: %s" % entries[0])
        check(line.get("label") == NOTICE_TEXT % "5.1.12" and not line.get("enabled"),
              "the disabled update line under the balance: %s" % [e["label"] for e in entries])
        ticks = (read_state(state_file) or {}).get("ticks", 0)
        wait_for(lambda: (read_state(state_file) or {}).get("ticks", 0) >= ticks + 2, z.slow(z.WAIT_STEP),
                 "refresh ticks after the notice: the client goes on working")
        state = read_state(state_file)
        check(state["connected"] and not state["outdated"], "connected, no outdated box: %s" % state)
        check(state["packageNotices"] == 1 and len(notices(d)) == 1, "one notice: %s" % notices(d))
        check(client.poll() is None and not os.path.exists(record), "no quit and no updater")
        check("PackageUpdateNotified=5.1.12" in d.settings_text(), "the announced version is stored:\n"
              + d.settings_text())
        exit_by_menu(d, client, d.watcher_events("registered")[0])

        # Second run, same offer: the line again, but no second notice.
        client = d.spawn("client2", AS_NOBODY + [program], env=env, cwd=d.path("home"))
        item = wait_registered(d, 2)
        wait_for(lambda: (read_state(state_file) or {}).get("ticks", 0) >= 1 and read_state(state_file)["connected"],
                 z.slow(z.WAIT_START), "the second run connected and refreshing")
        entries = z.menu_entries(item.open_menu())
        check(any(e["label"] == NOTICE_TEXT % "5.1.12" for e in entries), "the update line after the restart")
        check(len(notices(d)) == 1, "no second notice for 5.1.12: %s" % notices(d))
        exit_by_menu(d, client, d.watcher_events("registered")[1])

        # A newer offer is announced once more.
        with open(d.path("http-root", "zerkon_vistel.version"), "w") as f:
            f.write("5.1.13\n")
        client = d.spawn("client3", AS_NOBODY + [program], env=env, cwd=d.path("home"))
        wait_registered(d, 3)
        wait_for(lambda: len(notices(d)) == 2, z.slow(z.WAIT_START), "the notice for 5.1.13")
        check(notices(d)[1]["body"] == NOTICE_TEXT % "5.1.13", "the notice names 5.1.13: %s" % notices(d)[1])
        check(client.poll() is None and not os.path.exists(record), "still no quit and no updater")
        exit_by_menu(d, client, d.watcher_events("registered")[2])


def start_keyring(d):
    """gnome-keyring-daemon as a login session starts it: the login keyring created or opened with
    the user's password and unlocked. Its prompter (for unlocking later) is started by the bus."""
    proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"],
                            env=d.env, stdin=subprocess.PIPE, stdout=open(d.path("keyring.out"), "ab"),
                            stderr=subprocess.STDOUT, start_new_session=True)
    d.procs.append(("keyring", proc))
    proc.stdin.write(KEYRING_PASSWORD.encode())
    proc.stdin.close()
    d.wait_name("org.freedesktop.secrets")


def keyring_lookup(d, address, login):
    """What secret-tool, the desktop's own client, finds for the client's password."""
    result = subprocess.run(["secret-tool", "lookup", "xdg:schema", KEYRING_SCHEMA, "server", address,
                             "login", login], env=d.env, capture_output=True, text=True, timeout=30)
    return result.stdout


def lock_keyring(d):
    subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                    "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                    "['/org/freedesktop/secrets/collection/login']"], env=d.env, check=True,
                   capture_output=True, timeout=30)


@scenario
def keyring_password():
    """With a keyring the client moves the file's password into it at its first save (the exit),
    logs in with it after a restart, and vistelctl finds it there. Locked, with the unlock declined
    in the keyring's own dialog, the client starts as it does without a password; unlocked in that
    dialog, it logs in with the keyring's password."""
    scen = e2e.demo_scenario()
    address = "127.0.0.39"
    with e2e.new_desktop("keyring", "sni") as d:
        start_keyring(d)
        port, log = d.start_server(address, scen)
        d.write_settings(address, port, on_start=0, on_exit=0)
        check("Password=" in d.settings_text(), "the file starts with the password")
        state_file = d.path("state.json")

        client = d.start_client(env={"ZV_TEST_STATE_FILE": state_file})
        wait_registered(d)
        wait_calls(log, "GetAccountInfo", 1, z.slow(z.WAIT_START))
        exit_by_menu(d, client, d.watcher_events("registered")[0])
        check("Password" not in d.settings_text(), "the file keeps no password:\n" + d.settings_text())
        check(keyring_lookup(d, address, "demo") == "demo", "the keyring holds the password")

        # A restart logs in with the keyring's password.
        client = d.start_client(name="client2", env={"ZV_TEST_STATE_FILE": state_file})
        wait_registered(d, 2)
        wait_for(lambda: len([e for e in log.logins() if e["accepted"]]) >= 2, z.slow(z.WAIT_START),
                 "the second login, with the keyring's password")
        result = subprocess.run([z.Paths.vistelctl, "status"], env=dict(d.env), cwd=d.path("home"),
                                capture_output=True, text=True, timeout=z.slow(60))
        check(result.returncode == 0, "vistelctl status with the keyring's password: %s %s"
              % (result.returncode, result.stderr))
        exit_by_menu(d, client, d.watcher_events("registered")[1])
        check("Password" not in d.settings_text(), "still no password in the file")

        # Locked: the keyring asks to unlock in its own dialog; the user closes it.
        lock_keyring(d)
        client = d.start_client(name="client3", env={"ZV_TEST_STATE_FILE": state_file})
        prompt = wait_for(lambda: [w for w in d.top_windows() if w["viewable"] and w["w"] > 100 and w["h"] > 60],
                          z.slow(z.WAIT_START), "the keyring's unlock dialog")
        d.screenshot("unlock-dialog")
        d.x("xdotool", "windowfocus", "--sync", str(prompt[0]["id"]))
        d.key("Escape")
        wait_for(lambda: (read_state(state_file) or {}).get("settingsDialog") and
                 read_state(state_file).get("pid") == client.pid,
                 z.slow(z.WAIT_START), "the settings dialog, as at a start without a password")
        check(client.poll() is None, "the client runs")
        d.stop(client)
        check("Password" not in d.settings_text(), "an unconfigured run writes nothing")

        # Locked again at the next start; this time the user unlocks it there.
        logins = len([e for e in log.logins() if e["accepted"]])
        client = d.start_client(name="client4", env={"ZV_TEST_STATE_FILE": state_file})
        prompt = wait_for(lambda: [w for w in d.top_windows() if w["viewable"] and w["w"] > 100 and w["h"] > 60],
                          z.slow(z.WAIT_START), "the keyring's unlock dialog again")
        d.x("xdotool", "windowfocus", "--sync", str(prompt[0]["id"]))
        d.x("xdotool", "type", "--delay", "20", KEYRING_PASSWORD)
        d.key("Return")
        wait_for(lambda: len([e for e in log.logins() if e["accepted"]]) > logins, z.slow(z.WAIT_START),
                 "a login with the password from the unlocked keyring")
        state = wait_for(lambda: (read_state(state_file) or {}).get("pid") == client.pid and read_state(state_file),
                         z.slow(z.WAIT_STEP), "the fourth client's state")
        check(not state["settingsDialog"], "no settings dialog: configured")
        d.stop(client)


if __name__ == "__main__":
    sys.exit(e2e.main())
