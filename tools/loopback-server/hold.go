// A writer that holds back the rest of every yamux frame on a control
// connection, as after a lost segment: each frame's first byte goes out at
// once, the rest after the hold. Work connections write straight through.
package main

import (
	"encoding/binary"
	"net"
	"sync"
	"sync/atomic"
	"time"
)

// holdConn sits under a connection's yamux session. yamux writes each
// frame from one goroutine as a header Write and a payload Write, so frame
// boundaries are followed across calls.
type holdConn struct {
	net.Conn
	hold func() time.Duration // 0: no hold for the frame that starts now
	note func(event string, n int64, d time.Duration)

	closed    chan struct{}
	closeOnce sync.Once
	holds     atomic.Int64

	head [12]byte
	have int    // header bytes of the current frame written
	body uint32 // payload bytes of the current frame still to write
}

func newHoldConn(c net.Conn, hold func() time.Duration, note func(string, int64, time.Duration)) *holdConn {
	return &holdConn{Conn: c, hold: hold, note: note, closed: make(chan struct{})}
}

func (c *holdConn) Close() error {
	c.closeOnce.Do(func() { close(c.closed) })
	return c.Conn.Close()
}

func (c *holdConn) Write(p []byte) (int, error) {
	written := 0
	for len(p) > 0 {
		n := len(p)
		switch {
		case c.body > 0:
			if uint32(n) > c.body {
				n = int(c.body)
			}
			c.body -= uint32(n)
		case c.have == 0:
			if d := c.hold(); d > 0 {
				// The frame's first byte now, the rest after d.
				k, err := c.Conn.Write(p[:1])
				written += k
				if err != nil {
					return written, err
				}
				c.head[0], c.have, p = p[0], 1, p[1:]
				id := c.holds.Add(1)
				c.note("frame_held", id, d)
				t := time.NewTimer(d)
				select {
				case <-t.C:
				case <-c.closed:
					t.Stop()
					return written, net.ErrClosed
				}
				c.note("frame_released", id, d)
				continue
			}
			fallthrough
		default:
			if n > len(c.head)-c.have {
				n = len(c.head) - c.have
			}
			copy(c.head[c.have:], p[:n])
			c.have += n
			if c.have == len(c.head) {
				c.have = 0
				if c.head[1] == 0 { // a data frame: its payload follows
					c.body = binary.BigEndian.Uint32(c.head[8:12])
				}
			}
		}
		k, err := c.Conn.Write(p[:n])
		written += k
		if err != nil {
			return written, err
		}
		p = p[n:]
	}
	return written, nil
}
