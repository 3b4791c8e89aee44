// Self-check of per-proxy options: work connections through the
// use_encryption and use_compression layers (the client side here built
// directly on Go's AES-CFB, pbkdf2 and snappy), NewProxy bodies kept as
// received and queried through the control socket, and CloseProxy.
package main

import (
	"bufio"
	"bytes"
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"crypto/sha1"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"reflect"
	"strconv"
	"strings"
	"testing"
	"time"

	"github.com/golang/snappy"
	"github.com/hashicorp/yamux"
	"golang.org/x/crypto/pbkdf2"
)

// registerBody sends a NewProxy with body and returns the public port.
func (c *ctlClient) registerBody(t *testing.T, body string) int {
	t.Helper()
	c.send(t, typeNewProxy, body)
	typ, resp := c.recv(t)
	if typ != typeNewProxyResp || resp["error"] != "" {
		t.Fatalf("NewProxy %s answered %q %v", body, typ, resp)
	}
	p, err := strconv.Atoi(strings.TrimPrefix(resp["remote_addr"].(string), ":"))
	if err != nil {
		t.Fatalf("remote_addr %v", resp["remote_addr"])
	}
	return p
}

// countingReader counts the bytes that came off the wire.
type countingReader struct {
	r io.Reader
	n int
}

func (c *countingReader) Read(p []byte) (int, error) {
	n, err := c.r.Read(p)
	c.n += n
	return n, err
}

// clientLayers is the client's end of a layered work stream: what it
// writes is compressed, then encrypted; what it reads is decrypted, then
// decompressed. The server's IV is kept to compare work connections.
// sentCounter counts what is written through it.
type sentCounter struct {
	w io.Writer
	n int
}

func (c *sentCounter) Write(p []byte) (int, error) {
	n, err := c.w.Write(p)
	c.n += n
	return n, err
}

type clientLayers struct {
	st       *yamux.Stream
	wire     *countingReader
	sent     *sentCounter
	r        io.Reader
	w        io.Writer
	sw       *snappy.Writer
	serverIV []byte
	encrypt  bool
}

func newClientLayers(t *testing.T, st *yamux.Stream, encrypt, compress bool) *clientLayers {
	t.Helper()
	return newKeyedLayers(t, st, testToken, encrypt, compress)
}

// newKeyedLayers is newClientLayers with the key derived from secret.
func newKeyedLayers(t *testing.T, st *yamux.Stream, secret string, encrypt, compress bool) *clientLayers {
	t.Helper()
	key := pbkdf2.Key([]byte(secret), []byte("frp"), 64, 16, sha1.New)
	c := &clientLayers{st: st, wire: &countingReader{r: st}, sent: &sentCounter{w: st}, encrypt: encrypt}
	c.r, c.w = c.wire, c.sent
	if encrypt {
		block, err := aes.NewCipher(key)
		if err != nil {
			t.Fatal(err)
		}
		iv := make([]byte, aes.BlockSize)
		_, _ = rand.Read(iv)
		if _, err := c.sent.Write(iv); err != nil {
			t.Fatal(err)
		}
		c.w = cipher.StreamWriter{S: cipher.NewCFBEncrypter(block, iv), W: c.sent}
		c.r = &ivThenCFB{r: c.wire, block: block, got: &c.serverIV}
	}
	if compress {
		c.sw = snappy.NewBufferedWriter(c.w)
		c.r, c.w = snappy.NewReader(c.r), c.sw
	}
	return c
}

// ivThenCFB reads the server's IV at the first read, then decrypts.
type ivThenCFB struct {
	r     io.Reader
	block cipher.Block
	s     cipher.StreamReader
	got   *[]byte
}

func (d *ivThenCFB) Read(p []byte) (int, error) {
	if d.s.S == nil {
		iv := make([]byte, aes.BlockSize)
		if _, err := io.ReadFull(d.r, iv); err != nil {
			return 0, err
		}
		*d.got = iv
		d.s = cipher.StreamReader{S: cipher.NewCFBDecrypter(d.block, iv), R: d.r}
	}
	return d.s.Read(p)
}

func (c *clientLayers) write(t *testing.T, p []byte) {
	t.Helper()
	if _, err := c.w.Write(p); err != nil {
		t.Fatal(err)
	}
	if c.sw != nil {
		if err := c.sw.Flush(); err != nil {
			t.Fatal(err)
		}
	}
}

func (c *clientLayers) readFull(t *testing.T, n int) []byte {
	t.Helper()
	_ = c.st.SetReadDeadline(time.Now().Add(5 * time.Second))
	defer c.st.SetReadDeadline(time.Time{})
	buf := make([]byte, n)
	if _, err := io.ReadFull(c.r, buf); err != nil {
		t.Fatalf("client read %d bytes: %v", n, err)
	}
	return buf
}

// mixedPayload is n bytes of repeated text with a short random run after
// every 50 lines.
func mixedPayload(n int) []byte {
	out := make([]byte, 0, n)
	noise := make([]byte, 64)
	for i := 1; len(out) < n; i++ {
		out = append(out, "the quick brown fox jumps over the lazy dog; "...)
		if i%50 == 0 {
			_, _ = rand.Read(noise)
			out = append(out, noise...)
		}
	}
	return out[:n]
}

func TestLayeredWorkConnRoundTrip(t *testing.T) {
	cases := []struct {
		name              string
		encrypt, compress bool
	}{
		{"encryption", true, false},
		{"compression", false, true},
		{"compression inside encryption", true, true},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			f := startServer(t, "", nil)
			c := login(t, f.addr, "run-layers", 0)
			port := c.registerBody(t, fmt.Sprintf(`{"proxy_name":"web","proxy_type":"tcp","remote_port":0,"use_encryption":%v,"use_compression":%v}`,
				tc.encrypt, tc.compress))
			var ivs [][]byte
			// Two users in turn, each on a work connection of its own with
			// fresh layers.
			for round := 1; round <= 2; round++ {
				user, st := startUser(t, f, c, port, nil)
				cl := newClientLayers(t, st, tc.encrypt, tc.compress)

				// A short burst each way arrives on its own: both sides
				// flush per write.
				if _, err := user.Write([]byte("ask")); err != nil {
					t.Fatal(err)
				}
				if got := cl.readFull(t, 3); string(got) != "ask" {
					t.Fatalf("client got %q", got)
				}
				cl.write(t, []byte("reply"))
				back := make([]byte, 5)
				if _, err := io.ReadFull(user, back); err != nil || string(back) != "reply" {
					t.Fatalf("user got %q, %v", back, err)
				}

				// Then a large request, the user's end of input, and a large
				// answer after it: the FIN passes through the layers.
				request, answer := mixedPayload(700000), mixedPayload(900000)
				wireBefore := cl.wire.n
				go func() {
					_, _ = user.Write(request)
					_ = user.CloseWrite()
				}()
				_ = st.SetReadDeadline(time.Now().Add(10 * time.Second))
				got, err := io.ReadAll(cl.r)
				if err != nil || !bytes.Equal(got, request) {
					t.Fatalf("client got %d of %d request bytes, %v", len(got), len(request), err)
				}
				wire := cl.wire.n - wireBefore
				if tc.compress && wire > len(request)/2 {
					t.Fatalf("%d request bytes took %d on the wire: not compressed", len(request), wire)
				}
				if !tc.compress && wire != len(request) {
					t.Fatalf("%d request bytes took %d on the wire", len(request), wire)
				}
				cl.write(t, answer)
				st.Close()
				gotAnswer, err := io.ReadAll(user)
				if err != nil || !bytes.Equal(gotAnswer, answer) {
					t.Fatalf("user got %d of %d answer bytes, %v", len(gotAnswer), len(answer), err)
				}
				closed := f.ev.wait(t, "user_conn_closed", round)
				if closed["to_user"] != float64(5+len(answer)) || closed["from_user"] != float64(3+len(request)) || closed["error"] != nil {
					t.Fatalf("user_conn_closed %v", closed)
				}
				// The wire counts are the stream's bytes as each side's layers made them.
				if closed["wire_to_client"] != float64(cl.wire.n) || closed["wire_from_client"] != float64(cl.sent.n) {
					t.Fatalf("user_conn_closed %v: the client read %d and sent %d wire bytes", closed, cl.wire.n, cl.sent.n)
				}
				start := f.ev.wait(t, "start_work_conn", round)
				if (start["encryption"] == true) != tc.encrypt || (start["compression"] == true) != tc.compress {
					t.Fatalf("start_work_conn %v", start)
				}
				ivs = append(ivs, cl.serverIV)
			}
			if tc.encrypt && (len(ivs[0]) != aes.BlockSize || bytes.Equal(ivs[0], ivs[1])) {
				t.Fatalf("server IVs %x and %x: want a fresh one per work connection", ivs[0], ivs[1])
			}
			stats := queryJSON(t, f, "stats")
			wantEnc, wantComp := 0.0, 0.0
			if tc.encrypt {
				wantEnc = 2
			}
			if tc.compress {
				wantComp = 2
			}
			if stats["work_conns_encrypted"] != wantEnc || stats["work_conns_compressed"] != wantComp {
				t.Fatalf("stats %v", stats)
			}
		})
	}
}

// Bytes that do not decode end the user's connection with an error, not
// with garbage passed on.
func TestLayeredWorkConnRefusesGarbage(t *testing.T) {
	for _, tc := range []struct {
		name              string
		encrypt, compress bool
		wire              []byte
	}{
		{"not snappy framing", false, true, []byte("plain text where chunks belong")},
		{"IV cut short", true, false, []byte("short")},
	} {
		t.Run(tc.name, func(t *testing.T) {
			f := startServer(t, "", nil)
			c := login(t, f.addr, "run-garbage", 0)
			port := c.registerBody(t, fmt.Sprintf(`{"proxy_name":"web","proxy_type":"tcp","remote_port":0,"use_encryption":%v,"use_compression":%v}`,
				tc.encrypt, tc.compress))
			user, st := startUser(t, f, c, port, nil)
			if _, err := st.Write(tc.wire); err != nil {
				t.Fatal(err)
			}
			st.Close()
			got, _ := io.ReadAll(user)
			if len(got) != 0 {
				t.Fatalf("user got %q", got)
			}
			if closed := f.ev.wait(t, "user_conn_closed", 1); closed["error"] == nil {
				t.Fatalf("user_conn_closed %v: want an error", closed)
			}
		})
	}
}

// corrupt-work spoils what a layered work connection sends to the client
// after its first 64 bytes: a compressed stream no longer decodes, an
// encrypted one decrypts to other bytes from there on.
func TestCorruptWorkSpoilsLayeredBytes(t *testing.T) {
	for _, tc := range []struct {
		name              string
		encrypt, compress bool
	}{
		{"encryption", true, false},
		{"compression", false, true},
	} {
		t.Run(tc.name, func(t *testing.T) {
			f := startServer(t, "", func(s *settings) { s.corruptWork = true })
			c := login(t, f.addr, "run-corrupt", 0)
			port := c.registerBody(t, fmt.Sprintf(`{"proxy_name":"web","proxy_type":"tcp","remote_port":0,"use_encryption":%v,"use_compression":%v}`,
				tc.encrypt, tc.compress))
			user, st := startUser(t, f, c, port, nil)
			cl := newClientLayers(t, st, tc.encrypt, tc.compress)
			request := mixedPayload(100000)
			go func() {
				_, _ = user.Write(request)
				_ = user.CloseWrite()
			}()
			_ = st.SetReadDeadline(time.Now().Add(10 * time.Second))
			got, err := io.ReadAll(cl.r)
			if tc.compress {
				if err == nil {
					t.Fatalf("a spoilt compressed stream decoded to %d bytes", len(got))
				}
				return
			}
			if err != nil || len(got) != len(request) {
				t.Fatalf("got %d of %d bytes, %v", len(got), len(request), err)
			}
			spoilt := corruptAfter - aes.BlockSize // the IV came first
			if !bytes.Equal(got[:spoilt], request[:spoilt]) || bytes.Equal(got[spoilt:], request[spoilt:]) {
				t.Fatalf("want the first %d bytes intact and the rest changed", spoilt)
			}
		})
	}
}

func TestLayeredUDPWorkConn(t *testing.T) {
	f := startServer(t, "", nil)
	c := login(t, f.addr, "run-udp-layers", 0)
	port := c.registerBody(t, `{"proxy_name":"dns","proxy_type":"udp","remote_port":0,"use_encryption":true,"use_compression":true}`)
	w := udpWork(t, f, c)
	cl := newClientLayers(t, w.st, true, true)
	user, err := net.DialUDP("udp", nil, &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: port})
	if err != nil {
		t.Fatal(err)
	}
	defer user.Close()
	_ = user.SetDeadline(time.Now().Add(10 * time.Second))
	if _, err := user.Write([]byte("query")); err != nil {
		t.Fatal(err)
	}
	_ = w.st.SetReadDeadline(time.Now().Add(5 * time.Second))
	typ, body, err := readMsg(cl.r)
	var pk udpPacket
	if err != nil || typ != typeUDPPacket || json.Unmarshal(body, &pk) != nil || string(pk.Content) != "query" {
		t.Fatalf("UdpPacket through the layers: %q %s %v", typ, body, err)
	}
	local := user.LocalAddr().(*net.UDPAddr)
	cl.write(t, frame(typeUDPPacket, []byte(fmt.Sprintf(`{"c":%q,"r":{"IP":"127.0.0.1","Port":%d,"Zone":""}}`,
		base64.StdEncoding.EncodeToString([]byte("answer")), local.Port))))
	buf := make([]byte, 100)
	if n, err := user.Read(buf); err != nil || string(buf[:n]) != "answer" {
		t.Fatalf("user got %q, %v", buf[:n], err)
	}
}

// ---- NewProxy bodies and CloseProxy ----

// controlSocket serves the fixture's control socket and returns a function
// that sends one line and returns the answer.
func controlSocket(t *testing.T, f *fixture) func(string) string {
	t.Helper()
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	f.srv.addListener(ln)
	go f.srv.serveControlSocket(ln)
	c, err := net.Dial("tcp", ln.Addr().String())
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { c.Close() })
	rd := bufio.NewReader(c)
	return func(line string) string {
		t.Helper()
		_ = c.SetDeadline(time.Now().Add(5 * time.Second))
		if _, err := c.Write([]byte(line + "\n")); err != nil {
			t.Fatal(err)
		}
		reply, err := rd.ReadString('\n')
		if err != nil {
			t.Fatalf("%s: %v", line, err)
		}
		return strings.TrimSuffix(reply, "\n")
	}
}

// okText returns the text after "ok " in a query's answer.
func okText(reply string) (string, bool) {
	if !strings.HasPrefix(reply, "ok ") {
		return "", false
	}
	return reply[len("ok "):], true
}

// queryJSON runs a query and decodes its JSON answer.
func queryJSON(t *testing.T, f *fixture, line string) map[string]any {
	t.Helper()
	reply := f.srv.answer(line)
	text, ok := okText(reply)
	var m map[string]any
	if !ok || json.Unmarshal([]byte(text), &m) != nil {
		t.Fatalf("%s answered %q", line, reply)
	}
	return m
}

func decodeJSON(t *testing.T, text string) any {
	t.Helper()
	var v any
	if err := json.Unmarshal([]byte(text), &v); err != nil {
		t.Fatalf("%q: %v", text, err)
	}
	return v
}

func TestNewProxyBodiesRecorded(t *testing.T) {
	f := startServer(t, "", nil)
	ask := controlSocket(t, f)
	c := login(t, f.addr, "run-bodies", 0)
	full := `{"proxy_name":"web","proxy_type":"tcp","use_encryption":true,"use_compression":false,` +
		`"group":"g1","group_key":"k1","metas":{"owner":"ops","tier":"2"},"bandwidth_limit":"1MB",` +
		`"bandwidth_limit_mode":"client","custom_domains":["a.example","b.example"],"locations":["/","/api"],` +
		`"host_header_rewrite":"inner.local","http_user":"u","http_pwd":"p","headers":{"X-From":"qv"},` +
		"\n" + `"route_by_http_user":"u2","remote_port":0}`
	c.registerBody(t, full)
	// The same name again is refused, and still recorded.
	again := `{"proxy_name":"web","proxy_type":"tcp","remote_port":0,"bandwidth_limit":"2MB"}`
	c.send(t, typeNewProxy, again)
	if typ, resp := c.recv(t); typ != typeNewProxyResp || resp["error"] == "" {
		t.Fatalf("duplicate answered %q %v", typ, resp)
	}
	other := `{"proxy_name":"db","proxy_type":"tcp","remote_port":0,"metas":{}}`
	c.registerBody(t, other)

	for _, tc := range []struct{ line, want string }{
		{"new-proxy web", again},
		{"new-proxy db", other},
	} {
		reply := ask(tc.line)
		text, ok := okText(reply)
		if !ok || !reflect.DeepEqual(decodeJSON(t, text), decodeJSON(t, tc.want)) {
			t.Fatalf("%s answered %q, want the body %s", tc.line, reply, tc.want)
		}
	}
	for _, line := range []string{"new-proxy nobody", "new-proxy", "stats now"} {
		if reply := ask(line); !strings.HasPrefix(reply, "error: ") {
			t.Fatalf("%s answered %q", line, reply)
		}
	}
	reply := ask("stats")
	text, ok := okText(reply)
	if !ok || strings.Contains(text, "\n") {
		t.Fatalf("stats answered %q", reply)
	}
	var stats struct {
		NewProxy   int                          `json:"new_proxy"`
		Registered int                          `json:"proxies_registered"`
		Proxies    []string                     `json:"proxies"`
		Bodies     map[string][]json.RawMessage `json:"new_proxy_bodies"`
	}
	if err := json.Unmarshal([]byte(text), &stats); err != nil {
		t.Fatalf("stats %q: %v", text, err)
	}
	if stats.NewProxy != 3 || stats.Registered != 2 || !reflect.DeepEqual(stats.Proxies, []string{"db", "web"}) ||
		len(stats.Bodies["web"]) != 2 || len(stats.Bodies["db"]) != 1 {
		t.Fatalf("stats %s", text)
	}
	for i, want := range []string{full, again} {
		if got := string(stats.Bodies["web"][i]); !reflect.DeepEqual(decodeJSON(t, got), decodeJSON(t, want)) {
			t.Fatalf("web body %d: %s, want %s", i, got, want)
		}
	}
	// Plain commands still answer a bare "ok".
	if reply := ask("pong on"); reply != "ok" {
		t.Fatalf("pong on answered %q", reply)
	}
}

// refused tells whether nothing listens on the port any more.
func refused(port int) bool {
	c, err := net.DialTimeout("tcp", fmt.Sprintf("127.0.0.1:%d", port), 2*time.Second)
	if err == nil {
		c.Close()
		return false
	}
	return true
}

func TestCloseProxyThenNewProxyAgain(t *testing.T) {
	f := startServer(t, "", nil)
	c := login(t, f.addr, "run-closeproxy", 0)
	body := `{"proxy_name":"web","proxy_type":"tcp","remote_port":0}`
	port := c.registerBody(t, body)
	other := login(t, f.addr, "run-other", 0)
	otherPort := other.registerBody(t, `{"proxy_name":"theirs","proxy_type":"tcp","remote_port":0}`)

	// A user bridging when the proxy closes keeps its connection.
	user, st := startUser(t, f, c, port, nil)

	for _, name := range []string{"nobody", "theirs"} {
		c.send(t, typeCloseProxy, fmt.Sprintf(`{"proxy_name":%q}`, name))
	}
	c.send(t, typeCloseProxy, `{"proxy_name":"web"}`)
	for i, name := range []string{"nobody", "theirs", "web"} {
		e := f.ev.wait(t, "close_proxy", i+1)
		if e["name"] != name || e["found"] != (name == "web") {
			t.Fatalf("close_proxy %v", e)
		}
	}
	if e := f.ev.wait(t, "proxy_closed", 1); e["name"] != "web" {
		t.Fatalf("proxy_closed %v", e)
	}
	if !refused(port) {
		t.Fatalf("port %d still listens after CloseProxy", port)
	}
	if refused(otherPort) {
		t.Fatal("another control's proxy of the name closed")
	}
	if _, err := user.Write([]byte("still here")); err != nil {
		t.Fatal(err)
	}
	buf := make([]byte, 10)
	_ = st.SetReadDeadline(time.Now().Add(5 * time.Second))
	if _, err := io.ReadFull(st, buf); err != nil || string(buf) != "still here" {
		t.Fatalf("bridge after CloseProxy: %q, %v", buf, err)
	}
	// The control goes on: a Ping is answered.
	c.send(t, typePing, pingBody(testToken))
	if typ, _ := c.recv(t); typ != typePong {
		t.Fatalf("Ping after CloseProxy answered %q", typ)
	}

	// The name registers again, on the same port, and serves users.
	if got := c.registerBody(t, fmt.Sprintf(`{"proxy_name":"web","proxy_type":"tcp","remote_port":%d}`, port)); got != port {
		t.Fatalf("port %d after registering again, want %d", got, port)
	}
	user2, st2 := startUser(t, f, c, port, nil)
	if _, err := st2.Write([]byte("hi")); err != nil {
		t.Fatal(err)
	}
	if _, err := io.ReadFull(user2, buf[:2]); err != nil || string(buf[:2]) != "hi" {
		t.Fatalf("user after registering again: %q, %v", buf[:2], err)
	}
	stats := queryJSON(t, f, "stats")
	if stats["close_proxy"] != 3.0 || stats["proxies_closed_by_name"] != 1.0 || stats["proxies_registered"] != 3.0 {
		t.Fatalf("stats %v", stats)
	}
}
