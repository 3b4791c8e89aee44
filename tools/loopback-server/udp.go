// udp proxies: a public UDP port, one work connection per proxy asked for
// with ReqWorkConn (and asked again whenever it ends), and datagrams
// relayed both ways as UdpPacket messages carrying the user's address.
package main

import (
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"strconv"
	"sync/atomic"
	"time"
)

const (
	typeUDPPacket = 'u'
	udpQueue      = 4096 // datagrams from users waiting for the work connection
	udpReadBuf    = 65536
)

// udpPacket is the body of a UdpPacket: the datagram (standard base64 in
// JSON), the user's address and the public end it reached.
type udpPacket struct {
	Content    []byte       `json:"c"`
	RemoteAddr *net.UDPAddr `json:"r"`
	LocalAddr  *net.UDPAddr `json:"l,omitempty"`
}

type userDatagram struct {
	data []byte
	from *net.UDPAddr
}

// udpState is what a udp proxy has beyond a tcp one.
type udpState struct {
	pc      *net.UDPConn
	in      chan userDatagram
	dropped atomic.Int64 // user datagrams dropped while the queue was full
	done    chan struct{}
	current atomic.Pointer[workConn] // the work connection relaying now
}

// dropUDPWork closes the connection of every udp proxy's work connection;
// each proxy then asks for a new one.
func (srv *server) dropUDPWork() {
	srv.mu.Lock()
	var list []*workConn
	for _, p := range srv.proxies {
		if p.udp != nil {
			if wc := p.udp.current.Load(); wc != nil {
				list = append(list, wc)
			}
		}
	}
	srv.mu.Unlock()
	for _, wc := range list {
		wc.cc.sess.Close()
	}
	srv.ev.emit("drop_udp_work", "work_conns", len(list))
}

// addUDPProxy listens for the proxy on UDP 127.0.0.1:port (0: a free port)
// and starts asking for its work connection.
func (srv *server) addUDPProxy(ctl *control, name string, port int, opts workOptions) (*proxy, error) {
	srv.mu.Lock()
	defer srv.mu.Unlock()
	if _, dup := srv.proxies[name]; dup {
		return nil, fmt.Errorf("proxy [%s] is already registered", name)
	}
	if srv.closed {
		return nil, errors.New("server is shutting down")
	}
	addr, err := net.ResolveUDPAddr("udp", net.JoinHostPort("127.0.0.1", strconv.Itoa(port)))
	if err != nil {
		return nil, err
	}
	pc, err := net.ListenUDP("udp", addr)
	if err != nil {
		return nil, fmt.Errorf("port %d unavailable: %v", port, err)
	}
	_ = pc.SetReadBuffer(4 << 20)
	_ = pc.SetWriteBuffer(4 << 20)
	p := &proxy{srv: srv, ctl: ctl, name: name, key: name, port: pc.LocalAddr().(*net.UDPAddr).Port, opts: opts,
		udp: &udpState{pc: pc, in: make(chan userDatagram, udpQueue), done: make(chan struct{})}}
	ctl.mu.Lock()
	if ctl.closed {
		ctl.mu.Unlock()
		pc.Close()
		return nil, errors.New("control closed")
	}
	ctl.proxies = append(ctl.proxies, p)
	ctl.mu.Unlock()
	srv.proxies[name] = p
	return p, nil
}

// startUDP runs the proxy once its NewProxyResp is out.
func (p *proxy) startUDP() {
	go p.readUsers()
	go p.serveUDP()
}

func (p *proxy) closeUDP() {
	select {
	case <-p.udp.done:
	default:
		close(p.udp.done)
	}
	p.udp.pc.Close()
}

// readUsers queues every datagram from a user for the work connection.
func (p *proxy) readUsers() {
	buf := make([]byte, udpReadBuf)
	for {
		n, from, err := p.udp.pc.ReadFromUDP(buf)
		if err != nil {
			return
		}
		d := userDatagram{data: append([]byte(nil), buf[:n]...), from: from}
		select {
		case p.udp.in <- d:
		default:
			p.udp.dropped.Add(1)
		}
	}
}

// serveUDP keeps one work connection for the proxy: asks for it, relays
// over it until it ends, and asks again.
func (p *proxy) serveUDP() {
	srv := p.srv
	for {
		select {
		case <-p.udp.done:
			return
		case <-p.ctl.done:
			return
		default:
		}
		wc, from := p.ctl.takeWork(time.Now().Add(srv.cfg.workConnTimeout), "udp")
		if wc == nil {
			select {
			case <-p.udp.done:
				return
			case <-p.ctl.done:
				return
			case <-time.After(100 * time.Millisecond):
			}
			continue
		}
		if wc.cc.sess.IsClosed() {
			wc.finish()
			continue
		}
		if err := writePlain(wc.st, typeStartWorkConn, jsonText(startWorkConn{ProxyName: p.name})); err != nil {
			wc.finish()
			continue
		}
		srv.ev.emit("start_work_conn", append([]any{"proxy", p.name, "work_conn", wc.cc.id, "from", from, "udp", true}, p.layerFields()...)...)
		p.udp.current.Store(wc)
		toUsers, fromUsers, pings, err := p.relayUDP(wc)
		p.udp.current.Store(nil)
		fields := []any{"proxy", p.name, "work_conn", wc.cc.id, "to_users", toUsers,
			"from_users", fromUsers, "pings", pings, "queue_dropped", p.udp.dropped.Load()}
		if err != nil {
			fields = append(fields, "error", err)
		}
		srv.ev.emit("udp_work_conn_closed", fields...)
		wc.finish()
	}
}

// relayUDP carries datagrams over one work connection until it ends:
// UdpPackets from the client go to the user named in "r", datagrams from
// users go to the client with their address, Pings become events.
func (p *proxy) relayUDP(wc *workConn) (toUsers, fromUsers, pings int64, err error) {
	srv, st := p.srv, wc.st
	var in io.Reader = st
	send := func(body []byte) error { return writePlain(st, typeUDPPacket, body) }
	if p.opts.layered() {
		l, lerr := newWorkLayers(st, st, p.opts, cipherKey(srv.cfg.token))
		if lerr != nil {
			return 0, 0, 0, lerr
		}
		in = l
		send = func(body []byte) error {
			_ = st.SetWriteDeadline(time.Now().Add(writeTimeout))
			defer st.SetWriteDeadline(time.Time{})
			_, werr := l.Write(frame(typeUDPPacket, body))
			return werr
		}
	}
	ended := make(chan error, 1)
	public := p.udp.pc.LocalAddr().(*net.UDPAddr)
	go func() {
		for {
			typ, body, rerr := readMsg(in)
			if rerr != nil {
				ended <- rerr
				return
			}
			switch typ {
			case typeUDPPacket:
				var pk udpPacket
				if jerr := json.Unmarshal(body, &pk); jerr != nil || pk.RemoteAddr == nil {
					srv.ev.emit("udp_packet_bad", append([]any{"proxy", p.name, "work_conn", wc.cc.id}, bodyFields(body)...)...)
					continue
				}
				if _, werr := p.udp.pc.WriteToUDP(pk.Content, pk.RemoteAddr); werr == nil {
					atomic.AddInt64(&toUsers, 1)
				}
			case typePing:
				atomic.AddInt64(&pings, 1)
				srv.ev.emit("udp_ping", "proxy", p.name, "work_conn", wc.cc.id)
			default:
				srv.ev.emit("unexpected_message", append([]any{"conn", wc.cc.id, "type", string(rune(typ))}, bodyFields(body)...)...)
			}
		}
	}()
	for {
		select {
		case d := <-p.udp.in:
			msg := udpPacket{Content: d.data, RemoteAddr: d.from, LocalAddr: public}
			if werr := send(jsonText(msg)); werr != nil {
				st.Close()
				<-ended
				return atomic.LoadInt64(&toUsers), fromUsers, atomic.LoadInt64(&pings), werr
			}
			fromUsers++
		case rerr := <-ended:
			return atomic.LoadInt64(&toUsers), fromUsers, atomic.LoadInt64(&pings), rerr
		case <-p.udp.done:
			st.Close()
			<-ended
			return atomic.LoadInt64(&toUsers), fromUsers, atomic.LoadInt64(&pings), errors.New("proxy closed")
		}
	}
}
