// Self-check of stcp and sudp proxies and visitor connections: the proxy's
// client and the visitor are both played here, the visitor's stream on a
// connection of its own or on its control session (tcp_mux).
package main

import (
	"bytes"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"reflect"
	"strings"
	"sync/atomic"
	"testing"
	"time"

	"github.com/hashicorp/yamux"
)

// loginAs logs in with a user ("" for none).
func loginAs(t *testing.T, addr, user, runID string) *ctlClient {
	t.Helper()
	ts := time.Now().Unix()
	return loginWith(t, addr, fmt.Sprintf(`{"version":"0.68.1","hostname":"h","os":"linux","arch":"amd64","user":%q,"privilege_key":%q,"timestamp":%d,"pool_count":0,"run_id":%q}`,
		user, authKey(testToken, ts), ts, runID))
}

// newProxyResp sends a NewProxy and returns its answer.
func (c *ctlClient) newProxyResp(t *testing.T, body string) map[string]any {
	t.Helper()
	c.send(t, typeNewProxy, body)
	typ, resp := c.recv(t)
	if typ != typeNewProxyResp {
		t.Fatalf("NewProxy %s answered %q %v", body, typ, resp)
	}
	return resp
}

// registerSecret registers a secret proxy and checks that it got no port.
func (c *ctlClient) registerSecret(t *testing.T, body string) {
	t.Helper()
	if resp := c.newProxyResp(t, body); resp["error"] != "" || resp["remote_addr"] != "" {
		t.Fatalf("NewProxy %s answered %v", body, resp)
	}
}

// visitorStream opens the stream a visitor connection goes on: a new
// stream of the visitor's control session (tcp_mux) or the first stream of
// a connection of its own.
func visitorStream(t *testing.T, f *fixture, vis *ctlClient, mux bool) *testConn {
	t.Helper()
	if !mux {
		return dialSession(t, f.addr, nil)
	}
	st, err := vis.sess.OpenStream()
	if err != nil {
		t.Fatal(err)
	}
	return &testConn{sess: vis.sess, st: st, watch: vis.watch}
}

// visit sends a NewVisitorConn signed with sk for the time stamp ts,
// claiming ts+skew, and returns the answer.
func visit(t *testing.T, v *testConn, runID, name, sk string, skew int64) map[string]any {
	t.Helper()
	ts := time.Now().Unix()
	writeFrame(v.st, typeNewVisitorConn, fmt.Sprintf(`{"run_id":%q,"proxy_name":%q,"sign_key":%q,"timestamp":%d,"use_encryption":false,"use_compression":false}`,
		runID, name, authKey(sk, ts), ts+skew))
	return visitorResp(t, v)
}

func visitorResp(t *testing.T, v *testConn) map[string]any {
	t.Helper()
	typ, resp := readFrame(t, v.st, v.st)
	if typ != typeNewVisitorConnResp {
		t.Fatalf("NewVisitorConn answered %q %v", typ, resp)
	}
	return resp
}

// serveWork answers the owner's ReqWorkConn with a work connection and
// returns it with its StartWorkConn, checked to name the proxy.
func serveWork(t *testing.T, f *fixture, owner *ctlClient, name string) (*testConn, map[string]any) {
	t.Helper()
	if typ, _ := owner.recv(t); typ != typeReqWorkConn {
		t.Fatalf("expected ReqWorkConn, got %q", typ)
	}
	w := openWork(t, f.addr, owner.runID, testToken)
	typ, start := readFrame(t, w.st, w.st)
	if typ != typeStartWorkConn || start["proxy_name"] != name {
		t.Fatalf("StartWorkConn %q %v, want proxy %q", typ, start, name)
	}
	return w, start
}

// readToFIN reads st up to the server's FIN, also once our side is
// closed (yamux alone would report EOF as soon as its buffer is empty).
func readToFIN(t *testing.T, tc *testConn, st *yamux.Stream) []byte {
	t.Helper()
	var half atomic.Bool
	half.Store(true)
	r := &streamReader{wc: &workConn{cc: &clientConn{sess: tc.sess, watch: tc.watch}, st: st}, halfClosed: &half}
	_ = st.SetReadDeadline(time.Now().Add(10 * time.Second))
	defer st.SetReadDeadline(time.Time{})
	got, err := io.ReadAll(r)
	if err != nil {
		t.Fatalf("read %d bytes, then %v", len(got), err)
	}
	return got
}

func writeAndClose(st *yamux.Stream, p []byte) {
	_, _ = st.Write(p)
	st.Close()
}

// hexQuery is a piped-contains query for s.
func hexQuery(s string) string { return "piped-contains " + hex.EncodeToString([]byte(s)) }

type pipedAnswer struct {
	Found    bool         `json:"found"`
	Matches  []pipedMatch `json:"matches"`
	Searched int          `json:"searched_bytes"`
}

func queryPiped(t *testing.T, f *fixture, s string) pipedAnswer {
	t.Helper()
	reply := f.srv.answer(hexQuery(s))
	text, ok := okText(reply)
	var a pipedAnswer
	if !ok || json.Unmarshal([]byte(text), &a) != nil {
		t.Fatalf("%s answered %q", hexQuery(s), reply)
	}
	return a
}

func TestSecretProxyRegistration(t *testing.T) {
	f := startServer(t, "", nil)
	alice := loginAs(t, f.addr, "alice", "run-alice")
	alice.registerSecret(t, `{"proxy_name":"secret","proxy_type":"stcp","sk":"k1","use_encryption":true}`)
	if e := f.ev.wait(t, "new_proxy", 1); e["name"] != "secret" || e["registered_name"] != "alice.secret" || e["remote_port"] != 0.0 {
		t.Fatalf("new_proxy %v", e)
	}
	for _, tc := range []struct{ who, body, err string }{
		{"alice", `{"proxy_name":"nokey","proxy_type":"stcp"}`, "secret key is empty"},
		{"alice", `{"proxy_name":"nokey","proxy_type":"sudp","sk":""}`, "secret key is empty"},
		{"alice", `{"proxy_name":"secret","proxy_type":"sudp","sk":"k2"}`, "proxy [alice.secret] is already registered"},
		{"alice", `{"proxy_name":"x","proxy_type":"xtcp","sk":"k2"}`, `proxy type "xtcp" is not served here`},
		{"alice", `{"proxy_name":"web","proxy_type":"tcp","remote_port":0}`, ""},
		{"bob", `{"proxy_name":"secret","proxy_type":"stcp","sk":"k3"}`, ""},
		{"", `{"proxy_name":"secret","proxy_type":"sudp","sk":"k4","allow_users":["*"]}`, ""},
		{"alice2", `{"proxy_name":"secret","proxy_type":"stcp","sk":"k5"}`, ""},
	} {
		c := alice
		if tc.who != "alice" {
			c = loginAs(t, f.addr, tc.who, "run-"+tc.who)
		}
		if resp := c.newProxyResp(t, tc.body); resp["error"] != tc.err {
			t.Fatalf("%s %s answered %v, want error %q", tc.who, tc.body, resp, tc.err)
		}
	}
	stats := queryJSON(t, f, "stats")
	want := []any{"alice.secret", "alice2.secret", "bob.secret", "secret", "web"}
	if !reflect.DeepEqual(stats["proxies"], want) {
		t.Fatalf("proxies %v, want %v", stats["proxies"], want)
	}

	// CloseProxy names the proxy as the client does; visitors find it no more.
	alice.send(t, typeCloseProxy, `{"proxy_name":"secret"}`)
	if e := f.ev.wait(t, "proxy_closed", 1); e["name"] != "secret" {
		t.Fatalf("proxy_closed %v", e)
	}
	v := visitorStream(t, f, alice, true)
	if resp := visit(t, v, alice.runID, "alice.secret", "k1", 0); resp["error"] != "proxy [alice.secret] not found" {
		t.Fatalf("visit after CloseProxy answered %v", resp)
	}
	alice.registerSecret(t, `{"proxy_name":"secret","proxy_type":"stcp","sk":"k1"}`)

	for _, line := range []string{"piped-contains", "piped-contains zz", "piped-contains abc"} {
		if reply := f.srv.answer(line); !strings.HasPrefix(reply, "error: piped-contains: ") {
			t.Fatalf("%s answered %q", line, reply)
		}
	}
}

// A good visitor: bytes both ways, each side's half-close passed on while
// the other goes on, the first MiB of each way kept for piped-contains.
func TestVisitorPipesBothWays(t *testing.T) {
	for _, tc := range []struct {
		name         string
		mux          bool // the visitor stream on the visitor's control session
		visitorFirst bool // the visitor ends its input first
	}{
		{"own connection, visitor ends first", false, true},
		{"own connection, proxy ends first", false, false},
		{"tcp_mux, visitor ends first", true, true},
		{"tcp_mux, proxy ends first", true, false},
	} {
		t.Run(tc.name, func(t *testing.T) {
			f := startServer(t, "", nil)
			owner := loginAs(t, f.addr, "alice", "run-owner")
			owner.registerSecret(t, `{"proxy_name":"secret","proxy_type":"stcp","sk":"k1"}`)
			vis := loginAs(t, f.addr, "alice", "run-visitor")
			v := visitorStream(t, f, vis, tc.mux)
			if resp := visit(t, v, vis.runID, "alice.secret", "k1", 0); resp["error"] != "" || resp["proxy_name"] != "alice.secret" {
				t.Fatalf("NewVisitorConnResp %v", resp)
			}
			w, start := serveWork(t, f, owner, "secret")
			local := v.sess.LocalAddr().(*net.TCPAddr)
			if start["src_addr"] != "127.0.0.1" || start["src_port"] != float64(local.Port) {
				t.Fatalf("StartWorkConn %v, want the visitor connection's address %v", start, local)
			}

			// The request outgrows what is kept of a direction: its head is
			// found, its tail is not.
			request := append([]byte("REQ-HEAD "), mixedPayload(pipedKeep+200000)...)
			request = append(request, " REQ-TAIL"...)
			answer := append([]byte("ANS-HEAD "), mixedPayload(700000)...)
			if tc.visitorFirst {
				go writeAndClose(v.st, request)
				if got := readToFIN(t, w, w.st); !bytes.Equal(got, request) {
					t.Fatalf("proxy side got %d of %d bytes", len(got), len(request))
				}
				time.Sleep(50 * time.Millisecond) // the server's buffer is empty now
				go writeAndClose(w.st, answer)
				if got := readToFIN(t, v, v.st); !bytes.Equal(got, answer) {
					t.Fatalf("visitor got %d of %d bytes", len(got), len(answer))
				}
			} else {
				go writeAndClose(w.st, answer)
				if got := readToFIN(t, v, v.st); !bytes.Equal(got, answer) {
					t.Fatalf("visitor got %d of %d bytes", len(got), len(answer))
				}
				time.Sleep(50 * time.Millisecond)
				go writeAndClose(v.st, request)
				if got := readToFIN(t, w, w.st); !bytes.Equal(got, request) {
					t.Fatalf("proxy side got %d of %d bytes", len(got), len(request))
				}
			}
			closed := f.ev.wait(t, "visitor_conn_closed", 1)
			if closed["from_visitor"] != float64(len(request)) || closed["to_visitor"] != float64(len(answer)) || closed["error"] != nil {
				t.Fatalf("visitor_conn_closed %v", closed)
			}
			ev := f.ev.wait(t, "visitor_conn", 1)
			visitorLogin := f.ev.wait(t, "login_ok", 2)
			if ev["ok"] != true || ev["user"] != "alice" || ev["proxy_name"] != "alice.secret" ||
				(ev["client_conn"] == visitorLogin["conn"]) != tc.mux {
				t.Fatalf("visitor_conn %v (visitor's control: %v)", ev, visitorLogin)
			}
			if e := f.ev.wait(t, "start_work_conn", 1); e["visitor"] != true || e["conn"] != ev["conn"] || e["encryption"] != nil {
				t.Fatalf("start_work_conn %v", e)
			}
			stats := queryJSON(t, f, "stats")
			if stats["visitor_conns"] != 1.0 || stats["visitor_rejected"] != 0.0 ||
				stats["visitor_bytes"] != float64(len(request)+len(answer)) {
				t.Fatalf("stats %v", stats)
			}

			for _, q := range []struct {
				text string
				dir  string // "" for not found
			}{
				{"REQ-HEAD", "from_visitor"},
				{"ANS-HEAD", "to_visitor"},
				{"REQ-TAIL", ""},
				{"NEVER-SENT", ""},
			} {
				a := queryPiped(t, f, q.text)
				want := []pipedMatch{}
				if q.dir != "" {
					want = []pipedMatch{{Conn: int64(ev["conn"].(float64)), Proxy: "alice.secret", Direction: q.dir}}
				}
				if a.Found != (q.dir != "") || !reflect.DeepEqual(a.Matches, want) || a.Searched != pipedKeep+len(answer) {
					t.Fatalf("piped-contains %q: %+v", q.text, a)
				}
			}
			// The visitor's connection is left to the visitor.
			time.Sleep(100 * time.Millisecond)
			if v.sess.IsClosed() {
				t.Fatal("the server closed the visitor's session")
			}
		})
	}
}

func TestVisitorRefusals(t *testing.T) {
	f := startServer(t, "", nil)
	owner := loginAs(t, f.addr, "alice", "run-owner")
	for _, body := range []string{
		`{"proxy_name":"secret","proxy_type":"stcp","sk":"k1"}`,
		`{"proxy_name":"open","proxy_type":"stcp","sk":"k1","allow_users":["*"]}`,
		`{"proxy_name":"bobs","proxy_type":"stcp","sk":"k1","allow_users":["bob"]}`,
		`{"proxy_name":"carols","proxy_type":"sudp","sk":"k1","allow_users":["carol","dave"]}`,
	} {
		owner.registerSecret(t, body)
	}
	owner.register(t, "web", 0)
	visitors := map[string]*ctlClient{
		"alice": loginAs(t, f.addr, "alice", "run-alice"),
		"bob":   loginAs(t, f.addr, "bob", "run-bob"),
		"":      loginAs(t, f.addr, "", "run-anon"),
	}
	cases := []struct {
		name, visitor, proxy, sk string
		skew                     int64
		raw                      string // sent as the NewVisitorConn body instead
		err                      string // "" for accepted
	}{
		{"good", "alice", "alice.secret", "k1", 0, "", ""},
		{"wrong sign key", "alice", "alice.secret", "k2", 0, "", "invalid sign key for proxy [alice.secret]"},
		{"signed for another time stamp", "alice", "alice.secret", "k1", 1, "", "invalid sign key for proxy [alice.secret]"},
		{"unknown proxy", "alice", "alice.nothing", "k1", 0, "", "proxy [alice.nothing] not found"},
		{"name without the user", "alice", "secret", "k1", 0, "", "proxy [secret] not found"},
		{"tcp proxy", "alice", "web", "k1", 0, "", "proxy [web] is not an stcp or sudp proxy"},
		{"other user", "bob", "alice.secret", "k1", 0, "", "visitor user [bob] is not allowed to visit proxy [alice.secret]"},
		{"no user", "", "alice.secret", "k1", 0, "", "visitor user [] is not allowed to visit proxy [alice.secret]"},
		{"everyone allowed", "bob", "alice.open", "k1", 0, "", ""},
		{"everyone allowed, no user", "", "alice.open", "k1", 0, "", ""},
		{"listed user", "bob", "alice.bobs", "k1", 0, "", ""},
		{"owner not listed", "alice", "alice.bobs", "k1", 0, "", "visitor user [alice] is not allowed to visit proxy [alice.bobs]"},
		{"user not listed", "bob", "alice.carols", "k1", 0, "", "visitor user [bob] is not allowed to visit proxy [alice.carols]"},
		{"unknown run id", "", "alice.open", "k1", 0, `{"run_id":"nobody","proxy_name":"alice.open"}`, "no client is logged in with run id [nobody]"},
		{"not JSON", "", "", "", 0, `{"run_id":`, "invalid NewVisitorConn message: "},
	}
	accepted, refused := 0, 0
	for i, tc := range cases {
		vis := visitors[tc.visitor]
		v := visitorStream(t, f, vis, i%2 == 1)
		var resp map[string]any
		if tc.raw != "" {
			writeFrame(v.st, typeNewVisitorConn, tc.raw)
			resp = visitorResp(t, v)
		} else {
			resp = visit(t, v, vis.runID, tc.proxy, tc.sk, tc.skew)
		}
		errText, _ := resp["error"].(string)
		if tc.err == "" {
			if errText != "" {
				t.Fatalf("%s: refused: %q", tc.name, errText)
			}
			accepted++
			w, _ := serveWork(t, f, owner, strings.TrimPrefix(tc.proxy, "alice."))
			go writeAndClose(w.st, []byte("welcome"))
			v.st.Close()
			if got := readToFIN(t, v, v.st); string(got) != "welcome" {
				t.Fatalf("%s: visitor got %q", tc.name, got)
			}
			f.ev.wait(t, "visitor_conn_closed", accepted)
			continue
		}
		refused++
		if !strings.HasPrefix(errText, tc.err) || (!strings.HasSuffix(tc.err, ": ") && errText != tc.err) {
			t.Fatalf("%s: error %q, want %q", tc.name, errText, tc.err)
		}
		// The stream ends with the refusal.
		if rest := readToFIN(t, v, v.st); len(rest) != 0 {
			t.Fatalf("%s: %d bytes after the refusal", tc.name, len(rest))
		}
		if e := f.ev.wait(t, "visitor_rejected", refused); e["error"] != errText || e["proxy_name"] != tc.proxy {
			t.Fatalf("%s: visitor_rejected %v", tc.name, e)
		}
		if e := f.ev.all("visitor_conn")[i]; e["ok"] != false || e["error"] != errText {
			t.Fatalf("%s: visitor_conn %v", tc.name, e)
		}
	}
	stats := queryJSON(t, f, "stats")
	if stats["visitor_conns"] != float64(accepted) || stats["visitor_rejected"] != float64(refused) {
		t.Fatalf("stats %v, want %d accepted and %d refused", stats, accepted, refused)
	}
	asked := 0
	for _, e := range f.ev.all("req_work_conn") {
		if e["reason"] == "visitor" {
			asked++
		}
	}
	if asked != accepted {
		t.Fatalf("%d work connections asked for %d accepted visitors", asked, accepted)
	}
}

// sudp: UdpPacket messages (and the work connection's Pings) pass through
// the server as they are, each way.
func TestSudpVisitorPipesDatagrams(t *testing.T) {
	f := startServer(t, "", nil)
	owner := loginAs(t, f.addr, "", "run-owner")
	owner.registerSecret(t, `{"proxy_name":"dns","proxy_type":"sudp","sk":"k9","allow_users":["*"]}`)
	if e := f.ev.wait(t, "new_proxy", 1); e["registered_name"] != "dns" {
		t.Fatalf("new_proxy %v", e)
	}
	vis := loginAs(t, f.addr, "bob", "run-bob")
	v := visitorStream(t, f, vis, false)
	if resp := visit(t, v, vis.runID, "dns", "k9", 0); resp["error"] != "" {
		t.Fatalf("NewVisitorConnResp %v", resp)
	}
	w, _ := serveWork(t, f, owner, "dns")
	packet := func(content string, port int) []byte {
		return frame(typeUDPPacket, []byte(fmt.Sprintf(`{"c":%q,"r":{"IP":"127.0.0.1","Port":%d,"Zone":""}}`,
			base64.StdEncoding.EncodeToString([]byte(content)), port)))
	}
	expect := func(from *testConn, want [][]byte) {
		t.Helper()
		_ = from.st.SetReadDeadline(time.Now().Add(5 * time.Second))
		for i, msg := range want {
			typ, body, err := readMsg(from.st)
			if err != nil || !bytes.Equal(frame(typ, body), msg) {
				t.Fatalf("message %d: %q %s %v, want %q", i, typ, body, err, msg)
			}
		}
	}
	queries := [][]byte{packet("query one", 5001), packet("query two", 5002), packet(strings.Repeat("q", 4000), 5003)}
	for _, q := range queries {
		if _, err := v.st.Write(q); err != nil {
			t.Fatal(err)
		}
	}
	expect(w, queries)
	answers := [][]byte{frame(typePing, []byte("{}")), packet("answer one", 5001), packet("answer two", 5002)}
	for _, a := range answers {
		if _, err := w.st.Write(a); err != nil {
			t.Fatal(err)
		}
	}
	expect(v, answers)
	for _, name := range []string{"udp_ping", "udp_packet_bad", "unexpected_message"} {
		if n := len(f.ev.all(name)); n != 0 {
			t.Fatalf("%d %s events: the server read the piped messages", n, name)
		}
	}
	v.st.Close()
	readToFIN(t, w, w.st)
	w.st.Close()
	readToFIN(t, v, v.st)
	if e := f.ev.wait(t, "visitor_conn_closed", 1); e["error"] != nil {
		t.Fatalf("visitor_conn_closed %v", e)
	}
}

// use_encryption and use_compression on an stcp proxy are between the two
// clients, keyed with the secret: the server passes the bytes untouched and
// never sees the plaintext.
func TestVisitorLayersEndToEnd(t *testing.T) {
	f := startServer(t, "", nil)
	owner := loginAs(t, f.addr, "alice", "run-owner")
	owner.registerSecret(t, `{"proxy_name":"secret","proxy_type":"stcp","sk":"k1","use_encryption":true,"use_compression":true}`)
	vis := loginAs(t, f.addr, "alice", "run-visitor")
	v := visitorStream(t, f, vis, true)
	if resp := visit(t, v, vis.runID, "alice.secret", "k1", 0); resp["error"] != "" {
		t.Fatalf("NewVisitorConnResp %v", resp)
	}
	w, _ := serveWork(t, f, owner, "secret")
	vl := newKeyedLayers(t, v.st, "k1", true, true)
	wl := newKeyedLayers(t, w.st, "k1", true, true)
	const up, down = "PLAINTEXT going up to the proxy", "PLAINTEXT coming down to the visitor"
	vl.write(t, []byte(up))
	if got := wl.readFull(t, len(up)); string(got) != up {
		t.Fatalf("proxy side got %q", got)
	}
	wl.write(t, []byte(down))
	if got := vl.readFull(t, len(down)); string(got) != down {
		t.Fatalf("visitor got %q", got)
	}
	if a := queryPiped(t, f, "PLAINTEXT"); a.Found || a.Searched < 2*16 {
		t.Fatalf("piped-contains PLAINTEXT: %+v", a)
	}
	// What each side read as its peer's IV passed through as it was sent.
	for _, tc := range []struct {
		iv  []byte
		dir string
	}{{wl.serverIV, "from_visitor"}, {vl.serverIV, "to_visitor"}} {
		if a := queryPiped(t, f, string(tc.iv)); len(a.Matches) != 1 || a.Matches[0].Direction != tc.dir {
			t.Fatalf("IV %x: %+v", tc.iv, a)
		}
	}
	if e := f.ev.wait(t, "start_work_conn", 1); e["encryption"] != nil || e["compression"] != nil {
		t.Fatalf("start_work_conn %v", e)
	}
	if stats := queryJSON(t, f, "stats"); stats["work_conns_encrypted"] != 0.0 || stats["work_conns_compressed"] != 0.0 {
		t.Fatalf("stats %v", stats)
	}
}

// One side's connection lost without its stream's FIN ends the other side
// with a FIN after everything sent before, and the event tells.
func TestVisitorPipeLost(t *testing.T) {
	for _, lose := range []string{"work connection", "visitor connection"} {
		t.Run(lose, func(t *testing.T) {
			f := startServer(t, "", nil)
			owner := loginAs(t, f.addr, "alice", "run-owner")
			owner.registerSecret(t, `{"proxy_name":"secret","proxy_type":"stcp","sk":"k1"}`)
			vis := loginAs(t, f.addr, "alice", "run-visitor")
			v := visitorStream(t, f, vis, false)
			if resp := visit(t, v, vis.runID, "alice.secret", "k1", 0); resp["error"] != "" {
				t.Fatalf("NewVisitorConnResp %v", resp)
			}
			w, _ := serveWork(t, f, owner, "secret")
			gone, other := w, v
			if lose == "visitor connection" {
				gone, other = v, w
			}
			if _, err := gone.st.Write([]byte("last words")); err != nil {
				t.Fatal(err)
			}
			buf := make([]byte, len("last words"))
			_ = other.st.SetReadDeadline(time.Now().Add(5 * time.Second))
			if _, err := io.ReadFull(other.st, buf); err != nil {
				t.Fatal(err)
			}
			gone.sess.Close()
			if rest := readToFIN(t, other, other.st); len(rest) != 0 {
				t.Fatalf("%d bytes after the loss", len(rest))
			}
			if e := f.ev.wait(t, "visitor_conn_closed", 1); e["error"] == nil {
				t.Fatalf("visitor_conn_closed without an error: %v", e)
			}
		})
	}
}
