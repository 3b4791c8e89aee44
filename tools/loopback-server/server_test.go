// Self-check of the loopback server: a small frp client written here on
// hashicorp yamux and Go's AES-CFB drives it in-process; the command line is
// checked by running this test binary as the server.
package main

import (
	"bufio"
	"bytes"
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"os"
	"os/exec"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"testing"
	"time"

	"github.com/hashicorp/yamux"
)

const testToken = "s3cret-token"

func TestMain(m *testing.M) {
	// Run as the server itself when the CLI test starts this binary.
	if os.Getenv("LOOPBACK_SERVER_MAIN") == "1" {
		os.Exit(run(os.Args[1:]))
	}
	os.Exit(m.Run())
}

// ---- the server under test and its events ----

type recorder struct {
	mu    sync.Mutex
	lines []map[string]any
	raw   []string
	cond  *sync.Cond
}

func newRecorder() *recorder {
	r := &recorder{}
	r.cond = sync.NewCond(&r.mu)
	return r
}

func (r *recorder) Write(p []byte) (int, error) {
	r.mu.Lock()
	defer r.mu.Unlock()
	for _, line := range strings.Split(strings.TrimRight(string(p), "\n"), "\n") {
		var m map[string]any
		if err := json.Unmarshal([]byte(line), &m); err != nil {
			m = map[string]any{"event": "UNPARSABLE", "line": line}
		}
		r.lines = append(r.lines, m)
		r.raw = append(r.raw, line)
	}
	r.cond.Broadcast()
	return len(p), nil
}

// all returns the events named name so far.
func (r *recorder) all(name string) []map[string]any {
	r.mu.Lock()
	defer r.mu.Unlock()
	var out []map[string]any
	for _, m := range r.lines {
		if m["event"] == name {
			out = append(out, m)
		}
	}
	return out
}

// wait returns the n-th (from 1) event named name, failing after 5 s.
func (r *recorder) wait(t *testing.T, name string, n int) map[string]any {
	t.Helper()
	deadline := time.Now().Add(5 * time.Second)
	for {
		if got := r.all(name); len(got) >= n {
			return got[n-1]
		}
		if time.Now().After(deadline) {
			t.Fatalf("no event %q #%d; events: %v", name, n, r.rawLines())
		}
		time.Sleep(5 * time.Millisecond)
	}
}

func (r *recorder) rawLines() []string {
	r.mu.Lock()
	defer r.mu.Unlock()
	return append([]string(nil), r.raw...)
}

type fixture struct {
	srv  *server
	sw   *switches
	ev   *recorder
	addr string
}

func startServer(t *testing.T, tlsDir string, set func(*settings)) *fixture {
	t.Helper()
	return startServerWith(t, tlsDir, set, nil)
}

// startServerWith is startServer with the TLS configuration changed by
// tweak before the server starts.
func startServerWith(t *testing.T, tlsDir string, set func(*settings), tweak func(*tls.Config)) *fixture {
	t.Helper()
	sw := &switches{v: settings{pong: true, keepalive: 30 * time.Second}}
	if set != nil {
		sw.set(set)
	}
	cfg := config{token: testToken, workConnTimeout: 3 * time.Second}
	if tlsDir != "" {
		tc, err := loadTLS(tlsDir)
		if err != nil {
			t.Fatal(err)
		}
		if tweak != nil {
			tweak(tc)
		}
		cfg.tls = tc
	}
	rec := newRecorder()
	srv := newServer(cfg, sw, &eventLog{w: rec})
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	go srv.serve(ln)
	t.Cleanup(srv.shutdown)
	return &fixture{srv: srv, sw: sw, ev: rec, addr: ln.Addr().String()}
}

// ---- a small frp client ----

type testConn struct {
	sess  *yamux.Session
	st    *yamux.Stream
	watch *frameWatcher // tells when the server's FIN of a stream came
}

func dialSession(t *testing.T, addr string, tlsCfg *tls.Config) *testConn {
	t.Helper()
	c, err := net.DialTimeout("tcp", addr, 5*time.Second)
	if err != nil {
		t.Fatal(err)
	}
	var conn net.Conn = c
	if tlsCfg != nil {
		if _, err := c.Write([]byte{tlsMarker}); err != nil {
			t.Fatal(err)
		}
		tc := tls.Client(c, tlsCfg)
		if err := tc.Handshake(); err != nil {
			c.Close()
			t.Fatal(err)
		}
		conn = tc
	}
	ycfg := yamux.DefaultConfig()
	ycfg.LogOutput = io.Discard
	watch := newFrameWatcher(conn)
	sess, err := yamux.Client(watch, ycfg)
	if err != nil {
		t.Fatal(err)
	}
	st, err := sess.OpenStream()
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { sess.Close() })
	return &testConn{sess: sess, st: st, watch: watch}
}

// writeFrame sends one plain message. Its error is not checked: a server
// that refuses the message may close the session before yamux reports the
// write done, and the read that follows every write tells what happened.
func writeFrame(w io.Writer, typ byte, body string) {
	_, _ = w.Write(frame(typ, []byte(body)))
}

func readFrame(t *testing.T, st *yamux.Stream, r io.Reader) (byte, map[string]any) {
	t.Helper()
	_ = st.SetReadDeadline(time.Now().Add(5 * time.Second))
	defer st.SetReadDeadline(time.Time{})
	typ, body, err := readMsg(r)
	if err != nil {
		t.Fatalf("reading a message: %v", err)
	}
	m := map[string]any{}
	if err := json.Unmarshal(body, &m); err != nil {
		t.Fatalf("message %q: body %q is not a JSON object", typ, body)
	}
	return typ, m
}

func loginBodyText(token, runID string, pool int) string {
	ts := time.Now().Unix()
	return fmt.Sprintf(`{"version":"0.68.1","hostname":"h","os":"linux","arch":"amd64","privilege_key":%q,"timestamp":%d,"pool_count":%d,"run_id":%q}`,
		authKey(token, ts), ts, pool, runID)
}

// ctlClient is a logged-in control stream with both ciphers on.
type ctlClient struct {
	*testConn
	runID string
	enc   cipher.Stream
	dec   io.Reader
	wmu   sync.Mutex
}

func login(t *testing.T, addr, runID string, pool int) *ctlClient {
	t.Helper()
	return loginWith(t, addr, loginBodyText(testToken, runID, pool))
}

// loginWith logs in with the Login body given.
func loginWith(t *testing.T, addr, body string) *ctlClient {
	t.Helper()
	tc := dialSession(t, addr, nil)
	writeFrame(tc.st, typeLogin, body)
	typ, resp := readFrame(t, tc.st, tc.st)
	if typ != typeLoginResp || resp["error"] != "" {
		t.Fatalf("login answered %q %v", typ, resp)
	}
	block, _ := aes.NewCipher(cipherKey(testToken))
	iv := make([]byte, aes.BlockSize)
	_, _ = rand.Read(iv)
	if _, err := tc.st.Write(iv); err != nil {
		t.Fatal(err)
	}
	c := &ctlClient{testConn: tc, runID: resp["run_id"].(string), enc: cipher.NewCFBEncrypter(block, iv)}
	return c
}

func (c *ctlClient) send(t *testing.T, typ byte, body string) {
	t.Helper()
	c.wmu.Lock()
	defer c.wmu.Unlock()
	f := frame(typ, []byte(body))
	c.enc.XORKeyStream(f, f)
	if _, err := c.st.Write(f); err != nil {
		t.Fatal(err)
	}
}

func (c *ctlClient) recv(t *testing.T) (byte, map[string]any) {
	t.Helper()
	if c.dec == nil {
		_ = c.st.SetReadDeadline(time.Now().Add(5 * time.Second))
		dec, err := newDecryptReader(c.st, cipherKey(testToken))
		if err != nil {
			t.Fatalf("server IV: %v", err)
		}
		c.dec = dec
	}
	return readFrame(t, c.st, c.dec)
}

// register sends NewProxy and returns the public port.
func (c *ctlClient) register(t *testing.T, name string, port int) int {
	t.Helper()
	c.send(t, typeNewProxy, fmt.Sprintf(`{"proxy_name":%q,"proxy_type":"tcp","remote_port":%d}`, name, port))
	typ, resp := c.recv(t)
	if typ != typeNewProxyResp || resp["error"] != "" {
		t.Fatalf("NewProxy answered %q %v", typ, resp)
	}
	p, err := strconv.Atoi(strings.TrimPrefix(resp["remote_addr"].(string), ":"))
	if err != nil {
		t.Fatalf("remote_addr %v", resp["remote_addr"])
	}
	return p
}

func pingBody(token string) string {
	ts := time.Now().Unix()
	return fmt.Sprintf(`{"privilege_key":%q,"timestamp":%d}`, authKey(token, ts), ts)
}

// workConn opens a work connection for runID and announces it.
func openWork(t *testing.T, addr, runID, token string) *testConn {
	t.Helper()
	w := dialSession(t, addr, nil)
	ts := time.Now().Unix()
	writeFrame(w.st, typeNewWorkConn, fmt.Sprintf(`{"run_id":%q,"privilege_key":%q,"timestamp":%d}`, runID, authKey(token, ts), ts))
	return w
}

func dialUser(t *testing.T, port int) *net.TCPConn {
	t.Helper()
	c, err := net.DialTimeout("tcp", fmt.Sprintf("127.0.0.1:%d", port), 5*time.Second)
	if err != nil {
		t.Fatal(err)
	}
	_ = c.SetDeadline(time.Now().Add(10 * time.Second))
	t.Cleanup(func() { c.Close() })
	return c.(*net.TCPConn)
}

// ---- cases ----

func TestLoginAnswers(t *testing.T) {
	cases := []struct {
		name       string
		set        func(*settings)
		token      string
		clientRun  string
		wantErr    string // substring; "" for success
		wantRunID  string // "" with success: 16 hex digits made up
		wantEvents []string
	}{
		{"client run id echoed", nil, testToken, "abc123", "", "abc123", []string{"login", "login_ok"}},
		{"run id made up", nil, testToken, "", "", "", []string{"login", "login_ok"}},
		{"run id assigned", func(s *settings) { s.runID = "assigned-1" }, testToken, "abc", "", "assigned-1", []string{"login_ok"}},
		{"wrong token", nil, "other", "abc", "invalid privilege key", "", []string{"bad_privilege_key", "login_rejected"}},
		{"rejected", func(s *settings) { s.rejectLogin = "no entry today" }, testToken, "abc", "no entry today", "", []string{"login_rejected"}},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			f := startServer(t, "", tc.set)
			c := dialSession(t, f.addr, nil)
			writeFrame(c.st, typeLogin, loginBodyText(tc.token, tc.clientRun, 0))
			typ, resp := readFrame(t, c.st, c.st)
			if typ != typeLoginResp {
				t.Fatalf("type %q", typ)
			}
			errText, _ := resp["error"].(string)
			if tc.wantErr != "" {
				if !strings.Contains(errText, tc.wantErr) {
					t.Fatalf("error %q, want %q", errText, tc.wantErr)
				}
				// The connection goes once the refusal is out.
				_ = c.st.SetReadDeadline(time.Now().Add(5 * time.Second))
				if _, err := c.st.Read(make([]byte, 1)); err == nil {
					t.Fatal("stream still open after a refused login")
				}
			} else {
				if errText != "" {
					t.Fatalf("refused: %q", errText)
				}
				got := resp["run_id"].(string)
				if tc.wantRunID != "" && got != tc.wantRunID {
					t.Fatalf("run_id %q, want %q", got, tc.wantRunID)
				}
				if tc.wantRunID == "" && len(got) != 16 {
					t.Fatalf("made-up run_id %q", got)
				}
			}
			for _, e := range tc.wantEvents {
				f.ev.wait(t, e, 1)
			}
		})
	}
}

func TestLoginEventMasksKeyAndKeepsBody(t *testing.T) {
	f := startServer(t, "", nil)
	login(t, f.addr, "r1", 0)
	ev := f.ev.wait(t, "login", 1)
	body := ev["body"].(map[string]any)
	if body["privilege_key"] != "***" || ev["key_ok"] != true || body["pool_count"] != float64(0) {
		t.Fatalf("login event %v", ev)
	}
	raw := f.ev.rawLines()[1]
	if strings.Contains(raw, testToken) || !strings.Contains(raw, `"body":{"version":"0.68.1","hostname":"h"`) {
		t.Fatalf("login line %s", raw)
	}
}

func TestControlMessages(t *testing.T) {
	f := startServer(t, "", nil)
	c := login(t, f.addr, "run-ctl", 2)
	port := c.register(t, "web", 0)
	ev := f.ev.wait(t, "new_proxy", 1)
	if ev["name"] != "web" || ev["remote_port"] != float64(port) || port == 0 {
		t.Fatalf("new_proxy %v (port %d)", ev, port)
	}
	for i := 0; i < 2; i++ {
		if typ, _ := c.recv(t); typ != typeReqWorkConn {
			t.Fatalf("pool request %d: type %q", i, typ)
		}
	}
	c.send(t, typePing, pingBody(testToken))
	if typ, resp := c.recv(t); typ != typePong || resp["error"] != nil {
		t.Fatalf("Ping answered %q %v", typ, resp)
	}
	c.send(t, typePing, pingBody("wrong"))
	if typ, resp := c.recv(t); typ != typePong || resp["error"] == nil {
		t.Fatalf("Ping with a bad key answered %q %v", typ, resp)
	}
	if bad := f.ev.wait(t, "bad_privilege_key", 1); bad["message"] != "Ping" {
		t.Fatalf("bad key event %v", bad)
	}
	// A second proxy on the port in use, and the same name again.
	for _, body := range []string{
		fmt.Sprintf(`{"proxy_name":"web2","proxy_type":"tcp","remote_port":%d}`, port),
		`{"proxy_name":"web","proxy_type":"tcp","remote_port":0}`,
		`{"proxy_name":"h","proxy_type":"http"}`,
	} {
		c.send(t, typeNewProxy, body)
		if typ, resp := c.recv(t); typ != typeNewProxyResp || resp["error"] == "" {
			t.Fatalf("%s answered %q %v", body, typ, resp)
		}
	}
	f.sw.set(func(s *settings) { s.pong = false; s.rejectProxy = "closed for today" })
	c.send(t, typeNewProxy, `{"proxy_name":"x","proxy_type":"tcp","remote_port":0}`)
	if typ, resp := c.recv(t); typ != typeNewProxyResp || resp["error"] != "closed for today" {
		t.Fatalf("rejected proxy answered %q %v", typ, resp)
	}
	c.send(t, typePing, pingBody(testToken))
	f.ev.wait(t, "ping", 3)
	c.send(t, typeNewProxy, `{"proxy_name":"y","proxy_type":"tcp","remote_port":0}`)
	if typ, _ := c.recv(t); typ != typeNewProxyResp {
		t.Fatalf("a Pong came while pongs are off: %q", typ)
	}
}

// startUser connects a user to port and returns it with the work stream
// that the server bound to it, after checking StartWorkConn.
func startUser(t *testing.T, f *fixture, c *ctlClient, port int, pooled *testConn) (*net.TCPConn, *yamux.Stream) {
	t.Helper()
	user := dialUser(t, port)
	w := pooled
	if w == nil {
		if typ, _ := c.recv(t); typ != typeReqWorkConn {
			t.Fatalf("expected ReqWorkConn, got %q", typ)
		}
		w = openWork(t, f.addr, c.runID, testToken)
	}
	typ, start := readFrame(t, w.st, w.st)
	local := user.LocalAddr().(*net.TCPAddr)
	if typ != typeStartWorkConn || start["proxy_name"] != "web" || start["src_port"] != float64(local.Port) ||
		start["dst_port"] != float64(port) || start["src_addr"] != "127.0.0.1" {
		t.Fatalf("StartWorkConn %q %v", typ, start)
	}
	return user, w.st
}

func TestUserHalfClosePassesOn(t *testing.T) {
	f := startServer(t, "", nil)
	c := login(t, f.addr, "run-hc", 0)
	port := c.register(t, "web", 0)

	// The user sends a request and shuts down writing; the client's side
	// sees the request and the FIN, answers later, and the user gets all
	// of the answer.
	user, st := startUser(t, f, c, port, nil)
	if _, err := user.Write([]byte("request")); err != nil {
		t.Fatal(err)
	}
	_ = user.CloseWrite()
	_ = st.SetReadDeadline(time.Now().Add(5 * time.Second))
	got, err := io.ReadAll(st)
	if err != nil || string(got) != "request" {
		t.Fatalf("client side read %q, %v", got, err)
	}
	time.Sleep(50 * time.Millisecond) // the server's receive buffer is empty now
	answer := bytes.Repeat([]byte("answer "), 100000)
	if _, err := st.Write(answer); err != nil {
		t.Fatal(err)
	}
	st.Close()
	back, err := io.ReadAll(user)
	if err != nil || !bytes.Equal(back, answer) {
		t.Fatalf("user got %d of %d answer bytes, %v", len(back), len(answer), err)
	}
	closed := f.ev.wait(t, "user_conn_closed", 1)
	if closed["to_user"] != float64(len(answer)) || closed["from_user"] != float64(7) || closed["error"] != nil {
		t.Fatalf("user_conn_closed %v", closed)
	}
}

func TestClientHalfClosePassesOn(t *testing.T) {
	f := startServer(t, "", nil)
	c := login(t, f.addr, "run-hc2", 0)
	port := c.register(t, "web", 0)
	user, st := startUser(t, f, c, port, nil)
	// The client's side answers and closes first: the user gets the answer
	// and EOF, and what it still sends afterwards reaches the client.
	if _, err := st.Write([]byte("banner")); err != nil {
		t.Fatal(err)
	}
	st.Close()
	back, err := io.ReadAll(user)
	if err != nil || string(back) != "banner" {
		t.Fatalf("user got %q, %v", back, err)
	}
	if _, err := user.Write([]byte("late words")); err != nil {
		t.Fatal(err)
	}
	user.Close()
	closed := f.ev.wait(t, "user_conn_closed", 1)
	if closed["from_user"] != float64(len("late words")) || closed["to_user"] != float64(6) || closed["error"] != nil {
		t.Fatalf("user_conn_closed %v", closed)
	}
}

func TestPoolServesFirstUsers(t *testing.T) {
	f := startServer(t, "", nil)
	c := login(t, f.addr, "run-pool", 3)
	port := c.register(t, "web", 0)
	var pooled []*testConn
	for i := 0; i < 3; i++ {
		if typ, _ := c.recv(t); typ != typeReqWorkConn {
			t.Fatalf("pool request %d: %q", i, typ)
		}
		pooled = append(pooled, openWork(t, f.addr, c.runID, testToken))
	}
	f.ev.wait(t, "new_work_conn", 3)
	// Each user gets one of the pooled streams, in no fixed order.
	started := make(chan *yamux.Stream, 3)
	for _, w := range pooled {
		go func(st *yamux.Stream) {
			_ = st.SetReadDeadline(time.Now().Add(10 * time.Second))
			if typ, _, err := readMsg(st); err == nil && typ == typeStartWorkConn {
				started <- st
			}
		}(w.st)
	}
	for i := 0; i < 3; i++ {
		user := dialUser(t, port)
		var st *yamux.Stream
		select {
		case st = <-started:
		case <-time.After(10 * time.Second):
			t.Fatalf("user %d: no StartWorkConn on a pooled stream", i)
		}
		msg := fmt.Sprintf("user %d", i)
		_, _ = user.Write([]byte(msg))
		buf := make([]byte, len(msg))
		_ = st.SetReadDeadline(time.Now().Add(5 * time.Second))
		if _, err := io.ReadFull(st, buf); err != nil || string(buf) != msg {
			t.Fatalf("user %d: %q %v", i, buf, err)
		}
	}
	for i, e := range f.ev.all("start_work_conn") {
		if e["from"] != "pool" {
			t.Fatalf("start %d from %v", i, e["from"])
		}
	}
	// The fourth user makes the server ask for a work connection.
	startUser(t, f, c, port, nil)
	if e := f.ev.wait(t, "start_work_conn", 4); e["from"] != "request" {
		t.Fatalf("fourth start %v", e)
	}
}

// startOf reads the StartWorkConn on a work stream and returns its user's port.
func startOf(t *testing.T, w *testConn) int {
	t.Helper()
	typ, start := readFrame(t, w.st, w.st)
	if typ != typeStartWorkConn {
		t.Fatalf("type %q", typ)
	}
	return int(start["src_port"].(float64))
}

func TestWaitingUsersServedInOrder(t *testing.T) {
	f := startServer(t, "", nil)
	c := login(t, f.addr, "run-fifo", 0)
	port := c.register(t, "web", 0)
	var users []*net.TCPConn
	for i := 0; i < 2; i++ {
		users = append(users, dialUser(t, port))
		if typ, _ := c.recv(t); typ != typeReqWorkConn {
			t.Fatalf("user %d: %q", i, typ)
		}
	}
	w1 := openWork(t, f.addr, c.runID, testToken)
	f.ev.wait(t, "new_work_conn", 1)
	// A newcomer finds nothing idle: the first connection is the first
	// waiter's, so the newcomer asks for its own.
	users = append(users, dialUser(t, port))
	if typ, _ := c.recv(t); typ != typeReqWorkConn {
		t.Fatalf("newcomer: %q", typ)
	}
	w2 := openWork(t, f.addr, c.runID, testToken)
	f.ev.wait(t, "new_work_conn", 2) // separate connections: keep their order
	w3 := openWork(t, f.addr, c.runID, testToken)
	for i, w := range []*testConn{w1, w2, w3} {
		if got, want := startOf(t, w), users[i].LocalAddr().(*net.TCPAddr).Port; got != want {
			t.Fatalf("work conn %d went to the user on port %d, want %d", i, got, want)
		}
	}
}

func TestWorkConnChecks(t *testing.T) {
	f := startServer(t, "", nil)
	c := login(t, f.addr, "run-wc", 0)
	for _, tc := range []struct{ runID, token, event string }{
		{"nobody", testToken, "unknown_run_id"},
		{c.runID, "wrong", "bad_privilege_key"},
	} {
		w := openWork(t, f.addr, tc.runID, tc.token)
		f.ev.wait(t, tc.event, 1)
		_ = w.st.SetReadDeadline(time.Now().Add(5 * time.Second))
		if _, err := w.st.Read(make([]byte, 1)); err == nil {
			t.Fatalf("%s: work stream still open", tc.event)
		}
	}
}

func TestDropGoAwayAndReplacement(t *testing.T) {
	for _, mode := range []string{"drop fin", "drop rst", "goaway"} {
		t.Run(mode, func(t *testing.T) {
			f := startServer(t, "", nil)
			c := login(t, f.addr, "run-drop", 0)
			port := c.register(t, "web", 0)
			if err := f.srv.command(mode); err != nil {
				t.Fatal(err)
			}
			if mode == "goaway" {
				deadline := time.Now().Add(5 * time.Second)
				for {
					if _, err := c.sess.OpenStream(); errors.Is(err, yamux.ErrRemoteGoAway) {
						break
					}
					if time.Now().After(deadline) {
						t.Fatal("no GoAway seen")
					}
					time.Sleep(10 * time.Millisecond)
				}
				c.sess.Close()
			} else {
				select {
				case <-c.sess.CloseChan():
				case <-time.After(5 * time.Second):
					t.Fatal("session not dropped")
				}
			}
			f.ev.wait(t, "control_closed", 1)
			// The same run id logs in again and gets the same port back.
			c2 := login(t, f.addr, "run-drop", 0)
			if got := c2.register(t, "web", port); got != port {
				t.Fatalf("port %d after reconnect, want %d", got, port)
			}
		})
	}
	// A second login with a live run id replaces the first control.
	f := startServer(t, "", nil)
	c := login(t, f.addr, "twin", 0)
	c.register(t, "web", 0)
	c2 := login(t, f.addr, "twin", 0)
	c2.register(t, "web", 0)
	if e := f.ev.wait(t, "control_closed", 1); e["conn"] != float64(1) {
		t.Fatalf("closed %v", e)
	}
}

// close-control ends the control stream with a FIN; the session stays.
func TestCloseControl(t *testing.T) {
	f := startServer(t, "", nil)
	c := login(t, f.addr, "run-close", 0)
	c.register(t, "web", 0)
	if err := f.srv.command("close-control"); err != nil {
		t.Fatal(err)
	}
	_ = c.st.SetReadDeadline(time.Now().Add(5 * time.Second))
	if _, err := io.ReadAll(c.st); err != nil {
		t.Fatalf("control stream: %v, want its end", err)
	}
	select {
	case <-c.sess.CloseChan():
		t.Fatal("the session was closed too")
	case <-time.After(300 * time.Millisecond):
	}
	// The same run id logs in again and replaces the old control.
	c2 := login(t, f.addr, "run-close", 0)
	c2.register(t, "web", 0)
	f.ev.wait(t, "control_closed", 1)
}

// timedConn notes when each read returned and how many bytes it brought.
type timedConn struct {
	net.Conn
	mu    sync.Mutex
	reads []timedRead
}

type timedRead struct {
	at time.Time
	n  int
}

func (c *timedConn) Read(p []byte) (int, error) {
	n, err := c.Conn.Read(p)
	if n > 0 {
		c.mu.Lock()
		c.reads = append(c.reads, timedRead{time.Now(), n})
		c.mu.Unlock()
	}
	return n, err
}

func (c *timedConn) since(t time.Time) []timedRead {
	c.mu.Lock()
	defer c.mu.Unlock()
	var out []timedRead
	for _, r := range c.reads {
		if !r.at.Before(t) {
			out = append(out, r)
		}
	}
	return out
}

// A control connection gets each frame's first byte at once and the rest
// after the hold; a work connection is not held; "off" ends the holds.
func TestControlDelay(t *testing.T) {
	f := startServer(t, "", nil)
	raw, err := net.DialTimeout("tcp", f.addr, 5*time.Second)
	if err != nil {
		t.Fatal(err)
	}
	tc := &timedConn{Conn: raw}
	ycfg := yamux.DefaultConfig()
	ycfg.LogOutput = io.Discard
	sess, err := yamux.Client(tc, ycfg)
	if err != nil {
		t.Fatal(err)
	}
	defer sess.Close()
	st, err := sess.OpenStream()
	if err != nil {
		t.Fatal(err)
	}
	writeFrame(st, typeLogin, loginBodyText(testToken, "held", 0))
	if typ, resp := readFrame(t, st, st); typ != typeLoginResp || resp["error"] != "" {
		t.Fatalf("login answered %q %v", typ, resp)
	}
	block, _ := aes.NewCipher(cipherKey(testToken))
	iv := make([]byte, aes.BlockSize)
	_, _ = rand.Read(iv)
	if _, err := st.Write(iv); err != nil {
		t.Fatal(err)
	}
	c := &ctlClient{testConn: &testConn{sess: sess, st: st}, runID: "held", enc: cipher.NewCFBEncrypter(block, iv)}
	port := c.register(t, "web", 0)
	w := openWork(t, f.addr, c.runID, testToken)
	f.ev.wait(t, "new_work_conn", 1)

	const hold = time.Second
	if err := f.srv.command("control-delay 1s"); err != nil {
		t.Fatal(err)
	}
	sent := time.Now()
	c.send(t, typePing, pingBody(testToken))
	if typ, _ := c.recv(t); typ != typePong {
		t.Fatalf("Ping answered %q", typ)
	}
	reads := tc.since(sent)
	if len(reads) < 2 || reads[0].n != 1 {
		t.Fatalf("reads after the Ping %v: want the frame's first byte alone first", reads)
	}
	if gap := reads[1].at.Sub(reads[0].at); gap < hold-50*time.Millisecond {
		t.Fatalf("the rest of the frame came %v after its first byte, want about %v", gap, hold)
	}
	if e := f.ev.wait(t, "frame_released", 1); e["hold_ms"] != float64(1000) || e["n"] != float64(1) {
		t.Fatalf("frame_released %v", e)
	}
	// The pooled work connection carries its StartWorkConn without a hold.
	start := time.Now()
	user := dialUser(t, port)
	_ = w.st.SetReadDeadline(time.Now().Add(5 * time.Second))
	if typ, _, err := readMsg(w.st); err != nil || typ != typeStartWorkConn {
		t.Fatalf("StartWorkConn: %q %v", typ, err)
	}
	if d := time.Since(start); d >= hold {
		t.Fatalf("StartWorkConn on the work connection took %v", d)
	}
	_, _ = user.Write([]byte("x"))
	for _, e := range f.ev.all("frame_held") {
		if e["conn"] != float64(1) {
			t.Fatalf("a frame held on a work connection: %v", e)
		}
	}
	if err := f.srv.command("control-delay off"); err != nil {
		t.Fatal(err)
	}
	f.ev.wait(t, "frame_released", len(f.ev.all("frame_held"))) // what was queued meanwhile
	held := len(f.ev.all("frame_held"))
	start = time.Now()
	c.send(t, typePing, pingBody(testToken))
	if typ, _ := c.recv(t); typ != typePong {
		t.Fatalf("Ping answered %q", typ)
	}
	if n := len(f.ev.all("frame_held")); n != held || time.Since(start) >= hold {
		t.Fatalf("held after off: %d holds (had %d), Pong after %v", n, held, time.Since(start))
	}
}

// A GoAway (code 0) refuses new streams on each session and leaves the
// streams that run alone: a bridged user keeps talking both ways.
func TestGoAwayKeepsStreams(t *testing.T) {
	f := startServer(t, "", nil)
	c := login(t, f.addr, "run-ga", 0)
	port := c.register(t, "web", 0)
	user, st := startUser(t, f, c, port, nil)
	if err := f.srv.command("goaway"); err != nil {
		t.Fatal(err)
	}
	f.ev.wait(t, "goaway", 1)
	deadline := time.Now().Add(5 * time.Second)
	for {
		if _, err := st.Session().OpenStream(); errors.Is(err, yamux.ErrRemoteGoAway) {
			break
		}
		if time.Now().After(deadline) {
			t.Fatal("no GoAway on the work connection")
		}
		time.Sleep(10 * time.Millisecond)
	}
	up := bytes.Repeat([]byte("up "), 300000)
	down := bytes.Repeat([]byte("down "), 300000)
	go func() {
		_, _ = user.Write(up)
		_ = user.CloseWrite()
	}()
	// Read to the user's FIN before closing: yamux ends reads on a stream
	// whose own side is closed.
	_ = st.SetReadDeadline(time.Now().Add(10 * time.Second))
	got, err := io.ReadAll(st)
	if err != nil || !bytes.Equal(got, up) {
		t.Fatalf("client side got %d of %d bytes after the GoAway: %v", len(got), len(up), err)
	}
	if c.sess.IsClosed() || st.Session().IsClosed() {
		t.Fatal("a session was closed by the GoAway")
	}
	go func() {
		_, _ = st.Write(down)
		st.Close()
	}()
	back, err := io.ReadAll(user)
	if err != nil || !bytes.Equal(back, down) {
		t.Fatalf("user got %d of %d bytes after the GoAway: %v", len(back), len(down), err)
	}
	if e := f.ev.wait(t, "user_conn_closed", 1); e["error"] != nil {
		t.Fatalf("user_conn_closed %v", e)
	}
}

// A work connection that ends without its stream's FIN (the client's
// session gone) resets the user; the bytes before it arrive first.
func TestWorkConnLostResetsUser(t *testing.T) {
	f := startServer(t, "", nil)
	c := login(t, f.addr, "run-lost", 0)
	port := c.register(t, "web", 0)
	user, st := startUser(t, f, c, port, nil)
	if _, err := st.Write([]byte("partial answer")); err != nil {
		t.Fatal(err)
	}
	buf := make([]byte, len("partial answer"))
	if _, err := io.ReadFull(user, buf); err != nil {
		t.Fatal(err)
	}
	st.Session().Close()
	_, err := user.Read(make([]byte, 1))
	if !errors.Is(err, syscall.ECONNRESET) {
		t.Fatalf("user read after the work connection died: %v, want a reset", err)
	}
	if e := f.ev.wait(t, "user_conn_closed", 1); e["error"] == nil {
		t.Fatalf("user_conn_closed without an error: %v", e)
	}
}

func TestAckDelay(t *testing.T) {
	f := startServer(t, "", func(s *settings) { s.ackDelay = 300 * time.Millisecond })
	start := time.Now()
	login(t, f.addr, "slow", 0)
	if d := time.Since(start); d < 300*time.Millisecond {
		t.Fatalf("login answered after %v, before the ACK delay", d)
	}
	f.srv.command("ack-delay 0s")
	start = time.Now()
	login(t, f.addr, "fast", 0)
	if d := time.Since(start); d > 250*time.Millisecond {
		t.Fatalf("login took %v without a delay", d)
	}
}

func TestKeepalivePings(t *testing.T) {
	f := startServer(t, "", func(s *settings) { s.keepalive = 0 })
	login(t, f.addr, "ka", 0)
	time.Sleep(500 * time.Millisecond)
	if n := len(f.ev.all("keepalive")); n != 0 {
		t.Fatalf("%d keepalives while off", n)
	}
	if err := f.srv.command("keepalive 100ms"); err != nil {
		t.Fatal(err)
	}
	if e := f.ev.wait(t, "keepalive", 3); e["control"] != true {
		t.Fatalf("keepalive %v", e)
	}
}

func TestControlCommands(t *testing.T) {
	f := startServer(t, "", nil)
	for _, tc := range []struct{ line, err string }{
		{"reject-login go away", ""},
		{"reject-login off", ""},
		{"reject-proxy  spaced text ", ""},
		{"pong off", ""},
		{"pong maybe", "pong: needs on or off"},
		{"keepalive 2s", ""},
		{"keepalive soon", "bad duration"},
		{"ack-delay -1s", "negative"},
		{"control-delay 1500ms", ""},
		{"control-delay soon", "bad duration"},
		{"run-id fixed", ""},
		{"run-id", "needs a text"},
		{"drop sideways", "drop: needs fin or rst"},
		{"frobnicate", "unknown command"},
		{"", "empty command"},
	} {
		err := f.srv.command(tc.line)
		if (tc.err == "") != (err == nil) || (err != nil && !strings.Contains(err.Error(), tc.err)) {
			t.Errorf("%q: %v, want %q", tc.line, err, tc.err)
		}
	}
	got := f.sw.get()
	if got.rejectLogin != "" || got.rejectProxy != "spaced text" || got.pong || got.keepalive != 2*time.Second ||
		got.runID != "fixed" || got.controlDelay != 1500*time.Millisecond {
		t.Fatalf("switches %+v", got)
	}
}

func TestTLS(t *testing.T) {
	dir := t.TempDir()
	f := startServer(t, dir, nil)
	for name, mode := range map[string]os.FileMode{"ca.pem": 0o644, "server.pem": 0o644, "server.key": 0o600, "ca.key": 0o600} {
		st, err := os.Stat(filepath.Join(dir, name))
		if err != nil || st.Mode().Perm() != mode {
			t.Fatalf("%s: %v %v", name, err, st)
		}
	}
	caPEM, _ := os.ReadFile(filepath.Join(dir, "ca.pem"))
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(caPEM)
	for _, name := range []string{"localhost", "127.0.0.1"} {
		c := dialSession(t, f.addr, &tls.Config{RootCAs: pool, ServerName: name})
		writeFrame(c.st, typeLogin, loginBodyText(testToken, "tls", 0))
		if typ, resp := readFrame(t, c.st, c.st); typ != typeLoginResp || resp["error"] != "" {
			t.Fatalf("%s: %q %v", name, typ, resp)
		}
	}
	// Files already there are used again, not replaced.
	before, _ := os.ReadFile(filepath.Join(dir, "server.pem"))
	if _, err := loadTLS(dir); err != nil {
		t.Fatal(err)
	}
	if after, _ := os.ReadFile(filepath.Join(dir, "server.pem")); !bytes.Equal(before, after) {
		t.Fatal("server.pem was made again")
	}
	// A TLS marker on a plain server is refused.
	plain := startServer(t, "", nil)
	c, err := net.Dial("tcp", plain.addr)
	if err != nil {
		t.Fatal(err)
	}
	defer c.Close()
	_, _ = c.Write([]byte{tlsMarker, 0x16, 0x03, 0x01})
	_ = c.SetReadDeadline(time.Now().Add(5 * time.Second))
	if _, err := c.Read(make([]byte, 1)); err == nil {
		t.Fatal("plain server answered a TLS marker")
	}
	plain.ev.wait(t, "tls_refused", 1)
}

// Client certificates: the folder holds one of its CA and one of an
// unrelated CA; a server that requires them lets in only the first, over
// either version. Over TLS 1.3 the client finishes its handshake before the
// server has judged its certificate: the refusal comes with the first read.
func TestTLSClientCertificates(t *testing.T) {
	dir := t.TempDir()
	if _, err := loadTLS(dir); err != nil {
		t.Fatal(err)
	}
	for name, mode := range map[string]os.FileMode{"client.pem": 0o644, "client.key": 0o600,
		"other-ca.pem": 0o644, "other-client.pem": 0o644, "other-client.key": 0o600} {
		st, err := os.Stat(filepath.Join(dir, name))
		if err != nil || st.Mode().Perm() != mode {
			t.Fatalf("%s: %v %v", name, err, st)
		}
	}
	caPEM, _ := os.ReadFile(filepath.Join(dir, "ca.pem"))
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(caPEM)
	pair := func(name string) []tls.Certificate {
		kp, err := tls.LoadX509KeyPair(filepath.Join(dir, name+".pem"), filepath.Join(dir, name+".key"))
		if err != nil {
			t.Fatal(err)
		}
		return []tls.Certificate{kp}
	}
	good, other := pair("client"), pair("other-client")
	for _, version := range []string{"1.2", "1.3"} {
		t.Run(version, func(t *testing.T) {
			v, err := tlsVersion(version)
			if err != nil {
				t.Fatal(err)
			}
			f := startServerWith(t, dir, nil, func(tc *tls.Config) {
				if err := requireClientCerts(tc, filepath.Join(dir, "ca.pem")); err != nil {
					t.Fatal(err)
				}
				tc.MaxVersion = v
			})
			c := dialSession(t, f.addr, &tls.Config{RootCAs: pool, ServerName: "localhost", Certificates: good})
			writeFrame(c.st, typeLogin, loginBodyText(testToken, "mtls", 0))
			if typ, resp := readFrame(t, c.st, c.st); typ != typeLoginResp || resp["error"] != "" {
				t.Fatalf("%q %v", typ, resp)
			}
			conn := f.ev.wait(t, "conn", 1)
			if conn["client_cert"] != "quenvale loopback client" || conn["tls_version"] != version {
				t.Fatalf("conn event %v", conn)
			}
			for i, certs := range [][]tls.Certificate{nil, other} {
				raw, err := net.DialTimeout("tcp", f.addr, 5*time.Second)
				if err != nil {
					t.Fatal(err)
				}
				_, _ = raw.Write([]byte{tlsMarker})
				// Sent whatever CAs the server names (Go's client would leave out
				// one that none of them signed).
				send := func(*tls.CertificateRequestInfo) (*tls.Certificate, error) {
					if certs == nil {
						return &tls.Certificate{}, nil
					}
					return &certs[0], nil
				}
				tc := tls.Client(raw, &tls.Config{RootCAs: pool, ServerName: "localhost", GetClientCertificate: send,
					MaxVersion: v})
				_ = tc.SetDeadline(time.Now().Add(5 * time.Second))
				err = tc.Handshake()
				if err == nil {
					_, err = tc.Read(make([]byte, 1))
				}
				raw.Close()
				if err == nil || !strings.Contains(err.Error(), "bad certificate") {
					t.Fatalf("case %d: %v, want the server's bad_certificate alert", i, err)
				}
				failed := f.ev.wait(t, "tls_failed", i+1)
				if want := []string{"didn't provide a certificate", "unknown authority"}[i]; !strings.Contains(fmt.Sprint(failed["error"]), want) {
					t.Fatalf("case %d: %v, want %q", i, failed, want)
				}
			}
		})
	}
}

func TestMaskedBody(t *testing.T) {
	for _, tc := range []struct{ in, want string }{
		{`{"a":1,"privilege_key":"abc","b":"x"}`, `{"a":1,"privilege_key":"***","b":"x"}`},
		{"{\"privilege_key\" :\n \"abc\" , \"n\":{\"privilege_key\":1}}", `{"privilege_key" :  "***" , "n":{"privilege_key":1}}`},
		{`[1,2]`, `[1,2]`},
		{`{}`, `{}`},
	} {
		got, ok := maskedBody([]byte(tc.in))
		if !ok || string(got) != tc.want {
			t.Errorf("%q: %q, want %q", tc.in, got, tc.want)
		}
	}
	if _, ok := maskedBody([]byte(`{"a":`)); ok {
		t.Error("broken JSON accepted")
	}
}

// ---- the command line ----

func TestCommandLine(t *testing.T) {
	exe, err := os.Executable()
	if err != nil {
		t.Fatal(err)
	}
	cmd := exec.Command(exe, "-token", testToken, "-control", "127.0.0.1:0", "-events", "-", "-keepalive", "1s")
	cmd.Env = append(os.Environ(), "LOOPBACK_SERVER_MAIN=1")
	out, err := cmd.StdoutPipe()
	if err != nil {
		t.Fatal(err)
	}
	if err := cmd.Start(); err != nil {
		t.Fatal(err)
	}
	defer cmd.Process.Kill()
	lines := bufio.NewScanner(out)
	if !lines.Scan() {
		t.Fatal("no first line")
	}
	var ports struct {
		Port        int `json:"port"`
		ControlPort int `json:"control_port"`
	}
	if err := json.Unmarshal(lines.Bytes(), &ports); err != nil || ports.Port == 0 || ports.ControlPort == 0 {
		t.Fatalf("first line %q: %v", lines.Text(), err)
	}
	ctl, err := net.Dial("tcp", fmt.Sprintf("127.0.0.1:%d", ports.ControlPort))
	if err != nil {
		t.Fatal(err)
	}
	defer ctl.Close()
	replies := bufio.NewReader(ctl)
	for _, tc := range []struct{ cmd, reply string }{
		{"reject-login closed", "ok\n"},
		{"pong sometimes", "error: pong: needs on or off\n"},
	} {
		fmt.Fprintf(ctl, "%s\n", tc.cmd)
		if got, _ := replies.ReadString('\n'); got != tc.reply {
			t.Fatalf("%q answered %q", tc.cmd, got)
		}
	}
	c := dialSession(t, fmt.Sprintf("127.0.0.1:%d", ports.Port), nil)
	writeFrame(c.st, typeLogin, loginBodyText(testToken, "cli", 0))
	if _, resp := readFrame(t, c.st, c.st); resp["error"] != "closed" {
		t.Fatalf("LoginResp %v", resp)
	}
	seen := map[string]bool{}
	for lines.Scan() && !seen["login_rejected"] {
		var m map[string]any
		if err := json.Unmarshal(lines.Bytes(), &m); err != nil {
			t.Fatalf("event line %q", lines.Text())
		}
		seen[m["event"].(string)] = true
	}
	if !seen["command"] || !seen["login"] {
		t.Fatalf("events seen %v", seen)
	}
	_ = cmd.Process.Signal(syscall.SIGTERM)
	done := make(chan error, 1)
	go func() { _, _ = io.Copy(io.Discard, out); done <- cmd.Wait() }()
	select {
	case err := <-done:
		if err != nil {
			t.Fatalf("exit after SIGTERM: %v", err)
		}
	case <-time.After(5 * time.Second):
		t.Fatal("no exit within 5 s of SIGTERM")
	}
}

// Bad durations on the command line are refused with exit status 2.
func TestCommandLineRefusesNegativeDurations(t *testing.T) {
	exe, err := os.Executable()
	if err != nil {
		t.Fatal(err)
	}
	for _, flag := range []string{"-control-delay", "-ack-delay", "-keepalive"} {
		cmd := exec.Command(exe, flag, "-1s")
		cmd.Env = append(os.Environ(), "LOOPBACK_SERVER_MAIN=1")
		err := cmd.Run()
		var exit *exec.ExitError
		if !errors.As(err, &exit) || exit.ExitCode() != 2 {
			t.Fatalf("%s -1s: %v, want exit status 2", flag, err)
		}
	}
}

func TestCommandLineRefusesBadTLSSettings(t *testing.T) {
	exe, err := os.Executable()
	if err != nil {
		t.Fatal(err)
	}
	dir := t.TempDir()
	for _, args := range [][]string{
		{"-tls-client-ca", filepath.Join(dir, "ca.pem")},                      // without -tls-dir
		{"-tls-dir", dir, "-tls-max-version", "1.1"},                          // no such choice
		{"-tls-dir", dir, "-tls-client-ca", filepath.Join(dir, "none.pem")},   // no such file
		{"-tls-dir", dir, "-tls-client-ca", filepath.Join(dir, "server.key")}, // no certificate in it
	} {
		cmd := exec.Command(exe, args...)
		cmd.Env = append(os.Environ(), "LOOPBACK_SERVER_MAIN=1")
		err := cmd.Run()
		var exit *exec.ExitError
		if !errors.As(err, &exit) || exit.ExitCode() != 2 {
			t.Fatalf("%v: %v, want exit status 2", args, err)
		}
	}
}
