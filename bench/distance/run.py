#!/usr/bin/python3
"""Distance benchmark: two network namespaces joined by a link that vde2's
wirefilter delays 25 ms each way; new-connection times and one-stream
throughput of our tunnel beside ssh -R and the direct path, then the same
with 1% packet loss (nftables). Everything it makes it removes again.
"""
import argparse
import atexit
import datetime
import importlib.util
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


# Process handling, the throwaway sshd and the token are the tunnel comparison's.
tun = load("tunnel_run", os.path.join(HERE, "..", "tunnel", "run.py"))
report = load("distance_report", os.path.join(HERE, "report.py"))

DELAY_MS = 25     # each way
LOSS_PCT = 1      # dropped in each direction during the loss phase
PREFIX = "qvdist"  # every namespace, device and nft table this makes
NS_RE = re.compile(r"^%s-(\d+)-([ab])$" % PREFIX)
WORK_PREFIX = "qv-bench-distance-%d-" % os.getpid()
WORK_RE = re.compile(r"^qv-bench-distance-(\d+)-")
NS_A = "%s-%d-a" % (PREFIX, os.getpid())  # frp server, sshd, the user
NS_B = "%s-%d-b" % (PREFIX, os.getpid())  # our client, ssh -R, the local services
TAP_A, TAP_B = "qvd%da" % os.getpid(), "qvd%db" % os.getpid()
IP_A, IP_B = "198.18.0.1", "198.18.0.2"  # the benchmarking range, only inside these namespaces
LOSS_TABLE = PREFIX + "_loss"
ECHO_PORT, IPERF_PORT, SSHD_PORT = 7001, 5201, 2222
ECHO_SIZE = 64

MADE_NS = []
SOCKBUF = None  # the preload that widens the vde programs' socket buffers
LINK_PIDS = []  # vde_switch in A, wirefilter in B: their /proc/PID/net is their namespace's
CLEANED = False


def log(msg):
    print("bench-distance: " + msg, flush=True)


def sh(argv, timeout=30):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(argv), r.returncode, r.stderr.decode().strip()[-400:]))
    return r.stdout.decode()


def in_ns(ns, argv):
    return ["ip", "netns", "exec", ns] + argv


# ---- namespaces: made here, removed on every way out ---------------------

def ns_pids(ns):
    r = subprocess.run(["ip", "netns", "pids", ns], stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    return [int(x) for x in r.stdout.split()] if r.returncode == 0 else []


def remove_ns(ns):
    """Ends what still runs in ns (only this benchmark's programs run
    there), then removes its nft table, tap and the namespace itself."""
    m = NS_RE.match(ns)
    tap = "qvd%s%s" % (m.group(1), m.group(2))
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = ns_pids(ns)
        for pid in pids:
            tun.kill_quietly(pid, sig)
        end = time.monotonic() + 3
        while pids and ns_pids(ns) and time.monotonic() < end:
            time.sleep(0.05)
    for argv in (["ip", "netns", "exec", ns, "nft", "delete", "table", "inet", LOSS_TABLE],
                 ["ip", "-n", ns, "link", "del", tap],
                 ["ip", "netns", "del", ns]):
        subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=10)


def remove_stale():
    """Namespaces of an earlier run of this benchmark whose process is gone
    (killed outright); named by its prefix and that process's id."""
    r = subprocess.run(["ip", "netns", "list"], stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    for line in r.stdout.decode().splitlines():
        name = line.split()[0] if line.split() else ""
        m = NS_RE.match(name)
        if m and not os.path.exists("/proc/%s" % m.group(1)):
            log("removing %s, left by an earlier run" % name)
            remove_ns(name)
    tmp = tempfile.gettempdir()
    for d in os.listdir(tmp):
        m = WORK_RE.match(d)
        if m and not os.path.exists("/proc/%s" % m.group(1)):
            shutil.rmtree(os.path.join(tmp, d), ignore_errors=True)


def cleanup():
    global CLEANED
    if CLEANED:
        return
    CLEANED = True
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)  # a second Ctrl-C must not cut the removal short
    tun.cleanup()  # our processes (clients before servers) and the work folder
    for ns in reversed(MADE_NS):
        try:
            remove_ns(ns)
        except Exception as e:  # keep removing the others
            log("could not remove %s: %s" % (ns, e))
    r = subprocess.run(["ip", "netns", "list"], stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    left = [ns for ns in MADE_NS if ns in r.stdout.decode().split()]
    if left:
        log("still there: %s" % " ".join(left))
    MADE_NS.clear()


def on_signal(sig, _frame):
    log("interrupted, removing everything")
    cleanup()
    os._exit(130)


def make_ns(ns, tap, addr):
    sh(["ip", "netns", "add", ns])
    MADE_NS.append(ns)
    sh(["ip", "-n", ns, "link", "set", "lo", "up"])
    sh(["ip", "-n", ns, "tuntap", "add", "dev", tap, "mode", "tap"])
    # Room for bursts: the tap's queue and the datagram queue between the
    # vde programs, whose default of 10 drops packets at slow-start bursts.
    sh(["ip", "-n", ns, "link", "set", tap, "txqueuelen", "10000"])
    sh(in_ns(ns, ["sysctl", "-q", "-w", "net.unix.max_dgram_qlen=4096"]))
    sh(["ip", "-n", ns, "addr", "add", addr + "/24", "dev", tap])
    sh(["ip", "-n", ns, "link", "set", tap, "up"])


def make_link(work):
    """A's tap on a vde hub; wirefilter in B joins the hub to B's tap and
    holds every frame DELAY_MS in each direction."""
    make_ns(NS_A, TAP_A, IP_A)
    make_ns(NS_B, TAP_B, IP_B)
    sock = os.path.join(work, "vde")
    pre = ["env", "LD_PRELOAD=" + SOCKBUF]  # larger buffers between the two programs
    LINK_PIDS.append(tun.start("vde_switch", in_ns(NS_A, pre + ["vde_switch", "--hub", "--tap", TAP_A, "--sock", sock]),
                               stdout_lines=False, keep_stdin=True).pid)
    wait_for(lambda: os.path.exists(os.path.join(sock, "ctl")), 10, "vde_switch's socket")
    LINK_PIDS.append(tun.start("wirefilter", in_ns(NS_B, pre + ["wirefilter", "-v", "%s:tap://%s" % (sock, TAP_B),
                                                          "-d", str(DELAY_MS)]),
                               stdout_lines=False, keep_stdin=True).pid)
    wait_for(lambda: subprocess.run(in_ns(NS_A, ["ping", "-q", "-c", "1", "-W", "1", IP_B]),
                                    stdin=subprocess.DEVNULL, capture_output=True).returncode == 0,
             15, "a ping across the link")


def wait_for(cond, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise RuntimeError("no %s after %ss" % (what, timeout))


# ---- measurements ---------------------------------------------------------

def ping(count, interval):
    """Round trips from A to B: {sent, received, loss_pct, min/median/max ms}."""
    r = subprocess.run(in_ns(NS_A, ["ping", "-n", "-c", str(count), "-i", str(interval), "-W", "2", IP_B]),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=count * interval + 30)
    out = r.stdout.decode()
    times = [float(x) for x in re.findall(r"time=([\d.]+) ms", out)]
    m = re.search(r"(\d+) packets transmitted, (\d+) received", out)
    sent, got = (int(m.group(1)), int(m.group(2))) if m else (count, len(times))
    res = {"sent": sent, "received": got, "loss_pct": 100.0 * (sent - got) / sent if sent else 0}
    if times:
        res.update(min_ms=min(times), median_ms=statistics.median(times), max_ms=max(times))
    return res


def add_loss():
    """LOSS_PCT in 100 packets dropped at random as they arrive from the
    link, in each namespace (so in each direction), with counters of all and
    of the dropped packets. Arrivals are single frames; on the way out the
    hook would see the stack's large segments before they are cut to frames."""
    for ns, tap in ((NS_A, TAP_A), (NS_B, TAP_B)):
        rules = ("table inet %s {\n"
                 " chain qv_in { type filter hook input priority 0; policy accept;\n"
                 "  iifname \"%s\" counter\n"
                 "  iifname \"%s\" numgen random mod 100 < %d counter drop\n }\n}\n"
                 % (LOSS_TABLE, tap, tap, LOSS_PCT))
        r = subprocess.run(in_ns(ns, ["nft", "-f", "-"]), input=rules.encode(), capture_output=True, timeout=10)
        if r.returncode != 0:
            raise RuntimeError("nft in %s: %s" % (ns, r.stderr.decode().strip()))


def loss_counters():
    """{"to_a"|"to_b": [packets arrived, packets dropped]} of the loss tables."""
    got = {}
    for side, ns in (("to_a", NS_A), ("to_b", NS_B)):
        out = json.loads(sh(in_ns(ns, ["nft", "-j", "list", "table", "inet", LOSS_TABLE])))
        for item in out.get("nftables", []):
            for e in item.get("rule", {}).get("expr", []):
                if "counter" in e:
                    got.setdefault(side, []).append(e["counter"]["packets"])
    return got


def percentile(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))] if v else None


def probe(args, timeout):
    r = subprocess.run(in_ns(NS_A, ["python3", os.path.join(HERE, "netprobe.py")] + [str(a) for a in args]),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    try:
        return json.loads(r.stdout.decode())
    except ValueError:
        raise RuntimeError("netprobe gave no JSON (exit %d): %s" % (r.returncode, r.stderr.decode()[-400:]))


def wait_listen(ns, host, port, timeout=30):
    r = subprocess.run(in_ns(ns, ["python3", os.path.join(HERE, "netprobe.py"), "wait", host, str(port),
                                  str(timeout)]), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout + 10)
    if r.returncode != 0:
        raise RuntimeError("nothing listens on %s:%d in %s after %ss" % (host, port, ns, timeout))


def retrans_segs():
    """TCP segments retransmitted so far in both namespaces together (all
    TCP there that can lose a segment crosses the link)."""
    total = 0
    for pid in LINK_PIDS:
        with open("/proc/%d/net/snmp" % pid) as f:
            rows = [line.split() for line in f if line.startswith("Tcp:")]
        total += int(rows[1][rows[0].index("RetransSegs")])
    return total


def iperf(host, port, secs, reverse):
    argv = ["iperf3", "-c", host, "-p", str(port), "-t", str(secs), "-J", "--connect-timeout", "10000"]
    if reverse:
        argv.append("-R")
    err = None
    for attempt in range(3):
        r0 = retrans_segs()
        r = subprocess.run(in_ns(NS_A, argv), stdin=subprocess.DEVNULL, capture_output=True, timeout=secs + 60)
        try:
            out = json.loads(r.stdout.decode())
        except ValueError:
            out = {"error": "no JSON (exit %d): %s" % (r.returncode, r.stderr.decode()[-300:])}
        if "error" not in out:
            recv = out["end"]["sum_received"]
            return {"bytes": recv["bytes"], "secs": recv["seconds"],
                    "mib_s": recv["bytes"] / recv["seconds"] / (1 << 20) if recv["seconds"] else 0.0,
                    "retrans_segs": retrans_segs() - r0}
        err = out["error"]
        time.sleep(1 + attempt)  # the server may still be closing the last test
    raise RuntimeError("iperf3 to %s:%d failed: %s" % (host, port, err))


# ---- the paths ------------------------------------------------------------

def ours_key(tls, mux, pool):
    return "ours%s_%s_%s" % ("_tls" if tls else "", "mux" if mux else "own", "pool" if pool else "cold")


def ours_label(tls, mux, pool):
    return "ours%s, %s, %s" % (" TLS" if tls else "", "tcp_mux" if mux else "own connections",
                               "pool_count %d" % pool if pool else "cold")


def start_host(name, server_port, tls, mux, pool, svc_port, iperf_port, work):
    """One tunnel host in B with two proxies (echo and iperf3 service); the
    config asks for tcp_mux and pool_count as given."""
    cfg = {"server_addr": IP_A, "server_port": server_port, "token": tun.TOKEN,
           "proxies": [{"name": name + "-echo", "local_port": ECHO_PORT, "remote_port": svc_port},
                       {"name": name + "-iperf", "local_port": IPERF_PORT, "remote_port": iperf_port}]}
    if mux:
        cfg["tcp_mux"] = True
    if pool:
        cfg["pool_count"] = pool
    if tls:
        cfg.update(use_tls=True, tls_trusted_ca_file=os.path.join(work, "tls", "ca.pem"),
                   tls_server_name="localhost")
    path = os.path.join(work, name + ".json")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(cfg, f)
    p = tun.start(name, in_ns(NS_B, [tun.HOST, path]))
    p.json_line(timeout=30, want=lambda s: s.get("connected") == 1 and
                all(x.get("connected") == 1 for x in s.get("proxies", [])))
    return p


def check_loss(P, count):
    """Pings across the lossy link until the tables have dropped something
    (a burst may by chance lose nothing); records the last burst."""
    for _ in range(3):
        before = loss_counters()
        P["ping"] = ping(count, 0.01)
        after = loss_counters()
        P["ping_drops"] = {c: [after[c][0] - before[c][0], after[c][1] - before[c][1]] for c in after}
        drops = sum(v[1] for v in P["ping_drops"].values())
        log("loss check: %d of %d pings lost, nft dropped %d of %d packets"
            % (P["ping"]["sent"] - P["ping"]["received"], P["ping"]["sent"], drops,
               sum(v[0] for v in P["ping_drops"].values())))
        if drops:
            return
    raise RuntimeError("the loss tables dropped nothing")


def new_connections(phase, paths, count, rounds, gap_ms, rtt):
    """count new connections per path in rounds, the paths in another order
    each round; {path: samples and their p50/p90 in ms and in rtt}."""
    got = {k: {"total_ms": [], "connect_ms": [], "failed": 0, "errors": []} for k, _, _, _ in paths}
    n = count // rounds
    for r in range(rounds):
        for key, _label, host, port in paths[r % len(paths):] + paths[:r % len(paths)]:
            try:
                o = probe(["conn", host, port, n, ECHO_SIZE, gap_ms, 1], n * (15 + gap_ms / 1e3) + 60)
            except Exception as ex:  # one failed path must not end the comparison
                log("%s over %s failed: %s" % (phase, key, ex))
                o = {"total_ms": [], "connect_ms": [], "failed": n, "errors": [str(ex)]}
            for f in ("total_ms", "connect_ms", "errors"):
                got[key][f] += o[f]
            got[key]["failed"] += o["failed"]
    for g in got.values():
        t = g["total_ms"]
        g.update(count=len(t), p50_ms=percentile(t, 0.5), p90_ms=percentile(t, 0.9),
                 connect_p50_ms=percentile(g["connect_ms"], 0.5))
        if t:
            g.update(p50_rtts=g["p50_ms"] / rtt, p90_rtts=g["p90_ms"] / rtt)
    return got


def one_streams(phase, paths, secs, loaded_rtt):
    """One iperf3 stream each way per path; {direction: {path: figures}}.
    loaded_rtt: ping across the link while the direct stream runs."""
    out = {}
    for direction, rev in (("to_local", False), ("from_local", True)):
        for key, _label, host, port in paths:
            pinger = None
            if key == "direct" and loaded_rtt:
                pinger = subprocess.Popen(in_ns(NS_A, ["ping", "-n", "-c", str(4 * secs), "-i", "0.2", IP_B]),
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL)
            try:
                out.setdefault(direction, {})[key] = iperf(host, port, secs, rev)
                if pinger:
                    times = [float(x) for x in re.findall(r"time=([\d.]+) ms",
                                                          pinger.communicate(timeout=30)[0].decode())]
                    if times:
                        out[direction][key]["loaded_rtt_ms"] = statistics.median(times)
            except Exception as ex:
                log("%s %s over %s failed: %s" % (phase, direction, key, ex))
                out.setdefault(direction, {})[key] = {"error": str(ex)}
            finally:
                if pinger and pinger.poll() is None:
                    pinger.kill()
                    pinger.wait()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", default="build", help="the CMake build folder")
    ap.add_argument("--out", default="bench/results", help="where distance.md and distance.json go")
    ap.add_argument("--quick", action="store_true", help="fewer samples, to check the set-up")
    ap.add_argument("--gap-ms", type=float, default=100,
                    help="pause between two new connections (time for a pool to open a replacement)")
    args = ap.parse_args()
    if os.getuid() != 0:
        sys.exit("bench-distance: needs root (network namespaces, tap devices, nftables)")
    global SOCKBUF
    tun.HOST = os.path.abspath(os.path.join(args.build, "bench", "tunnel", "tunnel_host"))
    SOCKBUF = os.path.abspath(os.path.join(args.build, "bench", "distance", "qv_sockbuf_preload.so"))
    loopback = os.path.abspath(os.path.join(args.build, "tools", "loopback-server", "loopback-server"))
    if not os.path.exists(SOCKBUF):
        sys.exit("bench-distance: missing %s (build first)" % SOCKBUF)
    for exe in (tun.HOST, loopback, "/usr/sbin/sshd", shutil.which("ssh"), shutil.which("iperf3"),
                shutil.which("vde_switch"), shutil.which("wirefilter"), shutil.which("nft"),
                shutil.which("ping"), shutil.which("ip")):
        if not exe or not os.access(exe, os.X_OK):
            sys.exit("bench-distance: missing %s (build first; make bench-deps installs vde2, nftables, "
                     "iperf3, OpenSSH, iputils-ping)" % exe)

    q = args.quick
    COUNT, ROUNDS, T_ONE, PINGS = (6, 1, 2, 10) if q else (30, 2, 5, 30)
    GAP_MS = args.gap_ms

    work = tempfile.mkdtemp(prefix=WORK_PREFIX)
    tun.WORK = work
    atexit.register(cleanup)
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    t_start = time.monotonic()
    results = {"machine": {"cores": os.cpu_count(), "date": datetime.date.today().isoformat(),
                           "kernel": os.uname().release, "quick": q},
               "gap_ms": GAP_MS, "stream_secs": T_ONE,
               "link": {"delay_ms_each_way": DELAY_MS, "loss_pct_each_way": LOSS_PCT,
                        "how": "vde_switch hub + wirefilter -d %d between two tap devices, 2 MiB socket buffers"
                               % DELAY_MS},
               "phases": {}}

    remove_stale()
    log("namespaces %s and %s, a link of %d ms each way" % (NS_A, NS_B, DELAY_MS))
    make_link(work)

    log("local services in B; frp servers and sshd in A; tunnels and ssh -R in B")
    tun.start("echo", in_ns(NS_B, ["python3", os.path.join(HERE, "netprobe.py"), "serve", str(ECHO_PORT)])).json_line()
    tun.start("iperf3-server", in_ns(NS_B, ["iperf3", "-s", "-p", str(IPERF_PORT)]), stdout_lines=False)
    wait_listen(NS_B, "127.0.0.1", IPERF_PORT)
    servers = {}
    for tls in (False, True):
        # The server asks for a new pooled connection whenever a user takes
        # one, so a pool stays full between users, as production servers keep it.
        argv = [loopback, "-addr", "%s:0" % IP_A, "-token", tun.TOKEN, "-refill-pool"]
        if tls:
            argv += ["-tls-dir", os.path.join(work, "tls")]
        servers[tls] = tun.start("loopback-server" + ("-tls" if tls else ""), in_ns(NS_A, argv)).json_line()["port"]
    ssh_dir = os.path.join(work, "ssh")
    config, user = tun.write_sshd_files(ssh_dir, SSHD_PORT, listen=IP_A)
    tun.ensure_run_sshd()
    tun.start("sshd", in_ns(NS_A, ["/usr/sbin/sshd", "-D", "-e", "-f", config]), stdout_lines=False)
    wait_listen(NS_A, IP_A, SSHD_PORT)

    # Public ports in A: (echo, iperf3) per path.
    conn_paths = [("direct", "direct", IP_B, ECHO_PORT)]
    tput_paths = [("direct", "direct", IP_B, IPERF_PORT)]
    next_port = [21000]

    def ports():
        next_port[0] += 2
        return next_port[0] - 2, next_port[0] - 1

    e, i = ports()
    tun.start("ssh", in_ns(NS_B, tun.ssh_argv(ssh_dir, SSHD_PORT, user, [(e, ECHO_PORT), (i, IPERF_PORT)], host=IP_A)),
              stdout_lines=False)
    for p in (e, i):
        wait_listen(NS_A, "127.0.0.1", p)
    conn_paths.append(("ssh", "ssh -R", "127.0.0.1", e))
    tput_paths.append(("ssh", "ssh -R", "127.0.0.1", i))
    for tls in (False, True):
        for mux in (False, True):
            for pool in (0, 5):
                key, label = ours_key(tls, mux, pool), ours_label(tls, mux, pool)
                e, i = ports()
                start_host("host-" + key.replace("_", "-"), servers[tls], tls, mux, pool, e, i, work)
                for p in (e, i):
                    wait_listen(NS_A, "127.0.0.1", p)
                conn_paths.append((key, label, "127.0.0.1", e))
                if not pool:
                    tput_paths.append((key, label.replace(", cold", ""), "127.0.0.1", i))
    results["labels"] = {k: label for k, label, _, _ in conn_paths + tput_paths}
    results["conn_order"] = [k for k, _, _, _ in conn_paths]
    results["tput_order"] = [k for k, _, _, _ in tput_paths]

    for phase, loss in (("clean", False), ("loss", True)):
        P = results["phases"].setdefault(phase, {})
        if loss:
            add_loss()
            check_loss(P, 200 if q else 400)
        else:
            P["ping"] = ping(PINGS, 0.05)
            log("link: ping RTT median %.2f ms (min %.2f, max %.2f)"
                % (P["ping"]["median_ms"], P["ping"]["min_ms"], P["ping"]["max_ms"]))
        rtt = results["phases"]["clean"]["ping"]["median_ms"]
        log("%s: new connections (connect, %d-byte echo, close), %d per path in %d round%s"
            % (phase, ECHO_SIZE, COUNT, ROUNDS, "s" * (ROUNDS > 1)))
        P["conn"] = new_connections(phase, conn_paths, COUNT, ROUNDS, GAP_MS, rtt)
        log("%s: one stream each way (iperf3, %d s)" % (phase, T_ONE))
        P["tput"] = one_streams(phase, tput_paths, T_ONE, loaded_rtt=not loss)
        if loss:
            P["drops"] = loss_counters()
        else:
            P["ping_after"] = ping(PINGS, 0.05)  # the link after the load, for drift

    results["elapsed_s"] = round(time.monotonic() - t_start, 1)
    log("measured in %.0f s; writing %s" % (results["elapsed_s"], args.out))
    report.write(results, args.out)


if __name__ == "__main__":
    try:
        main()
    finally:
        cleanup()
