"""Table, target check and growth chart of a tunnel comparison run: writes
tunnel.md, tunnel.json, tunnel-growth.dat and tunnel-growth.png."""
import json
import os
import shutil
import subprocess

PATHS = ["direct", "ssh", "ours", "ours_tls"]
MUX_PATHS = ["direct", "ssh", "ours", "ours_mux", "ours_tls", "ours_tls_mux"]
ENGINE_PATHS = ["ours", "ours_mux"]
TLS_PATHS = ["direct", "ssh", "ours", "ours_tls", "ours_tls_defaults", "ours_tls_prev"]
GROWTH = [1, 4, 8, 16, 32]
LAYER_PATHS = ["ours", "ours_enc", "ours_comp", "ours_both"]


def get(runs, key, path, field):
    v = runs.get(key, {}).get(path, {})
    return v.get(field) if isinstance(v, dict) else None


def relay_floor(runs, key):
    """CPU s/GiB of one receive plus one send of each byte on this machine:
    the direct path's two ends (iperf3 client and server) together, which
    is what any relay pays at least, its own receive and send."""
    t, s = get(runs, key, "direct", "tool_cpu_per_gib"), get(runs, key, "direct", "iperf_server_cpu_per_gib")
    return t + s if t is not None and s is not None else None


def rows_of(runs):
    """(label, {path: value}, higher_is_better, digits)."""
    rows = []

    def add(label, key, field, higher=True, digits=0, paths=PATHS, scale=1.0):
        vals = {}
        for p in paths:
            v = get(runs, key, p, field)
            if v is not None:
                vals[p] = v * scale
        rows.append((label, vals, higher, digits))

    for d, name in (("to_local", "to local"), ("from_local", "from local")):
        add("One stream %s, MiB/s (iperf3)" % name, "one_" + d, "mib_s")
    for d, name in (("to_local", "to local"), ("from_local", "from local")):
        floor = relay_floor(runs, "one_" + d)
        rows.append(("Relay floor, one stream %s: a receive and a send of each byte, CPU s/GiB (direct: "
                     "iperf3 sender + receiver)" % name, {"direct": floor} if floor is not None else {}, False, 2))
        add("Client CPU s/GiB, one stream %s" % name, "one_" + d, "client_cpu_per_gib", False, 2)
        add("Server CPU s/GiB, one stream %s" % name, "one_" + d, "server_cpu_per_gib", False, 2)
        add("Server cores busy, one stream %s" % name, "one_" + d, "server_cpu_share", False, 2)
    for n in (8, 32):
        for d, name in (("to", "to local"), ("from", "from local")):
            add("%d streams %s, MiB/s" % (n, name), "streams_%s_%d" % (d, n), "mib_s")
    for d, name in (("to", "to local"), ("from", "from local")):
        add("Client CPU s/GiB, 32 streams %s" % name, "streams_%s_32" % d, "client_cpu_per_gib", False, 2)
    fails = {}
    for p in PATHS:
        f = [get(runs, "streams_%s_32" % d, p, "failed") for d in ("to", "from")]
        if all(x is not None for x in f):
            fails[p] = sum(f)
    rows.append(("32 streams: failed connections", fails, False, 0))
    rss = {}
    for p in PATHS:
        r = [get(runs, "streams_%s_32" % d, p, "client_rss_kib") for d in ("to", "from")]
        r = [x for x in r if x]
        if r:
            rss[p] = max(r) / 1024
    rows.append(("Client peak RSS under 32 streams, MiB", rss, False, 1))
    add("1 KiB request/response p50, us", "rr", "p50_us", False, 1)
    add("1 KiB request/response p99, us", "rr", "p99_us", False, 1)
    add("New connections per second", "cps", "per_sec")
    add("New connections: failed", "cps", "failed", False)
    add("New connection p99, us", "cps", "p99_us", False)
    for delay in (10, 25):
        for d, name in (("to_local", "to local"), ("from_local", "from local")):
            add("%d ms each way (RTT %d ms), one stream %s, MiB/s" % (delay, 2 * delay, name),
                "distance_%d_%s" % (delay, d), "mib_s", paths=["direct", "ssh", "ours"])
    for n in (1, 8):
        add("Idle client RSS, %d tunnel%s (ssh: %d forward%s), MiB" % (n, "s" * (n > 1), n, "s" * (n > 1)),
            "idle_%d" % n, "rss_kib", False, 2, paths=["ssh", "ours"], scale=1 / 1024)
    return rows


def proxy_rows(runs):
    """(label, {path: value}, digits) of the outbound-proxy comparison."""
    rows = []
    for label, key, field, digits in (("One stream to local, MiB/s (iperf3)", "proxy_one_to_local", "mib_s", 0),
                                      ("Client CPU s/GiB, one stream to local", "proxy_one_to_local",
                                       "client_cpu_per_gib", 2),
                                      ("New connections per second", "proxy_cps", "per_sec", 0),
                                      ("New connections: failed", "proxy_cps", "failed", 0),
                                      ("New connection p99, us", "proxy_cps", "p99_us", 0)):
        vals = {}
        for p in ("ours", "ours_http", "ours_socks5"):
            v = get(runs, key, p, field)
            if v is not None:
                vals[p] = v
        if vals:
            rows.append((label, vals, digits))
    return rows


def udp_rows(runs):
    """(label, {path: value}, digits) of the udp proxy figures."""
    rows = []
    for size in (64, 1200):
        for users in (1, 32):
            key = "udp_%d_%d" % (size, users)
            if key not in runs:
                continue
            what = "%d B, %d user%s" % (size, users, "s" * (users > 1))
            rate = get(runs, key + "_paced", "direct", "rate")
            for label, k, field, digits, scale in (
                    ("datagrams/s, 16 in flight per user", key, "per_sec", 0, 1),
                    ("round trip p50, us", key, "p50_us", 1, 1),
                    ("round trip p99, us", key, "p99_us", 1, 1),
                    ("client CPU us per answered datagram", key, "client_cpu_us_per_datagram", 1, 1),
                    ("loss %%, %s datagrams/s offered" % (rate or "-"), key + "_paced", "loss", 3, 100)):
                vals = {}
                for p in ("direct", "ours", "ours_tls"):
                    v = get(runs, k, p, field)
                    if v is not None:
                        vals[p] = v * scale
                rows.append(("%s: %s" % (what, label), vals, digits))
            # The client's capacity with udpburst as the server (ours only).
            for suffix, how in (("", "frames due in one write"), ("_w1", "one frame a write")):
                bk = "udp_burst_%d_%d%s" % (size, users, suffix)
                if bk not in runs:
                    continue
                for label, field, digits in (("datagrams/s", "per_sec", 0),
                                             ("client CPU us per answered datagram", "client_cpu_us_per_datagram", 1)):
                    v = get(runs, bk, "ours", field)
                    rows.append(("%s, udpburst as the server (%s): %s" % (what, how, label),
                                 {"ours": v} if v is not None else {}, digits))
    return rows


def row_adder(runs, rows, paths):
    """add(label, key, field, digits, scale, sub): appends the row of field
    (in runs[key][path][sub] when sub is given) over paths, unless no path
    has it."""
    def add(label, key, field, digits=0, scale=1.0, sub=None):
        vals = {}
        for p in paths:
            v = runs.get(key, {}).get(p, {})
            if isinstance(v, dict) and sub:
                v = v.get(sub, {})
            v = v.get(field) if isinstance(v, dict) else None
            if v is not None:
                vals[p] = v * scale
        if vals:
            rows.append((label, vals, digits))
    return add


def cps_rows(add, key, where):
    """The rows of one new-connections measurement."""
    add("New connections per second, %s" % where, key, "per_sec")
    add("New connections: failed, %s" % where, key, "failed")
    add("New connection p50, us, %s" % where, key, "p50_us")
    add("New connection p99, us, %s" % where, key, "p99_us")


def mux_rows(runs):
    """(label, {path: value}, digits) of own work connections vs tcp_mux."""
    rows = []

    add = row_adder(runs, rows, MUX_PATHS)

    for w in (32, 256):
        cps_rows(add, "mux_cps_%d" % w, "%d at once" % w)
    add("1 KiB request/response p50, us, alone", "mux_rr", "p50_us", 1)
    add("1 KiB request/response p99, us, alone", "mux_rr", "p99_us", 1)
    add("1 KiB request/response p50, us, beside a download", "mux_rr_busy", "p50_us", 1)
    add("1 KiB request/response p99, us, beside a download", "mux_rr_busy", "p99_us", 1)
    add("The download meanwhile, MiB/s", "mux_rr_busy", "download_mib_s")
    for d, name in (("to_local", "to local"), ("from_local", "from local")):
        add("One stream %s, MiB/s (iperf3)" % name, "mux_one_" + d, "mib_s")
        add("Client CPU s/GiB, one stream %s" % name, "mux_one_" + d, "client_cpu_per_gib", 2)
        add("Server CPU s/GiB, one stream %s" % name, "mux_one_" + d, "server_cpu_per_gib", 2)
    n = hold_count(runs, "mux_hold")
    add("Client VmRSS before, MiB", "mux_hold", "rss_kib", 1, 1 / 1024, "before")
    add("Client VmRSS with %d idle connections held, MiB" % n, "mux_hold", "rss_kib", 1, 1 / 1024, "held_figures")
    add("Client VmHWM with %d held, MiB" % n, "mux_hold", "hwm_kib", 1, 1 / 1024, "held_figures")
    add("Client descriptors with %d held" % n, "mux_hold", "fds", 0, 1, "held_figures")
    add("Client VmRSS after they let go, MiB", "mux_hold", "rss_kib", 1, 1 / 1024, "released_figures")
    add("Client VmHWM after they let go, MiB", "mux_hold", "hwm_kib", 1, 1 / 1024, "released_figures")
    add("Client VmRSS with %d held again, a second round, MiB" % n, "mux_hold", "rss_kib", 1, 1 / 1024,
        "held_figures_again")
    add("Client VmHWM after the second round, MiB", "mux_hold", "hwm_kib", 1, 1 / 1024, "released_figures_again")
    add("Connections held (of %d)" % n, "mux_hold", "held")
    add("Connections that failed to open", "mux_hold", "failed")
    add("Seconds to open and bridge the %d, one after another" % n, "mux_hold", "open_secs", 2)
    return rows


def hold_count(runs, key):
    """How many idle connections the memory figures of key tried to hold."""
    for v in runs.get(key, {}).values():
        if isinstance(v, dict) and "held" in v:
            return v["held"] + v.get("failed", 0)
    return 1000


def tls_rows(runs):
    """(label, {path: value}, digits) of the TLS back ends side by side."""
    rows = []

    add = row_adder(runs, rows, TLS_PATHS)

    for d, name in (("to_local", "to local"), ("from_local", "from local")):
        add("One stream %s, MiB/s (iperf3)" % name, "tls_one_" + d, "mib_s")
        add("Client CPU s/GiB, one stream %s" % name, "tls_one_" + d, "client_cpu_per_gib", 2)
    for w in (32, 256):
        key = "tls_cps_%d" % w
        cps_rows(add, key, "%d at once" % w)
        add("Client CPU us per new connection, %d at once" % w, key, "client_cpu_us_per_conn")
        add("Server CPU us per new connection, %d at once" % w, key, "server_cpu_us_per_conn")
    for kind, name in (("none", "straight to the server"), ("http", "through tinyproxy (HTTP CONNECT)"),
                       ("socks5", "through microsocks (SOCKS5)")):
        key = "tls_via_" + kind
        cps_rows(add, key, name)
        add("Client CPU us per new connection, %s" % name, key, "client_cpu_us_per_conn")
    n = hold_count(runs, "tls_hold")
    add("Client VmRSS before, MiB", "tls_hold", "rss_kib", 1, 1 / 1024, "before")
    add("Client VmRSS with %d idle connections held, MiB" % n, "tls_hold", "rss_kib", 1, 1 / 1024, "held_figures")
    per = {}
    for p, v in runs.get("tls_hold", {}).items():
        if isinstance(v, dict) and v.get("held") and "held_figures" in v and "before" in v:
            per[p] = (v["held_figures"]["rss_kib"] - v["before"]["rss_kib"]) / v["held"]
    if per:
        rows.append(("Client VmRSS per held connection, KiB", per, 1))
    add("Client VmHWM with %d held, MiB" % n, "tls_hold", "hwm_kib", 1, 1 / 1024, "held_figures")
    add("Client VmRSS after they let go, MiB", "tls_hold", "rss_kib", 1, 1 / 1024, "released_figures")
    add("Client VmRSS with %d held again, a second round, MiB" % n, "tls_hold", "rss_kib", 1, 1 / 1024,
        "held_figures_again")
    add("Client VmHWM after the second round, MiB", "tls_hold", "hwm_kib", 1, 1 / 1024, "released_figures_again")
    add("Connections held (of %d)" % n, "tls_hold", "held")
    add("Connections that failed to open", "tls_hold", "failed")
    add("Seconds to open and bridge the %d, one after another" % n, "tls_hold", "open_secs", 2)
    for size in (64, 1200):
        key = "tls_udp_%d" % size
        add("udp %d B: datagrams/s, 16 in flight" % size, key, "per_sec")
        add("udp %d B: round trip p50, us" % size, key, "p50_us", 1)
        add("udp %d B: round trip p99, us" % size, key, "p99_us", 1)
        add("udp %d B: client CPU us per answered datagram" % size, key, "client_cpu_us_per_datagram", 1)
    return rows


def layer_rows(runs):
    """(label, {path: value}, digits) of the work connections' layers."""
    rows = []

    add = row_adder(runs, rows, LAYER_PATHS)

    for payload, what in (("random", "random payload"), ("repeating", "repeating payload")):
        for d, name in (("to_local", "to local"), ("from_local", "from local")):
            key = "layers_%s_%s" % (payload, d)
            add("One stream %s, %s, MiB/s (iperf3)" % (name, what), key, "mib_s")
            add("Client CPU s/GiB, one stream %s, %s" % (name, what), key, "client_cpu_per_gib", 2)
            add("Server CPU s/GiB, one stream %s, %s" % (name, what), key, "server_cpu_per_gib", 2)
    return rows


def engine_rows(runs):
    """(label, {path: value}, digits) of the GoAway and slow lookup figures."""
    rows = []
    for label, key, field, digits in (("GoAway to registered again, median, ms", "goaway_ms", "median", 1),
                                      ("GoAway to registered again, longest, ms", "goaway_ms", "max", 1),
                                      ("Download beside the lookup, MiB/s", "lookup_pause", "mib_per_sec", 0),
                                      ("Longest gap of the download while the lookup ran, ms", "lookup_pause",
                                       "gap_during_echo_ms", 1),
                                      ("Longest gap of the download overall, ms", "lookup_pause", "gap_max_ms", 1),
                                      ("The waiting user's connection, ms", "lookup_pause", "echo_ms", 0)):
        vals = {p: get(runs, key, p, field) for p in ENGINE_PATHS}
        vals = {p: v for p, v in vals.items() if v is not None}
        if vals:
            rows.append((label, vals, digits))
    return rows


def bandwidth_lines(runs):
    """The bandwidth limit's table: the rate reached against each limit."""
    per = runs.get("bandwidth", {})
    rows = [v for v in per.values() if isinstance(v, dict) and "error" not in v]
    if not rows:
        return []
    lines = ["", "## Bandwidth limit", "",
             "A tcp proxy limited by the client (`bandwidth_limit`, `bandwidth_limit_mode` \"client\") to a "
             "local service on 127.0.0.1: the limit's worth of T seconds each way, by 1 user or by 4 at once "
             "sharing the limit (an even share each), from the first byte sent to the last one received; "
             "work connections of their own and tcp_mux; one run each. Error: the rate reached against the "
             "limit (the bucket may start full, a tenth of a second's worth). Client CPU: the host's CPU "
             "time over the transfer's.", "",
             "| Limit | work conns | direction | users | reached, KiB/s | error | client CPU | secs |",
             "|---|---|---|---:|---:|---:|---:|---:|"]
    order = {"own": 0, "mux": 1, "to_local": 0, "from_local": 1}
    for v in sorted(rows, key=lambda v: (v["rate"], order[v["mode"]], order[v["direction"]], v["users"])):
        lines.append("| %s | %s | %s | %d | %.0f | %+.1f%% | %.1f%% | %.2f |" % (
            v["limit"], "tcp_mux" if v["mode"] == "mux" else "own", v["direction"].replace("_", " "),
            v["users"], v["bytes_per_s"] / 1024, v["error_pct"], 100 * v["client_cpu_share"], v["secs"]))
    return lines


def fmt(v, digits):
    if v is None:
        return "-"
    return ("%%.%df" % digits) % v


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "-"
    return "%.2f" % (a / b)


def targets(runs):
    """(target, met, what was measured)."""
    g = lambda key, path, field: get(runs, key, path, field)
    out = []
    for d, name in (("to_local", "to local"), ("from_local", "from local")):
        o, t, s = (g("one_" + d, p, "mib_s") for p in ("ours", "ours_tls", "ssh"))
        if o and s:
            out.append(("One stream %s, plain >= 2x ssh -R" % name, o >= 2 * s, "%.2fx" % (o / s)))
        if t and s:
            out.append(("One stream %s, TLS >= ssh -R" % name, t >= s, "%.2fx" % (t / s)))
    for key, name in (("one_to_local", "one stream to local"), ("one_from_local", "one stream from local"),
                      ("streams_to_32", "32 streams to local"), ("streams_from_32", "32 streams from local")):
        c = g(key, "ours", "client_cpu_per_gib")
        floor = relay_floor(runs, key) if key.startswith("one_") else None
        if c is not None:
            out.append(("Client CPU <= 0.5 s/GiB, plain, %s" % name, c <= 0.5, "%.2f s/GiB" % c +
                        (" (relay floor here %.2f)" % floor if floor is not None else "")))
    for d in ("to", "from"):
        f, a, one = (g("streams_%s_32" % d, "ours", "failed"), g("streams_%s_32" % d, "ours", "mib_s"),
                     g("streams_%s_1" % d, "ours", "mib_s"))
        if f is not None and a and one:
            out.append(("32 streams %s local: no failures, aggregate >= one stream" % d, f == 0 and a >= one,
                        "%d failed, %.0f vs %.0f MiB/s" % (f, a, one)))
    o, s = g("rr", "ours", "p50_us"), g("rr", "ssh", "p50_us")
    if o and s:
        out.append(("Latency p50 <= ssh -R", o <= s, "%.1f vs %.1f us" % (o, s)))
    c, f = g("cps", "ours", "per_sec"), g("cps", "ours", "failed")
    if c is not None:
        out.append((">= 4000 new connections/s, no failures", c >= 4000 and f == 0, "%.0f/s, %d failed" % (c, f)))
    for d, name in (("to_local", "to local"), ("from_local", "from local")):
        o, s = g("distance_25_" + d, "ours", "mib_s"), g("distance_25_" + d, "ssh", "mib_s")
        if o and s:
            out.append(("50 ms RTT, one stream %s >= ssh -R" % name, o >= s, "%.2fx" % (o / s)))
    for w in (32, 256):
        for path, name, aim in (("ours", "own", 4000), ("ours_mux", "tcp_mux", 6000)):
            c, f = g("mux_cps_%d" % w, path, "per_sec"), g("mux_cps_%d" % w, path, "failed")
            if c is not None:
                out.append((">= %d new connections/s with %s, %d at once, no failures" % (aim, name, w),
                            c >= aim and f == 0, "%.0f/s, %d failed" % (c, f)))
    for path, name in (("ours", "own"), ("ours_mux", "tcp_mux")):
        m = g("goaway_ms", path, "max")
        if m is not None:
            out.append(("GoAway to registered within 0.5 s, %s" % name, m <= 500, "%.0f ms at most" % m))
        gap, ok = g("lookup_pause", path, "gap_during_echo_ms"), g("lookup_pause", path, "echo_ok")
        if gap is not None:
            out.append(("No pause of a download for a 3 s lookup, %s" % name, gap <= 100 and bool(ok),
                        "longest gap %.0f ms, waiting user %s" % (gap, "served" if ok else "not served")))
    # The udp proxy's aims, on the client's own capacity (udpburst as the
    # server, every due frame in one write).
    for size, cpu_aim in ((64, 10), (1200, 15)):
        for users in (1, 32):
            k = "udp_burst_%d_%d" % (size, users)
            c, r = g(k, "ours", "client_cpu_us_per_datagram"), g(k, "ours", "per_sec")
            if c is not None and r is not None:
                out.append(("udp %d B, %d user%s, udpburst as the server: client CPU <= %d us per datagram%s"
                            % (size, users, "s" * (users > 1), cpu_aim, ", >= 100000 datagrams/s" * (size == 64)),
                            c <= cpu_aim and (size != 64 or r >= 100000), "%.1f us, %.0f/s" % (c, r)))
    r = g("idle_8", "ours", "rss_kib")
    if r:
        out.append(("8 idle plain tunnels <= 4 MiB RSS", r <= 4096, "%.2f MiB" % (r / 1024)))
    return out


def table(results):
    runs, m = results["runs"], results["machine"]
    lines = ["# Tunnel comparison", "",
             "%s, %d cores, Linux %s, measured in %.0f s%s. All on 127.0.0.1; ours = quenvale-frp through the "
             "Go loopback frp server (hashicorp yamux), ssh -R = OpenSSH with its default cipher; "
             "client = our C host or the ssh process, server = loopback server or sshd. "
             "One-stream and latency figures are the median of three rounds with the paths in turn; the others "
             "are one run each, the paths alternating. CPU s/GiB: CPU seconds of that process per GiB moved."
             % (m["date"], m["cores"], m["kernel"], results.get("elapsed_s", 0), " (quick run)" if m["quick"] else ""),
             ""]
    if "loadavg_start" in m and "loadavg_end" in m:
        lines += ["Load average (1, 5, 15 min) at the start %s, at the end %s." % (
            ", ".join("%.1f" % x for x in m["loadavg_start"]), ", ".join("%.1f" % x for x in m["loadavg_end"])), ""]
    main_rows = rows_of(runs)
    # A run of one section alone has no figures for the main table.
    if any(vals for _label, vals, _higher, _digits in main_rows):
        lines += ["| Figure | direct | ssh -R | ours | ours TLS | ours/direct | ours/ssh | TLS/direct | TLS/ssh |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for label, vals, _higher, digits in main_rows:
            d, s, o, t = (vals.get(p) for p in PATHS)
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label, fmt(d, digits), fmt(s, digits), fmt(o, digits), fmt(t, digits),
                ratio(o, d), ratio(o, s), ratio(t, d), ratio(t, s)))
    errors = [(k, p, v["error"]) for k, per in runs.items() for p, v in per.items()
              if isinstance(v, dict) and "error" in v]
    proxied = proxy_rows(runs)
    if proxied:
        lines += ["", "## Through an outbound proxy", "",
                  "Our tunnel (plain) reaching the loopback server directly, through tinyproxy (HTTP CONNECT) "
                  "and through microsocks (SOCKS5), each a proxy on 127.0.0.1; one run each.", "",
                  "| Figure | direct | via HTTP | via SOCKS5 | HTTP/direct | SOCKS5/direct |",
                  "|---|---:|---:|---:|---:|---:|"]
        for label, vals, digits in proxied:
            d, h, s5 = (vals.get(p) for p in ("ours", "ours_http", "ours_socks5"))
            lines.append("| %s | %s | %s | %s | %s | %s |" % (label, fmt(d, digits), fmt(h, digits),
                                                           fmt(s5, digits), ratio(h, d), ratio(s5, d)))
    mux = mux_rows(runs)
    if mux:
        nofile = m.get("nofile", {})
        lines += ["", "## Work connections: own connections and tcp_mux", "",
                  "Our tunnel with a TCP (and TLS) connection of its own per work connection (own) and with "
                  "`\"tcp_mux\": true`, work connections as yamux streams of the control connection, plain and "
                  "TLS, beside the direct path. New connections: connect, a 33-byte request (a mode byte and 32 "
                  "bytes, of which 32 are echoed), the service's close; one run each. Request/response: 1 KiB "
                  "echoed on one connection, alone and while a second connection of the same proxy downloads "
                  "from the local service without pause (the download's rate from the host's byte counter). "
                  "One stream: median of the rounds. Memory: a fresh host with one proxy; each user connection "
                  "echoes 16 bytes once so that it is bridged, then all stay idle; after they close, figures "
                  "are taken once the host's descriptors are back. Descriptor limit %s (soft) / %s (hard)%s."
                  % (nofile.get("soft", "-"), nofile.get("hard", "-"),
                     "" if nofile.get("enough", True) else ", **too low for the held connections**"), "",
                  "| Figure | direct | ssh -R | own | tcp_mux | own TLS | tcp_mux TLS | mux/own | TLS mux/own |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for label, vals, digits in mux:
            d, sh, o, x, t, tx = (vals.get(p) for p in MUX_PATHS)
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label, fmt(d, digits), fmt(sh, digits), fmt(o, digits), fmt(x, digits), fmt(t, digits),
                fmt(tx, digits), ratio(x, o), ratio(tx, t)))
    engine = engine_rows(runs)
    if engine:
        lines += ["", "## GoAway and a slow name server", "",
                  "GoAway: the loopback server sends a GoAway on every session (its control socket's `goaway`); "
                  "the time until it logs the proxy registered again, over several GoAways some seconds apart. "
                  "Slow name server: the tunnel's local service is a name whose lookups, after the first, take "
                  "3 s (a preloaded getaddrinfo); a download runs through the tunnel while a second user of "
                  "the same proxy connects and waits for that lookup; the longest gap between two reads of "
                  "the download.", "",
                  "| Figure | own | tcp_mux |", "|---|---:|---:|"]
        for label, vals, digits in engine:
            lines.append("| %s | %s | %s |" % (label, fmt(vals.get("ours"), digits), fmt(vals.get("ours_mux"), digits)))
    udp = udp_rows(runs)
    if udp:
        lines += ["", "## udp proxies", "",
                  "A UDP echo behind a udp proxy, reached directly and through our tunnel (plain and TLS). "
                  "Rate and round trips: each user socket keeps 16 datagrams in flight for the run. Loss: the "
                  "user sockets send in turn at a fixed rate whatever comes back; a datagram unanswered after "
                  "1 s counts as lost. The udpburst rows: the client's own capacity, with udpburst playing the "
                  "server and its users (the loopback server's pace left out), every frame that is due in one "
                  "TCP write or one frame a write. One run each.", "",
                  "| Figure | direct | ours | ours TLS | ours/direct | TLS/direct |",
                  "|---|---:|---:|---:|---:|---:|"]
        for label, vals, digits in udp:
            d, o, t = (vals.get(p) for p in ("direct", "ours", "ours_tls"))
            lines.append("| %s | %s | %s | %s | %s | %s |" % (label, fmt(d, digits), fmt(o, digits),
                                                           fmt(t, digits), ratio(o, d), ratio(t, d)))
    layers = layer_rows(runs)
    if layers:
        lines += ["", "## Work connections' encryption and compression", "",
                  "One proxy per column, each a fresh tunnel host against the plain loopback server, which "
                  "decodes the layers itself: plain, `\"use_encryption\": true` (AES-128-CFB), "
                  "`\"use_compression\": true` (snappy framing) and both. One stream each way with iperf3's "
                  "random payload (nothing to compress) and its repeating payload (`--repeating-payload`, "
                  "digits over and over); CPU s/GiB per GiB of the user's bytes; the median of the rounds "
                  "with the paths in turn.", "",
                  "| Figure | plain | encryption | compression | both | enc/plain | comp/plain | both/plain |",
                  "|---|---:|---:|---:|---:|---:|---:|---:|"]
        for label, vals, digits in layers:
            o, e, c, b = (vals.get(p) for p in LAYER_PATHS)
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                label, fmt(o, digits), fmt(e, digits), fmt(c, digits), fmt(b, digits), ratio(e, o), ratio(c, o),
                ratio(b, o)))
    lines += bandwidth_lines(runs)
    lines += tls_table(runs, m)
    lines += visitor_table(runs)
    met = targets(runs)
    if met:
        lines += ["", "## Targets", "", "| Target | met | measured |", "|---|---|---|"]
        for name, ok, what in met:
            lines.append("| %s | %s | %s |" % (name, "yes" if ok else "**no**", what))
    if errors:
        lines += ["", "## Failed measurements", ""]
        lines += ["- %s over %s: %s" % e for e in errors]
    if has_growth(runs):
        lines += ["", "![growth](tunnel-growth.png)"]
    lines.append("")
    return "\n".join(lines)


VISITOR_PATHS = ["direct", "ours", "ours_visitor", "ours_visitor_mux"]


def visitor_rows(runs):
    rows = []
    add = row_adder(runs, rows, VISITOR_PATHS)
    for d, name in (("to_local", "to local"), ("from_local", "from local")):
        add("One stream %s, MiB/s (iperf3)" % name, "visitor_one_" + d, "mib_s")
        add("Client CPU s/GiB, one stream %s" % name, "visitor_one_" + d, "client_cpu_per_gib", 2)
    for key in sorted(k for k in runs if k.startswith("visitor_cps_")):
        cps_rows(add, key, "%s at a time" % key.rsplit("_", 1)[1])
    return rows


def visitor_table(runs):
    """The "Secret proxies through visitors" section."""
    rows = visitor_rows(runs)
    if not rows:
        return []
    cols = [("direct", "direct"), ("ours", "tcp proxy"), ("ours_visitor", "stcp through a visitor"),
            ("ours_visitor_mux", "stcp through a visitor, tcp_mux")]
    lines = ["", "## Secret proxies through visitors", "",
             "An stcp proxy reached through a visitor: the user connects to the visitor's bind port, the "
             "visitor opens a connection to the server, the server asks the proxy's client for a work "
             "connection and joins the two (both clients in one tunnel host, so its CPU covers both ends), "
             "beside a plain tcp proxy of the same host kind and the direct path. New connections as in "
             "the tcp_mux section.", "",
             "| Figure | " + " | ".join(c[1] for c in cols) + " |", "|---|" + "---:|" * len(cols)]
    for label, vals, digits in rows:
        lines.append("| %s | %s |" % (label, " | ".join(fmt(vals.get(c[0]), digits) for c in cols)))
    return lines


def tls_table(runs, m):
    """The "TLS back ends" section: this build's back end beside the other
    build's (when measured), plain, direct and ssh -R."""
    rows = tls_rows(runs)
    if not rows:
        return []
    names = m.get("tls", {})
    this, other = names.get("ours_tls", "this build"), names.get("ours_tls_prev")
    prev = other is not None and any("ours_tls_prev" in vals for _label, vals, _digits in rows)
    cols = [("direct", "direct"), ("ssh", "ssh -R"), ("ours", "ours"), ("ours_tls", "ours TLS (%s)" % this)]
    if any("ours_tls_defaults" in vals for _label, vals, _digits in rows):
        cols.append(("ours_tls_defaults", "ours TLS (%s, without the system's OpenSSL configuration)" % this))
    if prev:
        cols.append(("ours_tls_prev", "ours TLS (%s)" % other))
    via_workers = next((v["workers"] for v in runs.get("tls_via_none", {}).values()
                        if isinstance(v, dict) and "workers" in v), "-")
    held = hold_count(runs, "tls_hold")
    heads = [c[1] for c in cols] + ["TLS/plain"] + (["%s/%s" % (other, this)] if prev else [])
    lines = ["", "## TLS back ends", "",
             "Our tunnel with TLS through this build (%s)%s, each a fresh host against the same TLS loopback "
             "server, beside the plain tunnel, the direct path and ssh -R. One stream: iperf3, the median of "
             "the rounds with the paths in turn; client CPU s/GiB: the tunnel host's (or ssh's) CPU seconds per "
             "GiB moved. New connections: as in the tcp_mux section (connect, a 33-byte request, the "
             "service's close), own work connections, with the CPU that the tunnel host and the loopback "
             "server (TLS or plain) spent per connection served; through the outbound proxies %s at once, "
             "each tunnel a host of its own reaching the server through tinyproxy or microsocks. Memory: a "
             "fresh host with one proxy while %s idle own work connections are held, as in the tcp_mux "
             "section. udp: one udp proxy to a UDP echo, one user socket with 16 datagrams in flight; client "
             "CPU per answered datagram (each crosses the client twice). One run each unless said."
             % (this, " and through a build of %s" % other if prev else "", via_workers, held), "",
             "| Figure | " + " | ".join(heads) + " |", "|---|" + "---:|" * len(heads)]
    for label, vals, digits in rows:
        cells = [fmt(vals.get(c[0]), digits) for c in cols]
        cells.append(ratio(vals.get("ours_tls"), vals.get("ours")))
        if prev:
            cells.append(ratio(vals.get("ours_tls_prev"), vals.get("ours_tls")))
        lines.append("| %s | %s |" % (label, " | ".join(cells)))
    return lines


def has_growth(runs):
    return any(get(runs, "streams_%s_%d" % (d, n), p, "mib_s") is not None
               for n in GROWTH for d in ("to", "from") for p in PATHS)


def growth_chart(results, out):
    runs = results["runs"]
    if not has_growth(runs):
        return False
    dat = os.path.join(out, "tunnel-growth.dat")
    with open(dat, "w") as f:
        f.write("# conns, then per path (direct ssh ours ours_tls): MiB/s to local, MiB/s from local,"
                " client CPU s/GiB (to, from), client peak RSS MiB (to, from)\n")
        for n in GROWTH:
            cols = [str(n)]
            for p in PATHS:
                for field, scale in (("mib_s", 1), ("client_cpu_per_gib", 1), ("client_rss_kib", 1 / 1024)):
                    for d in ("to", "from"):
                        v = get(runs, "streams_%s_%d" % (d, n), p, field)
                        cols.append("%.4f" % (v * scale) if v is not None else "NaN")
            f.write(" ".join(cols) + "\n")
    if not shutil.which("gnuplot"):
        return False
    # Column of (path index, field index 0..2, direction 0/1).
    col = lambda pi, fi, di: 2 + pi * 6 + fi * 2 + di
    colors = {"direct": "#444444", "ssh": "#d62728", "ours": "#1f77b4", "ours_tls": "#2ca02c"}
    names = {"direct": "direct", "ssh": "ssh -R", "ours": "ours", "ours_tls": "ours TLS"}

    def plot(fi, paths):
        parts = []
        for pi, p in enumerate(PATHS):
            if p not in paths:
                continue
            for di, dn in ((0, "to local"), (1, "from local")):
                parts.append("'%s' using 1:%d with linespoints lw 2 pt 7 dt %d lc rgb '%s' title '%s, %s'" % (
                    dat, col(pi, fi, di), 1 if di == 0 else 2, colors[p], names[p], dn))
        return "plot " + ", ".join(parts)

    gp = "\n".join([
        "set terminal pngcairo size 1500,480 font 'sans,10'",
        "set output '%s'" % os.path.join(out, "tunnel-growth.png"),
        "set multiplot layout 1,3 title 'Growth with concurrent connections (%s, %d cores)'" % (
            results["machine"]["date"], results["machine"]["cores"]),
        "set logscale x 2", "set xtics (1,4,8,16,32)", "set xlabel 'concurrent connections'", "set grid",
        "set key top left font ',8'",
        "set title 'Aggregate throughput'", "set ylabel 'MiB/s (log scale)'", "set logscale y",
        plot(0, PATHS),
        "unset logscale y", "set yrange [0:*]",
        "set title 'Client CPU per GiB moved'", "set ylabel 'CPU seconds / GiB'", "set key center left",
        plot(1, ["ssh", "ours", "ours_tls"]),
        "set title 'Client peak RSS'", "set ylabel 'MiB'", "set key top left",
        plot(2, ["ssh", "ours", "ours_tls"]),
        "unset multiplot", ""])
    r = subprocess.run(["gnuplot"], input=gp.encode(), capture_output=True, timeout=60)
    if r.returncode != 0:
        print("bench-tunnel: gnuplot failed: " + r.stderr.decode()[-400:])
    return r.returncode == 0


def write(results, out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "tunnel.json"), "w") as f:
        json.dump(results, f, indent=1, sort_keys=True)
    growth_chart(results, out)
    text = table(results)
    with open(os.path.join(out, "tunnel.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    # Rewrites the table and chart from a saved tunnel.json.
    import sys
    folder = sys.argv[1] if len(sys.argv) > 1 else "bench/results"
    with open(os.path.join(folder, "tunnel.json")) as f:
        write(json.load(f), folder)
