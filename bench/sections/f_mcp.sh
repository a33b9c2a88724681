# shellcheck shell=bash disable=SC2034  # sourced by bench/run, which reads what it sets
# ---- f) zelk-mcp ------------------------------------------------------------------------------
log "f) zelk-mcp: tools/call exa_search vs the exa socket, start-up, idle memory"
if [ "$QUICK" = 1 ]; then MCP_CALLS=500 MCP_REPS=1; else MCP_CALLS=3000 MCP_REPS=3; fi
start_mock
start_server EXA_API_KEYS="$BENCH_KEY" EXA_API_URL="$MOCK_ORIGIN" ZELK_EXTRA_CA_CERTS="$WORK/ca.pem"
m_d50=() m_m50=() m_add=() m_d99=() m_m99=() m_start=() m_startmax=() m_anon=() m_rss=() m_err=()
m_ping=() m_cat=() m_cpu=() m_ccpu=() m_floor=() m_above=()
for r in $(seq "$MCP_REPS"); do
  line=$("$BUILD/zelk-mcp-bench" --mcp "$BUILD/zelk-mcp" --socket-dir "$SOCKS" --calls "$MCP_CALLS" \
    --startups 20 --settle 1 --floor 2>>"$WORK/mcp-bench.log" || true)
  m_floor+=("$(jf "$line" floor_added_p50_us)") m_above+=("$(jf "$line" above_floor_paired_p50_us)")
  m_d50+=("$(jf "$line" direct_p50_us)") m_m50+=("$(jf "$line" mcp_p50_us)") m_add+=("$(jf "$line" added_p50_us)")
  m_d99+=("$(jf "$line" direct_p99_us)") m_m99+=("$(jf "$line" mcp_p99_us)")
  m_start+=("$(jf "$line" startup_ms_p50)") m_startmax+=("$(jf "$line" startup_ms_max)")
  m_anon+=("$(jf "$line" rss_anon_kb)") m_rss+=("$(jf "$line" vm_rss_kb)") m_err+=("$(jf "$line" errors)")
  m_ping+=("$(jf "$line" ping_p50_us)") m_cat+=("$(jf "$line" cat_startup_ms_p50)") m_cpu+=("$(jf "$line" mcp_cpu_us_per_call)")
  m_ccpu+=("$(jf "$line" client_cpu_us_per_call)")
  log "  #$r: direct p50 $(jf "$line" direct_p50_us) us, through zelk-mcp $(jf "$line" mcp_p50_us) us, start $(jf "$line" startup_ms_p50) ms, RssAnon $(jf "$line" rss_anon_kb) kB"
done
{
  echo "## f) zelk-mcp"
  echo
  echo "zelk-mcp-bench against the server of section b (exa broker -> zelk-mock-provider over HTTPS)."
  echo "Direct: POST /rpc exa.search on one kept connection to the exa socket. Through zelk-mcp:"
  echo "tools/call exa_search with the same arguments, one line on its stdin, the answer line read"
  echo "back. One call at a time, direct and bridged interleaved, $MCP_CALLS calls each after a"
  echo "warm-up; medians of $MCP_REPS run(s) (all added p50: ${m_add[*]} µs). Start-up: exec until the"
  echo "initialize answer is read (20 starts per run); the floor is /bin/cat started the same way"
  echo "and echoing the line. Stdio round trip: ping, answered by zelk-mcp itself. CPU per call:"
  echo "the bridge's run time (/proc/PID/schedstat, kernel included) over the measured calls,"
  echo "next to the direct client's own CPU per call (write the request, read the answer)."
  echo "Idle memory: /proc status of the bridge that made the calls, 1 s after the last."
  echo "Relay floor: the same call through a bare relay interleaved with the others (the same"
  echo "processes and hand-offs, nothing parsed): what any stdio bridge adds on this machine;"
  echo "above it, the median of zelk-mcp's time minus the relay's, call by call."
  echo
  echo "| figure | value | goal |"
  echo "|---|---:|---:|"
  echo "| direct p50 / p99 (µs) | $(fmt "$(median "${m_d50[@]}")") / $(fmt "$(median "${m_d99[@]}")") | |"
  echo "| through zelk-mcp p50 / p99 (µs) | $(fmt "$(median "${m_m50[@]}")") / $(fmt "$(median "${m_m99[@]}")") | |"
  echo "| p50 added by zelk-mcp (µs) | $(median "${m_add[@]}") | ≤ 30 |"
  echo "| p50 added by a bare relay, the floor (µs) | $(median "${m_floor[@]}") | |"
  echo "| zelk-mcp above the floor, paired p50 (µs) | $(median "${m_above[@]}") | |"
  echo "| stdio round trip (ping) p50 (µs) | $(median "${m_ping[@]}") | |"
  echo "| zelk-mcp CPU per call / direct client CPU per call (µs) | $(median "${m_cpu[@]}") / $(median "${m_ccpu[@]}") | |"
  echo "| exec → initialize answered, p50 / max (ms) | $(median "${m_start[@]}") / $(median "${m_startmax[@]}") | ≤ 20 |"
  echo "| floor: exec of /bin/cat → line echoed, p50 (ms) | $(median "${m_cat[@]}") | |"
  echo "| idle RssAnon (kB) | $(median "${m_anon[@]}") | ≤ 2048 |"
  echo "| idle VmRSS (kB) | $(median "${m_rss[@]}") | |"
  echo "| errors | $(sum "${m_err[@]}") | 0 |"
  echo
} >>"$R"
stop "$SERVER_PID"
stop "$MOCK_PID"
G_MCP_ADDED=$(median "${m_add[@]}")

