#!/usr/bin/env bash
# The updater's download beside curl: the same files (50 MB and 500 MB of
# random bytes) from the same test server (HTTP side on 127.0.0.119:80, files
# streamed from the disk), in the same run, alternating, RUNS times each.
# Prints per size and tool the median wall time, throughput and peak
# resident memory (both measured by /usr/bin/time on the whole process).
#   bench/updater-vs-curl.sh [BUILD_DIR] [RUNS]     (default build/default, 3)
# Needs root (port 80), curl and /usr/bin/time.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/default}
runs=${2:-3}
host=127.0.0.119
server_bin=$build/tools/testserver/zerkon_testserver
bench_bin=$build/bench/updater/bench_updater_download
for f in "$server_bin" "$bench_bin"; do
  [ -x "$f" ] || { echo "missing $f (build the targets zerkon_testserver bench_updater_download)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zv_updbench_XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root" "$work/out"
for mb in 50 500; do
  head -c $((mb * 1000 * 1000)) /dev/urandom > "$work/root/zerkon_vistel-$mb.0.0.zip"
done
echo '{"accounts": []}' > "$work/scenario.json"
"$server_bin" --listen 127.0.0.1:0 --scenario "$work/scenario.json" \
  --http "$host:80" --http-root "$work/root" > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q '^http ' "$work/server.out" && break; sleep 0.05; done
grep -q '^http ' "$work/server.out" || { cat "$work/server.out" >&2; exit 1; }

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $runs runs each"
printf '| Size | Tool | Median time (s) | Throughput (MB/s) | Peak RSS (MiB) |\n'
printf '|---|---|---|---|---|\n'
for mb in 50 500; do
  name=zerkon_vistel-$mb.0.0.zip
  : > "$work/curl.t"; : > "$work/curl.m"; : > "$work/upd.t"; : > "$work/upd.m"
  for run in $(seq "$runs"); do
    # Alternating which goes first, so neither always meets the other's
    # write-back.
    order="curl upd"; [ $((run % 2)) = 0 ] && order="upd curl"
    for tool in $order; do
      if [ "$tool" = curl ]; then
        t0=$(date +%s.%N)
        /usr/bin/time -f %M -o "$work/rss" curl -s -f -o "$work/out/$name" "http://$host/$name"
        t1=$(date +%s.%N)
        cmp -s "$work/out/$name" "$work/root/$name" || { echo "curl: wrong body" >&2; exit 1; }
        rm -f "$work/out/$name"
      else
        t0=$(date +%s.%N)
        /usr/bin/time -f %M -o "$work/rss" "$bench_bin" "$host" "$name" "$work/out" > "$work/upd.out"
        t1=$(date +%s.%N)
        [ "$(cut -d' ' -f2 "$work/upd.out")" = $((mb * 1000 * 1000)) ] || { echo "updater: wrong size" >&2; exit 1; }
      fi
      echo "$t1 - $t0" | bc -l >> "$work/$tool.t"; cat "$work/rss" >> "$work/$tool.m"
    done
  done
  for tool in curl upd; do
    t=$(median < "$work/$tool.t"); m=$(median < "$work/$tool.m")
    label=$([ "$tool" = curl ] && echo "curl $(curl --version | head -1 | cut -d' ' -f2)" || echo "updater worker")
    printf '| %s MB | %s | %.3f | %.0f | %.1f |\n' "$mb" "$label" "$t" "$(echo "$mb / $t" | bc -l)" "$(echo "$m / 1024" | bc -l)"
  done
done
