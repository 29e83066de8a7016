# What the Python tests share when they run the gateway as a process: bounded waits, the port
# it listens on (it is told PORT=0), and a sensor fed through a FIFO.
import os
import time

LIMIT = 20.0  # seconds for any one wait


def wait_for(what, condition, limit=LIMIT):
    """condition()'s first true value, polled until limit seconds have passed, then a failure
    naming what was awaited."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {limit} s waiting for {what}")
        time.sleep(0.02)


def listening_port(pid):
    """The TCP port process pid listens on, from /proc; None while it listens on none."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    for table in ("/proc/net/tcp6", "/proc/net/tcp"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: listening
                    return int(fields[1].rsplit(":", 1)[1], 16)
    return None


def feed_fifo(fifo, stop, text, most):
    """Writes text % seq for seq = 0, 1, ... to fifo every 10 ms until stop is set, the
    reader has gone or most values are written. Opening waits for the gateway to open its
    end."""
    fd = os.open(fifo, os.O_WRONLY)
    try:
        seq = 0
        while not stop.is_set() and seq < most:
            os.write(fd, text % seq)
            seq += 1
            time.sleep(0.01)
    except BrokenPipeError:
        pass
    finally:
        os.close(fd)
