#!/usr/bin/python3
"""End-to-end scenarios of the connection worker's life, on a real X display.

    e2e_worker.py SCENARIO

The client never waits for something the user cannot end: a box open on the
user-interface thread (the outdated-client box, "Strings file not found", the
settings dialog) leaves SIGTERM, sleep, resume and the box's own OK working,
and exit, SIGTERM and sleep during the version check after the login still
switch internet off and log out on that connection. Same environment and
helpers as e2e.py.
"""

import os
import shutil
import signal
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import zvdesktop as z  # noqa: E402
from e2e import EXIT_BOUND, SCENARIOS, scenario  # noqa: E402
from zvdesktop import check, wait_for  # noqa: E402

VERSION_FILE = "zerkon_vistel.version"


def program_folder(d):
    """A program folder with the client and its strings files but no updater: an outdated
    client that quits there just ends."""
    program = d.path("program")
    os.makedirs(program)
    shutil.copy2(z.Paths.client, os.path.join(program, "zerkon_vistel"))
    for name in os.listdir(z.Paths.resources):
        if name.startswith("language_"):
            shutil.copy2(os.path.join(z.Paths.resources, name), program)
    return os.path.join(program, "zerkon_vistel")


def terminate(d, client, what, bound=EXIT_BOUND):
    """SIGTERM: the client must end with 0 within the bound and free the single-instance lock."""
    start = time.monotonic()
    os.kill(client.pid, signal.SIGTERM)
    e2e.expect_exit(d, client, bound + (time.monotonic() - start), what)
    check(e2e.lock_is_free(d.path("runtime")), "%s: the single-instance lock is free" % what)


def press_ok(d, box):
    d.x("xdotool", "windowactivate", "--sync", str(box))
    d.x("xdotool", "windowfocus", "--sync", str(box))
    d.key("Return")


def wait_box(d, client, what):
    boxes = wait_for(lambda: d.visible_windows("."), z.slow(z.WAIT_START), what)
    check(client.poll() is None, "the client runs while %s is up" % what)
    return boxes


@scenario
def outdated_box_lost_connection():
    """The outdated-client box is up and the next tick loses the connection: the tick after it
    must not wait for the worker (which waits for the box). OK still quits; SIGTERM still ends
    the client, without starting the updater."""
    for ending in ("ok", "sigterm"):
        scen = e2e.demo_scenario()
        # The first call of the connection is the first tick's: the report skips the refresh.
        scen["accounts"][0]["faults"] = [{"step": "ack", "function": "GetAccountState", "call": 1,
                                          "connection": 1, "action": "close"}]
        with e2e.new_desktop("boxlost-" + ending, "sni") as d:
            port, log = d.start_server("127.0.0.61", scen, http=True, http_files={VERSION_FILE: "5.1.12\n"})
            d.write_settings("127.0.0.61", port, on_start=0, on_exit=1)
            client = d.start_client(program=program_folder(d), refresh_ms=1500)
            box = wait_box(d, client, "the outdated-client box")
            wait_for(lambda: log.events("fault", 1), z.slow(z.WAIT_STEP), "the tick that loses the connection")
            # Two more ticks: the first of them asks for a new connection while the worker waits.
            time.sleep(z.slow(3.5))
            check(client.poll() is None, "the client still runs (%s)" % d.client_output()[-2000:])
            if ending == "ok":
                start = time.monotonic()
                press_ok(d, box[0])
                e2e.expect_exit(d, client, EXIT_BOUND + (time.monotonic() - start), "OK on the outdated box")
                check(e2e.lock_is_free(d.path("runtime")), "OK: the single-instance lock is free")
            else:
                terminate(d, client, "SIGTERM with the outdated box up")


@scenario
def outdated_box_sleep_resume():
    """Sleep and resume while the outdated-client box is up: the sleep step switches internet
    off and logs out, resume reconnects without a second box, SIGTERM still ends the client."""
    scen = e2e.demo_scenario()
    with e2e.new_desktop("boxsleep", "sni") as d:
        port, log = d.start_server("127.0.0.62", scen, http=True, http_files={VERSION_FILE: "5.1.12\n"})
        d.write_settings("127.0.0.62", port, on_start=0, on_exit=1)
        client = d.start_client(program=program_folder(d), refresh_ms=60000)
        e2e.wait_registered(d)
        boxes = wait_box(d, client, "the outdated-client box")

        d.prepare_for_sleep(True)
        wait_for(lambda: log.logouts(1), z.slow(z.WAIT_STEP), "the logout before sleep")
        toggles = log.events("toggleInternet")
        check(len(toggles) == 1 and toggles[0]["internet"] == 0, "internet switched off before sleep: %s" % toggles)
        wait_for(lambda: d.watcher_events("unregistered"), z.slow(z.WAIT_STEP), "the icon leaving the tray")

        d.prepare_for_sleep(False)
        e2e.wait_registered(d, 2)
        wait_for(lambda: len(log.logins()) >= 2, z.slow(z.WAIT_STEP), "a new login after resume")
        # The new connection is told the same: one box stays up, and no refresh runs for it.
        time.sleep(z.slow(1.5))
        check(len(d.visible_windows(".")) == len(boxes), "one outdated box: %s" % d.visible_windows("."))
        check(not log.call_names(2), "no call on the new connection: %s" % log.call_names(2))
        terminate(d, client, "SIGTERM after resume with the outdated box up")
        # The end of the session switched off what the new connection had on, and logged out.
        toggles = log.events("toggleInternet")
        check(len(toggles) == 1, "internet was already off: %s" % toggles)
        check(log.logouts(2), "the end of the session logged out on the new connection")


@scenario
def version_check_interrupted():
    """Exit, SIGTERM and sleep while the version check after the login waits on a slow web
    server: the step's own calls run on that connection in time (internet switched off, logout),
    and after sleep the late check never hands the connection over; resume reconnects."""
    for step in ("sigterm", "exit", "sleep"):
        scen = e2e.demo_scenario()
        scen["accounts"][0]["internet"] = 1
        scen["http"] = {"faults": [{"path": "/" + VERSION_FILE, "mode": "slow", "chunk": 1, "delayMs": 1000}]}
        address = "127.0.0.63"
        with e2e.new_desktop("check-" + step, "sni") as d:
            port, log = d.start_server(address, scen, http=True, http_files={VERSION_FILE: "5.1.11\n"})
            d.write_settings(address, port, on_start=0, on_exit=1)
            client = d.start_client(refresh_ms=60000)
            item = e2e.wait_registered(d)
            wait_for(lambda: log.events("http"), z.slow(z.WAIT_START), "the version request")
            asked = time.monotonic()
            check(log.logins() and log.logins()[0]["accepted"], "logged in before the check")
            entries = z.menu_entries(item.open_menu()) if step == "exit" else None
            time.sleep(max(0.0, 0.3 - (time.monotonic() - asked)))
            start = time.monotonic()
            if step == "sigterm":
                os.kill(client.pid, signal.SIGTERM)
            elif step == "exit":
                try:
                    item.click(e2e.entry(entries, e2e.TXT_EXIT)["id"])
                except Exception:
                    pass  # the process may end before it answers
            else:
                d.prepare_for_sleep(True)
            if step != "sleep":
                e2e.expect_exit(d, client, EXIT_BOUND + (time.monotonic() - start), step)
            else:
                wait_for(lambda: log.logouts(1), z.slow(EXIT_BOUND), "the logout before sleep")
            took = time.monotonic() - start
            check(took <= z.slow(EXIT_BOUND), "%s: its calls were done after %.2f s" % (step, took))
            calls = log.call_names(1)
            check(calls == ["GetAccountState", "ToggleInternet"], "%s: the step's calls %s" % (step, calls))
            toggles = log.events("toggleInternet")
            check(len(toggles) == 1 and toggles[0]["internet"] == 0, "%s switched internet off: %s" % (step, toggles))
            check(log.logouts(1), "%s logged out" % step)
            if step != "sleep":
                continue

            # The check would have ended by now: nothing is handed over into the sleeping client.
            time.sleep(z.slow(4.0))
            check(log.call_names(1) == calls, "calls after the sleep step: %s" % log.call_names(1))
            check(len(log.logins()) == 1, "no connection while asleep: %s" % log.logins())
            check(client.poll() is None, "the client still runs")
            d.prepare_for_sleep(False)
            wait_calls = lambda: "SetSwitchOffOnExit" in log.call_names(2)  # noqa: E731
            wait_for(wait_calls, z.slow(z.WAIT_STEP), "the post-connection step of the reconnection")
            check(log.call_names(2)[:2] == ["GetAccountState", "GetMessages"],
                  "the reconnection's refresh: %s" % log.call_names(2))
            terminate(d, client, "SIGTERM after resume")
            check(log.logouts(2), "the end of the session logged out")


@scenario
def startup_box_sigterm():
    """SIGTERM while start-up shows "Strings file not found", and while the settings dialog of a
    first start is open: the client ends in time."""
    for case in ("strings", "settings"):
        with e2e.new_desktop("startbox-" + case, "sni") as d:
            if case == "strings":
                # No strings file for this language anywhere.
                d.write_settings("127.0.0.64", 11758, language="xxx")
            client = d.start_client(refresh_ms=60000)
            wait_box(d, client, "the %s window" % case)
            time.sleep(0.3)
            terminate(d, client, "SIGTERM with the %s window up" % case)


def main():
    return e2e.main()


if __name__ == "__main__":
    sys.exit(main())
