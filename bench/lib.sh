# shellcheck shell=bash disable=SC2034  # sourced by bench/run, which reads what it sets
# Helpers of bench/run, sourced by it: the figures of runs (medians, ratios, CPU per answer),
# the processes (server, mock provider, nginx) and the load generator. The sections under
# bench/sections/ use them; they expect bench/run's variables (WORK, SERVER, LOADGEN, MOCK, PIDS,
# CLK_TCK, DUR, WARM, REPS).

# ---- helpers: figures -------------------------------------------------------------------------
# jf LINE KEY: a field of a flat one-line JSON object.
jf() { sed -nE "s/.*\"$2\":\"?([^\",}]*).*/\1/p" <<<"$1"; }
# mid: the median of the numbers on stdin, one a line ("nan" when there are none).
mid() {
  awk 'NF && $1 != "nan"' | sort -g | awk '{a[NR]=$1} END {
    if (NR == 0) print "nan"; else if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2 }'
}
median() { printf '%s\n' "$@" | mid; }
sum() { printf '%s\n' "$@" | awk '{s+=$1} END {print s+0}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0 || a == "nan" || b == "nan") print "n/a"; else printf "%.2f", a/b }'; }
fmt() { awk -v a="$1" 'BEGIN { if (a == "nan") print a; else printf "%.0f", a }'; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "nan" || b == "nan") print "nan"; else printf "%.0f", a-b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k/1024 }'; }
# per_answer LINE [FIELD]: a CPU figure of a run (ms; default cpu_ms, the watched processes) in µs
# per answer, warm-up included on both sides of the division.
per_answer() {
  awk -v c="$(jf "$1" "${2:-cpu_ms}")" -v n="$(jf "$1" answers)" \
    'BEGIN { if (n > 0 && c != "" && c >= 0) printf "%.1f", c*1000/n; else print "nan" }'
}
# proc_cpu_ms PID: user + system CPU time of a process so far, in ms (/proc/PID/stat; the fields
# after the command name, which may hold spaces, start at the state).
proc_cpu_ms() {
  awk -v hz="$CLK_TCK" '{ sub(/.*\) /, ""); print ($12 + $13) * 1000 / hz }' "/proc/$1/stat" \
    2>/dev/null || echo nan
}

# The figures of repeated runs, kept by name: keep NAME VALUE adds one, med NAME is their median,
# total NAME their sum, and med_ratio A B the median of the per-repeat ratios A/B (runs are
# interleaved, so each ratio compares runs made under the same load on the machine).
declare -A KEPT=()
keep() { KEPT[$1]+="$2 "; }
med() { tr ' ' '\n' <<<"${KEPT[$1]:-}" | mid; }
total() { tr ' ' '\n' <<<"${KEPT[$1]:-}" | awk '{s+=$1} END {print s+0}'; }
med_ratio() {
  paste <(tr ' ' '\n' <<<"${KEPT[$1]:-}") <(tr ' ' '\n' <<<"${KEPT[$2]:-}") |
    awk -F'\t' '$1 != "" && $1 != "nan" && $2 != "nan" && $2 > 0 { print $1 / $2 }' | mid |
    awk '{ if ($1 == "nan") print "n/a"; else printf "%.2f\n", $1 }'
}

# ---- helpers: processes -----------------------------------------------------------------------
stop() {  # stop PID: SIGTERM, then SIGKILL after 3 s
  local pid=$1 i
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# wait_http SOCKET METHOD TARGET [BODY]: until one request there is answered with 200.
wait_http() {
  local i
  for i in $(seq 200); do
    if "$LOADGEN" --unix "$1" --method "$2" --target "$3" ${4:+--body "$4"} \
        --content-type application/json --per-conn 1 --timeout 1 --json >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.05
  done
  log "nothing answers on $1"
  return 1
}

# The server under test answers on $SOCKS; the baseline (BENCH_BASELINE, another build of
# zelk-broker-server, e.g. an older commit) on $BASE_SOCKS, so that both can run at once.
SOCKS=$WORK/sockets
BASE_SOCKS=$WORK/sockets-baseline
start_server() {  # start_server [VAR=value...]: sets SERVER_PID
  start_broker SERVER_PID "$SERVER" "$SOCKS" "$@"
}
start_baseline() {  # start_baseline [VAR=value...]: sets BASE_PID
  start_broker BASE_PID "$BASELINE" "$BASE_SOCKS" "$@"
}
# start_broker PID_VAR BINARY SOCKET_DIR [VAR=value...]: sets PID_VAR once ping answers /health.
start_broker() {
  local -n pid_var=$1
  local bin=$2 dir=$3
  shift 3
  rm -rf "$dir"
  env ZELK_SOCKET_DIR="$dir" "$@" "$bin" 2>>"$WORK/server.log" &
  pid_var=$!
  PIDS+=("$!")
  wait_http "$dir/zelk_broker_ping/rpc.sock" GET /health
}
# The socket of a service ("ping", "exa") of the server under test or of the baseline.
sock_of() {  # sock_of server|baseline SERVICE
  if [ "$1" = baseline ]; then echo "$BASE_SOCKS/zelk_broker_$2/rpc.sock"; else echo "$SOCKS/zelk_broker_$2/rpc.sock"; fi
}
pid_of() {  # pid_of server|baseline
  if [ "$1" = baseline ]; then echo "$BASE_PID"; else echo "$SERVER_PID"; fi
}

start_mock() {  # start_mock ARGS...: sets MOCK_PID, MOCK_ORIGIN
  : >"$WORK/mock.out"
  "$MOCK" --ca-out "$WORK/ca.pem" --duration 900 "$@" >"$WORK/mock.out" 2>>"$WORK/mock.log" &
  MOCK_PID=$!
  PIDS+=("$MOCK_PID")
  local i
  for i in $(seq 100); do
    MOCK_ORIGIN=$(awk '/^origin /{print $2}' "$WORK/mock.out")
    [ -n "$MOCK_ORIGIN" ] && return 0
    sleep 0.05
  done
  log "the mock provider did not start"
  return 1
}

# load LABEL ARGS...: one loadgen run, its JSON line on stdout (a failed check still prints).
load() {
  local label=$1
  shift
  "$LOADGEN" --label "$label" --json "$@" 2>>"$WORK/loadgen.log" || true
}

# measure KEY ARGS...: one run (load), its figures kept under KEY:rps, :p50, :p99, :errors, :cpu
# (the watched processes' CPU µs per answer) and :self (the load generator's own); the JSON line
# is left in LINE.
measure() {
  local key=$1
  shift
  LINE=$(load "$key" "$@")
  if [ -z "$LINE" ]; then
    # nan keeps the repeats of every figure in step for med_ratio.
    log "  $key: no result (see $WORK/loadgen.log)"
    local f
    for f in rps p50 p99 cpu self; do keep "$key:$f" nan; done
    keep "$key:errors" 1
    return 0
  fi
  keep "$key:rps" "$(jf "$LINE" rps)"
  keep "$key:p50" "$(jf "$LINE" p50_us)"
  keep "$key:p99" "$(jf "$LINE" p99_us)"
  keep "$key:errors" "$(jf "$LINE" errors)"
  keep "$key:cpu" "$(per_answer "$LINE")"
  keep "$key:self" "$(per_answer "$LINE" self_cpu_ms)"
  log "  $key: $(jf "$LINE" rps) req/s, p50 $(jf "$LINE" p50_us) µs, CPU µs/answer $(per_answer "$LINE") watched, $(per_answer "$LINE" self_cpu_ms) own, errors $(jf "$LINE" errors)"
}

# measure_mock KEY ARGS...: measure, and the mock provider's CPU µs per answer over the run as
# KEY:mock (read around the whole load generator process; the mock idles outside the run).
measure_mock() {
  local m0 m1
  m0=$(proc_cpu_ms "$MOCK_PID")
  measure "$@"
  m1=$(proc_cpu_ms "$MOCK_PID")
  keep "$1:mock" "$(awk -v a="$m0" -v b="$m1" -v n="$(jf "$LINE" answers)" \
    'BEGIN { if (n > 0 && a != "nan" && b != "nan") printf "%.1f", (b-a)*1000/n; else print "nan" }')"
}

PING_BODY='{"jsonrpc":"2.0","id":1,"method":"ping.ping"}'
# A key shaped like a real one: the server redacts every occurrence of the key in its answers,
# and a one-letter key would turn that into a rewrite of every result.
BENCH_KEY=bench-3f9c2a7be41d4c0e9a8b6d5f1e2c3b4a
EXA_RPC='{"jsonrpc":"2.0","id":1,"method":"exa.search","params":{"query":"benchmark","num_results":10}}'
EXA_DIRECT='{"query":"benchmark","numResults":10}'
threads_for() { if [ "$1" -ge 16 ]; then echo 2; else echo 1; fi; }

# The figures the goals table reads; a section that does not run leaves its own empty.

# baseline_commit: ", commit X" when the baseline binary sits in a build directory of a git
# checkout (its parent), else nothing.
baseline_commit() {
  local c
  c=$(git -C "$(dirname "$BASELINE")/.." rev-parse --short HEAD 2>/dev/null || true)
  if [ -n "$c" ]; then echo ", commit $c"; fi
}

# stop_tree PID: a process and then whatever children it left (an nginx master and its workers).
stop_tree() {
  local left w
  left=$(pgrep -P "$1" || true)
  stop "$1"
  for w in $left; do kill "$w" 2>/dev/null || true; done
}
