#!/usr/bin/python3
# The gateway behind Debian's nginx with the shipped site file (packaging/nginx-ionrelay.conf)
# and a certificate made by openssl for this run: the page over HTTPS, live values over wss://
# with the page's own Origin, a foreign Origin refused with the gateway's own answer, and plain
# HTTP sent to HTTPS. Everything listens on 127.0.0.1 only.
# Usage: proxy_test.py IONRELAY_BINARY SOURCE_DIR
import asyncio
import http.client
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

import websockets

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from gateway import LIMIT, feed_fifo, listening_port, wait_for  # noqa: E402

NGINX = "/usr/sbin/nginx"
BINARY = SOURCE = ""


def unused_port():
    """A port free a moment ago; nginx cannot be given port 0, so a clash is retried."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def site_for_test(site, https_port, http_port, gateway_port, cert, key):
    """The shipped site file with only its ports and certificate paths changed."""
    edits = [
        (r"listen 443 ssl;", f"listen 127.0.0.1:{https_port} ssl;", 1),
        (r"listen \[::\]:443 ssl;\n", "", 1),
        (r"listen 80;", f"listen 127.0.0.1:{http_port};", 1),
        (r"listen \[::\]:80;\n", "", 1),
        (r"ssl_certificate +/etc/ssl/certs/ionrelay.pem;", f"ssl_certificate {cert};", 1),
        (r"ssl_certificate_key +/etc/ssl/private/ionrelay.key;", f"ssl_certificate_key {key};", 1),
        (r"http://127\.0\.0\.1:8000;", f"http://127.0.0.1:{gateway_port};", 2),
    ]
    for pattern, replacement, count in edits:
        site, n = re.subn(pattern, replacement, site)
        if n != count:
            raise AssertionError(f"site file: {pattern!r} found {n} times, expected {count}")
    return site


class BehindNginx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(NGINX, os.X_OK):
            raise AssertionError(f"{NGINX} is missing: scripts/install-deps.sh proxy installs it")
        cls.dir = tempfile.mkdtemp(prefix="ionrelay-proxy-")
        # nginx's workers run as an unprivileged user when the test runs as root.
        os.chmod(cls.dir, 0o755)
        cls.processes = []
        cls.stop = threading.Event()
        try:
            cls.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start(cls):
        d = cls.dir
        cls.cert, key = f"{d}/cert.pem", f"{d}/key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-addext",
                        "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-keyout", key, "-out", cls.cert],
                       check=True, capture_output=True, timeout=LIMIT)

        fifo = f"{d}/sensor"
        os.mkfifo(fifo, 0o600)
        env = dict(os.environ, SENSOR_DEVICE_FILE=fifo, PORT="0")
        cls.gateway_err = open(f"{d}/gateway.log", "w+b")
        gateway = subprocess.Popen([BINARY], cwd=SOURCE, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=cls.gateway_err)
        cls.processes.append(gateway)
        cls.gateway_port = wait_for("the gateway to listen", lambda: listening_port(gateway.pid))
        # {seq: N} every 10 ms, for 120 s at the most.
        cls.feeder = threading.Thread(target=feed_fifo, daemon=True,
                                      args=(fifo, cls.stop, b"{seq: %d}\n", 12000))
        cls.feeder.start()

        with open(f"{SOURCE}/packaging/nginx-ionrelay.conf") as f:
            shipped = f.read()
        for attempt in range(5):
            cls.https_port, cls.http_port = unused_port(), unused_port()
            with open(f"{d}/site.conf", "w") as f:
                f.write(site_for_test(shipped, cls.https_port, cls.http_port, cls.gateway_port,
                                      cls.cert, key))
            with open(f"{d}/nginx.conf", "w") as f:
                f.write(f"""daemon off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log info;
events {{ worker_connections 64; }}
http {{
    access_log {d}/nginx-access.log;
    client_body_temp_path {d}/nginx-body;
    proxy_temp_path {d}/nginx-proxy;
    fastcgi_temp_path {d}/nginx-fastcgi;
    uwsgi_temp_path {d}/nginx-uwsgi;
    scgi_temp_path {d}/nginx-scgi;
    include {d}/site.conf;
}}
""")
            nginx = subprocess.Popen([NGINX, "-e", f"{d}/nginx-error.log", "-p", d,
                                      "-c", f"{d}/nginx.conf"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
            if cls.nginx_listens(nginx):
                cls.processes.append(nginx)
                return
            err = nginx.stderr.read().decode(errors="replace")
            if "Address already in use" not in err:
                raise AssertionError("nginx did not start: " + err + cls.log("nginx-error.log"))
        raise AssertionError("nginx found no free port in 5 attempts")

    @classmethod
    def nginx_listens(cls, nginx):
        def ready():
            if nginx.poll() is not None:
                return "ended"
            with socket.socket() as s:
                return "up" if s.connect_ex(("127.0.0.1", cls.https_port)) == 0 else None
        if wait_for("nginx to listen", ready) == "up":
            return True
        nginx.wait(timeout=LIMIT)
        return False

    @classmethod
    def tearDownClass(cls):
        cls.stop.set()
        for p in reversed(cls.processes):
            p.terminate()
            try:
                p.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def log(cls, name):
        try:
            with open(f"{cls.dir}/{name}", errors="replace") as f:
                return f"\n--- {name}:\n" + f.read()
        except OSError:
            return ""

    def tls(self):
        ctx = ssl.create_default_context(cafile=self.cert)
        return ctx

    def https(self, path, headers=None):
        c = http.client.HTTPSConnection("localhost", self.https_port, context=self.tls(),
                                        timeout=LIMIT)
        try:
            c.request("GET", path, headers=headers or {})
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def test_page_and_missing_files_over_https(self):
        with open(f"{SOURCE}/public/index.html", "rb") as f:
            page = f.read()
        status, headers, body = self.https("/")
        self.assertEqual(status, 200, self.log("nginx-error.log"))
        self.assertEqual(body, page)
        self.assertTrue(headers["Content-Type"].startswith("text/html"), headers)
        status, _, body = self.https("/no-such-file")
        self.assertEqual((status, body), (404, b"404 page not found\n"))

    def test_plain_http_is_sent_to_https(self):
        c = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=LIMIT)
        try:
            c.request("GET", "/index.html", headers={"Host": "localhost"})
            r = c.getresponse()
            self.assertEqual((r.status, r.getheader("Location")),
                             (301, "https://localhost/index.html"))
        finally:
            c.close()

    def test_wss_client_with_the_pages_origin_receives_live_values(self):
        async def receive():
            uri = f"wss://localhost:{self.https_port}/file"
            async with websockets.connect(uri, ssl=self.tls(), compression=None,
                                          origin=f"https://localhost:{self.https_port}",
                                          open_timeout=LIMIT, close_timeout=1) as ws:
                got = []
                while len(got) < 5:
                    got.append(await asyncio.wait_for(ws.recv(), timeout=LIMIT))
                return got

        got = asyncio.run(receive())
        first = int(re.fullmatch(r'\{"seq":(\d+)\}\n', got[0]).group(1))
        self.assertEqual(got, ['{"seq":%d}\n' % (first + i) for i in range(5)],
                         "consecutive values as the gateway's JSON texts")

    def handshake(self, sock, host, origin):
        sock.sendall((f"GET /file HTTP/1.1\r\nHost: {host}\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      f"Origin: {origin}\r\n\r\n").encode())
        r = http.client.HTTPResponse(sock)
        r.begin()
        return r.status, r.getheader("Sec-WebSocket-Version"), r.read()

    def test_foreign_origin_is_refused_with_the_gateways_own_answer(self):
        with socket.create_connection(("127.0.0.1", self.gateway_port), timeout=LIMIT) as s:
            direct = self.handshake(s, f"127.0.0.1:{self.gateway_port}",
                                    "https://elsewhere.example")
        self.assertEqual(direct[0], 403)
        host = f"localhost:{self.https_port}"
        with socket.create_connection(("127.0.0.1", self.https_port), timeout=LIMIT) as raw:
            with self.tls().wrap_socket(raw, server_hostname="localhost") as s:
                proxied = self.handshake(s, host, "https://elsewhere.example")
        self.assertEqual(proxied, direct)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: proxy_test.py IONRELAY_BINARY SOURCE_DIR")
    BINARY, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
