#!/usr/bin/python3
# The installed package at work: runs /usr/bin/ionrelay as the installed unit says (its user,
# its working directory, its ExecStart) against a FIFO, and checks the dashboard page and one
# WebSocket message. Run as root by tests/package/run.sh after the package is installed.
# Usage: installed_check.py SOURCE_DIR
import asyncio
import http.client
import os
import pwd
import re
import subprocess
import sys
import tempfile
import threading

import websockets

SOURCE = os.path.abspath(sys.argv[1])
sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))
from gateway import LIMIT, feed_fifo, listening_port, wait_for  # noqa: E402

UNIT = "/usr/lib/systemd/system/ionrelay.service"


def unit_setting(text, name):
    values = re.findall(rf"^{name}=(.*)$", text, re.M)
    if len(values) != 1:
        raise AssertionError(f"{UNIT}: {name}= appears {len(values)} times")
    return values[0]


def main():
    with open(UNIT) as f:
        unit = f.read()
    user = unit_setting(unit, "User")
    workdir = unit_setting(unit, "WorkingDirectory")
    command = unit_setting(unit, "ExecStart").split()
    pw = pwd.getpwnam(user)

    with tempfile.TemporaryDirectory(prefix="ionrelay-installed-") as d:
        os.chmod(d, 0o755)
        fifo = os.path.join(d, "sensor")
        os.mkfifo(fifo, 0o600)
        os.chown(fifo, pw.pw_uid, pw.pw_gid)
        env = {"PATH": "/usr/bin:/bin", "SENSOR_DEVICE_FILE": fifo, "PORT": "0"}
        # setpriv, like systemd, leaves the working directory and environment as given and
        # gives the user its groups (dialout among them).
        gateway = subprocess.Popen(["setpriv", f"--reuid={pw.pw_uid}", f"--regid={pw.pw_gid}",
                                    "--init-groups", "--"] + command,
                                   cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        stop = threading.Event()
        feeder = None
        try:
            def listening():
                return "ended" if gateway.poll() is not None else listening_port(gateway.pid)

            port = wait_for("the gateway to listen", listening)
            if port == "ended":
                raise AssertionError("the gateway ended: " + gateway.stderr.read().decode())
            with open(os.path.join(workdir, "public", "index.html"), "rb") as f:
                page = f.read()
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
            c.request("GET", "/")
            r = c.getresponse()
            body = r.read()
            c.close()
            if (r.status, body) != (200, page):
                raise AssertionError(f"GET / answered {r.status}, {len(body)} bytes")
            print(f"page: 200, {len(body)} bytes as installed")

            feeder = threading.Thread(target=feed_fifo, daemon=True,
                                      args=(fifo, stop, b"{seq: %d, where: installed}\n", 6000))
            feeder.start()

            async def one_message():
                async with websockets.connect(f"ws://127.0.0.1:{port}/file", compression=None,
                                              open_timeout=LIMIT, close_timeout=1) as ws:
                    return await asyncio.wait_for(ws.recv(), timeout=LIMIT)

            message = asyncio.run(one_message())
            if not re.fullmatch(r'\{"seq":\d+,"where":\{"Text":"installed","LocalSID":-1,'
                                r'"Source":null\}\}\n', message):
                raise AssertionError(f"unexpected message {message!r}")
            print(f"websocket: {message!r}")
        finally:
            stop.set()
            gateway.terminate()
            gateway.wait(timeout=LIMIT)
            if feeder:
                feeder.join(timeout=LIMIT)


main()
