#!/usr/bin/env bash
# scripts/local-cluster with a stand-in for the daemon (no ports are bound): `status` shows the
# addresses `start` was given even without TORVI_LOCAL_CLUSTER_PORT, `start` keeps enroll-token's
# hint to itself, `stop` ends every node, and a second `start` waits for this run's readiness, not
# the line the last run left in the log.
set -euo pipefail
SCRIPT="$1"
WORK="$(mktemp -d /tmp/local-cluster-test-XXXXXX)"
cleanup() {
  local f
  for f in "$WORK"/torvi-local-cluster/*/pid; do
    if [ -f "$f" ]; then kill -KILL "$(cat "$f")" 2>/dev/null || true; fi
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cat >"$WORK/fake-daemon" <<'FAKE'
#!/usr/bin/env bash
if [ "${1:-}" = "enroll-token" ]; then
  echo "join token minted; on the new node run: HINT-FOR-A-PERSON" >&2
  echo "T01faketoken"
  exit 0
fi
trap 'exit 0' TERM
sleep "${FAKE_READY_AFTER:-0}"
touch "ready-$$"
echo "VFS data plane ready"
# A talkative node: far more log after the ready line than a pipe holds.
if [ -n "${FAKE_LOG_AFTER_READY:-}" ]; then head -c "$FAKE_LOG_AFTER_READY" /dev/zero | tr '\0' 'x'; echo; fi
for _ in $(seq 1 600); do sleep 0.1; done
FAKE
chmod +x "$WORK/fake-daemon"

cd "$WORK"
out="$(TORVID_CLUSTER_BIN="$WORK/fake-daemon" TORVI_LOCAL_CLUSTER_PORT=41000 "$SCRIPT" start 2>&1)" ||
  fail "start: $out"
case "$out" in *HINT-FOR-A-PERSON*) fail "start printed enroll-token's hint: $out" ;; esac

status="$(TORVID_CLUSTER_BIN="$WORK/fake-daemon" "$SCRIPT" status)"
for want in "a running (pid [0-9]*, 127.0.0.1:41000)" "b running (pid [0-9]*, 127.0.0.1:41010)" \
            "c running (pid [0-9]*, 127.0.0.1:41020)"; do
  grep -q "^$want\$" <<<"$status" || fail "status lacks '$want': $status"
done

pids="$(cat torvi-local-cluster/*/pid)"
TORVID_CLUSTER_BIN="$WORK/fake-daemon" "$SCRIPT" stop >/dev/null
for p in $pids; do
  if kill -0 "$p" 2>/dev/null; then kill -KILL "$p"; fail "pid $p still runs after stop"; fi
done

# Again on the same directories, each node taking a while to be ready: start returns only once all are.
out="$(FAKE_READY_AFTER=1 TORVID_CLUSTER_BIN="$WORK/fake-daemon" "$SCRIPT" start 2>&1)" || fail "second start: $out"
for n in a b c; do
  [ -e "torvi-local-cluster/$n/ready-$(cat "torvi-local-cluster/$n/pid")" ] || fail "start returned before $n was ready: $out"
done
TORVID_CLUSTER_BIN="$WORK/fake-daemon" "$SCRIPT" stop >/dev/null

# Again with 1 MiB of log after each ready line: readiness is still seen.
out="$(FAKE_LOG_AFTER_READY=1048576 TORVID_CLUSTER_BIN="$WORK/fake-daemon" "$SCRIPT" start 2>&1)" ||
  fail "start with a big log: $out"
TORVID_CLUSTER_BIN="$WORK/fake-daemon" "$SCRIPT" stop >/dev/null
echo "ok"
