#!/usr/bin/env bash
# Installs the package as a user would, in a fresh Debian 12 chroot made with
# debootstrap: `apt install ./zerkon-vistel_....deb` must pull every
# dependency from Debian's mirror; the client, started by its desktop entry's
# Exec line as an ordinary user on Xvfb with a tray host (trayer), must show
# its icon and connect over TLS to the packaged test billing server; `apt
# remove` must leave no file of the package behind and the user's settings in
# place.
#   chroot-install-test.sh DEB CACHE_DIR WORK_DIR
# Skips (exit 77) with the reason when the machine cannot run it: not root,
# no debootstrap, no chroot or mount, no route to deb.debian.org.
# CACHE_DIR keeps the debootstrap base as a tarball and apt's downloaded
# packages, so a rerun downloads nothing it already has.
set -uo pipefail
deb=$1
cache=$2
work=$3
mirror=${ZV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
slowdown=${ZV_SLOWDOWN:-1}
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" = 0 ] || skip "needs root for debootstrap, chroot and mount"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/deps installs it)"
[ -f "$deb" ] || { echo "FAIL: no package $deb"; exit 1; }
curl -fsS --max-time 20 -o /dev/null "$mirror/dists/bookworm/Release" ||
  skip "Debian's mirror $mirror cannot be reached"

root="$work/root"
pids=()
# Unmounts everything below the root, deepest first, and removes the root
# only when nothing is mounted there any more; rm never crosses into another
# file system either (a bind mount would take the cache with it).
remove_root() {
  local mnt
  for mnt in $(findmnt -rn -o TARGET | grep -F "$root/" | sort -r); do
    umount "$mnt" 2>/dev/null || umount -l "$mnt"
  done
  if findmnt -rn -o TARGET | grep -qF "$root/"; then
    echo "chroot: something is still mounted under $root; left in place"
    return 1
  fi
  rm -rf --one-file-system "$root"
}
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  remove_root
}
mkdir -p "$work"
# One run at a time in a work folder.
exec 9> "$work/.lock"
flock -n 9 || { echo "FAIL: another install test runs in $work"; exit 1; }
trap cleanup EXIT
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

started=$(date +%s)
mkdir -p "$cache/apt-archives/partial"
base="$cache/bookworm-minbase.tar.gz"
if [ ! -f "$base" ]; then
  echo "chroot: debootstrap bookworm (once; cached as $base)"
  rm -rf --one-file-system "$work/base"
  debootstrap --variant=minbase bookworm "$work/base" "$mirror" > "$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; echo "FAIL: debootstrap"; exit 1; }
  tar -C "$work/base" --numeric-owner -czf "$base.part" . && mv "$base.part" "$base"
  rm -rf --one-file-system "$work/base"
fi
remove_root || exit 1
mkdir -p "$root"
tar -C "$root" --numeric-owner -xzf "$base" || { echo "FAIL: cannot unpack $base"; exit 1; }
mount -t proc proc "$root/proc" || skip "cannot mount /proc in the chroot"
mount -t tmpfs tmpfs "$root/dev/shm"
mount -t tmpfs tmpfs "$root/tmp"
mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
cat > "$root/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://security.debian.org/debian-security bookworm-security main
SOURCES
# Keep what apt downloads (the cache is bind-mounted) and never ask.
cat > "$root/etc/apt/apt.conf.d/90zerkon-test" <<'CONF'
Binary::apt::APT::Keep-Downloaded-Packages "true";
APT::Keep-Downloaded-Packages "true";
APT::Get::Assume-Yes "true";
Dpkg::Use-Pty "false";
CONF
echo "chroot: fresh Debian 12 in $(( $(date +%s) - started )) s"

in_root apt-get update -q > "$work/apt-update.log" 2>&1 ||
  { tail -20 "$work/apt-update.log"; echo "FAIL: apt-get update"; exit 1; }
cp "$deb" "$root/tmp/"
debname=$(basename "$deb")
before=$(in_root dpkg-query -W -f='${Package}\n' | sort)
in_root env DEBIAN_FRONTEND=noninteractive apt install -y "./tmp/$debname" --no-install-recommends > "$work/apt-install.log" 2>&1 ||
  { tail -30 "$work/apt-install.log"; echo "FAIL: apt install ./$debname"; exit 1; }
pulled=$(comm -13 <(echo "$before") <(in_root dpkg-query -W -f='${Package}\n' | sort) | grep -vx zerkon-vistel | wc -l)
echo "chroot: apt install ./$debname pulled $pulled packages ($(( $(date +%s) - started )) s so far)"
[ "$pulled" -gt 20 ] || { echo "FAIL: apt pulled only $pulled packages: was the fresh system fresh?"; exit 1; }
in_root dpkg -L zerkon-vistel > "$work/package-files.txt"

# The desktop's side, not the package's: an X server and a tray host.
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -q --no-install-recommends xvfb xauth trayer \
  > "$work/apt-desktop.log" 2>&1 || { tail -20 "$work/apt-desktop.log"; echo "FAIL: apt-get install xvfb trayer"; exit 1; }
in_root useradd -m -s /bin/bash subscriber || { echo "FAIL: useradd"; exit 1; }
uid=$(in_root id -u subscriber)
# Run in the background only: the shell running the function becomes the
# program, so its process id is the program's.
as_user() {
  exec chroot --userspec="$uid:$uid" "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/home/subscriber \
    LANG=C.UTF-8 USER=subscriber XDG_RUNTIME_DIR=/tmp/runtime-subscriber "$@"
}
mkdir -p -m 700 "$root/tmp/runtime-subscriber" && chown "$uid:$uid" "$root/tmp/runtime-subscriber"

# The packaged test billing server, TLS demo account.
as_user /usr/bin/zerkon_testserver --listen 127.0.0.1:0 \
  --scenario /usr/share/zerkon_vistel/scenarios/demo-tls.json --log /tmp/server.log > "$work/server.out" 2>&1 &
pids+=($!)
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening [0-9.]*:\([0-9]*\)$/\1/p' "$work/server.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/server.out"; echo "FAIL: the packaged test server did not start"; exit 1; }

# X servers also listen on abstract sockets, which a chroot shares with the
# host: a display number free on both.
while :; do
  n=$(( 90 + RANDOM % 800 ))
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || grep -q "/tmp/.X11-unix/X$n\$" /proc/net/unix || break
done
display=:$n
as_user Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "$root/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.2; done
as_user DISPLAY=$display trayer --edge top --align right --widthtype request --height 32 > "$work/trayer.log" 2>&1 &
pids+=($!)

# Settings as the settings dialog saves them: the demo account.
scrambled=$(printf demo | od -An -tu1 | tr -s ' ' '\n' | grep . | while read -r b; do printf '%02x' $(( b ^ 255 )); done)
mkdir -p "$root/home/subscriber/.config/Korvan"
cat > "$root/home/subscriber/.config/Korvan/zerkon_vistel.conf" <<SETTINGS
[Network]
Address=127.0.0.1
Port=$port
Login=demo
Password=$scrambled
RefreshTime=120
WebServerAddress=cabinet.example.net

[Other]
SwitchInternetOnStart=0
SwitchInternetOnExit=0
StartOnSystemLoad=0
SaveEnteredData=1
LanguageSuffix=eng

[MessageDlg]
Left=337
Right=687
Top=259
Bottom=509
LastMessageCheck=0
SETTINGS
chown -R "$uid:$uid" "$root/home/subscriber/.config"

# Started the way a launcher does: the Exec line of the desktop entry.
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/zerkon_vistel.desktop")
echo "chroot: starting Exec=$exec_line"
as_user DISPLAY=$display QT_QPA_PLATFORM=xcb ZV_TEST_STATE_FILE=/tmp/state.json sh -c "exec $exec_line" \
  > "$work/client.log" 2>&1 &
client=$!
pids+=($client)
state="$root/tmp/state.json"
ok=0
for _ in $(seq $(( 300 * slowdown ))); do
  if [ -f "$state" ] && grep -q '"connected": *true' "$state" && grep -q '"iconVisible": *true' "$state"; then
    ok=1
    break
  fi
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
cat "$state" 2>/dev/null; echo
if [ $ok != 1 ]; then
  cat "$work/client.log"
  echo "FAIL: the client from the package did not show its icon and connect"
  exit 1
fi
grep -q '"protocol": *"XEmbed"' "$state" || { echo "FAIL: the icon is not in trayer"; exit 1; }
grep -q '"settingsDialog": *false' "$state" || { echo "FAIL: the settings dialog opened though the settings are complete"; exit 1; }
grep '"event": *"tls"' "$root/tmp/server.log" | grep -q ADH-RC4-MD5 ||
  { echo "FAIL: the server saw no TLS session with ADH-RC4-MD5"; exit 1; }
grep '"event": *"login"' "$root/tmp/server.log" | grep -q '"accepted": *true' ||
  { echo "FAIL: the server saw no accepted login"; exit 1; }
echo "chroot: the packaged client runs from its desktop entry, shows its icon and logs in over TLS"
# The end of the session: SIGTERM ends the client normally.
kill -TERM "$client"
wait "$client"
rc=$?
[ $rc = 0 ] || { cat "$work/client.log"; echo "FAIL: the client ended with $rc after SIGTERM"; exit 1; }

# Removal leaves nothing of the package; the user's settings stay.
in_root env DEBIAN_FRONTEND=noninteractive apt remove -y zerkon-vistel > "$work/apt-remove.log" 2>&1 ||
  { tail -20 "$work/apt-remove.log"; echo "FAIL: apt remove"; exit 1; }
left=0
while read -r path; do
  if [ -L "$root$path" ] || { [ -e "$root$path" ] && [ ! -d "$root$path" ]; }; then
    echo "left behind: $path"
    left=1
  fi
done < "$work/package-files.txt"
for dir in /usr/lib/zerkon_vistel /usr/share/zerkon_vistel /usr/share/doc/zerkon-vistel; do
  [ -e "$root$dir" ] && { echo "left behind: $dir"; left=1; }
done
[ $left = 0 ] || { echo "FAIL: apt remove left files of the package"; exit 1; }
[ -f "$root/home/subscriber/.config/Korvan/zerkon_vistel.conf" ] ||
  { echo "FAIL: apt remove took the user's settings"; exit 1; }
echo "chroot: apt remove left no file of the package, the user's settings stay"
echo "chroot: done in $(( $(date +%s) - started )) s"
exit 0
