// loopback-server: an frp server for tests, the demo and the benchmarks,
// on hashicorp yamux and Go's AES-CFB. It prints {"port":N,"control_port":M}
// first and runs until SIGTERM or SIGINT.
package main

import (
	"flag"
	"fmt"
	"net"
	"os"
	"os/signal"
	"syscall"
	"time"
)

func main() {
	os.Exit(run(os.Args[1:]))
}

func fail(format string, args ...any) int {
	fmt.Fprintf(os.Stderr, "loopback-server: "+format+"\n", args...)
	return 2
}

func run(args []string) int {
	fs := flag.NewFlagSet("loopback-server", flag.ContinueOnError)
	addr := fs.String("addr", "127.0.0.1:0", "listen address for frp clients (port 0: a free port)")
	token := fs.String("token", "", "the shared token")
	tlsDir := fs.String("tls-dir", "", "accept TLS with ca.pem, server.pem and server.key from this folder (made when missing)")
	tlsClientCA := fs.String("tls-client-ca", "", "require a client certificate that verifies against the CA certificates of this PEM file (with -tls-dir)")
	tlsMaxVersion := fs.String("tls-max-version", "", "the highest TLS version accepted: 1.2 or 1.3 (default 1.3)")
	keepalive := fs.Duration("keepalive", 30*time.Second, "yamux keepalive interval (0: none)")
	runID := fs.String("run-id", "", "assign this run id instead of the client's")
	rejectLogin := fs.String("reject-login", "", "refuse every login with this text")
	rejectProxy := fs.String("reject-proxy", "", "refuse every proxy with this text")
	noPong := fs.Bool("no-pong", false, "do not answer Pings")
	goAwayLogins := fs.Bool("goaway-logins", false, "send a GoAway on every session once its proxy is registered")
	ackDelay := fs.Duration("ack-delay", 0, "delay before acknowledging each new stream")
	controlDelay := fs.Duration("control-delay", 0, "hold back the rest of each frame written on control connections this long")
	events := fs.String("events", "", "append one JSON line per event to this file (-: stdout)")
	control := fs.String("control", "", "listen address for the control socket")
	workTimeout := fs.Duration("work-conn-timeout", 10*time.Second, "how long a user waits for a work connection")
	refillPool := fs.Bool("refill-pool", false, "ask for a new work connection whenever a user takes a pooled one, so the pool stays full")
	closeFinished := fs.Bool("close-finished", false, "close a work connection's session once its stream is done, instead of leaving that to the client")
	if err := fs.Parse(args); err != nil {
		return 2
	}
	if fs.NArg() > 0 {
		return fail("unexpected argument %q", fs.Arg(0))
	}
	if *keepalive < 0 || *ackDelay < 0 || *controlDelay < 0 || *workTimeout <= 0 {
		return fail("durations must not be negative")
	}

	cfg := config{token: *token, workConnTimeout: *workTimeout, refillPool: *refillPool, closeFinished: *closeFinished}
	if *tlsDir != "" {
		tc, err := loadTLS(*tlsDir)
		if err != nil {
			return fail("TLS files in %s: %v", *tlsDir, err)
		}
		if *tlsClientCA != "" {
			if err := requireClientCerts(tc, *tlsClientCA); err != nil {
				return fail("client CA: %v", err)
			}
		}
		if *tlsMaxVersion != "" {
			v, err := tlsVersion(*tlsMaxVersion)
			if err != nil {
				return fail("%v", err)
			}
			tc.MaxVersion = v
		}
		cfg.tls = tc
	} else if *tlsClientCA != "" || *tlsMaxVersion != "" {
		return fail("-tls-client-ca and -tls-max-version need -tls-dir")
	}
	ev, err := openEventLog(*events)
	if err != nil {
		return fail("event log: %v", err)
	}
	defer ev.close()
	sw := &switches{v: settings{rejectLogin: *rejectLogin, rejectProxy: *rejectProxy, runID: *runID,
		pong: !*noPong, goAwayLogins: *goAwayLogins, keepalive: *keepalive, ackDelay: *ackDelay, controlDelay: *controlDelay}}
	srv := newServer(cfg, sw, ev)

	ln, err := net.Listen("tcp", *addr)
	if err != nil {
		return fail("listen %s: %v", *addr, err)
	}
	controlPort := 0
	var ctlLn net.Listener
	if *control != "" {
		if ctlLn, err = net.Listen("tcp", *control); err != nil {
			ln.Close()
			return fail("control socket %s: %v", *control, err)
		}
		controlPort = ctlLn.Addr().(*net.TCPAddr).Port
	}

	sigs := make(chan os.Signal, 1)
	signal.Notify(sigs, syscall.SIGTERM, syscall.SIGINT)
	// The first line goes out before any event can be written to stdout.
	fmt.Printf("{\"port\":%d,\"control_port\":%d}\n", ln.Addr().(*net.TCPAddr).Port, controlPort)
	go srv.serve(ln)
	if ctlLn != nil {
		srv.addListener(ctlLn)
		go srv.serveControlSocket(ctlLn)
	}
	sig := <-sigs
	srv.ev.emit("shutdown", "signal", sig.String())
	srv.shutdown()
	return 0
}
