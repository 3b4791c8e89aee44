// Self-check of udp proxies: datagrams both ways with the user's address,
// Ping events, and a new work connection asked for after one ends.
package main

import (
	"encoding/base64"
	"fmt"
	"net"
	"strconv"
	"strings"
	"testing"
	"time"
)

// registerUDP sends NewProxy for a udp proxy and returns its public port.
func (c *ctlClient) registerUDP(t *testing.T, name string) int {
	t.Helper()
	c.send(t, typeNewProxy, fmt.Sprintf(`{"proxy_name":%q,"proxy_type":"udp","remote_port":0}`, name))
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

// udpWork answers the proxy's ReqWorkConn with a work connection and
// reads its StartWorkConn.
func udpWork(t *testing.T, f *fixture, c *ctlClient) *testConn {
	t.Helper()
	if typ, _ := c.recv(t); typ != typeReqWorkConn {
		t.Fatalf("expected ReqWorkConn, got %q", typ)
	}
	w := openWork(t, f.addr, c.runID, testToken)
	if typ, start := readFrame(t, w.st, w.st); typ != typeStartWorkConn || start["proxy_name"] != "dns" {
		t.Fatalf("StartWorkConn %q %v", typ, start)
	}
	return w
}

func TestUDPProxyRelaysBothWaysAndAsksAgain(t *testing.T) {
	f := startServer(t, "", nil)
	c := login(t, f.addr, "run-udp", 0)
	port := c.registerUDP(t, "dns")
	w := udpWork(t, f, c)

	user, err := net.DialUDP("udp", nil, &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: port})
	if err != nil {
		t.Fatal(err)
	}
	defer user.Close()
	_ = user.SetDeadline(time.Now().Add(10 * time.Second))
	if _, err := user.Write([]byte("query")); err != nil {
		t.Fatal(err)
	}
	typ, pk := readFrame(t, w.st, w.st)
	r, _ := pk["r"].(map[string]any)
	local := user.LocalAddr().(*net.UDPAddr)
	if typ != typeUDPPacket || pk["c"] != base64.StdEncoding.EncodeToString([]byte("query")) || r == nil ||
		r["IP"] != "127.0.0.1" || r["Port"] != float64(local.Port) || pk["l"] == nil {
		t.Fatalf("UdpPacket %q %v", typ, pk)
	}
	// The answer goes to the user named in "r"; a Ping becomes an event.
	writeFrame(w.st, typePing, "{}")
	writeFrame(w.st, typeUDPPacket, fmt.Sprintf(`{"c":%q,"r":{"IP":"127.0.0.1","Port":%d,"Zone":""}}`,
		base64.StdEncoding.EncodeToString([]byte("answer")), local.Port))
	buf := make([]byte, 100)
	n, err := user.Read(buf)
	if err != nil || string(buf[:n]) != "answer" {
		t.Fatalf("user got %q, %v", buf[:n], err)
	}
	f.ev.wait(t, "udp_ping", 1)

	// The work connection ends: the proxy asks for a new one and relays on it.
	w.sess.Close()
	f.ev.wait(t, "udp_work_conn_closed", 1)
	w2 := udpWork(t, f, c)
	if _, err := user.Write([]byte("again")); err != nil {
		t.Fatal(err)
	}
	if typ, pk := readFrame(t, w2.st, w2.st); typ != typeUDPPacket || pk["c"] != base64.StdEncoding.EncodeToString([]byte("again")) {
		t.Fatalf("UdpPacket on the new work connection %q %v", typ, pk)
	}
	if err := f.srv.command("drop-udp-work"); err != nil {
		t.Fatal(err)
	}
	f.ev.wait(t, "udp_work_conn_closed", 2)
	udpWork(t, f, c)
}
