// Per-proxy layers on a work connection's bytes after StartWorkConn: with
// use_encryption AES-128-CFB keyed from the token like the control stream
// (each side's 16-byte IV goes first, a fresh cipher per work connection),
// with use_compression the snappy framing format flushed after every write;
// with both, compression inside and encryption outside.
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"errors"
	"io"
	"sync/atomic"

	"github.com/golang/snappy"
)

// workOptions are the NewProxy members that change a work connection.
type workOptions struct {
	encrypt  bool // use_encryption
	compress bool // use_compression
}

func (o workOptions) layered() bool { return o.encrypt || o.compress }

// encryptWriter sends its IV with the first write, then the CFB stream.
type encryptWriter struct {
	w  io.Writer
	s  cipher.Stream
	iv []byte // nil once sent
}

func newEncryptWriter(w io.Writer, key []byte) (*encryptWriter, error) {
	block, err := aes.NewCipher(key)
	if err != nil {
		return nil, err
	}
	iv := make([]byte, aes.BlockSize)
	if _, err := rand.Read(iv); err != nil {
		return nil, err
	}
	return &encryptWriter{w: w, s: cipher.NewCFBEncrypter(block, iv), iv: iv}, nil
}

func (e *encryptWriter) Write(p []byte) (int, error) {
	out := make([]byte, len(e.iv)+len(p))
	copy(out, e.iv)
	e.s.XORKeyStream(out[len(e.iv):], p)
	if _, err := e.w.Write(out); err != nil {
		return 0, err
	}
	e.iv = nil
	return len(p), nil
}

// lazyDecryptReader reads the peer's IV at the first read, so a peer that
// ends without sending anything ends cleanly.
type lazyDecryptReader struct {
	r   io.Reader
	key []byte
	s   cipher.Stream
}

func (d *lazyDecryptReader) Read(p []byte) (int, error) {
	if d.s == nil {
		iv := make([]byte, aes.BlockSize)
		if _, err := io.ReadFull(d.r, iv); err != nil {
			if errors.Is(err, io.ErrUnexpectedEOF) {
				return 0, errors.New("the peer's IV is cut short")
			}
			return 0, err
		}
		block, err := aes.NewCipher(d.key)
		if err != nil {
			return 0, err
		}
		d.s = cipher.NewCFBDecrypter(block, iv)
	}
	n, err := d.r.Read(p)
	d.s.XORKeyStream(p[:n], p[:n])
	return n, err
}

// workLayers reads and writes a work connection's bytes through its layers.
type workLayers struct {
	r  io.Reader
	w  io.Writer
	sw *snappy.Writer // nil without compression
}

func newWorkLayers(r io.Reader, w io.Writer, o workOptions, key []byte) (*workLayers, error) {
	l := &workLayers{r: r, w: w}
	if o.encrypt {
		ew, err := newEncryptWriter(w, key)
		if err != nil {
			return nil, err
		}
		l.r, l.w = &lazyDecryptReader{r: r, key: key}, ew
	}
	if o.compress {
		l.sw = snappy.NewBufferedWriter(l.w)
		l.r, l.w = snappy.NewReader(l.r), l.sw
	}
	return l, nil
}

func (l *workLayers) Read(p []byte) (int, error) { return l.r.Read(p) }

// wireCounts are a layered work connection's bytes on the wire (inside the
// stream, after StartWorkConn): from the client and to it.
type wireCounts struct {
	fromClient atomic.Int64
	toClient   atomic.Int64
}

type wireReader struct {
	r io.Reader
	n *atomic.Int64
}

func (c wireReader) Read(p []byte) (int, error) {
	n, err := c.r.Read(p)
	c.n.Add(int64(n))
	return n, err
}

// wireWriter counts what goes to the client; with corrupt set it
// flips every byte after the first corruptAfter, so the client receives a
// stream its layers must refuse.
type wireWriter struct {
	w       io.Writer
	n       *atomic.Int64
	corrupt bool
}

const corruptAfter = 64

func (c wireWriter) Write(p []byte) (int, error) {
	if c.corrupt {
		q := append([]byte(nil), p...)
		for i := range q {
			if c.n.Load()+int64(i) >= corruptAfter {
				q[i] ^= 0xff
			}
		}
		p = q
	}
	n, err := c.w.Write(p)
	c.n.Add(int64(n))
	return n, err
}

// Write sends p at once: the compressor is flushed after every write.
func (l *workLayers) Write(p []byte) (int, error) {
	n, err := l.w.Write(p)
	if err == nil && l.sw != nil {
		err = l.sw.Flush()
	}
	return n, err
}
