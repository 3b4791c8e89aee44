// The server: accepts client connections (plain, or TLS after the 0x17
// marker), runs a yamux server session on each, and hands every stream to
// the control or work-connection code by its first message.
package main

import (
	"crypto/tls"
	"encoding/json"
	"io"
	"net"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

const (
	tlsMarker        = 0x17
	maxStreamWindow  = 6 * 1024 * 1024 // what production servers allow a stream
	firstByteTimeout = 10 * time.Second
	firstMsgTimeout  = 10 * time.Second
	handshakeTimeout = 10 * time.Second
)

type config struct {
	token           string
	tls             *tls.Config // nil: a TLS marker is refused
	workConnTimeout time.Duration
	// refillPool: a pooled work connection that a user takes is replaced
	// at once with a ReqWorkConn, so that the pool stays full.
	refillPool bool
	// closeFinished: a work connection's session is closed by the server
	// once its stream is done. Without it the session is left to the
	// client, which opened it, as servers on hashicorp yamux do: it ends
	// when the client ends its connection.
	closeFinished bool
}

// serverStats are counters for the control socket's "stats".
type serverStats struct {
	newProxy            atomic.Int64 // NewProxy messages received
	proxiesRegistered   atomic.Int64 // of them accepted
	closeProxy          atomic.Int64 // CloseProxy messages received
	proxiesClosedByName atomic.Int64 // of them that closed a proxy
	encryptedWorkConns  atomic.Int64 // work connections started with use_encryption
	compressedWorkConns atomic.Int64 // work connections started with use_compression
	visitorConns        atomic.Int64 // NewVisitorConn accepted
	visitorRejected     atomic.Int64 // NewVisitorConn refused
	visitorBytes        atomic.Int64 // bytes piped between visitors and work connections, both ways
}

type server struct {
	cfg    config
	sw     *switches
	ev     *eventLog
	nextID atomic.Int64
	stats  serverStats

	mu       sync.Mutex
	closed   bool
	conns    map[int64]*net.TCPConn // every client and user connection
	sessions map[int64]*clientConn  // every yamux session
	controls map[string]*control    // logged-in controls by run id
	proxies  map[string]*proxy      // registered proxies by name
	lns      map[net.Listener]bool  // listeners to close at shutdown
	// newProxyBodies holds every NewProxy body as received, by the proxy
	// name it gives, oldest first.
	newProxyBodies map[string][]json.RawMessage

	piped pipedLog // what visitor connections carried, for piped-contains
}

// clientConn is one connection from a client with its yamux session.
type clientConn struct {
	id       int64
	remote   *net.TCPAddr // the client's end of the connection
	local    *net.TCPAddr // ours
	sess     *yamux.Session
	watch    *frameWatcher
	control  atomic.Bool  // it carries a control stream
	bridges  atomic.Int32 // work streams still bridging on it
	goneAway atomic.Bool  // a GoAway was sent on it
	// closeFinished: the server closes the session once its last work
	// stream is done (config.closeFinished).
	closeFinished bool
}

func newServer(cfg config, sw *switches, ev *eventLog) *server {
	return &server{cfg: cfg, sw: sw, ev: ev,
		conns: map[int64]*net.TCPConn{}, sessions: map[int64]*clientConn{},
		controls: map[string]*control{}, proxies: map[string]*proxy{}, lns: map[net.Listener]bool{},
		newProxyBodies: map[string][]json.RawMessage{}}
}

// track records a connection for drop and shutdown; false when the server
// is closing (the connection is then closed).
func (srv *server) track(id int64, c *net.TCPConn) bool {
	srv.mu.Lock()
	defer srv.mu.Unlock()
	if srv.closed {
		c.Close()
		return false
	}
	srv.conns[id] = c
	return true
}

func (srv *server) untrack(id int64) {
	srv.mu.Lock()
	delete(srv.conns, id)
	srv.mu.Unlock()
}

func (srv *server) addListener(ln net.Listener) bool {
	srv.mu.Lock()
	defer srv.mu.Unlock()
	if srv.closed {
		ln.Close()
		return false
	}
	srv.lns[ln] = true
	return true
}

func (srv *server) removeListener(ln net.Listener) {
	srv.mu.Lock()
	delete(srv.lns, ln)
	srv.mu.Unlock()
	ln.Close()
}

// serve accepts client connections on ln until it is closed.
func (srv *server) serve(ln net.Listener) {
	if !srv.addListener(ln) {
		return
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go srv.serveConn(c.(*net.TCPConn))
	}
}

func (srv *server) serveConn(raw *net.TCPConn) {
	id := srv.nextID.Add(1)
	if !srv.track(id, raw) {
		return
	}
	defer srv.untrack(id)
	defer raw.Close()
	_ = raw.SetNoDelay(true)

	first := make([]byte, 1)
	_ = raw.SetReadDeadline(time.Now().Add(firstByteTimeout))
	if _, err := io.ReadFull(raw, first); err != nil {
		srv.ev.emit("conn_failed", "conn", id, "error", "no first byte: "+err.Error())
		return
	}
	_ = raw.SetReadDeadline(time.Time{})
	var conn net.Conn = &prefixConn{Conn: raw, first: first}
	isTLS := first[0] == tlsMarker
	clientCert, tlsVersionName := "", "" // the client certificate's common name, the version
	tlsResumed := false                  // the handshake resumed an earlier session
	if isTLS {
		if srv.cfg.tls == nil {
			srv.ev.emit("tls_refused", "conn", id, "error", "TLS marker on a server without -tls-dir")
			return
		}
		tc := tls.Server(raw, srv.cfg.tls)
		_ = raw.SetDeadline(time.Now().Add(handshakeTimeout))
		if err := tc.Handshake(); err != nil {
			srv.ev.emit("tls_failed", "conn", id, "error", err)
			return
		}
		_ = raw.SetDeadline(time.Time{})
		conn = tc
		if st := tc.ConnectionState(); len(st.PeerCertificates) > 0 {
			clientCert = st.PeerCertificates[0].Subject.CommonName
		}
		tlsVersionName = tlsVersionText(tc.ConnectionState().Version)
		tlsResumed = tc.ConnectionState().DidResume
	}
	srv.ev.emit("conn", "conn", id, "tls", isTLS, "tls_version", tlsVersionName, "tls_resumed", tlsResumed,
		"client_cert", clientCert, "remote", raw.RemoteAddr().String())

	cc := &clientConn{id: id, closeFinished: srv.cfg.closeFinished,
		remote: raw.RemoteAddr().(*net.TCPAddr), local: raw.LocalAddr().(*net.TCPAddr)}
	// Only frames on a connection that carries a control stream are held.
	hold := func() time.Duration {
		if !cc.control.Load() {
			return 0
		}
		return srv.sw.get().controlDelay
	}
	note := func(event string, n int64, d time.Duration) {
		srv.ev.emit(event, "conn", id, "n", n, "hold_ms", d.Milliseconds())
	}
	watch := newFrameWatcher(newHoldConn(conn, hold, note))
	ycfg := yamux.DefaultConfig()
	ycfg.MaxStreamWindowSize = maxStreamWindow
	ycfg.EnableKeepAlive = false // keepalive below follows the runtime switch
	ycfg.LogOutput = &yamuxLog{ev: srv.ev, conn: id}
	sess, err := yamux.Server(watch, ycfg)
	if err != nil {
		srv.ev.emit("conn_failed", "conn", id, "error", err)
		return
	}
	cc.sess, cc.watch = sess, watch
	srv.mu.Lock()
	srv.sessions[id] = cc
	srv.mu.Unlock()
	defer func() {
		srv.mu.Lock()
		delete(srv.sessions, id)
		srv.mu.Unlock()
	}()
	defer sess.Close()

	go srv.keepalive(cc)
	srv.acceptStreams(cc)
	srv.ev.emit("conn_closed", "conn", id, "control", cc.control.Load())
}

// yamuxLog turns yamux's own log lines (protocol errors, frames for
// unknown streams) into events of the connection.
type yamuxLog struct {
	ev   *eventLog
	conn int64
}

func (l *yamuxLog) Write(p []byte) (int, error) {
	l.ev.emit("yamux_log", "conn", l.conn, "text", strings.TrimSpace(string(p)))
	return len(p), nil
}

// acceptStreams accepts each stream once the ACK delay has passed since its
// SYN arrived (AcceptStream is what sends the ACK).
func (srv *server) acceptStreams(cc *clientConn) {
	for {
		select {
		case at := <-cc.watch.syns:
			if d := srv.sw.get().ackDelay; d > 0 {
				select {
				case <-time.After(time.Until(at.Add(d))):
				case <-cc.sess.CloseChan():
					return
				}
			}
		case <-cc.sess.CloseChan():
			return
		}
		st, err := cc.sess.AcceptStream()
		if err != nil {
			return
		}
		go srv.serveStream(cc, st)
	}
}

// keepalive pings the session at the current keepalive interval and drops
// it when a ping goes unanswered (yamux waits 10 s for the answer).
func (srv *server) keepalive(cc *clientConn) {
	last := time.Now()
	for {
		select {
		case <-time.After(200 * time.Millisecond):
		case <-cc.sess.CloseChan():
			return
		}
		d := srv.sw.get().keepalive
		if d <= 0 || time.Since(last) < d {
			continue
		}
		rtt, err := cc.sess.Ping()
		last = time.Now()
		if cc.sess.IsClosed() {
			return
		}
		if err != nil {
			srv.ev.emit("keepalive_failed", "conn", cc.id, "control", cc.control.Load(), "error", err)
			cc.sess.Close()
			return
		}
		srv.ev.emit("keepalive", "conn", cc.id, "control", cc.control.Load(), "rtt_us", rtt.Microseconds())
	}
}

// serveStream reads a stream's first message: a Login makes it a control
// stream, a NewWorkConn a work connection, a NewVisitorConn a visitor
// connection to an stcp or sudp proxy.
func (srv *server) serveStream(cc *clientConn, st *yamux.Stream) {
	_ = st.SetReadDeadline(time.Now().Add(firstMsgTimeout))
	typ, body, err := readMsg(st)
	_ = st.SetReadDeadline(time.Time{})
	if err != nil {
		srv.ev.emit("stream_failed", "conn", cc.id, "stream", st.StreamID(), "error", err)
		st.Close()
		return
	}
	switch typ {
	case typeLogin:
		cc.control.Store(true)
		srv.serveControl(cc, st, body)
	case typeNewWorkConn:
		srv.newWorkConn(cc, st, body)
	case typeNewVisitorConn:
		srv.serveVisitor(cc, st, body)
	default:
		srv.ev.emit("unexpected_message", append([]any{"conn", cc.id, "type", string(rune(typ))}, bodyFields(body)...)...)
		st.Close()
	}
}

// goAway sends a GoAway on every session.
func (srv *server) goAway() {
	srv.mu.Lock()
	list := make([]*clientConn, 0, len(srv.sessions))
	for _, cc := range srv.sessions {
		list = append(list, cc)
	}
	srv.mu.Unlock()
	for _, cc := range list {
		cc.goneAway.Store(true)
		_ = cc.sess.GoAway()
	}
	srv.ev.emit("goaway", "sessions", len(list))
}

// closeControlStreams ends every control stream with a FIN and leaves its
// session and connection open, as a server whose control ends before its
// muxer does; the client ends them, or a new login with the run id does.
func (srv *server) closeControlStreams() {
	srv.mu.Lock()
	list := make([]*control, 0, len(srv.controls))
	for _, ctl := range srv.controls {
		list = append(list, ctl)
	}
	srv.mu.Unlock()
	for _, ctl := range list {
		ctl.finSent.Store(true)
		_ = ctl.st.Close()
	}
	srv.ev.emit("close_control", "controls", len(list))
}

// drop closes every client and user connection, with a FIN or (rst) with
// a reset.
func (srv *server) drop(rst bool) {
	// Client connections go first: a user connection closed before them
	// would end its work stream with a FIN on a session still alive, and
	// the client would take the cut for a clean end.
	srv.mu.Lock()
	list := make([]*net.TCPConn, 0, len(srv.conns))
	for id, c := range srv.conns {
		if _, client := srv.sessions[id]; client {
			list = append(list, c)
		}
	}
	for id, c := range srv.conns {
		if _, client := srv.sessions[id]; !client {
			list = append(list, c)
		}
	}
	srv.mu.Unlock()
	for _, c := range list {
		if rst {
			_ = c.SetLinger(0)
		}
		c.Close()
	}
	mode := "fin"
	if rst {
		mode = "rst"
	}
	srv.ev.emit("drop", "mode", mode, "conns", len(list))
}

// shutdown closes every listener, session and connection.
func (srv *server) shutdown() {
	srv.mu.Lock()
	srv.closed = true
	lns := srv.lns
	srv.lns = map[net.Listener]bool{}
	conns := srv.conns
	srv.conns = map[int64]*net.TCPConn{}
	sessions := make([]*yamux.Session, 0, len(srv.sessions))
	for _, cc := range srv.sessions {
		sessions = append(sessions, cc.sess)
	}
	srv.mu.Unlock()
	for ln := range lns {
		ln.Close()
	}
	for _, sess := range sessions {
		sess.Close()
	}
	for _, c := range conns {
		c.Close()
	}
}
