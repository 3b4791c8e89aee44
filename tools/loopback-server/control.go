// The control stream: Login checked and answered in clear, then both
// directions AES-128-CFB, NewProxy, Ping and the work-connection requests.
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

const (
	serverVersion = "quenvale-loopback"
	maxPool       = 64  // ReqWorkConn sent for a Login's pool_count at most
	maxIdle       = 256 // idle work connections kept per control
	writeTimeout  = 10 * time.Second
)

type loginBody struct {
	Version      string `json:"version"`
	Hostname     string `json:"hostname"`
	Os           string `json:"os"`
	Arch         string `json:"arch"`
	User         string `json:"user"`
	PrivilegeKey string `json:"privilege_key"`
	Timestamp    int64  `json:"timestamp"`
	RunID        string `json:"run_id"`
	PoolCount    int    `json:"pool_count"`
}

type keyedBody struct {
	RunID        string `json:"run_id"`
	PrivilegeKey string `json:"privilege_key"`
	Timestamp    int64  `json:"timestamp"`
}

// control is one logged-in client.
type control struct {
	srv       *server
	cc        *clientConn
	st        *yamux.Stream
	runID     string
	user      string // the Login's user: the prefix of its stcp/sudp names, a visitor's identity
	poolCount int

	wmu    sync.Mutex // one message at a time through the write cipher
	enc    cipher.Stream
	iv     []byte
	ivSent bool

	mu      sync.Mutex
	closed  bool
	proxies []*proxy
	idle    []*workConn      // announced and not yet used, oldest first
	waiters []chan *workConn // users waiting for one, oldest first
	done    chan struct{}

	finSent atomic.Bool // close-control ended the stream; the client ends the rest
}

func randomHex(n int) string {
	b := make([]byte, n)
	_, _ = rand.Read(b)
	return hex.EncodeToString(b)
}

// writePlain writes one unencrypted message.
func writePlain(st *yamux.Stream, typ byte, body []byte) error {
	_ = st.SetWriteDeadline(time.Now().Add(writeTimeout))
	defer st.SetWriteDeadline(time.Time{})
	_, err := st.Write(frame(typ, body))
	return err
}

// send writes one encrypted message; the first one is preceded by the IV.
// Each message goes out in its own stream write, so in its own data frames.
func (ctl *control) send(typ byte, v any) error {
	ctl.wmu.Lock()
	defer ctl.wmu.Unlock()
	_ = ctl.st.SetWriteDeadline(time.Now().Add(writeTimeout))
	defer ctl.st.SetWriteDeadline(time.Time{})
	if !ctl.ivSent {
		if _, err := ctl.st.Write(ctl.iv); err != nil {
			return err
		}
		ctl.ivSent = true
	}
	f := frame(typ, jsonText(v))
	ctl.enc.XORKeyStream(f, f)
	_, err := ctl.st.Write(f)
	return err
}

// checkLogin returns the text a Login is refused with, or "".
func (srv *server) checkLogin(cc *clientConn, parseErr error, keyOK bool) string {
	if parseErr != nil {
		return "invalid Login message: " + parseErr.Error()
	}
	if !keyOK {
		srv.ev.emit("bad_privilege_key", "message", "Login", "conn", cc.id)
		return "authorization failed: invalid privilege key"
	}
	return srv.sw.get().rejectLogin
}

func (srv *server) serveControl(cc *clientConn, st *yamux.Stream, body []byte) {
	var lb loginBody
	parseErr := json.Unmarshal(body, &lb)
	keyOK := parseErr == nil && lb.PrivilegeKey == authKey(srv.cfg.token, lb.Timestamp)
	srv.ev.emit("login", append([]any{"conn", cc.id, "key_ok", keyOK}, bodyFields(body)...)...)
	if refusal := srv.checkLogin(cc, parseErr, keyOK); refusal != "" {
		srv.ev.emit("login_rejected", "conn", cc.id, "error", refusal)
		_ = writePlain(st, typeLoginResp, jsonText(map[string]string{"version": serverVersion, "run_id": "", "error": refusal}))
		st.Close()
		cc.sess.Close()
		return
	}

	runID := srv.sw.get().runID
	if runID == "" {
		runID = lb.RunID
	}
	if runID == "" {
		runID = randomHex(8)
	}
	block, err := aes.NewCipher(cipherKey(srv.cfg.token))
	if err != nil {
		srv.ev.emit("control_closed", "conn", cc.id, "run_id", runID, "reason", err)
		cc.sess.Close()
		return
	}
	iv := make([]byte, aes.BlockSize)
	_, _ = rand.Read(iv)
	pool := lb.PoolCount
	if pool > maxPool {
		pool = maxPool
	}
	ctl := &control{srv: srv, cc: cc, st: st, runID: runID, user: lb.User, poolCount: pool,
		enc: cipher.NewCFBEncrypter(block, iv), iv: iv,
		done: make(chan struct{})}

	// A new login with a run id that is still logged in replaces the old
	// control, as after a reconnect the server has not noticed yet.
	srv.mu.Lock()
	old := srv.controls[runID]
	srv.controls[runID] = ctl
	srv.mu.Unlock()
	if old != nil {
		old.close("replaced by a new login with the same run id")
	}

	if err := writePlain(st, typeLoginResp, jsonText(map[string]string{"version": serverVersion, "run_id": runID, "error": ""})); err != nil {
		ctl.close("LoginResp not sent: " + err.Error())
		return
	}
	srv.ev.emit("login_ok", "conn", cc.id, "run_id", runID)
	ctl.readLoop()
}

// readLoop serves the client's encrypted messages until the stream ends.
func (ctl *control) readLoop() {
	dec, err := newDecryptReader(ctl.st, cipherKey(ctl.srv.cfg.token))
	if err != nil {
		ctl.close("no IV from the client: " + err.Error())
		return
	}
	for {
		typ, body, err := readMsg(dec)
		if err != nil {
			if ctl.finSent.Load() {
				// Our own FIN ended the reads (yamux reports EOF once its
				// side is closed): the session stays until the client or
				// a new login with the run id ends it.
				select {
				case <-ctl.cc.sess.CloseChan():
				case <-ctl.done:
				}
			}
			ctl.close(err.Error())
			return
		}
		switch typ {
		case typeNewProxy:
			err = ctl.newProxy(body)
		case typePing:
			err = ctl.ping(body)
		case typeCloseProxy:
			ctl.closeProxy(body)
		default:
			ctl.srv.ev.emit("unexpected_message", append([]any{"conn", ctl.cc.id, "type", string(rune(typ))}, bodyFields(body)...)...)
		}
		if err != nil {
			ctl.close(err.Error())
			return
		}
	}
}

func (ctl *control) ping(body []byte) error {
	srv := ctl.srv
	var pb keyedBody
	ok := json.Unmarshal(body, &pb) == nil && pb.PrivilegeKey == authKey(srv.cfg.token, pb.Timestamp)
	srv.ev.emit("ping", append([]any{"conn", ctl.cc.id, "run_id", ctl.runID, "key_ok", ok}, bodyFields(body)...)...)
	resp := map[string]string{}
	if !ok {
		srv.ev.emit("bad_privilege_key", "message", "Ping", "conn", ctl.cc.id)
		resp["error"] = "invalid privilege key"
	}
	if !srv.sw.get().pong {
		return nil
	}
	return ctl.send(typePong, resp)
}

func (ctl *control) newProxy(body []byte) error {
	srv := ctl.srv
	var np newProxyBody
	var p *proxy
	refusal := ""
	parseErr := json.Unmarshal(body, &np)
	srv.recordNewProxy(np.ProxyName, body)
	secret := np.ProxyType == "stcp" || np.ProxyType == "sudp"
	if err := parseErr; err != nil {
		refusal = "invalid NewProxy message: " + err.Error()
	} else if text := srv.sw.get().rejectProxy; text != "" {
		refusal = text
	} else if np.ProxyType != "tcp" && np.ProxyType != "udp" && !secret {
		refusal = fmt.Sprintf("proxy type %q is not served here", np.ProxyType)
	} else if np.ProxyName == "" {
		refusal = "proxy name is empty"
	} else if secret && np.Sk == "" {
		refusal = errSecretKeyEmpty
	} else if !secret && (np.RemotePort < 0 || np.RemotePort > 65535) {
		refusal = fmt.Sprintf("remote port %d is out of range", np.RemotePort)
	} else if added, err := srv.addAnyProxy(ctl, &np); err != nil {
		refusal = err.Error()
	} else {
		p = added
	}
	if p == nil {
		srv.ev.emit("proxy_rejected", append([]any{"conn", ctl.cc.id, "name", np.ProxyName, "error", refusal}, bodyFields(body)...)...)
		return ctl.send(typeNewProxyResp, map[string]string{"proxy_name": np.ProxyName, "remote_addr": "", "error": refusal})
	}
	srv.stats.proxiesRegistered.Add(1)
	fields := []any{"conn", ctl.cc.id, "name", p.name, "remote_port", p.port}
	remoteAddr := fmt.Sprintf(":%d", p.port)
	if p.secret != nil {
		// No public port: visitors reach it by its registered name.
		fields = append(fields, "registered_name", p.key)
		remoteAddr = ""
	}
	srv.ev.emit("new_proxy", append(fields, bodyFields(body)...)...)
	if err := ctl.send(typeNewProxyResp, map[string]string{"proxy_name": p.name, "remote_addr": remoteAddr, "error": ""}); err != nil {
		return err
	}
	if srv.sw.get().goAwayLogins {
		// The session is sent away as soon as it is registered.
		ctl.cc.goneAway.Store(true)
		_ = ctl.cc.sess.GoAway()
		srv.ev.emit("goaway", "sessions", 1, "conn", ctl.cc.id)
		return nil
	}
	for i := 0; i < ctl.poolCount; i++ {
		if err := ctl.reqWorkConn("pool"); err != nil {
			return err
		}
	}
	if p.udp != nil {
		p.startUDP()
	}
	return nil
}

// newProxyBody holds the NewProxy members this server acts on.
type newProxyBody struct {
	ProxyName      string   `json:"proxy_name"`
	ProxyType      string   `json:"proxy_type"`
	RemotePort     int      `json:"remote_port"`
	UseEncryption  bool     `json:"use_encryption"`
	UseCompression bool     `json:"use_compression"`
	Sk             string   `json:"sk"`          // stcp, sudp: the secret key
	AllowUsers     []string `json:"allow_users"` // stcp, sudp: visitor users let in
}

// addAnyProxy adds a tcp, udp, stcp or sudp proxy.
func (srv *server) addAnyProxy(ctl *control, np *newProxyBody) (*proxy, error) {
	opts := workOptions{encrypt: np.UseEncryption, compress: np.UseCompression}
	switch np.ProxyType {
	case "udp":
		return srv.addUDPProxy(ctl, np.ProxyName, np.RemotePort, opts)
	case "stcp", "sudp":
		return srv.addSecretProxy(ctl, np, opts)
	}
	return srv.addProxy(ctl, np.ProxyName, np.RemotePort, opts)
}

// recordNewProxy counts a NewProxy and keeps its body, when it is JSON,
// under the proxy name it gives.
func (srv *server) recordNewProxy(name string, body []byte) {
	srv.stats.newProxy.Add(1)
	if !json.Valid(body) {
		return
	}
	srv.mu.Lock()
	srv.newProxyBodies[name] = append(srv.newProxyBodies[name], json.RawMessage(append([]byte(nil), body...)))
	srv.mu.Unlock()
}

// closeProxy serves a CloseProxy: the proxy of that name registered by
// this control stops listening and is forgotten, so that a later NewProxy
// of the name registers it again. Work connections already bridging go on.
// An unknown name leaves everything as it is, as a server that has closed
// that proxy already would.
func (ctl *control) closeProxy(body []byte) {
	srv := ctl.srv
	srv.stats.closeProxy.Add(1)
	var cp struct {
		ProxyName string `json:"proxy_name"`
	}
	parseErr := json.Unmarshal(body, &cp)
	var p *proxy
	ctl.mu.Lock()
	for i, x := range ctl.proxies {
		if parseErr == nil && x.name == cp.ProxyName {
			p = x
			ctl.proxies = append(ctl.proxies[:i:i], ctl.proxies[i+1:]...)
			break
		}
	}
	ctl.mu.Unlock()
	fields := append([]any{"conn", ctl.cc.id, "name", cp.ProxyName, "found", p != nil}, bodyFields(body)...)
	if parseErr != nil {
		fields = append(fields, "error", "invalid CloseProxy message: "+parseErr.Error())
	}
	srv.ev.emit("close_proxy", fields...)
	if p == nil {
		return
	}
	srv.stats.proxiesClosedByName.Add(1)
	p.close()
}

func (ctl *control) reqWorkConn(reason string) error {
	ctl.srv.ev.emit("req_work_conn", "conn", ctl.cc.id, "run_id", ctl.runID, "reason", reason)
	return ctl.send(typeReqWorkConn, map[string]string{})
}

// addWork hands an announced work connection to the user that has waited
// longest, or keeps it idle when nobody waits. Each waiting user asked for
// one, so a connection owed to a waiter never goes to a newcomer.
func (ctl *control) addWork(wc *workConn) error {
	ctl.mu.Lock()
	defer ctl.mu.Unlock()
	if ctl.closed {
		return errors.New("its control has closed")
	}
	if len(ctl.waiters) > 0 {
		w := ctl.waiters[0]
		ctl.waiters = ctl.waiters[1:]
		w <- wc // buffered: never blocks
		return nil
	}
	if len(ctl.idle) >= maxIdle {
		return errors.New("the idle pool is full")
	}
	ctl.idle = append(ctl.idle, wc)
	return nil
}

// takeWork hands out an idle work connection, or asks the client for one
// and waits for it until the deadline. from tells which.
func (ctl *control) takeWork(deadline time.Time, reason string) (wc *workConn, from string) {
	ctl.mu.Lock()
	if ctl.closed {
		ctl.mu.Unlock()
		return nil, ""
	}
	if len(ctl.idle) > 0 {
		wc = ctl.idle[0]
		ctl.idle = ctl.idle[1:]
		ctl.mu.Unlock()
		if ctl.srv.cfg.refillPool && ctl.poolCount > 0 {
			_ = ctl.reqWorkConn("refill")
		}
		return wc, "pool"
	}
	w := make(chan *workConn, 1)
	ctl.waiters = append(ctl.waiters, w)
	ctl.mu.Unlock()

	if ctl.reqWorkConn(reason) == nil {
		t := time.NewTimer(time.Until(deadline))
		defer t.Stop()
		select {
		case wc = <-w:
			return wc, "request"
		case <-t.C:
		case <-ctl.done:
		}
	}
	// Given up: leave the queue, or pass on what came meanwhile.
	ctl.mu.Lock()
	for i, x := range ctl.waiters {
		if x == w {
			ctl.waiters = append(ctl.waiters[:i], ctl.waiters[i+1:]...)
			break
		}
	}
	ctl.mu.Unlock()
	select {
	case wc = <-w:
		if ctl.addWork(wc) != nil {
			wc.finish()
		}
	default:
	}
	return nil, ""
}

// close ends the control: its proxies stop listening, idle work
// connections are closed, and the connection goes.
func (ctl *control) close(reason string) {
	ctl.mu.Lock()
	if ctl.closed {
		ctl.mu.Unlock()
		return
	}
	ctl.closed = true
	proxies, idle := ctl.proxies, ctl.idle
	ctl.proxies, ctl.idle, ctl.waiters = nil, nil, nil
	close(ctl.done)
	ctl.mu.Unlock()

	srv := ctl.srv
	srv.mu.Lock()
	if srv.controls[ctl.runID] == ctl {
		delete(srv.controls, ctl.runID)
	}
	srv.mu.Unlock()
	for _, p := range proxies {
		p.close()
	}
	for _, wc := range idle {
		wc.finish()
	}
	ctl.st.Close()
	// A session sent away keeps the work streams that still bridge on it
	// (tcp_mux), as yamux promises: the client closes it after them.
	if !ctl.cc.goneAway.Load() || ctl.cc.bridges.Load() == 0 {
		ctl.cc.sess.Close()
	}
	srv.ev.emit("control_closed", "conn", ctl.cc.id, "run_id", ctl.runID, "reason", reason)
}
