"""Tables of a distance benchmark run: writes distance.md and distance.json;
`python3 bench/distance/report.py bench/results` redraws them from the JSON."""
import json
import os


def fmt(v, digits=1):
    return "-" if v is None else ("%%.%df" % digits) % v


def link_lines(results):
    link, clean = results["link"], results["phases"].get("clean", {})
    loss = results["phases"].get("loss", {})
    p = clean.get("ping", {})
    direct = clean.get("conn", {}).get("direct", {})
    after = clean.get("ping_after", {})
    loaded = [clean.get("tput", {}).get(d, {}).get("direct", {}).get("loaded_rtt_ms") for d in ("to_local",
                                                                                               "from_local")]
    lines = ["Link: %s; %d ms each way set. Measured: ping RTT median %s ms (min %s, max %s, %d pings; "
             "%s ms after the clean phase; %s / %s ms while the direct stream runs to / from local), "
             "TCP connect across the link (direct path) p50 %s ms."
             % (link["how"], link["delay_ms_each_way"], fmt(p.get("median_ms"), 2), fmt(p.get("min_ms"), 2),
                fmt(p.get("max_ms"), 2), p.get("received", 0), fmt(after.get("median_ms"), 2),
                fmt(loaded[0], 2), fmt(loaded[1], 2), fmt(direct.get("connect_p50_ms"), 2))]
    if loss:
        lp, pd, dr = loss.get("ping", {}), loss.get("ping_drops", {}), loss.get("drops", {})
        each = "; ".join("towards %s %d of %d (%.2f%%)" % (side[-1].upper(), v[1], v[0], 100.0 * v[1] / v[0] if v[0]
                                                            else 0) for side, v in sorted(dr.items()))
        lines.append("Loss phase: nftables in each namespace drops `numgen random mod 100 < %d` of the packets "
                     "that arrive from the link. Check: %d of %d pings lost (%.1f%%; a round trip crosses a "
                     "filter twice), the filters dropped %d of %d packets meanwhile; over the whole phase %s."
                     % (link["loss_pct_each_way"], lp.get("sent", 0) - lp.get("received", 0), lp.get("sent", 0),
                        lp.get("loss_pct", 0), sum(v[1] for v in pd.values()), sum(v[0] for v in pd.values()),
                        each))
    return lines


def conn_table(results):
    ph, labels = results["phases"], results["labels"]
    lines = ["| New connection: connect, 64-byte echo, close | p50 ms | p90 ms | p50 RTTs | p90 RTTs | failed "
             "| 1% loss: p50 ms | p90 ms | p50 RTTs | p90 RTTs | failed |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for key in results["conn_order"]:
        cells = [labels[key]]
        for phase in ("clean", "loss"):
            g = ph.get(phase, {}).get("conn", {}).get(key, {})
            cells += [fmt(g.get("p50_ms")), fmt(g.get("p90_ms")), fmt(g.get("p50_rtts"), 2),
                      fmt(g.get("p90_rtts"), 2), str(g.get("failed", "-"))]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def tput_table(results):
    ph, labels = results["phases"], results["labels"]
    lines = ["| One stream, MiB/s (TCP segments retransmitted) | to local | from local | 1% loss: to local "
             "| from local |", "|---|---:|---:|---:|---:|"]
    for key in results["tput_order"]:
        cells = [labels[key]]
        for phase in ("clean", "loss"):
            for d in ("to_local", "from_local"):
                v = ph.get(phase, {}).get("tput", {}).get(d, {}).get(key, {})
                cells.append("%s (%s)" % (fmt(v["mib_s"]), v.get("retrans_segs", "-")) if "mib_s" in v else
                             "failed" if "error" in v else "-")
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def table(results):
    m = results["machine"]
    lines = ["# Distance: %d ms each way" % results["link"]["delay_ms_each_way"], "",
             "%s, %d cores, Linux %s, measured in %.0f s%s. Two network namespaces: A holds the frp server "
             "(Go loopback server), sshd and the user; B holds our client (the flat-interface host), the ssh -R "
             "client and the local services. direct = the user straight to the local service across the link. "
             "Rows of ours are labelled by the configuration asked for (\"tcp_mux\", \"pool_count\"); a client "
             "that does not act on a key measures its default. New connections go one after another, %g ms "
             "apart, each path's after one untimed one; RTTs: the time divided by the measured ping RTT of the "
             "clean link. One stream: iperf3 for %s s, with the TCP segments retransmitted in both namespaces."
             % (m["date"], m["cores"], m["kernel"], results.get("elapsed_s", 0), " (quick run)" if m["quick"] else "",
                results.get("gap_ms", 100), results.get("stream_secs", "-")),
             ""]
    for para in link_lines(results):
        lines += [para, ""]
    lines += conn_table(results) + [""] + tput_table(results)
    errors = []
    for phase, P in results["phases"].items():
        for key, g in P.get("conn", {}).items():
            errors += ["%s, new connections over %s: %s" % (phase, key, e) for e in g.get("errors", [])[:2]]
        for d, per in P.get("tput", {}).items():
            errors += ["%s, %s over %s: %s" % (phase, d, k, v["error"]) for k, v in per.items() if "error" in v]
    if errors:
        lines += ["", "## Failed measurements", ""] + ["- " + e for e in errors]
    return "\n".join(lines) + "\n"


def write(results, out):
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "distance.json"), "w") as f:
        json.dump(results, f, indent=1, sort_keys=True)
    text = table(results)
    with open(os.path.join(out, "distance.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    import sys
    folder = sys.argv[1] if len(sys.argv) > 1 else "bench/results"
    with open(os.path.join(folder, "distance.json")) as f:
        write(json.load(f), folder)
