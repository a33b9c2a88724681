# shellcheck shell=bash disable=SC2034  # sourced by bench/run, which reads what it sets
# ---- c) a burst of concurrent exa.search calls against a slow mock ----------------------------
# The figures of a burst run as text: its error counts and its latencies in ms.
burst_errors() { echo "$(jf "$1" status_errors) / $(jf "$1" framing_errors) / $(jf "$1" body_errors) / $(jf "$1" io_errors)"; }
burst_latency() {
  awk -v a="$(jf "$1" p50_us)" -v b="$(jf "$1" p99_us)" -v c="$(jf "$1" max_us)" \
    'BEGIN { printf "%.0f / %.0f / %.0f", a/1000, b/1000, c/1000 }'
}

log "c) $BURST concurrent exa.search calls, mock answering after 2 s (plain http on loopback)"
burst_args=(--method POST --content-type application/json --connections "$BURST" --threads 2
  --per-conn 1 --timeout 60)
# Each burst has a mock of its own, on a fresh port: the connections of the other burst, closed
# just before, stay in TIME_WAIT for a minute, and every connect to the same port would have to
# search for a local port past them.
start_mock --http --delay-ms 2000
measure "burst direct" --url "$MOCK_ORIGIN" --target /search --body "$EXA_DIRECT" \
  --expect-body '"results"' "${burst_args[@]}"
direct=$LINE
log "  direct: $(jf "$direct" answers) answered, $(jf "$direct" unanswered) unanswered, wall $(jf "$direct" wall_s) s"
stop "$MOCK_PID"
start_mock --http --delay-ms 2000
start_server EXA_API_KEYS="$BENCH_KEY" EXA_API_URL="$MOCK_ORIGIN"
measure "burst server" --unix "$SOCKS/zelk_broker_exa/rpc.sock" --target /rpc --body "$EXA_RPC" \
  --expect-body '"result"' --watch-pid "$SERVER_PID" "${burst_args[@]}"
server=$LINE
log "  server: $(jf "$server" answers) answered, $(jf "$server" unanswered) unanswered, wall $(jf "$server" wall_s) s"
stop "$SERVER_PID"
stop "$MOCK_PID"
G_BURST_WALL=$(ratio "$(jf "$server" wall_s)" "$(jf "$direct" wall_s)")
G_BURST_MB=$(mib "$(jf "$server" hwm_kb)")
{
  echo "## c) $BURST concurrent exa.search calls, mock answering after 2 s"
  echo
  echo "One connection per call, all opened first, then every request sent at once; the mock"
  echo "(plain http on 127.0.0.1) waits 2 s before each answer."
  echo "Each burst has a fresh mock, so that neither connects past the other's TIME_WAIT."
  echo "Through the server: exa.search on the exa socket. Direct: the load generator's own client,"
  echo "POST /search straight to a mock of its own, in the same run. Server sampled every 10 ms from"
  echo "/proc/PID/status. ulimit -n $(ulimit -n)."
  echo
  echo "| figure | through the server | direct to the mock |"
  echo "|---|---:|---:|"
  echo "| calls | $BURST | $BURST |"
  echo "| answered | $(jf "$server" answers) | $(jf "$direct" answers) |"
  echo "| unanswered | $(jf "$server" unanswered) | $(jf "$direct" unanswered) |"
  echo "| errors (status / framing / body / connection) | $(burst_errors "$server") | $(burst_errors "$direct") |"
  echo "| failed connects | $(jf "$server" failed_connects) | $(jf "$direct" failed_connects) |"
  echo "| opening the connections (s) | $(jf "$server" connect_s) | $(jf "$direct" connect_s) |"
  echo "| wall time, first request to last answer (s) | $(jf "$server" wall_s) | $(jf "$direct" wall_s) |"
  echo "| wall time server/direct | $G_BURST_WALL | |"
  echo "| latency p50 / p99 / max (ms) | $(burst_latency "$server") | $(burst_latency "$direct") |"
  echo "| server threads, peak | $(jf "$server" threads_peak) | |"
  echo "| server VmRSS peak (MiB) | $(mib "$(jf "$server" rss_peak_kb)") | |"
  echo "| server VmHWM (MiB) | $G_BURST_MB | |"
  if [ "$(jf "$server" unanswered)" != 0 ]; then
    echo
    echo "The server holds at most 16 connections to a provider's host, and this mock speaks"
    echo "HTTP/1.1, one call per connection at a time: at most 16 of the calls are in flight, one"
    echo "round of 16 every 2 s, and what is still waiting when the load generator's 60 s are up"
    echo "counts as unanswered. Section g runs a burst against a provider that offers HTTP/2."
  fi
  if [ "${exa_works:-yes}" = no ]; then
    echo
    echo "exa.search gave no result in this build, so these calls took the error path and never"
    echo "reached the mock: the figures show connection handling, not outgoing concurrency."
  fi
  echo
} >>"$R"

