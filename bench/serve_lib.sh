# The setup the benches that run servers share. Source it after
# `set -euo pipefail`:
#   . "$here/serve_lib.sh"
# It makes $work, a folder removed at exit together with every process
# whose id is in $pids, and gives:
#   free_port                 prints a free TCP port of 127.0.0.1
#   need_nginx                exits unless nginx is installed; sets nginx_bin
#   start_nginx ROOT PROBE [LINE...]
#                             nginx with four workers serving ROOT, each LINE
#                             added to its http block (a default_type, the
#                             mime types, gzip off); waits until the path
#                             PROBE answers; sets nginx_port
#   start_serve SKAV VAULT ERR [ARG...]
#                             `SKAV -d VAULT serve --port 0 ARG...` with its
#                             standard error in ERR; returns as soon as the
#                             start line is there; sets skav_port

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

need_nginx() {
  nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
  [ -x "$nginx_bin" ] || { echo "nginx is not installed (scripts/install-deps.sh)" >&2; exit 1; }
}

start_nginx() {
  local root="$1" probe="$2"
  shift 2
  [ -n "${nginx_bin:-}" ] || need_nginx
  mkdir -p "$work/nginx"
  # The workers may run as another user (nobody, when started by root).
  chmod 755 "$work"; chmod -R a+rX "$root"
  nginx_port="$(free_port)"
  {
    cat <<CONF
worker_processes 4;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
CONF
    local line
    for line in "$@"; do printf '  %s\n' "$line"; done
    cat <<CONF
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
  }
}
CONF
  } > "$work/nginx/nginx.conf"
  "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  pids+=($!)
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nginx_port$probe" -o /dev/null && return 0; sleep 0.05; done
  echo "nginx does not answer" >&2; cat "$work/nginx/error.log" >&2 2>/dev/null; exit 1
}

start_serve() {
  local skav="$1" vault="$2" err="$3"
  shift 3
  "$skav" -d "$vault" serve --port 0 "$@" 2> "$err" &
  pids+=($!)
  skav_port=""
  for _ in $(seq 6000); do
    skav_port="$(grep -o 'http://localhost:[0-9]*' "$err" 2>/dev/null | head -n1 | cut -d: -f3 || true)"
    [ -n "$skav_port" ] && return 0
    sleep 0.01
  done
  echo "skav serve did not start" >&2; cat "$err" >&2; exit 1
}
