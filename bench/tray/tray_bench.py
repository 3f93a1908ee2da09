#!/usr/bin/python3
"""Tray benchmark: zerkon_vistel beside the minimal Qt tray program, in the same run.

    bench/tray/tray_bench.py [--build build/default] [--runs 5] [--idle 60] [--clicks 20]
                             [--smaps] [--compare OTHER_ZERKON_VISTEL] [--client ZERKON_VISTEL]

It first builds bench_minimal_tray, zerkon_vistel and zerkon_testserver in the
given build folder (a RelWithDebInfo one: the default preset), then measures.

For each tray protocol (XEmbed in trayer; StatusNotifierItem with the
session-bus watcher of the desktop tests) and each program, on a private Xvfb
desktop of its own (tests/desktop/zvdesktop.py):

- start-up to icon shown: from the spawn of the process until the icon is
  embedded in trayer (XEmbed) or registered with the watcher (SNI); for the
  client also until it is connected (the post-connection step's last answer in
  the test server's log). Median of --runs fresh desktops.
- resident memory after connecting: VmRSS and Pss (smaps_rollup) 2 s after the
  client connected (the minimal program: after its icon is shown), median of
  the --runs start-up runs; with --smaps, the resident memory of one run by
  mapping (each library with all its mappings, the heap, anonymous memory).
- wakeups over --idle seconds of idling: the process's voluntary plus
  involuntary context switches summed over its threads (each wakeup from a
  sleep ends in one), and its CPU time, with the client's default refresh
  interval (120 s, so no tick falls into the minute).
- right click to menu shown with fresh account data: XEmbed: an XTEST right
  click on the icon until the menu's window is mapped (MapNotify); SNI: the
  host's AboutToShow on the menu's root plus its GetLayout. For the client a
  refresh tick (ZV_TEST_REFRESH_MS=1000) precedes every click, so each opening
  makes the GetAccountInfo call first (checked in the server log). Median and
  maximum of --clicks openings.

Prints one Markdown table per figure.
"""

import argparse
import collections
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
# Nothing of the tests is written into the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(TOP, "tests", "desktop"))
import zvdesktop as z  # noqa: E402
from Xlib import X  # noqa: E402

SCENARIO_ADDRESS = "127.0.0.60"


def demo_scenario():
    import json

    with open(os.path.join(TOP, "tools", "testserver", "scenarios", "demo.json")) as f:
        return json.load(f)


def proc_threads(pid):
    return [os.path.join("/proc", str(pid), "task", t) for t in os.listdir("/proc/%d/task" % pid)]


def context_switches(pid):
    total = 0
    for task in proc_threads(pid):
        try:
            with open(os.path.join(task, "status")) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_kib(pid):
    rss = pss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


def smaps_by_mapping(pid):
    """Resident KiB per mapping name: a library's mappings summed, [heap], anonymous."""
    rss = collections.Counter()
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if "-" in fields[0] and not fields[0].endswith(":"):
                name = fields[5] if len(fields) > 5 else "[anon]"
                if name.startswith("/"):
                    name = os.path.basename(name)
                    if name.startswith("ld-linux"):
                        name = "ld-linux"
            elif fields[0] == "Rss:":
                rss[name] += int(fields[1])
    return rss


def mapping_kind(name):
    if name == "[heap]":
        return "heap"
    if name.startswith("["):
        return "anonymous and stacks"
    if ".so" in name or name in ("ld-linux", "zerkon_vistel", "bench_minimal_tray"):
        return "program and libraries"
    return "other files"


class Session:
    """One program on one fresh desktop."""

    def __init__(self, program, protocol, refresh_ms=None):
        self.program = program
        self.protocol = protocol
        self.d = z.Desktop("bench-%s-%s" % (program, protocol))
        self.d.start_x()
        self.d.start_bus()
        if protocol == "xembed":
            self.d.start_trayer()
        else:
            self.d.start_watcher()
        self.log = None
        argv = z.Paths.minimal
        if program in ("client", "before"):
            # The version check after the login really fetches the version file.
            port, self.log = self.d.start_server(SCENARIO_ADDRESS, demo_scenario(), http=True,
                                                 http_files={"zerkon_vistel.version": "5.1.11\n"})
            self.d.write_settings(SCENARIO_ADDRESS, port, on_start=0, on_exit=0)
            argv = z.Paths.client if program == "client" else z.Paths.before
        self.spawn_wall = time.time()
        self.proc = self.d.start_client(program=argv, refresh_ms=refresh_ms)
        self.spawn_mono = self.proc.started

    def wait_icon(self):
        """Seconds from the spawn to the icon shown."""
        if self.protocol == "xembed":
            z.wait_for(self.d.embedded_icons, z.WAIT_START, "the icon", interval=0.002)
            return time.monotonic() - self.spawn_mono
        events = z.wait_for(lambda: self.d.watcher_events("registered"), z.WAIT_START, "the item", interval=0.01)
        return events[0]["mono"] - self.spawn_mono

    def wait_connected(self):
        """Seconds from the spawn to the post-connection step's last answer (client only)."""
        if self.log is None:
            return None

        def answered():
            calls = [e for e in self.log.events("call") if e["name"] == "GetAccountInfo"]
            if not calls:
                return None
            outs = [e for e in self.log.events("packet") if e.get("direction") == "out" and e.get("step") == "result"
                    and e["time"] >= calls[0]["time"]]
            return outs[0]["time"] if outs else None

        when = z.wait_for(answered, z.WAIT_START, "the connection", interval=0.01)
        return when - self.spawn_wall

    def close(self):
        self.d.close()


def measure_startup(program, protocol, runs, smaps):
    """Start-up times and the memory 2 s after connecting, per fresh desktop."""
    icon, connected, memory, by_mapping = [], [], [], None
    for run in range(runs):
        s = Session(program, protocol)
        try:
            icon.append(s.wait_icon())
            c = s.wait_connected()
            if c is not None:
                connected.append(c)
            time.sleep(2.0)
            memory.append(memory_kib(s.proc.pid))
            if smaps and run == runs // 2:  # the middle run (the only one when runs is 1)
                by_mapping = smaps_by_mapping(s.proc.pid)
        finally:
            s.close()
    return icon, connected, memory, by_mapping


def measure_idle(program, protocol, idle):
    s = Session(program, protocol)
    try:
        s.wait_icon()
        s.wait_connected()
        time.sleep(2.0)
        rss, pss = memory_kib(s.proc.pid)
        threads = len(proc_threads(s.proc.pid))
        switches0, cpu0 = context_switches(s.proc.pid), cpu_seconds(s.proc.pid)
        time.sleep(idle)
        switches1, cpu1 = context_switches(s.proc.pid), cpu_seconds(s.proc.pid)
        calls = len(s.log.events("call")) if s.log else 0
        return {"rss": rss, "pss": pss, "threads": threads, "wakeups": switches1 - switches0,
                "cpu": cpu1 - cpu0, "calls": calls}
    finally:
        s.close()


def measure_menu(program, protocol, clicks):
    s = Session(program, protocol, refresh_ms=None if program == "minimal" else 1000)
    times = []
    try:
        s.wait_icon()
        s.wait_connected()
        d = s.d
        if protocol == "xembed":
            icon = d.embedded_icons()[0]
            xd = d.xdisplay()
            root = xd.screen().root
            root.change_attributes(event_mask=X.SubstructureNotifyMask)
            xd.sync()
        else:
            item = z.SniItem(d, d.watcher_events("registered")[0])
        for _ in range(clicks):
            if s.log is not None:
                # A tick marks the account information stale: the opening must fetch it.
                ticks = s.log.call_names().count("GetAccountState")
                z.wait_for(lambda: s.log.call_names().count("GetAccountState") > ticks, z.WAIT_STEP, "a tick")
                time.sleep(0.05)
                infos = s.log.call_names().count("GetAccountInfo")
            if protocol == "xembed":
                while xd.pending_events():
                    xd.next_event()
                start = time.monotonic()
                d.click_window(icon, 3)
                while True:
                    event = xd.next_event()
                    if event.type == X.MapNotify and event.override:
                        geometry = event.window.get_geometry()
                        if geometry.width > 40 and geometry.height > 20:
                            break
                times.append(time.monotonic() - start)
                time.sleep(0.1)
                d.key("Escape")
                z.wait_for(lambda: not d.popups(), z.WAIT_STEP, "the menu closing")
            else:
                start = time.monotonic()
                item.open_menu()
                times.append(time.monotonic() - start)
            if s.log is not None:
                z.check(s.log.call_names().count("GetAccountInfo") > infos, "the opening fetched the account data")
            time.sleep(0.2)
    finally:
        s.close()
    return times


def ms(value):
    return "%.1f ms" % (value * 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(TOP, "build", "default"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=60.0)
    parser.add_argument("--clicks", type=int, default=20)
    parser.add_argument("--protocols", default="xembed,sni")
    parser.add_argument("--no-build", action="store_true", help="do not build the three programs first")
    parser.add_argument("--client", help="measure this zerkon_vistel (strings files beside it) instead of the build's")
    parser.add_argument("--compare", help="also measure this zerkon_vistel (e.g. a build before a change), "
                        "in the same run, as 'zerkon_vistel before'")
    parser.add_argument("--smaps", action="store_true", help="also print the resident memory by mapping")
    parser.add_argument("--figures", default="startup,idle,menu",
                        help="which figures: startup (with the memory after connecting), idle, menu")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if not args.no_build:
        # The minimal program is built by the same run as the client it stands beside.
        subprocess.run(["cmake", "--build", build, "--target", "bench_minimal_tray", "zerkon_vistel",
                        "zerkon_testserver"], check=True, stdout=subprocess.DEVNULL)
    z.Paths.client = os.path.abspath(args.client) if args.client else os.path.join(build, "src", "tray",
                                                                                 "zerkon_vistel")
    z.Paths.testserver = os.path.join(build, "tools", "testserver", "zerkon_testserver")
    z.Paths.minimal = os.path.join(build, "bench", "tray", "bench_minimal_tray")
    for path in (z.Paths.client, z.Paths.testserver, z.Paths.minimal):
        if not os.access(path, os.X_OK):
            print("tray_bench: %s is missing; build the default preset first" % path, file=sys.stderr)
            return 2

    programs = [("minimal", "bench_minimal_tray"), ("client", "zerkon_vistel")]
    if args.compare:
        z.Paths.before = os.path.abspath(args.compare)
        programs.append(("before", "zerkon_vistel before"))
    protocols = [p for p in args.protocols.split(",") if p]
    names = {"xembed": "XEmbed (trayer)", "sni": "StatusNotifierItem"}
    figures = args.figures.split(",")
    results = {}
    for protocol in protocols:
        # The programs take turns run by run, so a change in the machine's load
        # falls on all of them alike.
        startup = {program: ([], [], [], None) for program, _ in programs}
        for run in range(args.runs):
            for program, _ in programs:
                print("tray_bench: %s, %s, start-up %d ..." % (program, protocol, run + 1), file=sys.stderr,
                      flush=True)
                icon, connected, memory, by_mapping = measure_startup(program, protocol, 1,
                                                                      args.smaps and run == args.runs // 2)
                mine = startup[program]
                mine[0].extend(icon)
                mine[1].extend(connected)
                mine[2].extend(memory)
                startup[program] = (mine[0], mine[1], mine[2], by_mapping or mine[3])
        for program, _ in programs:
            print("tray_bench: %s, %s ..." % (program, protocol), file=sys.stderr, flush=True)
            icon, connected, memory, by_mapping = startup[program]
            idle = measure_idle(program, protocol, args.idle) if "idle" in figures else None
            menu = measure_menu(program, protocol, args.clicks) if "menu" in figures else None
            results[(protocol, program)] = (icon, connected, idle, menu, memory, by_mapping)

    print("\n### Start-up to icon shown (median of %d)\n" % args.runs)
    print("| Protocol | Program | Icon shown | Connected |")
    print("|---|---|---|---|")
    for protocol in protocols:
        for program, name in programs:
            r = results[(protocol, program)]
            print("| %s | %s | %s | %s |" % (names[protocol], name, ms(statistics.median(r[0])),
                                             ms(statistics.median(r[1])) if r[1] else "—"))

    print("\n### Memory after connecting (median of %d)\n" % args.runs)
    print("| Protocol | Program | VmRSS | Pss | VmRSS / minimal |")
    print("|---|---|---|---|---|")
    for protocol in protocols:
        floor = statistics.median(r for r, _ in results[(protocol, "minimal")][4])
        for program, name in programs:
            memory = results[(protocol, program)][4]
            rss = statistics.median(r for r, _ in memory)
            pss = statistics.median(p for _, p in memory)
            print("| %s | %s | %.1f MiB | %.1f MiB | %.2f |" % (names[protocol], name, rss / 1024, pss / 1024,
                                                             rss / floor))

    if args.smaps:
        for protocol in protocols:
            maps = {program: results[(protocol, program)][5] for program, _ in programs}
            order = [program for program, _ in programs]
            print("\n### Resident memory by mapping, %s (KiB, one run)\n" % names[protocol])
            print("| Mapping | %s |" % " | ".join(name for _, name in programs))
            print("|---|%s" % ("---|" * len(programs)))
            names_all = set().union(*(set(maps[p]) for p in order))
            shown = sorted((n for n in names_all if max(maps[p][n] for p in order) >= 64),
                           key=lambda n: -max(maps[p][n] for p in order))
            for n in shown:
                print("| %s | %s |" % (n, " | ".join(str(maps[p][n]) for p in order)))
            rest = [n for n in names_all if n not in shown]
            print("| %d others under 64 KiB | %s |" % (len(rest), " | ".join(
                str(sum(maps[p][n] for n in rest)) for p in order)))
            print("| **total** | %s |" % " | ".join(str(sum(maps[p].values())) for p in order))
            print("\nBy kind (KiB):\n")
            print("| Kind | %s |" % " | ".join(name for _, name in programs))
            print("|---|%s" % ("---|" * len(programs)))
            for kind in ("program and libraries", "heap", "anonymous and stacks", "other files"):
                print("| %s | %s |" % (kind, " | ".join(
                    str(sum(v for n, v in maps[p].items() if mapping_kind(n) == kind)) for p in order)))

    if "idle" not in figures:
        return 0
    print("\n### Memory after connecting, wakeups and CPU over %.0f s of idling\n" % args.idle)
    print("| Protocol | Program | VmRSS | Pss | Threads | Wakeups | Wakeups/s | CPU time |")
    print("|---|---|---|---|---|---|---|---|")
    for protocol in protocols:
        for program, name in programs:
            i = results[(protocol, program)][2]
            print("| %s | %s | %.1f MiB | %.1f MiB | %d | %d | %.2f | %.0f ms |" % (
                names[protocol], name, i["rss"] / 1024, i["pss"] / 1024, i["threads"], i["wakeups"],
                i["wakeups"] / args.idle, i["cpu"] * 1000))

    if "menu" not in figures:
        return 0
    print("\n### Right click to menu shown with fresh account data (%d openings)\n" % args.clicks)
    print("| Protocol | Program | Median | Max |")
    print("|---|---|---|---|")
    for protocol in protocols:
        for program, name in programs:
            t = results[(protocol, program)][3]
            print("| %s | %s | %s | %s |" % (names[protocol], name, ms(statistics.median(t)), ms(max(t))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
