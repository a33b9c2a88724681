# shellcheck shell=bash disable=SC2034  # sourced by bench/run, which reads what it sets
# ---- g) a burst of concurrent exa.search calls against an HTTP/2 provider ---------------------
# nginx stands in for a provider that offers HTTP/2: TLS with the test certificate, http2 on the
# listener, and /search passed to a plain mock that answers after H2_DELAY_MS, so that every call
# of the burst is in flight at once. nginx counts the connections it accepts (stub_status on a
# Unix socket of its own) and logs each request's connection number and protocol.
H2_DELAY_MS=${BENCH_H2_DELAY_MS:-1000}
H2_DIR=$WORK/nginx-h2

# free_port: a loopback TCP port nothing listens on now.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    if [ -z "$(ss -Htln "sport = :$p" 2>/dev/null)" ]; then
      echo "$p"
      return
    fi
  done
}

# h2_conf PORT UPSTREAM_PORT [status]: nginx's configuration (status: with stub_status, which
# an nginx built without it refuses).
h2_conf() {
  cat <<CONF
# Written by bench/run: an HTTP/2 provider over TLS, /search passed to the mock.
daemon off;
worker_processes 1;
worker_rlimit_nofile 20000;
pid $H2_DIR/nginx.pid;
error_log $H2_DIR/error.log warn;
events { worker_connections 8192; }
http {
  client_body_temp_path $H2_DIR/client_body;
  proxy_temp_path $H2_DIR/proxy;
  fastcgi_temp_path $H2_DIR/fastcgi;
  uwsgi_temp_path $H2_DIR/uwsgi;
  scgi_temp_path $H2_DIR/scgi;
  log_format seen '\$connection \$server_protocol \$status';
  # Neither the requests per connection nor an idle minute may end a provider connection here.
  keepalive_requests 1000000000;
  keepalive_timeout 600s;
  upstream mock {
    server 127.0.0.1:$2;
    keepalive 2048;
  }
  server {
    listen 127.0.0.1:$1 ssl http2;
    ssl_certificate $WORK/pki/cert.pem;
    ssl_certificate_key $WORK/pki/key.pem;
    access_log $H2_DIR/access.log seen;
    location = /search {
      proxy_pass http://mock;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_read_timeout 120s;
    }
  }
$([ "$3" = status ] && echo "  server {
    listen unix:$H2_DIR/status.sock;
    access_log off;
    location = /status { stub_status; }
  }")
}
CONF
}

# h2_accepts: the connections nginx has accepted so far, this reading's own included (nothing
# without stub_status).
h2_accepts() {
  [ -S "$H2_DIR/status.sock" ] || return 0
  curl -sS --unix-socket "$H2_DIR/status.sock" http://localhost/status 2>>"$WORK/curl.log" |
    awk 'NR == 3 { print $1 }'
}

# h2_run SIDE ROUND: one burst through a fresh server (server or baseline), its figures kept
# under "h2 SIDE": answers, failures, wall, cpu (µs per call), hwm (kB), conns (accepted by
# nginx during the burst), logged (distinct connections in the access log), proto.
h2_run() {
  local who=$1 key="h2 $1" before after lines i log_from
  local env=(EXA_API_KEYS="$BENCH_KEY" EXA_API_URL="https://127.0.0.1:$H2_PORT"
    ZELK_EXTRA_CA_CERTS="$WORK/pki/ca.pem")
  if [ "$who" = baseline ]; then start_baseline "${env[@]}"; else start_server "${env[@]}"; fi
  log_from=$(($(wc -l <"$H2_DIR/access.log") + 1))
  before=$(h2_accepts)
  LINE=$(load "$key" --unix "$(sock_of "$who" exa)" --target /rpc --body "$EXA_RPC" \
    --expect-body "$H2_EXPECT" --watch-pid "$(pid_of "$who")" --method POST \
    --content-type application/json --connections "$H2_BURST" --threads 2 --per-conn 1 --timeout 60)
  after=$(h2_accepts)
  # nginx logs a request when it ends, which may be a moment after the answer left.
  for i in $(seq 100); do
    lines=$(tail -n +"$log_from" "$H2_DIR/access.log" | wc -l)
    [ "$lines" -ge "$(jf "$LINE" answers)" ] && break
    sleep 0.02
  done
  if [ "$who" = baseline ]; then stop "$BASE_PID"; else stop "$SERVER_PID"; fi
  local conns logged
  conns=$(awk -v a="$before" -v b="$after" 'BEGIN { if (a == "" || b == "") print "nan"; else print b - a - 1 }')
  logged=$(tail -n +"$log_from" "$H2_DIR/access.log" | awk '{ print $1 }' | sort -u | wc -l)
  H2_PROTO[$who]=$(tail -n +"$log_from" "$H2_DIR/access.log" | awk '{ print $2 }' | sort | uniq -c |
    awk '{ printf "%s%s × %s", sep, $1, $2; sep = ", " }')
  keep "$key:conns" "$conns"
  keep "$key:logged" "$logged"
  if [ -z "$LINE" ]; then
    log "  $key #$2: no result (see $WORK/loadgen.log)"
    keep "$key:failed" "$H2_BURST"
    local f
    for f in answers wall cpu hwm threads; do keep "$key:$f" nan; done
    return 0
  fi
  keep "$key:answers" "$(jf "$LINE" answers)"
  keep "$key:failed" "$(($(jf "$LINE" unanswered) + $(jf "$LINE" errors)))"
  keep "$key:wall" "$(jf "$LINE" wall_s)"
  keep "$key:cpu" "$(per_answer "$LINE")"
  keep "$key:hwm" "$(jf "$LINE" hwm_kb)"
  keep "$key:threads" "$(jf "$LINE" threads_peak)"
  log "  $key #$2: $(jf "$LINE" answers) answered, $(jf "$LINE" unanswered) unanswered, errors $(jf "$LINE" errors), wall $(jf "$LINE" wall_s) s, nginx accepted $conns connections ($logged in its log: ${H2_PROTO[$who]}), VmHWM $(jf "$LINE" hwm_kb) kB"
}

log "g) $H2_BURST concurrent exa.search calls against an HTTP/2 provider (nginx, TLS, http2)"
H2_NOTE=''
declare -A H2_PROTO=()
# A part of the mock's answer the server passes on: the answer is checked, not only its status.
H2_EXPECT='Result 1: measuring a JSON-RPC broker'
if [ -z "$NGINX" ] || [ ! -x "$NGINX" ]; then
  H2_NOTE="nginx is not installed (scripts/install-deps --bench installs nginx-light)"
elif ! command -v curl >/dev/null; then
  H2_NOTE="curl, which reads nginx's connection count, is not installed"
fi
if [ -z "$H2_NOTE" ]; then
  mkdir -p "$H2_DIR" "$WORK/pki"
  start_mock --http --delay-ms "$H2_DELAY_MS" --pki-out "$WORK/pki"
  H2_PORT=$(free_port)
  : >"$H2_DIR/access.log"
  for status in status ''; do
    h2_conf "$H2_PORT" "${MOCK_ORIGIN##*:}" $status >"$H2_DIR/nginx.conf"
    "$NGINX" -p "$H2_DIR" -c "$H2_DIR/nginx.conf" -e "$H2_DIR/error.log" 2>>"$H2_DIR/error.log" &
    H2_PID=$!
    PIDS+=("$H2_PID")
    h2_ready=''
    for i in $(seq 100); do
      if curl -sk -o /dev/null "https://127.0.0.1:$H2_PORT/" 2>/dev/null; then
        h2_ready=yes
        break
      fi
      sleep 0.05
    done
    [ -n "$h2_ready" ] && break
    stop_tree "$H2_PID"
  done
  if [ -z "$h2_ready" ]; then
    H2_NOTE="nginx did not start: $(tail -1 "$H2_DIR/error.log")"
    stop "$MOCK_PID"
  fi
fi
h2_sides=(server)
if [ -n "$BASELINE" ]; then h2_sides+=(baseline); fi
if [ -z "$H2_NOTE" ]; then
  for r in $(seq "$REPS"); do
    for who in "${h2_sides[@]}"; do h2_run "$who" "$r"; done
  done
  stop_tree "$H2_PID"
  stop "$MOCK_PID"
  G_H2_CONNS=$(med "h2 server:conns")
  if [ "$G_H2_CONNS" = nan ]; then G_H2_CONNS=$(med "h2 server:logged"); fi
  G_H2_FAILED=$(total "h2 server:failed")
else
  log "  not run: $H2_NOTE"
fi

{
  echo "## g) $H2_BURST concurrent exa.search calls against an HTTP/2 provider"
  echo
  if [ -n "$H2_NOTE" ]; then
    echo "**Not run: $H2_NOTE.**"
  else
    echo "nginx $("$NGINX" -v 2>&1 | sed 's/.*nginx\///') with TLS (the test CA's certificate for"
    echo "127.0.0.1) and \`http2\` on its listener stands in for the provider; it passes /search to a"
    echo "plain zelk-mock-provider answering after $H2_DELAY_MS ms, so that all the calls are in flight"
    echo "at once. The server: EXA_API_URL = nginx, ZELK_EXTRA_CA_CERTS = the test CA, a fresh"
    echo "process for each burst. The load generator opens $H2_BURST connections to the exa socket,"
    echo "then sends one exa.search on each at once; an answer counts when it holds a title of the"
    echo "mock's answer. Provider connections: the connections nginx accepted during the burst"
    echo "(stub_status), and the distinct \`\$connection\` numbers of its access log. Medians of"
    echo "$REPS run(s)$([ -n "$BASELINE" ] && echo ", interleaved with the baseline ($BASELINE$(baseline_commit))")."
    echo
    echo "| figure | $(printf '%s | ' "${h2_sides[@]}" | sed 's/ $//')"
    echo "|---|$(printf -- '---:|%.0s' "${h2_sides[@]}")"
    h2_row() {  # h2_row LABEL FIELD [mib|sum]
      local cells='' who v
      for who in "${h2_sides[@]}"; do
        case ${3:-} in
          mib) v=$(mib "$(med "h2 $who:$2")") ;;
          sum) v=$(total "h2 $who:$2") ;;
          *) v=$(med "h2 $who:$2") ;;
        esac
        cells+="$v | "
      done
      echo "| $1 | ${cells% }"
    }
    h2_row "calls answered, of $H2_BURST" answers
    h2_row "calls failed (unanswered or wrong answer), all runs" failed sum
    h2_row "provider connections accepted by nginx (nan: no stub_status)" conns
    h2_row "distinct connections in nginx's access log" logged
    echo "| requests by protocol (last run) | $(for who in "${h2_sides[@]}"; do printf '%s | ' "${H2_PROTO[$who]}"; done | sed 's/ $//')"
    h2_row "wall time, first request to last answer (s)" wall
    h2_row "server CPU per call (µs)" cpu
    h2_row "server threads, peak" threads
    h2_row "server VmHWM (MiB)" hwm mib
    echo
    if [ -n "$BASELINE" ]; then
      echo "Server/baseline, medians of the per-run ratios: wall time $(med_ratio "h2 server:wall" "h2 baseline:wall"),"
      echo "CPU per call $(med_ratio "h2 server:cpu" "h2 baseline:cpu"), VmHWM $(med_ratio "h2 server:hwm" "h2 baseline:hwm")."
      echo
    fi
  fi
} >>"$R"
