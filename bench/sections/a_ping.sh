# shellcheck shell=bash disable=SC2034  # sourced by bench/run, which reads what it sets
# ---- a) ping.ping: server vs nginx vs floor (and vs the baseline, when given) ---------------
PING_SOCK=$SOCKS/zelk_broker_ping/rpc.sock
NGINX_DIR=$WORK/nginx
NGINX_SOCK=$WORK/nginx.sock
NGINX_NOTE=''

# nginx_conf BODY: the configuration of the ping stand-in; BODY is already escaped for nginx's
# single-quoted strings.
nginx_conf() {
  cat <<CONF
# Written by bench/run: answers POST /rpc with the server's ping answer, nothing else.
daemon off;
worker_processes $(nproc);
pid $NGINX_DIR/nginx.pid;
error_log $WORK/nginx.error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $NGINX_DIR/client_body;
  proxy_temp_path $NGINX_DIR/proxy;
  fastcgi_temp_path $NGINX_DIR/fastcgi;
  uwsgi_temp_path $NGINX_DIR/uwsgi;
  scgi_temp_path $NGINX_DIR/scgi;
  # The default of 1000 requests per connection would close the load generator's connections.
  keepalive_requests 1000000000;
  keepalive_timeout 600s;
  server {
    listen unix:$NGINX_SOCK;
    location = /rpc {
      default_type application/json;
      return 200 '$1';
    }
  }
}
CONF
}

# start_nginx: nginx in its own prefix under $WORK, answering POST /rpc with the body the
# running server gives to ping.ping, byte for byte. Sets NGINX_PID and NGINX_CPU (its workers as
# --cpu-pid options); when it cannot, sets NGINX_NOTE to the reason and returns 1.
start_nginx() {
  local answer=$WORK/ping-answer.body echoed=$WORK/nginx-answer.body i workers=()
  if [ -z "$NGINX" ] || [ ! -x "$NGINX" ]; then
    NGINX_NOTE="nginx is not installed (scripts/install-deps --bench installs nginx-light)"
    return 1
  fi
  if ! command -v curl >/dev/null; then
    NGINX_NOTE="curl, which reads the server's ping answer for nginx, is not installed"
    return 1
  fi
  if ! curl -sS --fail --unix-socket "$PING_SOCK" -H 'content-type: application/json' \
      --data-binary "$PING_BODY" -o "$answer" http://localhost/rpc 2>>"$WORK/curl.log"; then
    NGINX_NOTE="the server's ping answer could not be read"
    return 1
  fi
  # return's text may hold variables, and there is no escape for a dollar sign.
  if grep -q '\$' "$answer"; then
    NGINX_NOTE="the ping answer holds a \$, which nginx would read as a variable"
    return 1
  fi
  PING_ANSWER_BYTES=$(wc -c <"$answer")
  mkdir -p "$NGINX_DIR"
  nginx_conf "$(sed "s/[\\\\']/\\\\&/g" "$answer")" >"$NGINX_DIR/nginx.conf"
  "$NGINX" -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" -e "$WORK/nginx.error.log" \
    2>>"$WORK/nginx.error.log" &
  NGINX_PID=$!
  PIDS+=("$NGINX_PID")
  if ! wait_http "$NGINX_SOCK" POST /rpc "$PING_BODY"; then
    NGINX_NOTE="nginx did not start: $(tail -1 "$WORK/nginx.error.log" 2>/dev/null)"
    stop_nginx
    return 1
  fi
  curl -sS --unix-socket "$NGINX_SOCK" --data-binary "$PING_BODY" -o "$echoed" \
    http://localhost/rpc 2>>"$WORK/curl.log" || true
  if ! cmp -s "$answer" "$echoed"; then
    NGINX_NOTE="nginx's answer differs from the server's"
    stop_nginx
    return 1
  fi
  for i in $(seq 100); do
    mapfile -t workers < <(pgrep -P "$NGINX_PID" || true)
    [ "${#workers[@]}" -ge "$(nproc)" ] && break
    sleep 0.05
  done
  NGINX_WORKERS=("${workers[@]}")
  NGINX_CPU=()
  for i in "${workers[@]}"; do NGINX_CPU+=(--cpu-pid "$i"); done
  log "  nginx $("$NGINX" -v 2>&1 | sed 's/.*nginx\///'): master $NGINX_PID, workers ${workers[*]}"
}

# stop_nginx: the master (a fast shutdown that ends its workers), then any worker left over.
stop_nginx() {
  local left w
  left=$(pgrep -P "$NGINX_PID" || true)
  stop "$NGINX_PID"
  for w in $left; do kill "$w" 2>/dev/null || true; done
}

# worker_cpu_ms: the CPU time of each nginx worker so far (ms), space-separated.
worker_cpu_ms() {
  local w
  for w in "${NGINX_WORKERS[@]}"; do proc_cpu_ms "$w"; done | paste -sd' '
}
# busiest_share BEFORE AFTER: the busiest worker's share (%) of the CPU all workers spent between
# two worker_cpu_ms readings. The kernel hands connections to whichever worker is awake, and a
# burst of connects can land on one.
busiest_share() {
  awk -v a="$1" -v b="$2" 'BEGIN { n = split(a, x); split(b, y); s = 0; m = 0
    for (i = 1; i <= n; i++) { d = y[i] - x[i]; s += d; if (d > m) m = d }
    if (s > 0) printf "%.0f", 100 * m / s; else print "nan" }'
}

# ping_run RESPONDER CONNECTIONS: one measured run of ping.ping against server, nginx or floor;
# for nginx also the busiest worker's share of its CPU (KEY:share).
ping_run() {
  local args=(--connections "$2" --threads "$(threads_for "$2")" --method POST --target /rpc
    --content-type application/json --body "$PING_BODY" --duration "$DUR" --warmup "$WARM")
  case $1 in
    server | baseline) args+=(--unix "$(sock_of "$1" ping)" --watch-pid "$(pid_of "$1")"
      --expect-body '"pong":true') ;;
    nginx) args+=(--unix "$NGINX_SOCK" --watch-pid "$NGINX_PID" "${NGINX_CPU[@]}"
      --expect-body '"pong":true') ;;
    floor) args+=(--unix "$WORK/floor.sock" --watch-pid "$FLOOR_PID") ;;
  esac
  if [ "$1" != nginx ]; then
    measure "ping $1 c=$2" "${args[@]}"
    return
  fi
  local before
  before=$(worker_cpu_ms)
  measure "ping $1 c=$2" "${args[@]}"
  keep "ping $1 c=$2:share" "$(busiest_share "$before" "$(worker_cpu_ms)")"
}

log "a) ping.ping: server vs nginx vs floor"
start_server
"$FLOOR" --socket "$WORK/floor.sock" --max-seconds 1800 2>>"$WORK/floor.log" &
FLOOR_PID=$!
PIDS+=("$FLOOR_PID")
wait_http "$WORK/floor.sock" POST /rpc "$PING_BODY"
responders=(server)
if [ -n "$BASELINE" ]; then
  start_baseline
  responders+=(baseline)
fi
if start_nginx; then responders+=(nginx); else log "  no nginx: $NGINX_NOTE"; fi
responders+=(floor)
for c in 1 16 256; do
  for r in $(seq "$REPS"); do
    for who in "${responders[@]}"; do ping_run "$who" "$c"; done
  done
done
if [ -z "$NGINX_NOTE" ]; then stop_nginx; fi
stop "$FLOOR_PID"
stop "$SERVER_PID"
if [ -n "$BASELINE" ]; then stop "$BASE_PID"; fi

{
  echo "## a) ping.ping: server vs nginx vs floor"
  echo
  echo "POST /rpc \`$PING_BODY\` on the ping socket, the same request to nginx and to the floor;"
  echo "medians of $REPS interleaved run(s) (${responders[*]}, then again)."
  echo
  if [ -n "$NGINX_NOTE" ]; then
    echo "**No nginx in this run: $NGINX_NOTE.**"
  else
    echo "nginx $("$NGINX" -v 2>&1 | sed 's/.*nginx\///') ($NGINX), started here from its own prefix with"
    echo "\`worker_processes $(nproc)\`, access log off, listening on a Unix socket, answering POST /rpc"
    echo "with \`return 200\` of the $PING_ANSWER_BYTES-byte body the server gives to ping.ping (checked"
    echo "byte for byte) as application/json: what a mature server spends on the same bytes."
  fi
  echo
  echo "CPU µs/answer: user+system CPU time of the responder over the whole run (warm-up"
  echo "included) divided by the answers it gave, the least noisy figure on a shared machine; for"
  echo "nginx its master and workers together."
  echo
  echo "| connections | responder | req/s | p50 µs | p99 µs | CPU µs/answer | errors |"
  echo "|---:|---|---:|---:|---:|---:|---:|"
  for c in 1 16 256; do
    for who in "${responders[@]}"; do
      k="ping $who c=$c"
      echo "| $c | $who | $(fmt "$(med "$k:rps")") | $(fmt "$(med "$k:p50")") | $(fmt "$(med "$k:p99")") | $(med "$k:cpu") | $(total "$k:errors") |"
    done
  done
  echo
  if [ -z "$NGINX_NOTE" ]; then
    echo "nginx's busiest worker did $(med "ping nginx c=1:share") / $(med "ping nginx c=16:share") / $(med "ping nginx c=256:share") % of"
    echo "nginx's CPU at 1 / 16 / 256 connections (50 % is an even split): its workers share one"
    echo "listening socket, and the kernel gives a burst of connects to whichever worker is awake."
    echo
  fi
  echo "Ratios: medians of the per-repeat ratios (each repeat's runs are neighbours in time)."
  echo
  echo "| connections | CPU/answer server/nginx | req/s server/nginx | p50 server/nginx | CPU/answer server/floor | req/s server/floor |"
  echo "|---:|---:|---:|---:|---:|---:|"
  for c in 1 16 256; do
    s="ping server c=$c" n="ping nginx c=$c" f="ping floor c=$c"
    echo "| $c | $(med_ratio "$s:cpu" "$n:cpu") | $(med_ratio "$s:rps" "$n:rps") | $(med_ratio "$s:p50" "$n:p50") | $(med_ratio "$s:cpu" "$f:cpu") | $(med_ratio "$s:rps" "$f:rps") |"
  done
  echo
  if [ -n "$BASELINE" ]; then
    echo "Against the baseline ($BASELINE$(baseline_commit)), the same runs:"
    echo
    echo "| connections | CPU/answer server/baseline | req/s server/baseline | p50 server/baseline |"
    echo "|---:|---:|---:|---:|"
    for c in 1 16 256; do
      s="ping server c=$c" b="ping baseline c=$c"
      echo "| $c | $(med_ratio "$s:cpu" "$b:cpu") | $(med_ratio "$s:rps" "$b:rps") | $(med_ratio "$s:p50" "$b:p50") |"
    done
    echo
  fi
} >>"$R"
if [ -n "$NGINX_NOTE" ]; then
  G_PING_CPU16="no nginx" G_PING_CPU256="no nginx" G_PING_RPS16="no nginx" G_PING_RPS256="no nginx"
else
  G_PING_CPU16=$(med_ratio "ping server c=16:cpu" "ping nginx c=16:cpu")
  G_PING_CPU256=$(med_ratio "ping server c=256:cpu" "ping nginx c=256:cpu")
  G_PING_RPS16=$(med_ratio "ping server c=16:rps" "ping nginx c=16:rps")
  G_PING_RPS256=$(med_ratio "ping server c=256:rps" "ping nginx c=256:rps")
fi
