# shellcheck shell=bash disable=SC2034  # sourced by bench/run, which reads what it sets
# ---- d) idle memory and start-up time ---------------------------------------------------------
log "d) start-up time and idle memory ($STARTUPS starts)"
ready=() rss=() thr=()
for i in $(seq "$STARTUPS"); do
  rm -rf "$SOCKS"
  line=$(ZELK_SOCKET_DIR="$SOCKS" "$LOADGEN" --startup "$SERVER" --settle 1 --json 2>>"$WORK/loadgen.log" || true)
  ready+=("$(jf "$line" ready_ms)") rss+=("$(jf "$line" rss_kb)") thr+=("$(jf "$line" threads)")
  log "  start $i: ready after $(jf "$line" ready_ms) ms, VmRSS $(jf "$line" rss_kb) kB"
done
{
  echo "## d) idle"
  echo
  echo "Time from exec until all six sockets accept a connection (polled every 0.2 ms), then"
  echo "VmRSS 1 s later; median of $STARTUPS starts (all: ${ready[*]} ms)."
  echo
  echo "| figure | value |"
  echo "|---|---:|"
  echo "| exec → six sockets connectable (ms) | $(median "${ready[@]}") |"
  echo "| idle VmRSS (MiB) | $(awk -v k="$(median "${rss[@]}")" 'BEGIN{printf "%.1f", k/1024}') |"
  echo "| idle threads | $(median "${thr[@]}") |"
  echo
} >>"$R"

