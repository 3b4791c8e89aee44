#!/usr/bin/python3
"""Small network probes of the distance benchmark, run inside one of its
network namespaces: an echo service, a wait for a listener, and timed new
connections (connect, one echo, close). Prints one JSON line per command.
"""
import json
import socket
import sys
import threading
import time

IO_TIMEOUT = 15.0  # a stuck path fails a sample instead of hanging the run


def serve(port):
    ln = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ln.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ln.bind(("0.0.0.0", port))
    ln.listen(512)
    print(json.dumps({"port": ln.getsockname()[1]}), flush=True)

    def echo(c):
        with c:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            c.settimeout(120)
            try:
                while True:
                    b = c.recv(65536)
                    if not b:
                        break
                    c.sendall(b)
            except OSError:
                pass

    while True:
        c, _ = ln.accept()
        threading.Thread(target=echo, args=(c,), daemon=True).start()


def wait(host, port, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection((host, port), timeout=2):
                return 0
        except OSError:
            time.sleep(0.05)
    return 1


def one_conn(host, port, size):
    """(total ms, connect ms) of connect, size bytes echoed back, close."""
    msg = b"d" * size
    t0 = time.perf_counter()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.settimeout(IO_TIMEOUT)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.connect((host, port))
        t1 = time.perf_counter()
        s.sendall(msg)
        got = b""
        while len(got) < size:
            b = s.recv(size - len(got))
            if not b:
                raise OSError("closed after %d of %d bytes" % (len(got), size))
            got += b
        if got != msg:
            raise OSError("echo differs")
    finally:
        s.close()
    t2 = time.perf_counter()
    return (t2 - t0) * 1e3, (t1 - t0) * 1e3


def conn(host, port, count, size, gap_ms, warmup):
    """count timed new connections, one after the other with gap_ms between
    them (time for a pool to refill), after warmup untimed ones."""
    total, connect, errors = [], [], []
    for i in range(warmup + count):
        try:
            t, c = one_conn(host, port, size)
            if i >= warmup:
                total.append(round(t, 3))
                connect.append(round(c, 3))
        except OSError as e:
            if i >= warmup:
                errors.append(str(e) or type(e).__name__)
        time.sleep(gap_ms / 1e3)
    print(json.dumps({"total_ms": total, "connect_ms": connect, "failed": len(errors), "errors": errors[:5]}),
          flush=True)
    return 0


def main(argv):
    cmd = argv[1] if len(argv) > 1 else ""
    if cmd == "serve" and len(argv) == 3:
        return serve(int(argv[2]))
    if cmd == "wait" and len(argv) == 5:
        return wait(argv[2], int(argv[3]), float(argv[4]))
    if cmd == "conn" and len(argv) == 8:
        return conn(argv[2], int(argv[3]), int(argv[4]), int(argv[5]), float(argv[6]), int(argv[7]))
    sys.stderr.write("usage: netprobe.py serve PORT | wait HOST PORT SECS |"
                     " conn HOST PORT COUNT SIZE GAP_MS WARMUP\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
