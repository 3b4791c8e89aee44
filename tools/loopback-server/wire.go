// What travels on a client connection: frp message frames, the privilege
// key, the AES-128-CFB control-stream ciphers, and a reader that notes each
// yamux stream opening (SYN) as it arrives so its ACK can be held back.
package main

import (
	"bytes"
	"crypto/aes"
	"crypto/cipher"
	"crypto/md5"
	"crypto/sha1"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"strconv"
	"sync"
	"time"

	"golang.org/x/crypto/pbkdf2"
)

// Message types (one ASCII byte each).
const (
	typeLogin         = 'o'
	typeLoginResp     = '1'
	typeNewProxy      = 'p'
	typeNewProxyResp  = '2'
	typePing          = 'h'
	typePong          = '4'
	typeReqWorkConn   = 'r'
	typeNewWorkConn   = 'w'
	typeStartWorkConn = 's'
	typeCloseProxy    = 'c'

	typeNewVisitorConn     = 'v'
	typeNewVisitorConnResp = '3'
)

const (
	msgHeadSize = 9     // type byte and 64-bit big-endian body length
	maxBody     = 10240 // largest body accepted from a client
)

// readMsg reads one message frame from r.
func readMsg(r io.Reader) (byte, []byte, error) {
	var head [msgHeadSize]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return 0, nil, err
	}
	n := binary.BigEndian.Uint64(head[1:])
	if n > maxBody {
		return head[0], nil, fmt.Errorf("message %q announces %d body bytes (limit %d)", head[0], n, maxBody)
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(r, body); err != nil {
		return head[0], nil, err
	}
	return head[0], body, nil
}

// frame builds one message frame.
func frame(typ byte, body []byte) []byte {
	out := make([]byte, msgHeadSize, msgHeadSize+len(body))
	out[0] = typ
	binary.BigEndian.PutUint64(out[1:], uint64(len(body)))
	return append(out, body...)
}

// authKey is the privilege key: MD5 hex of the token followed by the
// decimal time stamp.
func authKey(token string, ts int64) string {
	sum := md5.Sum([]byte(token + strconv.FormatInt(ts, 10)))
	return hex.EncodeToString(sum[:])
}

// cipherKey derives the control stream's AES-128 key from the token.
func cipherKey(token string) []byte {
	return pbkdf2.Key([]byte(token), []byte("frp"), 64, aes.BlockSize, sha1.New)
}

// decryptReader decrypts everything read through it.
type decryptReader struct {
	r io.Reader
	s cipher.Stream
}

func (d *decryptReader) Read(p []byte) (int, error) {
	n, err := d.r.Read(p)
	d.s.XORKeyStream(p[:n], p[:n])
	return n, err
}

// newDecryptReader reads the peer's 16-byte IV from r and returns a reader
// that decrypts the rest of the direction as one CFB stream.
func newDecryptReader(r io.Reader, key []byte) (io.Reader, error) {
	iv := make([]byte, aes.BlockSize)
	if _, err := io.ReadFull(r, iv); err != nil {
		return nil, err
	}
	block, err := aes.NewCipher(key)
	if err != nil {
		return nil, err
	}
	return &decryptReader{r: r, s: cipher.NewCFBDecrypter(block, iv)}, nil
}

// jsonText encodes v compactly without HTML escaping.
func jsonText(v any) []byte {
	var b bytes.Buffer
	enc := json.NewEncoder(&b)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(v); err != nil {
		return []byte("null")
	}
	return bytes.TrimRight(b.Bytes(), "\n")
}

// maskedBody returns the body as received for the event log, except that
// the value of every top-level "privilege_key" becomes "***" and line breaks
// (JSON whitespace only, since strings cannot hold them raw) become spaces so
// that the event stays on one line. ok is false when the body is not JSON.
func maskedBody(body []byte) (json.RawMessage, bool) {
	if !json.Valid(body) {
		return nil, false
	}
	out := append([]byte(nil), body...)
	dec := json.NewDecoder(bytes.NewReader(body))
	if tok, err := dec.Token(); err == nil && tok == json.Delim('{') {
		// Replace from the end backwards so earlier offsets stay valid.
		type span struct{ from, to int }
		var spans []span
		for dec.More() {
			key, err := dec.Token()
			if err != nil {
				break
			}
			var raw json.RawMessage
			if err := dec.Decode(&raw); err != nil {
				break
			}
			if key == "privilege_key" {
				end := int(dec.InputOffset())
				spans = append(spans, span{end - len(raw), end})
			}
		}
		for i := len(spans) - 1; i >= 0; i-- {
			s := spans[i]
			out = append(out[:s.from], append([]byte(`"***"`), out[s.to:]...)...)
		}
	}
	for i, c := range out {
		if c == '\n' || c == '\r' {
			out[i] = ' '
		}
	}
	return json.RawMessage(out), true
}

// prefixConn hands out one byte that was read ahead before the rest of the
// connection.
type prefixConn struct {
	net.Conn
	first []byte
}

func (c *prefixConn) Read(p []byte) (int, error) {
	if len(c.first) > 0 && len(p) > 0 {
		n := copy(p, c.first)
		c.first = c.first[n:]
		return n, nil
	}
	return c.Conn.Read(p)
}

// frameWatcher sits between a connection and its yamux session. It reads
// ahead from the connection but hands yamux at most one frame at a time, so
// when yamux asks for more bytes every frame handed out before has been
// fully processed. That lets it tell, exactly:
//   - when each stream opening (a data or window-update frame with SYN)
//     arrived, in order, so the acceptor can hold the ACK back;
//   - when the peer's FIN or RST for a stream has taken effect. hashicorp
//     yamux reports EOF to a reader whose own side is closed as soon as the
//     receive buffer is empty, FIN or not; the bridge uses this to read on
//     until the peer's FIN really came.
type frameWatcher struct {
	net.Conn
	syns chan time.Time

	buf      []byte // read ahead, not yet handed to yamux
	off      int
	fillTime time.Time
	readErr  error

	head     [12]byte
	have     int    // header bytes handed out
	skip     uint32 // payload bytes of the current data frame still to hand out
	done     bool   // the frame handed out last is complete
	doneID   uint32
	doneFlag uint16

	mu    sync.Mutex
	ended map[uint32]bool // streams whose FIN or RST yamux has processed
	tick  chan struct{}   // closed (and replaced) when a stream frame was processed
}

const (
	flagSYN = 0x1
	flagFIN = 0x4
	flagRST = 0x8
)

func newFrameWatcher(c net.Conn) *frameWatcher {
	// More room than yamux's accept backlog (256); a note that finds the
	// channel full is dropped and its stream is accepted without delay.
	return &frameWatcher{Conn: c, syns: make(chan time.Time, 4096), buf: make([]byte, 0, 64*1024),
		ended: map[uint32]bool{}, tick: make(chan struct{})}
}

// progress returns a channel that is closed at the next processed frame.
func (w *frameWatcher) progress() <-chan struct{} {
	w.mu.Lock()
	defer w.mu.Unlock()
	return w.tick
}

// remoteEnded tells whether the peer's FIN or RST for stream id took effect.
func (w *frameWatcher) remoteEnded(id uint32) bool {
	w.mu.Lock()
	defer w.mu.Unlock()
	return w.ended[id]
}

func (w *frameWatcher) Read(p []byte) (int, error) {
	if w.done {
		// yamux is back for more: the last frame is processed.
		w.done = false
		w.mu.Lock()
		if w.doneFlag&(flagFIN|flagRST) != 0 {
			w.ended[w.doneID] = true
		}
		close(w.tick)
		w.tick = make(chan struct{})
		w.mu.Unlock()
	}
	if w.off == len(w.buf) {
		if w.readErr != nil {
			return 0, w.readErr
		}
		n, err := w.Conn.Read(w.buf[:cap(w.buf)])
		w.buf, w.off, w.fillTime, w.readErr = w.buf[:n], 0, time.Now(), err
		if n == 0 {
			return 0, err
		}
	}
	// Hand out no more than the rest of the current header or payload.
	limit := len(w.buf) - w.off
	if w.skip > 0 {
		if uint32(limit) > w.skip {
			limit = int(w.skip)
		}
	} else if limit > len(w.head)-w.have {
		limit = len(w.head) - w.have
	}
	n := copy(p, w.buf[w.off:w.off+limit])
	chunk := w.buf[w.off : w.off+n]
	w.off += n
	if w.skip > 0 {
		w.skip -= uint32(n)
		w.done = w.skip == 0
		return n, nil
	}
	w.have += copy(w.head[w.have:], chunk)
	if w.have == len(w.head) {
		w.have = 0
		typ := w.head[1]
		flags := binary.BigEndian.Uint16(w.head[2:4])
		id := binary.BigEndian.Uint32(w.head[4:8])
		length := binary.BigEndian.Uint32(w.head[8:12])
		if (typ == 0 || typ == 1) && flags&flagSYN != 0 && id != 0 {
			select {
			case w.syns <- w.fillTime:
			default:
			}
		}
		w.doneID, w.doneFlag = id, flags
		if typ == 0 && length > 0 {
			w.skip = length
		} else {
			w.done = true
		}
	}
	return n, nil
}
