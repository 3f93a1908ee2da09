#!/usr/bin/python3
"""The demo without a display: the tray client on a private Xvfb desktop.

    demo_headless.py SCENARIO.json OUTPUT_FOLDER

Starts Xvfb with trayer (the tray host) and dunst (the notification service)
on a private D-Bus bus, the test billing server with the given scenario, and
the client with a fresh profile of its own; lets the client connect; writes
screenshots of the notification, the icon and the open popup menu with the
account submenu into OUTPUT_FOLDER; then stops everything it started. The
programs come from ZV_CLIENT and ZV_TESTSERVER.
"""

import json
import os
import shutil
import subprocess
import sys
import time

# Nothing of the tests is written into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zvdesktop as z  # noqa: E402

BACKGROUND = "#2e3440"
SCREEN = (1024, 640)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 64
    with open(sys.argv[1]) as f:
        scenario = json.load(f)
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with z.Desktop("demo", keep=False) as d:
        d.start_x("%dx%d" % SCREEN)
        background = d.path("background.png")
        subprocess.run(["convert", "-size", "%dx%d" % SCREEN, "xc:" + BACKGROUND, background], check=True)
        subprocess.run(["display", "-window", "root", background], env=d.env, timeout=30, capture_output=True)
        d.start_bus()
        d.spawn("dunst", ["dunst"])
        d.wait_name("org.freedesktop.Notifications")
        d.start_trayer(edge="bottom")
        port, log = d.start_server("127.0.0.1", scenario)
        print("demo: test billing server on 127.0.0.1:%d, Xvfb display %s" % (port, d.display))
        d.write_settings("127.0.0.1", port, on_start=0, on_exit=0)
        state_file = d.path("state.json")
        client = d.start_client(env={"ZV_TEST_STATE_FILE": state_file})

        def state():
            try:
                with open(state_file) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return {}

        z.wait_for(lambda: state().get("connected") and state().get("iconVisible"), z.WAIT_START,
                   "the client to connect and show its icon")
        icon = z.wait_for(d.embedded_icons, z.WAIT_START, "the icon in the tray")[0]
        shots = []

        # The notification of the messages that arrived with the first connection.
        if state().get("balloons"):
            z.wait_for(lambda: [w for w in d.top_windows() if w["viewable"] and w["name"] == "Dunst"], z.WAIT_STEP,
                       "the notification on screen")
            time.sleep(0.5)
            shots.append(d.screenshot("notification"))

        # The icon, with the tray around it, enlarged.
        full = d.screenshot("tray")
        icon_png = d.path("shots", "icon.png")
        left, top = max(0, icon["x"] - 60), max(0, icon["y"] - 16)
        crop = "%dx%d+%d+%d" % (SCREEN[0] - left, SCREEN[1] - top, left, top)
        subprocess.run(["convert", full, "-crop", crop, "+repage", "-filter", "point", "-resize",
                        "400%", icon_png], check=True)
        shots.append(icon_png)

        # The popup menu with the account submenu open.
        d.click_window(icon, 3)
        z.wait_for(d.popups, z.WAIT_STEP, "the popup menu")
        d.key("Down", "Down", "Right")
        z.wait_for(lambda: len(d.popups()) >= 2, z.WAIT_STEP, "the account submenu")
        time.sleep(0.5)
        shots.append(d.screenshot("menu"))
        d.key("Escape", "Escape")

        for shot in shots:
            shutil.copy(shot, out)
        d.stop(client)
    print("demo: screenshots in %s:" % out)
    for name in sorted(os.listdir(out)):
        print("  " + os.path.join(out, name))
    return 0


if __name__ == "__main__":
    sys.exit(main())
