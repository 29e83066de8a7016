# Sourced by the benchmarks that compare ionrelay with nginx, so that each meets the same nginx:
# sendfile with its cork, keep-alive without a practical limit, no access log.
# nginx_conf WORK PORT WORKERS MASTER(on|off) [SERVER_LINES]
#   prints a configuration serving WORK/public on 127.0.0.1:PORT, with its pid file, error log
#   and temporary files under WORK (WORK/tmp must exist); SERVER_LINES go into the server block.
nginx_conf() {
  cat <<CONF
worker_processes $3;
master_process $4;
daemon off;
pid $1/nginx-$2.pid;
error_log $1/nginx-error.log;
events { worker_connections 4096; }
http {
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 600;
  client_body_temp_path $1/tmp;
  proxy_temp_path $1/tmp;
  fastcgi_temp_path $1/tmp;
  uwsgi_temp_path $1/tmp;
  scgi_temp_path $1/tmp;
  server {
    listen 127.0.0.1:$2;
    root $1/public;
    ${5:-}
  }
}
CONF
}
