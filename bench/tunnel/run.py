#!/usr/bin/python3
"""Tunnel comparison behind `make bench-tunnel`: our tunnel (plain and TLS,
work connections of their own or as tcp_mux streams), a direct connection
and `ssh -R`, measured in one run on 127.0.0.1, each measurement
alternating the paths; with --other-build, TLS through a build of the other
TLS back end beside this build's; writes a table, raw figures and a chart.
"""
import argparse
import atexit
import datetime
import json
import os
import pwd
import queue
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "bench-token-" + os.urandom(6).hex()  # throwaway, never printed
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024
GIB = float(1 << 30)
PATHS = ["direct", "ssh", "ours", "ours_tls"]
UDP_PATHS = ["direct", "ours", "ours_tls"]
UDP_SIZES = [64, 1200]
UDP_USERS = [1, 32]
UDP_RATE = 20000  # datagrams a second offered in the loss figures
LABELS = {"direct": "direct", "ssh": "ssh -R", "ours": "ours", "ours_tls": "ours TLS"}
# Work connections of their own beside streams of the control connection.
MUX_PATHS = ["direct", "ours", "ours_mux", "ours_tls", "ours_tls_mux"]
MUX_TUNNELS = ["ours", "ours_mux", "ours_tls", "ours_tls_mux"]
MUX_CPS_WORKERS = [32, 256]
# GoAways, and the time between them: more than the few seconds within
# which a second GoAway counts as a failure.
GOAWAY_ROUNDS = 5
GOAWAY_GAP_S = 8
SLOW_LOOKUP_MS = 3000
HOLD_CONNS = 1000
# The bandwidth limit: the limits measured, each way, with 1 and 4 users at
# once sharing it, in both work-connection modes.
BW_LIMITS = [("256KB", 256 << 10), ("10MB", 10 << 20)]
BW_USERS = [1, 4]
# The TLS back ends: this build's (ours_tls) beside another build's
# (ours_tls_prev, --other-build), with plain, direct and ssh -R for scale.
# With OpenSSL also ours_tls_defaults: the same build without the system's
# OpenSSL configuration (OPENSSL_CONF=/dev/null), whose group and cipher
# choices it otherwise follows.
TLS_PATHS = ["direct", "ssh", "ours", "ours_tls", "ours_tls_defaults", "ours_tls_prev"]
TLS_TUNNELS = ["ours", "ours_tls", "ours_tls_defaults", "ours_tls_prev"]
TLS_UDP_PATHS = ["direct", "ours", "ours_tls", "ours_tls_prev"]
TLS_VIA_WORKERS = 16
# The work connections' layers: plain beside each and both.
LAYER_PATHS = ["ours", "ours_enc", "ours_comp", "ours_both"]
LAYER_KEYS = {"ours": (), "ours_enc": ("use_encryption",), "ours_comp": ("use_compression",),
              "ours_both": ("use_encryption", "use_compression")}
# iperf3's payloads: its default random bytes (nothing to compress), and
# its repeating digits (as compressible as text gets).
LAYER_PAYLOADS = {"random": (), "repeating": ("--repeating-payload",)}
BACKEND_NAMES = {"openssl": "OpenSSL", "mbedtls": "mbed TLS"}


def log(msg):
    print("bench-tunnel: " + msg, flush=True)


# ---- processes: everything started is stopped on every way out -----------

class Proc:
    def __init__(self, name, argv, stdout_lines=True, env=None, keep_stdin=False):
        """keep_stdin: give the program a pipe that stays open until it is
        stopped, for programs that end on end of input."""
        self.name = name
        self.lines = queue.Queue()
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE if keep_stdin else subprocess.DEVNULL,
                                  stdout=subprocess.PIPE if stdout_lines else subprocess.DEVNULL,
                                  stderr=open(os.path.join(WORK, name + ".err"), "wb"),
                                  start_new_session=True, env=env)
        if stdout_lines:
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.decode(errors="replace").strip())
        self.lines.put(None)

    @property
    def pid(self):
        return self.p.pid

    def json_line(self, timeout=20, want=None):
        """The next JSON line (for which want(obj) holds), within timeout."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError("%s: no expected output within %ss (see %s.err)" % (self.name, timeout, self.name))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError("%s ended early: %s" % (self.name, err_tail(self.name)))
            try:
                obj = json.loads(line)
            except ValueError:
                continue
            if want is None or want(obj):
                return obj

    def drain(self):
        """Forgets the lines that have come so far."""
        try:
            while True:
                self.lines.get_nowait()
        except queue.Empty:
            pass

    def stop(self):
        try:
            if self.p.poll() is not None:
                return
            for pid in descendants(self.pid):
                kill_quietly(pid, signal.SIGTERM)
            kill_quietly(self.pid, signal.SIGTERM)
            try:
                self.p.wait(timeout=12)
            except subprocess.TimeoutExpired:
                kill_quietly(self.pid, signal.SIGKILL)
                self.p.wait(timeout=5)
        finally:
            if self.p.stdin:
                self.p.stdin.close()


def err_tail(name):
    try:
        with open(os.path.join(WORK, name + ".err"), errors="replace") as f:
            return f.read()[-600:].strip()
    except OSError:
        return ""


def kill_quietly(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def children_map():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(d))
    return kids


def descendants(pid):
    kids, out, todo = children_map(), [], [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            out.append(k)
            todo.append(k)
    return out


PROCS = []
MADE_RUN_SSHD = False


def start(name, argv, **kw):
    p = Proc(name, argv, **kw)
    PROCS.append(p)
    return p


def stop(p):
    p.stop()
    if p in PROCS:
        PROCS.remove(p)


def cleanup():
    # Clients before servers, so no tunnel reconnects into a closing server.
    for p in reversed(PROCS):
        try:
            p.stop()
        except Exception as e:  # keep stopping the others
            log("could not stop %s: %s" % (p.name, e))
    PROCS.clear()
    if MADE_RUN_SSHD:
        try:
            os.rmdir("/run/sshd")
        except OSError:
            pass
    if WORK and os.path.isdir(WORK):
        shutil.rmtree(WORK, ignore_errors=True)


def on_signal(sig, _frame):
    log("interrupted, stopping everything")
    cleanup()
    os._exit(130)


WORK = None
HOST_PREV = None  # the other TLS back end's tunnel_host (--other-build)
BACKEND = None  # this build's TLS back end (QV_TLS)
IPERF_SERVER = None  # the iperf3 server Proc, whose CPU is measured beside each run


# ---- process figures ------------------------------------------------------

def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return total / CLK_TCK


def status_kib(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class RssSampler:
    """Highest VmRSS of a process while a measurement runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.done = pid, 0, threading.Event()
        self.t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, status_kib(self.pid, "VmRSS"))
            self.done.wait(0.02)

    def __enter__(self):
        if self.pid:
            self.t.start()
        return self

    def __exit__(self, *a):
        self.done.set()
        if self.pid:
            self.t.join()


# ---- helpers --------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on 127.0.0.1:%d after %ss" % (port, timeout))


def run_json(argv, timeout):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    try:
        return json.loads(r.stdout.decode())
    except ValueError:
        raise RuntimeError("%s gave no JSON (exit %d): %s" % (argv[0], r.returncode, r.stderr.decode()[-400:]))


class Path:
    """One way to reach the local services: their ports and the processes
    whose CPU belongs to the client and to the server side."""

    def __init__(self, name, svc, iperf, client=None, server=None):
        self.name, self.svc, self.iperf = name, svc, iperf
        self.client, self.server = client, server  # Proc or None

    def client_pids(self):
        return [self.client.pid] + descendants(self.client.pid) if self.client else []

    def server_pids(self):
        return [self.server.pid] + descendants(self.server.pid) if self.server else []


def measure(path, fn):
    """Runs fn() -> (bytes, secs, extra dict) and adds CPU per GiB of both
    sides and the client's peak RSS."""
    cp, sp, ip = path.client_pids(), path.server_pids(), [IPERF_SERVER.pid] if IPERF_SERVER else []
    c0, s0, i0, t0 = cpu_seconds(cp), cpu_seconds(sp), cpu_seconds(ip), time.monotonic()
    k0 = children_cpu()
    with RssSampler(path.client.pid if path.client else 0) as rss:
        nbytes, secs, extra = fn()
    wall = time.monotonic() - t0
    c1, s1, i1, k1 = cpu_seconds(cp), cpu_seconds(sp), cpu_seconds(ip), children_cpu()
    r = dict(extra)
    r.update(bytes=nbytes, secs=secs, mib_s=nbytes / secs / (1 << 20) if secs > 0 else 0.0)
    gib = nbytes / GIB
    if gib > 0:
        # The two ends: the measuring tool run for fn (iperf3 -c, loadgen)
        # and the iperf3 server; on the direct path together they are what
        # one receive and one send of each byte cost here.
        r["tool_cpu_per_gib"] = (k1 - k0) / gib
        r["iperf_server_cpu_per_gib"] = (i1 - i0) / gib
    if path.client and gib > 0:
        r["client_cpu_per_gib"] = (c1 - c0) / gib
        r["client_cpu_share"] = (c1 - c0) / wall
        r["client_rss_kib"] = rss.peak
    if path.server and gib > 0:
        r["server_cpu_per_gib"] = (s1 - s0) / gib
        r["server_cpu_share"] = (s1 - s0) / wall
    return r


def udp_run(host, port, size, users, secs, rate=()):
    """One udpgen run to port (rate: datagrams a second offered, or closed
    loop); through a tunnel host also the client's CPU per answered datagram
    (each crosses the client twice)."""
    c0 = cpu_seconds([host.pid]) if host else 0
    got = run_json([UDPGEN, "run", str(port), str(size), str(users), str(secs)] + list(rate), secs + 30)
    if host and got.get("answered"):
        got["client_cpu_us_per_datagram"] = (cpu_seconds([host.pid]) - c0) / got["answered"] * 1e6
    return got


def cps_run(path, secs, workers):
    """loadgen cps over path; through a tunnel also the CPU that the client
    and the server spent per connection served."""
    cp, sp = path.client_pids(), path.server_pids()
    c0, s0 = cpu_seconds(cp), cpu_seconds(sp)
    got = run_json([LOADGEN, "cps", str(path.svc), str(secs), str(workers)], secs + 90)
    c1, s1 = cpu_seconds(cp), cpu_seconds(sp)
    got["workers"] = workers
    if got.get("ok"):
        if path.client:
            got["client_cpu_us_per_conn"] = (c1 - c0) / got["ok"] * 1e6
            got["client_cpu_share"] = (c1 - c0) / got["secs"]
        if path.server:
            got["server_cpu_us_per_conn"] = (s1 - s0) / got["ok"] * 1e6
    return got


def each(R, key, paths, names, fn):
    """R[key][name] = fn(paths[name]) for each name in turn; a failed path
    keeps its error and the others go on."""
    for name in names:
        try:
            R.setdefault(key, {})[name] = fn(paths[name])
        except Exception as e:  # one failed path must not end the comparison
            log("%s over %s failed: %s" % (key, name, e))
            R.setdefault(key, {})[name] = {"error": str(e)}


def in_rounds(R, key, paths, names, count, fn, field):
    """count rounds over the named paths, each round in another order; a
    path's figure is its median round by field, all rounds are kept."""
    got = {name: [] for name in names}
    for r in range(count):
        for name in names[r % len(names):] + names[:r % len(names)]:
            try:
                got[name].append(fn(paths[name]))
            except Exception as e:
                log("%s over %s failed: %s" % (key, name, e))
                got[name].append({"error": str(e)})
    for name, runs in got.items():
        good = sorted((x for x in runs if "error" not in x), key=lambda x: x[field])
        best = dict(good[len(good) // 2]) if good else dict(runs[-1])
        best["rounds"] = runs
        R.setdefault(key, {})[name] = best


def children_cpu():
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def iperf(port, secs, reverse, extra=()):
    argv = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(secs), "-J", "--connect-timeout", "10000"]
    if reverse:
        argv.append("-R")
    argv += list(extra)
    for attempt in range(3):
        try:
            out = run_json(argv, secs + 40)
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            out = {"error": str(e)}
        if "error" not in out:
            s = out["end"]["sum_received"]
            return s["bytes"], s["seconds"], {}
        time.sleep(1 + attempt)  # the server may still be closing the last test
    raise RuntimeError("iperf3 to port %d failed: %s" % (port, out["error"]))


def streams(port, direction, conns, secs):
    out = run_json([LOADGEN, "stream", str(port), direction, str(conns), str(secs)], secs + 90)
    return out["bytes"], out["secs"], {"failed": out["failed"]}


# ---- set-up of the paths --------------------------------------------------

def start_loopback_server(name, tls):
    argv = [LOOPBACK, "-addr", "127.0.0.1:0", "-token", TOKEN]
    if tls:
        argv += ["-tls-dir", os.path.join(WORK, "tls")]
    p = start(name, argv)
    return p, p.json_line()["port"]


def start_host(name, server_port, proxies, tls=False, proxy_url=None, tcp_mux=False, local_ip=None, env=None,
               exe=None, layers=()):
    """proxies: [(name, local_port, remote_port[, proxy_type])]; waits until
    all are up (a udp proxy: until its work connection relays).
    local_ip: the local service's name or address for every proxy.
    env: the host's environment.
    exe: the tunnel_host to run (another build's), HOST when None.
    proxy_url: reach the server through that HTTP or SOCKS5 proxy.
    tcp_mux: work connections as streams of the control connection.
    layers: per-proxy keys set true on every proxy ("use_encryption",
    "use_compression")."""
    cfg = {"server_addr": "127.0.0.1", "server_port": server_port, "token": TOKEN,
           "proxies": [{"name": x[0], "local_port": x[1], "remote_port": x[2],
                        "proxy_type": x[3] if len(x) > 3 else "tcp"} for x in proxies]}
    if proxy_url:
        cfg["proxy_url"] = proxy_url
    if local_ip:
        for x in cfg["proxies"]:
            x["local_ip"] = local_ip
    for key in layers:
        for x in cfg["proxies"]:
            x[key] = True
    if tcp_mux:
        cfg["tcp_mux"] = True
    if tls:
        cfg.update(use_tls=True, tls_trusted_ca_file=os.path.join(WORK, "tls", "ca.pem"),
                   tls_server_name="localhost")
    path = os.path.join(WORK, name + ".json")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(cfg, f)
    p = start(name, [exe or HOST, path], env=env)
    p.json_line(timeout=30, want=lambda s: s.get("connected") == 1 and
                all(x.get("connected") == 1 for x in s.get("proxies", [])))
    for x in proxies:
        if len(x) < 4 or x[3] == "tcp":
            wait_port(x[2])
    return p


OUTBOUND = None  # {kind: url} of the outbound proxies, once started


def start_outbound_proxies():
    """tinyproxy (HTTP CONNECT) and microsocks (SOCKS5) on 127.0.0.1, each
    with a configuration of its own, started once for the whole run; {kind:
    url} of those that run."""
    global OUTBOUND
    if OUTBOUND is not None:
        return OUTBOUND
    urls = OUTBOUND = {}
    tiny, socks = shutil.which("tinyproxy"), shutil.which("microsocks")
    if tiny:
        port = free_port()
        d = os.path.join(WORK, "tinyproxy")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "tinyproxy.conf"), "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 120\nMaxClients 1024\nAllow 127.0.0.1\n"
                    "LogLevel Warning\nLogFile \"%s/tinyproxy.log\"\n" % (port, d))
        start("tinyproxy", [tiny, "-d", "-c", os.path.join(d, "tinyproxy.conf")], stdout_lines=False)
        wait_port(port)
        urls["http"] = "http://127.0.0.1:%d" % port
    if socks:
        port = free_port()
        start("microsocks", [socks, "-i", "127.0.0.1", "-p", str(port)], stdout_lines=False)
        wait_port(port)
        urls["socks5"] = "socks5://127.0.0.1:%d" % port
    return urls


def ensure_run_sshd():
    """sshd's privilege separation folder, made (and later removed) when missing."""
    global MADE_RUN_SSHD
    if os.getuid() == 0 and not os.path.isdir("/run/sshd"):
        os.mkdir("/run/sshd", 0o755)
        MADE_RUN_SSHD = True


def write_sshd_files(d, port, listen="127.0.0.1"):
    """Throwaway host and user keys, authorized_keys, known_hosts and an
    sshd_config listening on listen:port, all in the new folder d; returns
    (config path, user)."""
    os.mkdir(d, 0o700)
    for key in ("host", "user"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "qv-bench-" + key,
                        "-f", os.path.join(d, key)], check=True, stdin=subprocess.DEVNULL)
    with open(os.path.join(d, "user.pub")) as f:
        user_pub = f.read().strip()
    with open(os.path.join(d, "host.pub")) as f:
        host_pub = f.read().split()
    # The key may only open listeners on 127.0.0.1, and nothing else.
    with open(os.path.join(d, "authorized_keys"), "w") as f:
        f.write('restrict,port-forwarding,permitlisten="127.0.0.1:*" %s\n' % user_pub)
    with open(os.path.join(d, "known_hosts"), "w") as f:
        f.write("qvbench %s %s\n" % (host_pub[0], host_pub[1]))
    user = pwd.getpwuid(os.getuid()).pw_name
    config = os.path.join(d, "sshd_config")
    with open(config, "w") as f:
        f.write("\n".join([
            "Port %d" % port, "ListenAddress %s" % listen, "HostKey %s/host" % d, "PidFile %s/sshd.pid" % d,
            "AuthorizedKeysFile %s/authorized_keys" % d, "AllowUsers %s" % user, "StrictModes no",
            "UsePAM no", "PasswordAuthentication no", "KbdInteractiveAuthentication no",
            "PubkeyAuthentication yes", "PermitRootLogin prohibit-password", "AllowTcpForwarding remote",
            "GatewayPorts no", "X11Forwarding no", "AllowAgentForwarding no", "PermitTunnel no",
            "PrintMotd no", "MaxStartups 64", "MaxSessions 64", "LogLevel ERROR", ""]))
    return config, user


def setup_sshd():
    port = free_port()
    config, user = write_sshd_files(os.path.join(WORK, "ssh"), port)
    ensure_run_sshd()
    p = start("sshd", ["/usr/sbin/sshd", "-D", "-e", "-f", config], stdout_lines=False)
    wait_port(port)
    return p, port, user


def ssh_argv(d, port, user, forwards, host="127.0.0.1"):
    """ssh -R with the keys in d to user@host:port; forwards: [(public_port,
    local_port)], both on 127.0.0.1 of their side."""
    argv = ["ssh", "-F", "/dev/null", "-N", "-T", "-p", str(port), "-i", os.path.join(d, "user"),
            "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "HostKeyAlias=qvbench",
            "-o", "UserKnownHostsFile=" + os.path.join(d, "known_hosts"), "-o", "GlobalKnownHostsFile=/dev/null",
            "-o", "StrictHostKeyChecking=yes", "-o", "ExitOnForwardFailure=yes"]
    for pub, local in forwards:
        argv += ["-R", "127.0.0.1:%d:127.0.0.1:%d" % (pub, local)]
    return argv + ["%s@%s" % (user, host)]


def start_ssh(name, port, user, forwards):
    """forwards: [(public_port, local_port)]; waits until all listen."""
    p = start(name, ssh_argv(os.path.join(WORK, "ssh"), port, user, forwards), stdout_lines=False)
    for pub, _ in forwards:
        wait_port(pub)
    return p


# ---- work connections of their own and tcp_mux ----------------------------

def raise_nofile(need):
    """Soft descriptor limit up to the hard one, for this process and so for
    everything it starts; {soft, hard, enough}."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = hard if hard != resource.RLIM_INFINITY else max(soft, 1 << 20)
    if soft != resource.RLIM_INFINITY and soft < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
            soft = want
        except (ValueError, OSError) as e:
            log("could not raise the descriptor limit from %d: %s" % (soft, e))
    enough = soft == resource.RLIM_INFINITY or soft >= need
    if not enough:
        log("descriptor limit %d is below the %d that holding %d connections needs" % (soft, need, HOLD_CONNS))
    return {"soft": soft, "hard": hard, "enough": enough}


def fd_count(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def host_bytes(host, field):
    """The sum of field over the proxies in the host's latest status line
    (the host prints one whenever its status changes, every 50 ms at most)."""
    last = None
    while True:
        try:
            line = host.lines.get_nowait()
        except queue.Empty:
            break
        if line:
            last = line
    if last is not None:
        try:
            host.last_status = json.loads(last)
        except ValueError:
            pass
    st = getattr(host, "last_status", None) or {}
    return sum(x.get(field, 0) for x in st.get("proxies", []))


def rr_beside_download(path, count):
    """1 KiB request/response on one connection while a second connection of
    the same proxy downloads from the local service without pause."""
    bg = start("download-" + path.name, [LOADGEN, "stream", str(path.svc), "from", "1", "90"])
    try:
        time.sleep(0.5)  # the download is under way
        b0 = host_bytes(path.client, "bytes_from_local") if path.client else 0
        t0 = time.monotonic()
        r = run_json([LOADGEN, "rr", str(path.svc), "1024", str(count)], 150)
        secs = time.monotonic() - t0
        time.sleep(0.1)  # one more status line
        if path.client:
            r["download_mib_s"] = (host_bytes(path.client, "bytes_from_local") - b0) / secs / (1 << 20)
        r["download_ran_throughout"] = bg.p.poll() is None
    finally:
        stop(bg)
    return r


def hold_idle(name, server_port, svc, tls, tcp_mux, secs_limit, rounds, exe=None, env=None):
    """A fresh host (exe: another build's) with one proxy: its VmRSS and
    VmHWM before, while HOLD_CONNS users hold a bridged idle connection
    each, and after they let go and the host's descriptors are back; rounds
    1 or 2."""
    rp = free_port()
    host = start_host("hold-host-" + name, server_port, [("hold-" + name, svc, rp)], tls=tls, tcp_mux=tcp_mux,
                      exe=exe, env=env)
    try:
        time.sleep(1)
        fig = lambda: {"rss_kib": status_kib(host.pid, "VmRSS"), "hwm_kib": status_kib(host.pid, "VmHWM"),
                       "fds": fd_count(host.pid)}
        r = {"before": fig()}
        # A second round shows whether the memory of the first is used again.
        for rnd, suffix in ((1, ""), (2, "_again"))[:rounds]:
            h = start("hold-%s-%d" % (name, rnd), [LOADGEN, "hold", str(rp), str(HOLD_CONNS), str(secs_limit)])
            got = h.json_line(timeout=secs_limit, want=lambda o: "held" in o)
            if rnd == 1:
                r.update(held=got["held"], failed=got["failed"], open_secs=got["secs"],
                         first_error=got["first_error"])
            else:
                r.update(held_again=got["held"], failed_again=got["failed"])
            time.sleep(1)  # the last bridges settle
            r["held_figures" + suffix] = fig()
            kill_quietly(h.pid, signal.SIGTERM)
            h.json_line(timeout=30, want=lambda o: "released" in o)
            stop(h)
            end = time.monotonic() + 30
            while fd_count(host.pid) > r["before"]["fds"] + 2 and time.monotonic() < end:
                time.sleep(0.1)
            r["release_secs_left" + suffix] = round(end - time.monotonic(), 1)
            time.sleep(0.5)
            r["released_figures" + suffix] = fig()
    finally:
        stop(host)
    return r


def mux_section(R, paths, svc, servers, q):
    """New connections per second at 32 and 256 at once, a request/response
    beside a download of the same tunnel, one stream each way, and memory
    under HOLD_CONNS idle connections: own work connections vs tcp_mux."""
    T_CPS, T_ONE, ROUNDS, RR, HOLD_ROUNDS = (1, 1, 1, 1000, 1) if q else (5, 4, 3, 3000, 2)
    t0 = time.monotonic()
    iperf_port = paths["direct"].iperf
    for name, tls in (("ours_mux", False), ("ours_tls_mux", True)):
        srv, port = servers[tls]
        pub = [free_port() for _ in range(2)]
        host = start_host("host-" + name, port, [(name + "-svc", svc, pub[0]), (name + "-iperf", iperf_port, pub[1])],
                          tls=tls, tcp_mux=True)
        paths[name] = Path(name, pub[0], pub[1], host, srv)

    for w in MUX_CPS_WORKERS:
        log("tcp_mux: new connections per second (%ds, %d at a time)" % (T_CPS, w))
        each(R, "mux_cps_%d" % w, paths, [n for n in ["ssh"] + MUX_PATHS if n in paths],
             lambda p: run_json([LOADGEN, "cps", str(p.svc), str(T_CPS), str(w)], T_CPS + 90))
    log("tcp_mux: 1 KiB request/response alone and beside a download of the same tunnel (%d pairs)" % RR)
    each(R, "mux_rr", paths, MUX_PATHS, lambda p: run_json([LOADGEN, "rr", str(p.svc), "1024", str(RR)], 120))
    each(R, "mux_rr_busy", paths, MUX_PATHS, lambda p: rr_beside_download(p, RR))
    log("tcp_mux: one stream each way (iperf3, %ds, %d rounds)" % (T_ONE, ROUNDS))
    for direction, rev in (("to_local", False), ("from_local", True)):
        in_rounds(R, "mux_one_" + direction, paths, MUX_TUNNELS, ROUNDS,
                  lambda p: measure(p, lambda: iperf(p.iperf, T_ONE, rev)), "mib_s")
    for name in ("ours_mux", "ours_tls_mux"):
        stop(paths.pop(name).client)
    log("tcp_mux: memory with %d idle connections held through the tunnel" % HOLD_CONNS)
    for name, tls, mux in (("ours", False, False), ("ours_mux", False, True),
                           ("ours_tls", True, False), ("ours_tls_mux", True, True)):
        try:
            R.setdefault("mux_hold", {})[name] = hold_idle(name, servers[tls][1], svc, tls, mux, 120, HOLD_ROUNDS)
        except Exception as e:
            log("mux_hold over %s failed: %s" % (name, e))
            R.setdefault("mux_hold", {})[name] = {"error": str(e)}
    log("tcp_mux figures measured in %.0f s" % (time.monotonic() - t0))


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        got = sock.recv(n - len(buf))
        if not got:
            raise RuntimeError("connection ended after %d of %d bytes" % (len(buf), n))
        buf += got
    return buf


def bw_transfer(port, direction, nbytes, users):
    """users connections at once through port, together moving nbytes (an
    even share each) to the local service (its sink counts them) or from
    it (its source); (bytes, secs) from the start until the last one had
    its share. A user done before the others reads on until they are, and
    what it gets meanwhile counts: it passed the limit too."""
    share = nbytes // users
    ready = threading.Barrier(users + 1)
    done = [None] * users
    all_done = threading.Event()
    late = [[] for _ in range(users)]  # (time, bytes) after a user had its share
    left = [users]
    lock = threading.Lock()

    def finished(i, got):
        done[i] = (got, time.monotonic())
        with lock:
            left[0] -= 1
            if left[0] == 0:
                all_done.set()

    def user(i):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                ready.wait()
                if direction == "to_local":
                    piece = b"s" * 65536
                    s.sendall(b"S")
                    for off in range(0, share, len(piece)):
                        s.sendall(piece[:min(len(piece), share - off)])
                    s.shutdown(socket.SHUT_WR)
                    finished(i, int.from_bytes(recv_exact(s, 8), "big"))
                    return
                s.sendall(b"Rg")
                got = 0
                while got < share:
                    b = s.recv(min(1 << 20, share - got))
                    if not b:
                        raise RuntimeError("the source ended after %d bytes" % got)
                    got += len(b)
                finished(i, got)
                s.settimeout(0.05)
                while not all_done.is_set():
                    try:
                        b = s.recv(1 << 20)
                    except socket.timeout:
                        continue
                    if not b:
                        break
                    late[i].append((time.monotonic(), len(b)))
                s.sendall(b"x")
        except Exception as e:  # reported below
            done[i] = e
            with lock:
                left[0] -= 1
                if left[0] == 0:
                    all_done.set()

    threads = [threading.Thread(target=user, args=(i,), daemon=True) for i in range(users)]
    for t in threads:
        t.start()
    ready.wait(timeout=30)
    t0 = time.monotonic()
    for t in threads:
        t.join(timeout=120)
    bad = [d for d in done if not isinstance(d, tuple)]
    if bad:
        raise RuntimeError("a user failed: %s" % (bad[0] or "no end within 120 s"))
    t_end = max(d[1] for d in done)
    extra = sum(n for got in late for t, n in got if t <= t_end)
    return sum(d[0] for d in done) + extra, t_end - t0


def bandwidth_section(R, server_port, svc, q):
    """The accuracy of the client-side bandwidth limit: rate x T bytes each
    way through a limited proxy, by 1 and 4 users at once, work connections
    of their own and tcp_mux; the rate reached against the limit and the
    client's CPU meanwhile. Each measurement has a fresh host, so that no
    connection of the last one (a source's buffered bytes) shares its
    limit."""
    T = 2 if q else 4
    t0 = time.monotonic()
    token_file = os.path.join(WORK, "bw-token")
    fd = os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(TOKEN + "\n")
    for text, rate in BW_LIMITS:
        for mode, mux in (("own", 0), ("mux", 1)):
            log("bandwidth limit %s, %s work connections: %d s each way, %s users" % (text, mode, T, BW_USERS))
            for direction in ("to_local", "from_local"):
                for users in BW_USERS:
                    key = "%s/%s/%s/%d" % (text, mode, direction, users)
                    host = None
                    try:
                        pub = free_port()
                        host = start("bw-" + key.replace("/", "-"),
                                     [BW_HOST, token_file, str(server_port), str(svc), str(pub), text, "client",
                                      str(mux)])
                        host.json_line(timeout=30, want=lambda o: o.get("connected") == 1)
                        wait_port(pub)
                        time.sleep(0.5)  # the bucket fills as it does between users
                        c0 = cpu_seconds([host.pid])
                        nbytes, secs = bw_transfer(pub, direction, rate * T, users)
                        cpu = cpu_seconds([host.pid]) - c0
                        R.setdefault("bandwidth", {})[key] = {
                            "limit": text, "rate": rate, "mode": mode, "direction": direction, "users": users,
                            "bytes": nbytes, "secs": secs, "bytes_per_s": nbytes / secs,
                            "error_pct": 100.0 * (nbytes / secs / rate - 1), "client_cpu_share": cpu / secs}
                    except Exception as e:
                        log("bandwidth %s failed: %s" % (key, e))
                        R.setdefault("bandwidth", {})[key] = {"error": str(e)}
                    finally:
                        if host:
                            stop(host)
    log("bandwidth figures measured in %.0f s" % (time.monotonic() - t0))


def control_command(port, line):
    """One command to a loopback server's control socket; its answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall((line + "\n").encode())
        answer = sock.makefile().readline().strip()
    if answer != "ok":
        raise RuntimeError("%s: %s" % (line, answer))


def engine_section(R, svc, q):
    """What the session engine costs a user: the time from a GoAway to the
    proxy registered again, and the longest pause of a download while the
    same tunnel waits for a slow name server (SLOW_LOOKUP_MS)."""
    rounds = 2 if q else GOAWAY_ROUNDS
    argv = [LOOPBACK, "-addr", "127.0.0.1:0", "-token", TOKEN, "-control", "127.0.0.1:0", "-events", "-"]
    for name, mux in (("ours", False), ("ours_mux", True)):
        srv = start("goaway-server-" + name, argv)
        first = srv.json_line()
        pub = free_port()
        host = start_host("goaway-host-" + name, first["port"], [(name + "-goaway", svc, pub)], tcp_mux=mux)
        got = []
        try:
            for r in range(rounds):
                time.sleep(GOAWAY_GAP_S)
                srv.drain()
                t0 = time.monotonic()
                control_command(first["control_port"], "goaway")
                srv.json_line(timeout=30, want=lambda e: e.get("event") == "new_proxy")
                got.append(round((time.monotonic() - t0) * 1000, 1))
                run_json([LOADGEN, "rr", str(pub), "64", "10"], 30)  # served on the new session
            R.setdefault("goaway_ms", {})[name] = {"rounds": got, "median": sorted(got)[len(got) // 2],
                                                   "max": max(got)}
        except Exception as e:
            log("goaway over %s failed: %s" % (name, e))
            R.setdefault("goaway_ms", {})[name] = {"error": str(e), "rounds": got}
        finally:
            stop(host)
            stop(srv)

    srv, port = start_loopback_server("lookup-server", False)
    env = dict(os.environ, LD_PRELOAD=SLOW_LOOKUP, QV_SLOW_NAME="slow-name.invalid",
               QV_SLOW_MS=str(SLOW_LOOKUP_MS))
    secs, at = (8, 5.5) if q else (10, 6)
    for name, mux in (("ours", False), ("ours_mux", True)):
        pub = free_port()
        host = start_host("lookup-host-" + name, port, [(name + "-lookup", svc, pub)], tcp_mux=mux,
                          local_ip="slow-name.invalid", env=env)
        try:
            R.setdefault("lookup_pause", {})[name] = run_json(
                [LOADGEN, "pause", str(pub), str(secs), str(pub), str(at)], secs + 60)
        except Exception as e:
            log("lookup_pause over %s failed: %s" % (name, e))
            R.setdefault("lookup_pause", {})[name] = {"error": str(e)}
        finally:
            stop(host)
    stop(srv)


def proxy_section(R, ours, svc, iperf_port, srv_plain, srv_plain_port, T_ONE, T_CPS, CPS_WORKERS):
    """Our tunnel reaching the server through an outbound proxy, beside the
    same tunnel going there directly."""
    urls = start_outbound_proxies()
    if urls:
        log("outbound proxies %s: one stream to local (%ds), new connections per second (%ds)"
            % (", ".join(sorted(urls)), T_ONE, T_CPS))
        via = {"ours": ours}
        for kind, url in sorted(urls.items()):
            pub = [free_port() for _ in range(2)]
            host = start_host("host-via-" + kind, srv_plain_port,
                              [("via-%s-svc" % kind, svc, pub[0]), ("via-%s-iperf" % kind, iperf_port, pub[1])],
                              proxy_url=url)
            via["ours_" + kind] = Path("ours_" + kind, pub[0], pub[1], host, srv_plain)
        for key, fn in (("proxy_one_to_local", lambda p: measure(p, lambda: iperf(p.iperf, T_ONE, False))),
                        ("proxy_cps", lambda p: run_json([LOADGEN, "cps", str(p.svc), str(T_CPS), str(CPS_WORKERS)],
                                                         T_CPS + 90))):
            for name, path in via.items():
                try:
                    R.setdefault(key, {})[name] = fn(path)
                except Exception as e:
                    log("%s over %s failed: %s" % (key, name, e))
                    R.setdefault(key, {})[name] = {"error": str(e)}
        for name, path in via.items():
            if name != "ours":
                stop(path.client)


def tls_section(R, svc, iperf_port, servers, ssh_path, q):
    """The TLS back ends side by side, each tunnel a fresh host against the
    same loopback servers: this build's (ours_tls) and, with --other-build,
    the other build's (ours_tls_prev), beside plain, the direct path and
    ssh -R. One stream each way with the client's CPU per GiB, new
    connections per second at 32 and 256 at once, new connections through
    each outbound proxy, memory under HOLD_CONNS idle own work connections,
    and datagrams through one udp proxy with the client's CPU per datagram."""
    T_ONE, ROUNDS, T_CPS, T_VIA, T_UDP, HOLD_ROUNDS = (1, 1, 1, 1, 1, 1) if q else (5, 3, 5, 10, 4, 2)
    t0 = time.monotonic()
    tunnels = [n for n in TLS_TUNNELS if (n != "ours_tls_prev" or HOST_PREV) and
               (n != "ours_tls_defaults" or BACKEND == "openssl")]
    tls = {"ours": False, "ours_tls": True, "ours_tls_defaults": True, "ours_tls_prev": True}
    exe = {"ours": None, "ours_tls": None, "ours_tls_defaults": None, "ours_tls_prev": HOST_PREV}
    env = {"ours_tls_defaults": dict(os.environ, OPENSSL_CONF="/dev/null")}

    def host_of(prefix, name, proxies, **kw):
        return start_host("%s-%s" % (prefix, name), servers[tls[name]][1], proxies, tls=tls[name], exe=exe[name],
                          env=env.get(name), **kw)

    paths = {"direct": Path("direct", svc, iperf_port), "ssh": ssh_path}
    for name in tunnels:
        pub = [free_port() for _ in range(2)]
        host = host_of("tls-host", name,
                       [("tls-%s-svc" % name, svc, pub[0]), ("tls-%s-iperf" % name, iperf_port, pub[1])])
        paths[name] = Path(name, pub[0], pub[1], host, servers[tls[name]][0])
    names = [n for n in TLS_PATHS if n in paths]

    log("TLS back ends: one stream each way over %s (iperf3, %ds, %d rounds)" % (", ".join(names), T_ONE, ROUNDS))
    for direction, rev in (("to_local", False), ("from_local", True)):
        in_rounds(R, "tls_one_" + direction, paths, names, ROUNDS,
                  lambda p: measure(p, lambda: iperf(p.iperf, T_ONE, rev)), "mib_s")

    for w in MUX_CPS_WORKERS:
        log("TLS back ends: new connections per second (%ds, %d at a time)" % (T_CPS, w))
        each(R, "tls_cps_%d" % w, paths, tunnels, lambda p: cps_run(p, T_CPS, w))

    cps_via = lambda p: cps_run(p, T_VIA, TLS_VIA_WORKERS)
    urls = start_outbound_proxies()
    log("TLS back ends: new connections without and through the outbound proxies %s (%ds, %d at a time)"
        % (", ".join(sorted(urls)), T_VIA, TLS_VIA_WORKERS))
    each(R, "tls_via_none", paths, tunnels, cps_via)
    for kind, url in sorted(urls.items()):
        via = {}
        try:
            for name in tunnels:
                pub = free_port()
                host = host_of("tls-via-" + kind, name, [("tls-via-%s-%s" % (kind, name), svc, pub)], proxy_url=url)
                via[name] = Path(name, pub, None, host, servers[tls[name]][0])
            each(R, "tls_via_" + kind, via, tunnels, cps_via)
        except Exception as e:
            log("tls_via_%s failed: %s" % (kind, e))
            for name in tunnels:
                R.setdefault("tls_via_" + kind, {}).setdefault(name, {"error": str(e)})
        finally:
            for p in via.values():
                stop(p.client)
    for name in tunnels:
        stop(paths[name].client)

    log("TLS back ends: memory with %d idle own work connections held through the tunnel" % HOLD_CONNS)
    for name in tunnels:
        try:
            R.setdefault("tls_hold", {})[name] = hold_idle("tls-" + name, servers[tls[name]][1], svc, tls[name],
                                                           False, 120, HOLD_ROUNDS, exe[name], env.get(name))
        except Exception as e:
            log("tls_hold over %s failed: %s" % (name, e))
            R.setdefault("tls_hold", {})[name] = {"error": str(e)}

    log("TLS back ends: udp datagrams of %s bytes through one udp proxy, 1 user socket (%ds each)"
        % (UDP_SIZES, T_UDP))
    echo = start("tls-udp-echo", [UDPGEN, "echo"])
    echo_port = echo.json_line()["port"]
    udp = {"direct": (None, echo_port)}  # name: (tunnel host, the users' port)
    try:
        for name in tunnels:
            rp = free_udp_port()
            udp[name] = (host_of("tls-udp-host", name, [("tls-udp-" + name, echo_port, rp, "udp")]), rp)
        for size in UDP_SIZES:
            each(R, "tls_udp_%d" % size, udp, [n for n in TLS_UDP_PATHS if n in udp],
                 lambda hp: udp_run(hp[0], hp[1], size, 1, T_UDP))
    finally:
        for host, _ in udp.values():
            if host:
                stop(host)
        stop(echo)
    log("TLS back end figures measured in %.0f s" % (time.monotonic() - t0))


def start_host_cfg(name, cfg):
    """A tunnel host for a whole configuration; waits until every tunnel is up."""
    path = os.path.join(WORK, name + ".json")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(cfg, f)
    p = start(name, [HOST, path])
    p.json_line(timeout=30, want=lambda s: s.get("connected") == 1 and
                all(x.get("connected") == 1 for x in s.get("proxies", [])))
    return p


def visitor_section(R, svc, iperf_port, servers, q):
    """A secret proxy reached through a visitor (two hops through the
    server: visitor to server, server to the proxy's client, both clients in
    one host) beside a plain tcp proxy and the direct path: one stream each
    way with the host's CPU per GiB, and new connections with their p50 and
    p99, own work connections and tcp_mux."""
    T_ONE, ROUNDS, T_CPS = (1, 1, 1) if q else (5, 3, 5)
    srv, port = servers[False]
    paths = {"direct": Path("direct", svc, iperf_port)}
    pub = [free_port() for _ in range(2)]
    paths["ours"] = Path("ours", pub[0], pub[1],
                         start_host("visit-plain", port, [("visit-plain-svc", svc, pub[0]),
                                                          ("visit-plain-iperf", iperf_port, pub[1])]), srv)
    for name, mux in (("ours_visitor", False), ("ours_visitor_mux", True)):
        bind = [free_port() for _ in range(2)]
        cfg = {"server_addr": "127.0.0.1", "server_port": port, "token": TOKEN, "user": "bench", "tcp_mux": mux,
               "proxies": [{"name": "%s-%s" % (name, what), "proxy_type": "stcp", "local_port": local,
                            "secret_key": "bench-secret"} for what, local in (("svc", svc), ("iperf", iperf_port))],
               "visitors": [{"name": "%s-v-%s" % (name, what), "type": "stcp", "server_name": "%s-%s" % (name, what),
                             "server_user": "bench", "secret_key": "bench-secret", "bind_port": b}
                            for what, b in (("svc", bind[0]), ("iperf", bind[1]))]}
        host = start_host_cfg("visit-" + name, cfg)
        wait_port(bind[0])
        paths[name] = Path(name, bind[0], bind[1], host, srv)
    names = ["direct", "ours", "ours_visitor", "ours_visitor_mux"]
    log("secret proxies through visitors: one stream each way (iperf3, %ds, %d rounds)" % (T_ONE, ROUNDS))
    for direction, rev in (("to_local", False), ("from_local", True)):
        in_rounds(R, "visitor_one_" + direction, paths, names, ROUNDS,
                  lambda p: measure(p, lambda: iperf(p.iperf, T_ONE, rev)), "mib_s")
    for w in MUX_CPS_WORKERS:
        log("secret proxies through visitors: new connections (%ds, %d at a time)" % (T_CPS, w))
        each(R, "visitor_cps_%d" % w, paths, names[1:], lambda p: cps_run(p, T_CPS, w))
    for name in names[1:]:
        stop(paths[name].client)


def layers_section(R, servers, iperf_port, q):
    """The work connections' layers: one tunnel host per path against the
    plain loopback server (which decodes the layers), plain, with
    use_encryption, with use_compression and with both; one stream each
    way with iperf3's random and its repeating payload, with the client's
    and the server's CPU per GiB of the user's bytes."""
    T_ONE, ROUNDS = (1, 1) if q else (5, 3)
    t0 = time.monotonic()
    paths = {}
    try:
        for name in LAYER_PATHS:
            pub = free_port()
            host = start_host("layers-host-" + name, servers[False][1], [("layers-" + name, iperf_port, pub)],
                              layers=LAYER_KEYS[name])
            paths[name] = Path(name, None, pub, host, servers[False][0])
        for payload, extra in sorted(LAYER_PAYLOADS.items()):
            log("layers: one stream each way over %s, %s payload (iperf3, %ds, %d rounds)"
                % (", ".join(LAYER_PATHS), payload, T_ONE, ROUNDS))
            for direction, rev in (("to_local", False), ("from_local", True)):
                in_rounds(R, "layers_%s_%s" % (payload, direction), paths, LAYER_PATHS, ROUNDS,
                          lambda p: measure(p, lambda: iperf(p.iperf, T_ONE, rev, extra)), "mib_s")
    finally:
        for p in paths.values():
            stop(p.client)
    log("layer figures measured in %.0f s" % (time.monotonic() - t0))


def backend_of(build):
    """The TLS back end a build folder was configured with (QV_TLS in its
    CMakeCache.txt), or None."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("QV_TLS:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


# ---- the run --------------------------------------------------------------

def main():
    global WORK, LOADGEN, HOST, HOST_PREV, BACKEND, DELAY, LOOPBACK, IPERF_SERVER, UDPGEN, SLOW_LOOKUP, BW_HOST
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build", help="the CMake build folder")
    ap.add_argument("--out", default="bench/results", help="where the table, figures and chart go")
    ap.add_argument("--quick", action="store_true", help="short measurements, to check the set-up")
    ap.add_argument("--only-udp", action="store_true", help="only the udp figures (written to --out as well)")
    ap.add_argument("--only-proxy", action="store_true",
                    help="only the figures through outbound proxies (written to --out as well)")
    ap.add_argument("--only-engine", action="store_true",
                    help="only the GoAway and slow lookup figures (written to --out as well)")
    ap.add_argument("--only-mux", action="store_true",
                    help="only the figures of own work connections vs tcp_mux (written to --out as well)")
    ap.add_argument("--only-visitor", action="store_true",
                    help="only a secret proxy through a visitor beside a plain tcp proxy")
    ap.add_argument("--only-bandwidth", action="store_true",
                    help="only the figures of the bandwidth limit's accuracy (written to --out as well)")
    ap.add_argument("--only-tls", action="store_true",
                    help="only the figures of the TLS back ends (written to --out as well)")
    ap.add_argument("--only-layers", action="store_true",
                    help="only the figures of the work connections' encryption and compression "
                         "(written to --out as well)")
    ap.add_argument("--other-build", metavar="DIR",
                    help="a build folder of the other TLS back end (QV_TLS); its tunnel_host is measured beside "
                         "this build's in the TLS back end figures, which the full run then includes")
    args = ap.parse_args()
    tools = os.path.join(args.build, "bench", "tunnel")
    LOADGEN, HOST, DELAY, UDPGEN, BW_HOST, UDPBURST = (
        os.path.abspath(os.path.join(tools, n))
        for n in ("loadgen", "tunnel_host", "delay_proxy", "udpgen", "bw_host", "udpburst"))
    LOOPBACK = os.path.abspath(os.path.join(args.build, "tools", "loopback-server", "loopback-server"))
    SLOW_LOOKUP = os.path.abspath(os.path.join(tools, "libslow_lookup.so"))
    for exe in (LOADGEN, HOST, DELAY, UDPGEN, BW_HOST, LOOPBACK, shutil.which("iperf3"), "/usr/sbin/sshd", shutil.which("ssh")):
        if not exe or not os.access(exe, os.X_OK):
            sys.exit("bench-tunnel: missing %s (build first; BENCH_DEPS install iperf3 and OpenSSH)" % exe)
    backend = BACKEND = backend_of(args.build)
    tls_labels = {"ours_tls": BACKEND_NAMES.get(backend, backend or "this build")}
    if args.other_build:
        HOST_PREV = os.path.abspath(os.path.join(args.other_build, "bench", "tunnel", "tunnel_host"))
        if not os.access(HOST_PREV, os.X_OK):
            sys.exit("bench-tunnel: missing %s (build the other TLS back end first)" % HOST_PREV)
        other = backend_of(args.other_build)
        tls_labels["ours_tls_prev"] = BACKEND_NAMES.get(other, other or "other build")
        if other == backend:
            log("%s was built with the same TLS back end (%s) as %s" % (args.other_build, other, args.build))
            tls_labels["ours_tls_prev"] += ", other build"

    q = args.quick
    T_ONE, T_GROW, T_CPS, T_DIST, RR_COUNT, ROUNDS = (2, 1, 2, 3, 2000, 1) if q else (5, 3, 10, 8, 5000, 3)
    T_UDP = 1 if q else 4
    GROWTH = [1, 4, 8, 16, 32]
    DELAYS = [10, 25]
    CPS_WORKERS = 16

    # Holding HOLD_CONNS connections: the user's, the local service's, the
    # client's (two each without tcp_mux) and the server's (three each).
    nofile = raise_nofile(3 * HOLD_CONNS + 512)
    WORK = tempfile.mkdtemp(prefix="qv-bench-tunnel-")
    atexit.register(cleanup)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    t_start = time.monotonic()
    results = {"machine": {"cores": os.cpu_count(), "date": datetime.date.today().isoformat(),
                           "kernel": os.uname().release, "quick": q, "nofile": nofile, "tls": tls_labels,
                           "loadavg_start": os.getloadavg()},
               "runs": {}}
    R = results["runs"]

    log("starting the local services, the servers, the tunnels and sshd")
    svc = start("service", [LOADGEN, "serve", "0"]).json_line()["port"]
    iperf_port = free_port()
    IPERF_SERVER = start("iperf3-server", ["iperf3", "-s", "-B", "127.0.0.1", "-p", str(iperf_port)],
                         stdout_lines=False)
    wait_port(iperf_port)
    srv_plain, srv_plain_port = start_loopback_server("loopback-server", False)
    srv_tls, srv_tls_port = start_loopback_server("loopback-server-tls", True)
    servers = {False: (srv_plain, srv_plain_port), True: (srv_tls, srv_tls_port)}

    def ours_paths(paths):
        for name, srv, port, tls in (("ours", srv_plain, srv_plain_port, False),
                                     ("ours_tls", srv_tls, srv_tls_port, True)):
            pub = [free_port() for _ in range(2)]
            host = start_host("host-" + name, port, [(name + "-svc", svc, pub[0]), (name + "-iperf", iperf_port, pub[1])],
                              tls=tls)
            paths[name] = Path(name, pub[0], pub[1], host, srv)

    if args.only_proxy:
        paths = {"direct": Path("direct", svc, iperf_port)}
        ours_paths(paths)
        proxy_section(R, paths["ours"], svc, iperf_port, srv_plain, srv_plain_port, T_ONE, T_CPS, CPS_WORKERS)
        finish(results, t_start, args.out)
        return

    if args.only_engine:
        engine_section(R, svc, q)
        finish(results, t_start, args.out)
        return

    if args.only_bandwidth:
        bandwidth_section(R, srv_plain_port, svc, q)
        finish(results, t_start, args.out)
        return

    if args.only_mux:
        paths = {"direct": Path("direct", svc, iperf_port)}
        ours_paths(paths)
        mux_section(R, paths, svc, servers, q)
        finish(results, t_start, args.out)
        return

    if args.only_visitor:
        visitor_section(R, svc, iperf_port, servers, q)
        finish(results, t_start, args.out)
        return

    if args.only_layers:
        layers_section(R, servers, iperf_port, q)
        finish(results, t_start, args.out)
        return

    if args.only_tls:
        sshd, sshd_port, user = setup_sshd()
        pub = [free_port() for _ in range(2)]
        ssh = Path("ssh", pub[0], pub[1], start_ssh("ssh", sshd_port, user, [(pub[0], svc), (pub[1], iperf_port)]),
                   sshd)
        tls_section(R, svc, iperf_port, servers, ssh, q)
        finish(results, t_start, args.out)
        return

    # udp proxies: datagrams answered per second, loss and round trips from
    # 1 and 32 user sockets, through the tunnel beside the direct path.
    log("udp datagrams of %s bytes from %s user sockets (%ds each)" % (UDP_SIZES, UDP_USERS, T_UDP))
    echo_port = start("udp-echo", [UDPGEN, "echo"]).json_line()["port"]
    udp_ports, udp_hosts = {"direct": echo_port}, {}
    for name, port, tls in (("ours", srv_plain_port, False), ("ours_tls", srv_tls_port, True)):
        rp = free_udp_port()
        udp_hosts[name] = start_host("udp-host-" + name, port, [(name + "-udp", echo_port, rp, "udp")], tls=tls)
        udp_ports[name] = rp

    # Closed loop (16 in flight per user socket): rate and round trips;
    # open loop at UDP_RATE datagrams a second: what is lost.
    for size in UDP_SIZES:
        for users in UDP_USERS:
            for key, rate in (("udp_%d_%d" % (size, users), []), ("udp_%d_%d_paced" % (size, users), [str(UDP_RATE)])):
                for name in UDP_PATHS:
                    try:
                        R.setdefault(key, {})[name] = udp_run(
                            udp_hosts.get(name), udp_ports[name], size, users, T_UDP, rate)
                    except Exception as e:
                        log("%s over %s failed: %s" % (key, name, e))
                        R.setdefault(key, {})[name] = {"error": str(e)}
    # The client's own capacity, apart from the loopback server's pace:
    # udpburst plays the server and its users, writing every frame that is
    # due in one TCP write, or each on its own as a pacing server does (_w1).
    if os.access(UDPBURST, os.X_OK):
        log("udp capacity: udpburst as the server, %s bytes, %s user sockets (%ds each)" % (UDP_SIZES, UDP_USERS, T_UDP))
        for size in UDP_SIZES:
            for users in UDP_USERS:
                for per_write, suffix in ((0, ""), (1, "_w1")):
                    key = "udp_burst_%d_%d%s" % (size, users, suffix)
                    try:
                        R.setdefault(key, {})["ours"] = run_json(
                            [UDPBURST, HOST, str(echo_port), str(size), str(users), str(T_UDP), str(per_write)],
                            T_UDP + 60)
                    except Exception as e:
                        log("%s failed: %s" % (key, e))
                        R.setdefault(key, {})["ours"] = {"error": str(e)}
    for h in udp_hosts.values():
        stop(h)
    if args.only_udp:
        finish(results, t_start, args.out)
        return

    sshd, sshd_port, user = setup_sshd()

    paths = {"direct": Path("direct", svc, iperf_port)}
    pub = [free_port() for _ in range(2)]
    paths["ssh"] = Path("ssh", pub[0], pub[1], start_ssh("ssh", sshd_port, user, [(pub[0], svc), (pub[1], iperf_port)]),
                        sshd)
    ours_paths(paths)

    def each_path(key, fn):
        each(R, key, paths, PATHS, fn)

    def rounds(key, fn, field):
        in_rounds(R, key, paths, PATHS, ROUNDS, fn, field)

    log("one stream each way (iperf3, %ds, %d rounds)" % (T_ONE, ROUNDS))
    for direction, rev in (("to_local", False), ("from_local", True)):
        rounds("one_" + direction, lambda p: measure(p, lambda: iperf(p.iperf, T_ONE, rev)), "mib_s")

    log("1 KiB request/response latency (%d pairs, %d rounds)" % (RR_COUNT, ROUNDS))
    rounds("rr", lambda p: run_json([LOADGEN, "rr", str(p.svc), "1024", str(RR_COUNT)], 120), "p50_us")

    log("new connections per second (%ds, %d at a time)" % (T_CPS, CPS_WORKERS))
    each_path("cps", lambda p: run_json([LOADGEN, "cps", str(p.svc), str(T_CPS), str(CPS_WORKERS)], T_CPS + 90))

    mux_section(R, paths, svc, servers, q)
    log("GoAway to registered again (%d rounds) and a download beside a %d ms lookup"
        % (GOAWAY_ROUNDS, SLOW_LOOKUP_MS))
    engine_section(R, svc, q)
    bandwidth_section(R, srv_plain_port, svc, q)

    log("concurrent streams %s, each way (%ds)" % (GROWTH, T_GROW))
    for n in GROWTH:
        for direction in ("to", "from"):
            each_path("streams_%s_%d" % (direction, n),
                      lambda p: measure(p, lambda: streams(p.svc, direction, n, T_GROW)))

    log("idle memory: 1 and 8 tunnels, ssh -R with 1 and 8 forwards")
    for count in (1, 8):
        rp = [free_port() for _ in range(count)]
        host = start_host("idle-host-%d" % count, srv_plain_port,
                          [("idle%d-%d" % (count, i), svc, rp[i]) for i in range(count)])
        rs = [free_port() for _ in range(count)]
        ssh = start_ssh("idle-ssh-%d" % count, sshd_port, user, [(r, svc) for r in rs])
        time.sleep(1)
        c0 = cpu_seconds([host.pid])
        time.sleep(2 if q else 4)
        R["idle_%d" % count] = {
            "ours": {"rss_kib": status_kib(host.pid, "VmRSS"), "hwm_kib": status_kib(host.pid, "VmHWM"),
                     "cpu_s": cpu_seconds([host.pid]) - c0},
            "ssh": {"rss_kib": status_kib(ssh.pid, "VmRSS"), "hwm_kib": status_kib(ssh.pid, "VmHWM")}}
        stop(ssh)
        stop(host)

    for d in DELAYS:
        log("distance: %d ms each way on the server path (iperf3, %ds)" % (d, T_DIST))
        dp_srv = start("delay-srv-%d" % d, [DELAY, "0", str(srv_plain_port), str(d)]).json_line()["port"]
        dp_ssh = start("delay-ssh-%d" % d, [DELAY, "0", str(sshd_port), str(d)]).json_line()["port"]
        dp_dir = start("delay-direct-%d" % d, [DELAY, "0", str(iperf_port), str(d)]).json_line()["port"]
        pub = [free_port() for _ in range(2)]
        far = {"direct": Path("direct", None, dp_dir),
               "ssh": Path("ssh", None, pub[0], start_ssh("far-ssh-%d" % d, dp_ssh, user, [(pub[0], iperf_port)]),
                           sshd),
               "ours": Path("ours", None, pub[1],
                            start_host("far-host-%d" % d, dp_srv, [("far%d" % d, iperf_port, pub[1])]), srv_plain)}
        for direction, rev in (("to_local", False), ("from_local", True)):
            key = "distance_%d_%s" % (d, direction)
            for name in ("direct", "ssh", "ours"):
                try:
                    R.setdefault(key, {})[name] = measure(far[name], lambda: iperf(far[name].iperf, T_DIST, rev))
                except Exception as e:
                    log("%s over %s failed: %s" % (key, name, e))
                    R.setdefault(key, {})[name] = {"error": str(e)}
        for p in (far["ours"].client, far["ssh"].client):
            stop(p)

    proxy_section(R, paths["ours"], svc, iperf_port, srv_plain, srv_plain_port, T_ONE, T_CPS, CPS_WORKERS)

    layers_section(R, servers, iperf_port, q)
    visitor_section(R, svc, iperf_port, servers, q)

    if HOST_PREV:
        tls_section(R, svc, iperf_port, servers, paths["ssh"], q)

    finish(results, t_start, args.out)


def finish(results, t_start, out):
    results["elapsed_s"] = round(time.monotonic() - t_start, 1)
    # Other work on the machine meanwhile shows in its load (1, 5, 15 minutes).
    results["machine"]["loadavg_end"] = os.getloadavg()
    log("measured in %.0f s; writing %s" % (results["elapsed_s"], out))
    import report  # beside this file
    report.write(results, out)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
