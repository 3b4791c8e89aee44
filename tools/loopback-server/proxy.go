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
	srv  *server
	ctl  *control
	name string
	ln   net.Listener
	port int
	udp  *udpState // a udp proxy (ln is nil then)
}

// workConn is a work stream announced with NewWorkConn and not yet used.
type workConn struct {
	cc *clientConn
	st *yamux.Stream
}

// addProxy listens for the proxy on 127.0.0.1:port (0: a free port).
func (srv *server) addProxy(ctl *control, name string, port int) (*proxy, error) {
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
	p := &proxy{srv: srv, ctl: ctl, name: name, ln: ln, port: ln.Addr().(*net.TCPAddr).Port}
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
	if p.srv.proxies[p.name] == p {
		delete(p.srv.proxies, p.name)
	}
	p.srv.mu.Unlock()
	if p.udp != nil {
		p.closeUDP()
	} else {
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
		srv.ev.emit("start_work_conn", "proxy", p.name, "conn", id, "work_conn", wc.cc.id, "from", from)
		toUser, fromUser, err := bridge(user, wc)
		fields := []any{"proxy", p.name, "conn", id, "to_user", toUser, "from_user", fromUser}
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

// bridge copies both ways until both directions have ended: the user's
// end of input closes the stream for writing (a FIN to the client), the
// client's FIN shuts down writing on the user's socket, and each side goes
// on sending until it ends too. An error on either side, a reset stream or
// a work connection that ends without the stream's FIN ends both, the
// user's connection with a reset.
func bridge(user *net.TCPConn, wc *workConn) (toUser, fromUser int64, err error) {
	st, watch := wc.st, wc.cc.watch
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
	var wg sync.WaitGroup
	wg.Add(2)
	go func() {
		defer wg.Done()
		n, err := io.Copy(st, user)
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
			tick := watch.progress()
			n, err := st.Read(buf)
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
			if !errors.Is(err, io.EOF) {
				abort(fmt.Errorf("client to user: %w", err))
				return
			}
			ended := watch.remoteEnded(st.StreamID())
			if !ended && wc.cc.sess.IsClosed() {
				// yamux ends the streams of a dead session with EOF: without
				// the stream's FIN this is an abort, and the user is reset.
				abort(errors.New("client to user: the work connection ended without the stream's FIN"))
				return
			}
			if halfClosed.Load() && !ended {
				// EOF only because our side is closed: wait for more.
				select {
				case <-tick:
					continue
				case <-wc.cc.sess.CloseChan():
					continue
				case <-aborted:
					return
				}
			}
			_ = user.CloseWrite()
			return
		}
	}()
	wg.Wait()
	return toUser, fromUser, firstErr
}
