// tcp proxies: the public listener, work connections announced with
// NewWorkConn, and the bridge between a user's connection and a work
// stream, half-close passed on in both directions.
package main

import (
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"strconv"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

type proxy struct {
	srv    *server
	ctl    *control
	name   string // as the client named it
	key    string // the name it is registered under (the user prefixed for stcp/sudp)
	ln     net.Listener
	port   int
	udp    *udpState    // a udp proxy (ln is nil then)
	secret *secretProxy // an stcp or sudp proxy (no ln, no port)
	opts   workOptions
}

// workConn is a work stream announced with NewWorkConn and not yet used.
type workConn struct {
	cc *clientConn
	st *yamux.Stream
}

// addProxy listens for the proxy on 127.0.0.1:port (0: a free port).
func (srv *server) addProxy(ctl *control, name string, port int, opts workOptions) (*proxy, error) {
	srv.mu.Lock()
	defer srv.mu.Unlock()
	if _, dup := srv.proxies[name]; dup {
		return nil, fmt.Errorf("proxy [%s] is already registered", name)
	}
	if srv.closed {
		return nil, errors.New("server is shutting down")
	}
	ln, err := net.Listen("tcp", net.JoinHostPort("127.0.0.1", strconv.Itoa(port)))
	if err != nil {
		return nil, fmt.Errorf("port %d unavailable: %v", port, err)
	}
	p := &proxy{srv: srv, ctl: ctl, name: name, key: name, ln: ln, port: ln.Addr().(*net.TCPAddr).Port, opts: opts}
	ctl.mu.Lock()
	if ctl.closed {
		ctl.mu.Unlock()
		ln.Close()
		return nil, errors.New("control closed")
	}
	ctl.proxies = append(ctl.proxies, p)
	ctl.mu.Unlock()
	srv.proxies[name] = p
	srv.lns[ln] = true
	go p.serve()
	return p, nil
}

func (p *proxy) close() {
	p.srv.mu.Lock()
	if p.srv.proxies[p.key] == p {
		delete(p.srv.proxies, p.key)
	}
	p.srv.mu.Unlock()
	switch {
	case p.udp != nil:
		p.closeUDP()
	case p.ln != nil:
		p.srv.removeListener(p.ln)
	}
	p.srv.ev.emit("proxy_closed", "name", p.name, "remote_port", p.port)
}

func (p *proxy) serve() {
	for {
		c, err := p.ln.Accept()
		if err != nil {
			return
		}
		go p.serveUser(c.(*net.TCPConn))
	}
}

// newWorkConn checks a NewWorkConn and pools the stream for its control.
// Its event is written once the stream is in the pool (or refused), so a
// reader of the log never races the pool.
func (srv *server) newWorkConn(cc *clientConn, st *yamux.Stream, body []byte) {
	var wb keyedBody
	parsed := json.Unmarshal(body, &wb) == nil
	keyOK := parsed && wb.PrivilegeKey == authKey(srv.cfg.token, wb.Timestamp)
	srv.mu.Lock()
	ctl := srv.controls[wb.RunID]
	srv.mu.Unlock()
	wc := &workConn{cc: cc, st: st}
	cc.bridges.Add(1)
	var refusal []any
	switch {
	case !keyOK:
		refusal = []any{"bad_privilege_key", "message", "NewWorkConn", "conn", cc.id}
	case ctl == nil:
		refusal = []any{"unknown_run_id", "conn", cc.id, "run_id", wb.RunID}
	default:
		if err := ctl.addWork(wc); err != nil {
			refusal = []any{"work_conn_dropped", "conn", cc.id, "error", err}
		}
	}
	srv.ev.emit("new_work_conn", append([]any{"conn", cc.id, "key_ok", keyOK, "run_id_ok", ctl != nil,
		"pooled", refusal == nil}, bodyFields(body)...)...)
	if refusal != nil {
		srv.ev.emit(refusal[0].(string), refusal[1:]...)
		wc.finish()
	}
}

// finish closes the work stream; with closeFinished also its connection
// when nothing else runs on it. Otherwise the session stays until the
// client ends it.
func (wc *workConn) finish() {
	wc.st.Close()
	if wc.cc.bridges.Add(-1) == 0 && !wc.cc.control.Load() && wc.cc.closeFinished {
		wc.cc.sess.Close()
	}
}

type startWorkConn struct {
	ProxyName string `json:"proxy_name"`
	SrcAddr   string `json:"src_addr"`
	DstAddr   string `json:"dst_addr"`
	SrcPort   int    `json:"src_port"`
	DstPort   int    `json:"dst_port"`
	Error     string `json:"error"`
}

func (p *proxy) serveUser(user *net.TCPConn) {
	srv := p.srv
	id := srv.nextID.Add(1)
	if !srv.track(id, user) {
		return
	}
	defer srv.untrack(id)
	defer user.Close()
	_ = user.SetNoDelay(true)
	src := user.RemoteAddr().(*net.TCPAddr)
	dst := user.LocalAddr().(*net.TCPAddr)
	srv.ev.emit("user_conn", "proxy", p.name, "conn", id, "src_port", src.Port)

	deadline := time.Now().Add(srv.cfg.workConnTimeout)
	for time.Now().Before(deadline) {
		wc, from := p.ctl.takeWork(deadline, "user")
		if wc == nil {
			break
		}
		if wc.cc.sess.IsClosed() {
			wc.finish()
			continue
		}
		msg := startWorkConn{ProxyName: p.name, SrcAddr: src.IP.String(), DstAddr: dst.IP.String(),
			SrcPort: src.Port, DstPort: dst.Port}
		if err := writePlain(wc.st, typeStartWorkConn, jsonText(msg)); err != nil {
			wc.finish()
			continue
		}
		srv.ev.emit("start_work_conn", append([]any{"proxy", p.name, "conn", id, "work_conn", wc.cc.id, "from", from}, p.layerFields()...)...)
		var wire wireCounts
		toUser, fromUser, err := bridge(user, wc, p.opts, srv.cfg.token, &wire, srv.sw.get().corruptWork)
		fields := []any{"proxy", p.name, "conn", id, "to_user", toUser, "from_user", fromUser}
		if p.opts.layered() {
			fields = append(fields, "wire_from_client", wire.fromClient.Load(), "wire_to_client", wire.toClient.Load())
		}
		if err != nil {
			fields = append(fields, "error", err)
		}
		srv.ev.emit("user_conn_closed", fields...)
		wc.finish()
		return
	}
	srv.ev.emit("user_conn_failed", "proxy", p.name, "conn", id,
		"error", fmt.Sprintf("no work connection within %v", srv.cfg.workConnTimeout))
}

// layerFields are the event fields for a work connection's layers (none
// for a proxy without them), counted in the stats as well.
func (p *proxy) layerFields() []any {
	var f []any
	if p.opts.encrypt {
		p.srv.stats.encryptedWorkConns.Add(1)
		f = append(f, "encryption", true)
	}
	if p.opts.compress {
		p.srv.stats.compressedWorkConns.Add(1)
		f = append(f, "compression", true)
	}
	return f
}

var (
	errBridgeAborted = errors.New("the bridge was aborted")
	errNoStreamFIN   = errors.New("the work connection ended without the stream's FIN")
)

// streamReader reads a work stream up to the client's FIN. hashicorp yamux
// also reports EOF once our own side is closed and the receive buffer is
// empty; then it waits for more until the FIN, the session's end or an
// abort.
type streamReader struct {
	wc         *workConn
	halfClosed *atomic.Bool // set before the stream is closed for writing
	aborted    <-chan struct{}
}

func (r *streamReader) Read(p []byte) (int, error) {
	st, watch, sess := r.wc.st, r.wc.cc.watch, r.wc.cc.sess
	for {
		tick := watch.progress()
		n, err := st.Read(p)
		if n > 0 || err == nil {
			return n, nil
		}
		if !errors.Is(err, io.EOF) {
			return 0, err
		}
		ended := watch.remoteEnded(st.StreamID())
		if !ended && sess.IsClosed() {
			// yamux ends the streams of a dead session with EOF: without
			// the stream's FIN this is an abort.
			return 0, errNoStreamFIN
		}
		if r.halfClosed.Load() && !ended {
			select {
			case <-tick:
				continue
			case <-sess.CloseChan():
				continue
			case <-r.aborted:
				return 0, errBridgeAborted
			}
		}
		return 0, io.EOF
	}
}

// bridge copies both ways until both directions have ended: the user's
// end of input closes the stream for writing (a FIN to the client), the
// client's FIN shuts down writing on the user's socket, and each side goes
// on sending until it ends too. An error on either side, a reset stream or
// a work connection that ends without the stream's FIN ends both, the
// user's connection with a reset. The proxy's layers (opts) sit between
// the stream and the user; the counts are the user's bytes, wire counts
// the layered bytes in the stream (with corrupt, those to the client are
// spoilt).
func bridge(user *net.TCPConn, wc *workConn, opts workOptions, token string, wire *wireCounts, corrupt bool) (toUser, fromUser int64, err error) {
	st := wc.st
	var once sync.Once
	var firstErr error
	aborted := make(chan struct{})
	abort := func(e error) {
		once.Do(func() {
			firstErr = e
			close(aborted)
			_ = user.SetLinger(0)
			user.Close()
			st.Close()
		})
	}
	var halfClosed atomic.Bool // set before the stream is closed for writing
	var src io.Reader = &streamReader{wc: wc, halfClosed: &halfClosed, aborted: aborted}
	var dst io.Writer = st
	if opts.layered() {
		l, lerr := newWorkLayers(wireReader{src, &wire.fromClient},
			wireWriter{st, &wire.toClient, corrupt}, opts, cipherKey(token))
		if lerr != nil {
			abort(lerr)
			return 0, 0, firstErr
		}
		src, dst = l, l
	}
	var wg sync.WaitGroup
	wg.Add(2)
	go func() {
		defer wg.Done()
		var n int64
		var err error
		if opts.layered() {
			n, err = copyBursts(dst, user)
		} else {
			n, err = io.Copy(st, user)
		}
		fromUser = n
		if err != nil {
			abort(fmt.Errorf("user to client: %w", err))
			return
		}
		halfClosed.Store(true)
		st.Close()
	}()
	go func() {
		defer wg.Done()
		buf := make([]byte, 32*1024)
		for {
			n, err := src.Read(buf)
			if n > 0 {
				if _, werr := user.Write(buf[:n]); werr != nil {
					abort(fmt.Errorf("client to user: %w", werr))
					return
				}
				toUser += int64(n)
			}
			if err == nil {
				continue
			}
			if errors.Is(err, errBridgeAborted) {
				return
			}
			if !errors.Is(err, io.EOF) {
				abort(fmt.Errorf("client to user: %w", err))
				return
			}
			_ = user.CloseWrite()
			return
		}
	}()
	wg.Wait()
	return toUser, fromUser, firstErr
}

// copyBursts copies src to dst one read at a time, so every burst from the
// user goes out (through the layers' flush) as it came.
func copyBursts(dst io.Writer, src io.Reader) (int64, error) {
	buf := make([]byte, 32*1024)
	var total int64
	for {
		n, err := src.Read(buf)
		if n > 0 {
			if _, werr := dst.Write(buf[:n]); werr != nil {
				return total, werr
			}
			total += int64(n)
		}
		if errors.Is(err, io.EOF) {
			return total, nil
		}
		if err != nil {
			return total, err
		}
	}
}
