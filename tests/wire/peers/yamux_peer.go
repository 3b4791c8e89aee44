// Test peer for the wire-layer interop tests: a hashicorp yamux server
// session on one loopback connection, serving every stream the client opens
// in the mode given by -mode. It prints its port first and, once the client
// has gone, "pings <n>": how many of its own pings the client answered.
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/sha1"
	"crypto/sha256"
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
	"golang.org/x/crypto/pbkdf2"
)

const (
	pingEvery   = 256 * 1024 // sink and source ping once per this many bytes
	maxBody     = 10240      // largest message body the control stream accepts
	msgHeadSize = 9          // type byte and 64-bit big-endian length
)

var (
	mode    = flag.String("mode", "echo", "echo, sink, source or frp-control")
	nbytes  = flag.Int64("bytes", 0, "source: bytes to write")
	token   = flag.String("token", "", "frp-control: shared token")
	life    = flag.Duration("deadline", time.Minute, "exit after this long, so a stuck client fails instead of hanging")
	session *yamux.Session
	pings   int64
)

// ping sends one ping and waits for the client's answer.
func ping() error {
	if _, err := session.Ping(); err != nil {
		return fmt.Errorf("ping not answered: %w", err)
	}
	atomic.AddInt64(&pings, 1)
	return nil
}

// echo copies the stream back to itself. Reading and writing run apart, as
// in a real server, so the client's sends never wait on its own reads.
func echo(s *yamux.Stream) error {
	chunks := make(chan []byte, 4096)
	go func() {
		defer close(chunks)
		for {
			buf := make([]byte, 32*1024)
			n, err := s.Read(buf)
			if n > 0 {
				chunks <- buf[:n]
			}
			if err != nil {
				return
			}
		}
	}()
	for c := range chunks {
		if _, err := s.Write(c); err != nil {
			return err
		}
	}
	return nil
}

// sink reads until the client's FIN, pinging between pieces, and answers
// with the SHA-256 of everything read.
func sink(s *yamux.Stream) error {
	h := sha256.New()
	for {
		n, err := io.CopyN(h, s, pingEvery)
		if errors.Is(err, io.EOF) {
			break
		}
		if err != nil {
			return err
		}
		if n == pingEvery {
			if err := ping(); err != nil {
				return err
			}
		}
	}
	_, err := s.Write(h.Sum(nil))
	return err
}

// patternByte is byte i of the source mode's output.
func patternByte(i int64) byte { return byte(i%251) ^ byte(i>>16) }

// source writes -bytes bytes of the pattern, pinging between pieces.
func source(s *yamux.Stream) error {
	buf := make([]byte, pingEvery)
	for off := int64(0); off < *nbytes; off += pingEvery {
		piece := buf[:min64(pingEvery, *nbytes-off)]
		for i := range piece {
			piece[i] = patternByte(off + int64(i))
		}
		if _, err := s.Write(piece); err != nil {
			return err
		}
		if err := ping(); err != nil {
			return err
		}
	}
	return nil
}

func min64(a, b int64) int64 {
	if a < b {
		return a
	}
	return b
}

// replyType answers each request with its response type; anything else is
// echoed under its own type.
var replyType = map[byte]byte{'o': '1', 'p': '2', 'h': '4'}

// readMsg reads one message frame, decrypting it when dec is set.
func readMsg(r io.Reader, dec cipher.Stream) (byte, []byte, error) {
	head := make([]byte, msgHeadSize)
	if _, err := io.ReadFull(r, head); err != nil {
		return 0, nil, err
	}
	if dec != nil {
		dec.XORKeyStream(head, head)
	}
	n := binary.BigEndian.Uint64(head[1:])
	if n > maxBody {
		return 0, nil, fmt.Errorf("message length %d", n)
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(r, body); err != nil {
		return 0, nil, err
	}
	if dec != nil {
		dec.XORKeyStream(body, body)
	}
	if !json.Valid(body) {
		return 0, nil, fmt.Errorf("message type %q: body is not JSON", head[0])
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

// frpControl answers a plain login, then every encrypted message: its IV
// goes out together with the first encrypted reply in one write.
func frpControl(s *yamux.Stream) error {
	typ, body, err := readMsg(s, nil)
	if err != nil {
		return err
	}
	if _, err := s.Write(frame(replyType[typ], body)); err != nil {
		return err
	}
	block, err := aes.NewCipher(pbkdf2.Key([]byte(*token), []byte("frp"), 64, aes.BlockSize, sha1.New))
	if err != nil {
		return err
	}
	iv := make([]byte, aes.BlockSize)
	if _, err := io.ReadFull(s, iv); err != nil {
		return err
	}
	dec := cipher.NewCFBDecrypter(block, iv)
	myIV := []byte("server-iv-16byte")
	enc := cipher.NewCFBEncrypter(block, myIV)
	prefix := myIV
	for {
		typ, body, err := readMsg(s, dec)
		if errors.Is(err, io.EOF) {
			return nil
		}
		if err != nil {
			return err
		}
		if t, ok := replyType[typ]; ok {
			typ = t
		}
		out := frame(typ, body)
		enc.XORKeyStream(out, out)
		if _, err := s.Write(append(prefix, out...)); err != nil {
			return err
		}
		prefix = nil
	}
}

var handlers = map[string]func(*yamux.Stream) error{
	"echo": echo, "sink": sink, "source": source, "frp-control": frpControl,
}

func main() {
	flag.Parse()
	time.AfterFunc(*life, func() {
		fmt.Fprintln(os.Stderr, "yamux_peer: deadline reached")
		os.Exit(3)
	})
	handle, ok := handlers[*mode]
	if !ok {
		fmt.Fprintln(os.Stderr, "yamux_peer: unknown mode", *mode)
		os.Exit(2)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, "yamux_peer:", err)
		os.Exit(1)
	}
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	conn, err := ln.Accept()
	ln.Close()
	if err != nil {
		fmt.Fprintln(os.Stderr, "yamux_peer:", err)
		os.Exit(1)
	}
	cfg := yamux.DefaultConfig()
	cfg.KeepAliveInterval = 20 * time.Millisecond // keep-alive pings while data flows
	session, err = yamux.Server(conn, cfg)
	if err != nil {
		fmt.Fprintln(os.Stderr, "yamux_peer:", err)
		os.Exit(1)
	}
	var wg sync.WaitGroup
	for {
		s, err := session.AcceptStream()
		if err != nil {
			break // the client has gone
		}
		wg.Add(1)
		go func() {
			defer wg.Done()
			if err := handle(s); err != nil {
				fmt.Fprintf(os.Stderr, "yamux_peer: stream %d: %v\n", s.StreamID(), err)
				session.Close()
			}
			s.Close()
		}()
	}
	wg.Wait()
	fmt.Printf("pings %d\n", atomic.LoadInt64(&pings))
}
