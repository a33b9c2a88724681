# shellcheck shell=bash disable=SC2034  # sourced by bench/run, which reads what it sets
# ---- b) exa.search through the server vs straight to the mock ---------------------------------
log "b) exa.search through the server vs direct HTTPS to the mock"
start_mock
exa_env=(EXA_API_KEYS="$BENCH_KEY" EXA_API_URL="$MOCK_ORIGIN" ZELK_EXTRA_CA_CERTS="$WORK/ca.pem")
start_server "${exa_env[@]}"
exa_sides=(server)
if [ -n "$BASELINE" ]; then
  start_baseline "${exa_env[@]}"
  exa_sides+=(baseline)
fi
probe=$(load "probe" --unix "$SOCKS/zelk_broker_exa/rpc.sock" --method POST --target /rpc \
  --content-type application/json --body "$EXA_RPC" --per-conn 1 --timeout 10 --expect-body '"result"')
exa_works=yes
if [ "$(jf "$probe" errors)" != 0 ] || [ "$(jf "$probe" unanswered)" != 0 ]; then exa_works=no; fi
for c in 1 16 128; do
  for r in $(seq "$REPS"); do
    for who in "${exa_sides[@]}"; do
      measure_mock "exa $who c=$c" --unix "$(sock_of "$who" exa)" --method POST \
        --target /rpc --content-type application/json --body "$EXA_RPC" --expect-body '"result"' \
        --connections "$c" --threads "$(threads_for "$c")" --duration "$DUR" --warmup "$WARM" \
        --watch-pid "$(pid_of "$who")"
    done
    measure_mock "exa direct c=$c" --url "$MOCK_ORIGIN" --cafile "$WORK/ca.pem" --method POST \
      --target /search --header 'x-api-key: k' --content-type application/json --body "$EXA_DIRECT" \
      --expect-body '"results"' --connections "$c" --threads "$(threads_for "$c")" \
      --duration "$DUR" --warmup "$WARM"
  done
done
stop "$SERVER_PID"
if [ -n "$BASELINE" ]; then stop "$BASE_PID"; fi
stop "$MOCK_PID"

{
  echo "## b) exa.search: through the server vs straight to the mock provider"
  echo
  echo "zelk-mock-provider over HTTPS (test CA) answers POST /search with a 3.2 kB Exa-style"
  echo "body. Server: POST /rpc \`$EXA_RPC\` on the exa socket (EXA_API_URL = the mock)."
  echo "Direct: zelk-loadgen's keep-alive TLS client, POST /search to the mock. Medians of $REPS"
  echo "interleaved run(s). The mock is one thread and shares the two cores with everything else."
  echo
  if [ "$exa_works" = no ]; then
    echo "**exa.search does not answer with a result in this build** (probe answer counted as an"
    echo "error: status/body check failed; server answers e.g. -32601 Method not found). The server"
    echo "column then measures the error path, not the outgoing HTTPS path."
    echo
  fi
  echo "| connections | server req/s | direct req/s | server/direct | server p50 µs | direct p50 µs | p50 added by server µs | server p99 µs | direct p99 µs | errors (server/direct) |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for c in 1 16 128; do
    s="exa server c=$c" d="exa direct c=$c"
    echo "| $c | $(fmt "$(med "$s:rps")") | $(fmt "$(med "$d:rps")") | $(ratio "$(med "$s:rps")" "$(med "$d:rps")") | $(fmt "$(med "$s:p50")") | $(fmt "$(med "$d:p50")") | $(minus "$(med "$s:p50")" "$(med "$d:p50")") | $(fmt "$(med "$s:p99")") | $(fmt "$(med "$d:p99")") | $(total "$s:errors")/$(total "$d:errors") |"
  done
  echo
  echo "CPU per call, over the whole run (warm-up included) divided by the answers. Server: its"
  echo "user+system CPU time (both halves of a call: the JSON-RPC request it reads and answers, and"
  echo "the HTTPS call it makes). Direct client: the load generator's own CPU time (getrusage) on the"
  echo "direct run, a lean TLS client making the same provider call. Ratio: median of per-repeat"
  echo "ratios. Mock: the provider's CPU time per call in each run, to show it does the same work"
  echo "for both."
  echo
  echo "| connections | server CPU µs/call | direct client CPU µs/call | CPU server/direct | mock CPU µs/call (server run / direct run) |"
  echo "|---:|---:|---:|---:|---:|"
  for c in 1 16 128; do
    s="exa server c=$c" d="exa direct c=$c"
    echo "| $c | $(med "$s:cpu") | $(med "$d:self") | $(med_ratio "$s:cpu" "$d:self") | $(med "$s:mock") / $(med "$d:mock") |"
  done
  echo
  if [ -n "$BASELINE" ]; then
    echo "Against the baseline ($BASELINE$(baseline_commit)), run against the same mock and"
    echo "interleaved with the runs above (server, baseline, direct, then again):"
    echo
    echo "| connections | server CPU µs/call | baseline CPU µs/call | CPU server/baseline | req/s server/baseline | p50 server/baseline | errors (server/baseline) |"
    echo "|---:|---:|---:|---:|---:|---:|---:|"
    for c in 1 16 128; do
      s="exa server c=$c" b="exa baseline c=$c"
      echo "| $c | $(med "$s:cpu") | $(med "$b:cpu") | $(med_ratio "$s:cpu" "$b:cpu") | $(med_ratio "$s:rps" "$b:rps") | $(med_ratio "$s:p50" "$b:p50") | $(total "$s:errors")/$(total "$b:errors") |"
    done
    echo
  fi
} >>"$R"
G_EXA_CPU16=$(med_ratio "exa server c=16:cpu" "exa direct c=16:self")
G_EXA_ADDED1=$(minus "$(med "exa server c=1:p50")" "$(med "exa direct c=1:p50")")

