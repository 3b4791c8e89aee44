// stcp and sudp proxies: registered under the client's user and name with
// no public port. A visitor (another logged-in client) reaches one with a
// NewVisitorConn on a stream of its own, signed with the proxy's secret key;
// its bytes are piped to a work connection untouched, since any encryption
// or compression on them is the business of the two clients alone.
package main

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

// Refusal texts of secret proxies and visitor connections.
const (
	errSecretKeyEmpty = "secret key is empty"
	errVisitorRunID   = "no client is logged in with run id [%s]"
	errVisitorNoProxy = "proxy [%s] not found"
	errVisitorNotSecr = "proxy [%s] is not an stcp or sudp proxy"
	errVisitorSignKey = "invalid sign key for proxy [%s]"
	errVisitorUser    = "visitor user [%s] is not allowed to visit proxy [%s]"
)

// secretProxy is what an stcp or sudp proxy has beyond a tcp one.
type secretProxy struct {
	sk         string
	allowUsers []string // empty: only visitors with the proxy client's user
}

// allows tells whether a visitor logged in as user may visit a proxy
// whose client logged in as owner.
func (s *secretProxy) allows(user, owner string) bool {
	if len(s.allowUsers) == 0 {
		return user == owner
	}
	for _, u := range s.allowUsers {
		if u == "*" || u == user {
			return true
		}
	}
	return false
}

// registeredName is the name a secret proxy is registered (and visited)
// under: the client's user, a dot and the proxy name, or the proxy name
// alone when the client logged in without a user. tcp and udp proxies keep
// the name their client gave.
func registeredName(user, name string) string {
	if user == "" {
		return name
	}
	return user + "." + name
}

// addSecretProxy registers an stcp or sudp proxy; nothing listens for it.
func (srv *server) addSecretProxy(ctl *control, np *newProxyBody, opts workOptions) (*proxy, error) {
	key := registeredName(ctl.user, np.ProxyName)
	srv.mu.Lock()
	defer srv.mu.Unlock()
	if _, dup := srv.proxies[key]; dup {
		return nil, fmt.Errorf("proxy [%s] is already registered", key)
	}
	if srv.closed {
		return nil, errors.New("server is shutting down")
	}
	p := &proxy{srv: srv, ctl: ctl, name: np.ProxyName, key: key, opts: opts,
		secret: &secretProxy{sk: np.Sk, allowUsers: np.AllowUsers}}
	ctl.mu.Lock()
	if ctl.closed {
		ctl.mu.Unlock()
		return nil, errors.New("control closed")
	}
	ctl.proxies = append(ctl.proxies, p)
	ctl.mu.Unlock()
	srv.proxies[key] = p
	return p, nil
}

type visitorBody struct {
	RunID          string `json:"run_id"`
	ProxyName      string `json:"proxy_name"`
	SignKey        string `json:"sign_key"`
	Timestamp      int64  `json:"timestamp"`
	UseEncryption  bool   `json:"use_encryption"`
	UseCompression bool   `json:"use_compression"`
}

// checkVisitor returns the proxy a NewVisitorConn may visit and the
// visitor's user, or the text it is refused with.
func (srv *server) checkVisitor(body []byte, vb *visitorBody) (p *proxy, user, refusal string) {
	if err := json.Unmarshal(body, vb); err != nil {
		return nil, "", "invalid NewVisitorConn message: " + err.Error()
	}
	srv.mu.Lock()
	ctl := srv.controls[vb.RunID]
	p = srv.proxies[vb.ProxyName]
	srv.mu.Unlock()
	switch {
	case ctl == nil:
		return nil, "", fmt.Sprintf(errVisitorRunID, vb.RunID)
	case p == nil:
		return nil, ctl.user, fmt.Sprintf(errVisitorNoProxy, vb.ProxyName)
	case p.secret == nil:
		return nil, ctl.user, fmt.Sprintf(errVisitorNotSecr, vb.ProxyName)
	case vb.SignKey != authKey(p.secret.sk, vb.Timestamp):
		return nil, ctl.user, fmt.Sprintf(errVisitorSignKey, vb.ProxyName)
	case !p.secret.allows(ctl.user, p.ctl.user):
		return nil, ctl.user, fmt.Sprintf(errVisitorUser, ctl.user, vb.ProxyName)
	}
	return p, ctl.user, ""
}

// serveVisitor answers a NewVisitorConn and, when it is accepted, pipes
// the stream to a work connection of the proxy's client, asked for as for
// a tcp user. The stream is closed with a FIN when refused or done.
func (srv *server) serveVisitor(cc *clientConn, st *yamux.Stream, body []byte) {
	id := srv.nextID.Add(1)
	vc := &workConn{cc: cc, st: st}
	cc.bridges.Add(1)
	defer vc.finish()

	var vb visitorBody
	p, user, refusal := srv.checkVisitor(body, &vb)
	fields := []any{"conn", id, "client_conn", cc.id, "stream", st.StreamID(), "proxy_name", vb.ProxyName,
		"user", user, "ok", refusal == ""}
	if refusal != "" {
		fields = append(fields, "error", refusal)
	}
	srv.ev.emit("visitor_conn", append(fields, bodyFields(body)...)...)
	if refusal != "" {
		srv.stats.visitorRejected.Add(1)
		srv.ev.emit("visitor_rejected", "conn", id, "proxy_name", vb.ProxyName, "user", user, "error", refusal)
		_ = writePlain(st, typeNewVisitorConnResp, jsonText(map[string]string{"proxy_name": vb.ProxyName, "error": refusal}))
		return
	}
	srv.stats.visitorConns.Add(1)
	if err := writePlain(st, typeNewVisitorConnResp, jsonText(map[string]string{"proxy_name": vb.ProxyName, "error": ""})); err != nil {
		srv.ev.emit("visitor_conn_closed", "conn", id, "proxy_name", vb.ProxyName, "from_visitor", 0, "to_visitor", 0,
			"error", "NewVisitorConnResp not sent: "+err.Error())
		return
	}

	deadline := time.Now().Add(srv.cfg.workConnTimeout)
	for time.Now().Before(deadline) {
		wc, from := p.ctl.takeWork(deadline, "visitor")
		if wc == nil {
			break
		}
		if wc.cc.sess.IsClosed() {
			wc.finish()
			continue
		}
		msg := startWorkConn{ProxyName: p.name, SrcAddr: cc.remote.IP.String(), SrcPort: cc.remote.Port,
			DstAddr: cc.local.IP.String(), DstPort: cc.local.Port}
		if err := writePlain(wc.st, typeStartWorkConn, jsonText(msg)); err != nil {
			wc.finish()
			continue
		}
		srv.ev.emit("start_work_conn", "proxy", p.name, "conn", id, "work_conn", wc.cc.id, "from", from, "visitor", true)
		fromVisitor, toVisitor, err := srv.pipe(srv.piped.open(id, p.key), vc, wc)
		fields := []any{"conn", id, "proxy_name", vb.ProxyName, "from_visitor", fromVisitor, "to_visitor", toVisitor}
		if err != nil {
			fields = append(fields, "error", err)
		}
		srv.ev.emit("visitor_conn_closed", fields...)
		wc.finish()
		return
	}
	srv.ev.emit("visitor_conn_failed", "conn", id, "proxy_name", vb.ProxyName,
		"error", fmt.Sprintf("no work connection within %v", srv.cfg.workConnTimeout))
}

// Directions of a visitor connection, as named in events and queries.
const (
	fromVisitorDir = 0 // visitor stream to work stream
	toVisitorDir   = 1 // work stream to visitor stream
)

var pipeDirNames = [2]string{"from_visitor", "to_visitor"}

// pipe copies bytes both ways between a visitor stream and a work stream
// until both directions have ended. One side's FIN closes the other for
// writing and the other goes on until it ends too. An error on either side
// ends both with a FIN: this yamux has no way to reset a stream.
func (srv *server) pipe(rec *pipedConn, visitor, work *workConn) (fromVisitor, toVisitor int64, err error) {
	ends := [2]*workConn{visitor, work} // indexed by the direction reading from it
	var halfClosed [2]atomic.Bool       // ends[i] is closed for writing
	var counts [2]int64
	var once sync.Once
	aborted := make(chan struct{})
	abort := func(e error) {
		once.Do(func() {
			err = e
			close(aborted)
			visitor.st.Close()
			work.st.Close()
		})
	}
	var wg sync.WaitGroup
	for dir := range ends {
		wg.Add(1)
		go func(dir int) {
			defer wg.Done()
			src := &streamReader{wc: ends[dir], halfClosed: &halfClosed[dir], aborted: aborted}
			dst := ends[1-dir].st
			buf := make([]byte, 32*1024)
			for {
				n, rerr := src.Read(buf)
				if n > 0 {
					srv.piped.note(rec, dir, buf[:n])
					if _, werr := dst.Write(buf[:n]); werr != nil {
						abort(fmt.Errorf("%s: %w", pipeDirNames[dir], werr))
						return
					}
					counts[dir] += int64(n)
					srv.stats.visitorBytes.Add(int64(n))
				}
				switch {
				case rerr == nil:
					continue
				case errors.Is(rerr, errBridgeAborted):
				case errors.Is(rerr, io.EOF):
					halfClosed[1-dir].Store(true)
					dst.Close()
				default:
					abort(fmt.Errorf("%s: %w", pipeDirNames[dir], rerr))
				}
				return
			}
		}(dir)
	}
	wg.Wait()
	return counts[fromVisitorDir], counts[toVisitorDir], err
}

const (
	pipedKeep  = 1 << 20 // bytes kept of each direction of a visitor connection
	pipedConns = 32      // visitor connections kept, the newest
)

// pipedLog keeps the first bytes each way of the newest visitor
// connections, so that a test can ask whether some plaintext ever passed
// through the server.
type pipedLog struct {
	mu    sync.Mutex
	conns []*pipedConn // oldest first
}

type pipedConn struct {
	id    int64
	proxy string    // the registered name
	dirs  [2][]byte // by direction, at most pipedKeep bytes each
}

func (l *pipedLog) open(id int64, proxy string) *pipedConn {
	pc := &pipedConn{id: id, proxy: proxy}
	l.mu.Lock()
	defer l.mu.Unlock()
	if len(l.conns) >= pipedConns {
		l.conns = append(l.conns[:0], l.conns[len(l.conns)-pipedConns+1:]...)
	}
	l.conns = append(l.conns, pc)
	return pc
}

func (l *pipedLog) note(pc *pipedConn, dir int, p []byte) {
	l.mu.Lock()
	defer l.mu.Unlock()
	if room := pipedKeep - len(pc.dirs[dir]); room > 0 {
		if len(p) > room {
			p = p[:room]
		}
		pc.dirs[dir] = append(pc.dirs[dir], p...)
	}
}

type pipedMatch struct {
	Conn      int64  `json:"conn"`
	Proxy     string `json:"proxy"`
	Direction string `json:"direction"`
}

// find lists where needle appears in the bytes kept, and how many bytes
// were searched.
func (l *pipedLog) find(needle []byte) (matches []pipedMatch, searched int) {
	l.mu.Lock()
	defer l.mu.Unlock()
	matches = []pipedMatch{}
	for _, pc := range l.conns {
		for dir, b := range pc.dirs {
			searched += len(b)
			if bytes.Contains(b, needle) {
				matches = append(matches, pipedMatch{pc.id, pc.proxy, pipeDirNames[dir]})
			}
		}
	}
	return matches, searched
}
