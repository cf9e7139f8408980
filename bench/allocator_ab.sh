#!/usr/bin/env bash
# The daemon under several allocators, side by side in one run. Each round runs every chosen bench
# once per allocator, in an order that rotates from round to round, so that a change of machine
# load falls on all of them alike. The benches start the daemon through a wrapper given as
# --daemon=PATH:
#   glibc-1heap   the daemon as built: its own policy, every thread on one heap
#   glibc-heapsN  the same policy with N heaps (N = the number of cores): a preloaded shim changes
#                 only the heap limit the daemon asks glibc for
#   glibc-heaps   the same policy with glibc's default heap limit (a heap per thread, up to 8 per core)
#   jemalloc, mimalloc  Debian's libjemalloc2 / libmimalloc2.0 preloaded; the daemon's mallopt then
#                 reaches glibc's heap, which nothing allocates from
# Benches: ping (cluster_ping_bench: Ping through a TLS node and serve-local at 8 clients, idle
# CPU of a 3-node cluster), small (daemon_bench: small files at 8 clients and memory after 8
# concurrent 64 MiB Writes), files (cluster_files_bench: writes and reads beside etcd).
#
# Usage: bench/allocator_ab.sh BUILD_DIR OUT_DIR [ROUNDS=3] [BENCHES=ping,small,files] [ALLOCATORS]
# ALLOCATORS: a comma list of the names above (default all five). Prints a summary per allocator
# (min and median over rounds) at the end; every bench's own output stays in OUT_DIR.
set -euo pipefail
build=$(realpath "$1")
out=$(mkdir -p "$2" && realpath "$2")
rounds=${3:-3}
benches=${4:-ping,small,files}
cores=$(nproc --all)
allocators=${5:-glibc-1heap,glibc-heaps${cores},glibc-heaps,jemalloc,mimalloc}
daemon="$build/torvid-cluster/torvid-cluster"
[ -x "$daemon" ] || daemon="$build/torvid-cluster"
[ -x "$daemon" ] && [ ! -d "$daemon" ] || { echo "allocator_ab: no daemon under $build" >&2; exit 2; }
libdir=/usr/lib/x86_64-linux-gnu
wrappers="$out/wrappers"
mkdir -p "$wrappers"

# The shim: the daemon's one call that sets the heap limit gets the limit named in
# TORVI_AB_HEAPS instead ("default": the call is skipped); every other setting goes through.
cat > "$wrappers/heaps_shim.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
int mallopt(int param, int value) {
  int (*next)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "mallopt");
  if (param == M_ARENA_MAX) {
    const char* heaps = getenv("TORVI_AB_HEAPS");
    if (heaps != NULL && strcmp(heaps, "default") == 0) return 1;
    if (heaps != NULL) value = atoi(heaps);
  }
  return next(param, value);
}
EOF
cc -O2 -shared -fPIC -o "$wrappers/heaps_shim.so" "$wrappers/heaps_shim.c" -ldl

wrapper() {
  local name=$1 env
  case $name in
    glibc-1heap) env="" ;;
    glibc-heaps) env="TORVI_AB_HEAPS=default LD_PRELOAD=$wrappers/heaps_shim.so" ;;
    glibc-heaps*) env="TORVI_AB_HEAPS=${name#glibc-heaps} LD_PRELOAD=$wrappers/heaps_shim.so" ;;
    jemalloc) env="LD_PRELOAD=$libdir/libjemalloc.so.2" ;;
    mimalloc) env="LD_PRELOAD=$libdir/libmimalloc.so.2" ;;
    *) echo "allocator_ab: unknown allocator $name" >&2; exit 2 ;;
  esac
  printf '#!/bin/sh\nexec env %s %q "$@"\n' "$env" "$daemon" > "$wrappers/$name"
  chmod +x "$wrappers/$name"
}
IFS=, read -r -a names <<< "$allocators"
for n in "${names[@]}"; do wrapper "$n"; done

run() {  # bench allocator round
  local bench=$1 name=$2 r=$3 file="$out/$1-$2-r$3.txt"
  echo "== round $r $bench $name (load $(cut -d' ' -f1-3 /proc/loadavg))"
  case $bench in
    ping) "$build/bench/cluster_ping_bench" --rounds=2 --daemon="$wrappers/$name" > "$file" 2>&1 ;;
    small) "$build/bench/daemon_bench" --phases=small,memory --clients=8 --files=20000 --settle=15 \
             --daemon="$wrappers/$name" > "$file" 2>&1 ;;
    files) "$build/bench/cluster_files_bench" --rounds=1 --daemon="$wrappers/$name" > "$file" 2>&1 ;;
  esac || echo "   failed: see $file"
}

IFS=, read -r -a bench_list <<< "$benches"
for ((r = 1; r <= rounds; ++r)); do
  for bench in "${bench_list[@]}"; do
    count=${#names[@]}
    for ((i = 0; i < count; ++i)); do run "$bench" "${names[$(((i + r - 1) % count))]}" "$r"; done
  done
done

python3 - "$out" "$rounds" "$allocators" "$benches" <<'EOF'
import re, statistics, sys, os
out, rounds, names, benches = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(","), sys.argv[4].split(",")
def read(bench, name, r):
    p = os.path.join(out, f"{bench}-{name}-r{r}.txt")
    return open(p).read() if os.path.exists(p) else ""
def mm(v):
    return f"{min(v):.4g} / {statistics.median(v):.4g}" if v else "-"
def table(title, columns, collect):
    print(f"\n{title} (min / median over rounds)")
    width = max(26, max(len(c) for c in columns) + 2)
    print(f"{'allocator':<14}" + "".join(f"{c:>{width}}" for c in columns))
    for n in names:
        vals = {c: [] for c in columns}
        for r in range(1, rounds + 1):
            for c, v in collect(read(title.split()[0], n, r)):
                vals[c].append(v)
        print(f"{n:<14}" + "".join(f"{mm(vals[c]):>{width}}" for c in columns))
if "ping" in benches:
    def ping(text):
        for m in re.finditer(r"^\d+\s+(\d+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s", text, re.M):
            yield "TLS node /s", float(m[1]); yield "serve-local /s", float(m[2])
            yield "node CPU us/ping", float(m[4]); yield "local CPU us/ping", float(m[5])
        m = re.search(r"worst ([\d.]+)%", text)
        if m: yield "idle worst node %", float(m[1])
    table("ping bench", ["TLS node /s", "serve-local /s", "node CPU us/ping", "local CPU us/ping", "idle worst node %"], ping)
if "small" in benches:
    def small(text):
        m = re.search(r"^8\s+(\d+)\s+(\d+)\s+([\d.]+)\s+(\d+)\s+([\d.]+)\s+([\d.]+)", text, re.M)
        if m:
            yield "pairs/s", float(m[1]); yield "vs plain", float(m[3]); yield "vs transport", float(m[5])
            yield "CPU us/pair", float(m[6])
        for key, pat in [("peak RSS MiB", r"peak RSS ([\d.]+)"), ("RSS after MiB", r"right after them ([\d.]+)"),
                         ("RSS settled MiB", r"without calls ([\d.]+)")]:
            m = re.search(pat, text)
            if m: yield key, float(m[1])
    table("small bench", ["pairs/s", "vs plain", "vs transport", "CPU us/pair", "peak RSS MiB", "RSS after MiB", "RSS settled MiB"], small)
if "files" in benches:
    def files(text):
        # A turn in which the zone's lead moved measures the election, not the allocator: left out.
        rows = re.findall(r"round \d+ (\S+ x\d+)\s+\S+ ours\s+([\d.]+)/s p50\s+([\d.]+) us \| etcd\s+([\d.]+)/s p50\s+([\d.]+) us \| read ours\s+([\d.]+)/s etcd\s+([\d.]+)/s.*\n\s+cpu per write: ours leader\s+([\d.]+) us all\s+([\d.]+) us(.*)", text)
        for row, ow, op, ew, ep, orr, er, cl, ca, rest in rows:
            if "moved" in rest:
                continue
            if row in ("4KiB x8", "4KiB x32", "256B x32", "256B x1"):
                yield f"{row} write/etcd", float(ow) / float(ew)
            if row in ("256B x8", "4KiB x8", "4KiB x32"):
                yield f"{row} leader CPU us/write", float(cl)
            if row == "256B x32":
                yield "256B x32 read/etcd", float(orr) / float(er)
    table("files bench", ["256B x1 write/etcd", "4KiB x8 write/etcd", "4KiB x32 write/etcd", "256B x32 write/etcd",
                          "256B x8 leader CPU us/write", "4KiB x8 leader CPU us/write", "4KiB x32 leader CPU us/write",
                          "256B x32 read/etcd"], files)
EOF
