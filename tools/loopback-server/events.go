// The event log: one JSON object per line for everything the server
// received or decided, written to a file (appended) or to stdout.
package main

import (
	"bytes"
	"encoding/json"
	"io"
	"os"
	"sync"
)

type eventLog struct {
	mu sync.Mutex
	w  io.Writer // nil: events are dropped
	f  *os.File  // the file to close, when w is one
}

// openEventLog opens path for appending; "-" is stdout and "" no log.
func openEventLog(path string) (*eventLog, error) {
	switch path {
	case "":
		return &eventLog{}, nil
	case "-":
		return &eventLog{w: os.Stdout}, nil
	}
	f, err := os.OpenFile(path, os.O_WRONLY|os.O_APPEND|os.O_CREATE, 0o644)
	if err != nil {
		return nil, err
	}
	return &eventLog{w: f, f: f}, nil
}

// emit writes {"event":name, k1:v1, ...} as one line. Values are encoded
// with encoding/json; a json.RawMessage goes in as it is.
func (l *eventLog) emit(name string, kv ...any) {
	if l == nil {
		return
	}
	l.mu.Lock()
	defer l.mu.Unlock()
	if l.w == nil {
		return
	}
	var b bytes.Buffer
	b.WriteString(`{"event":`)
	b.Write(jsonText(name))
	for i := 0; i+1 < len(kv); i += 2 {
		key, _ := kv[i].(string)
		b.WriteByte(',')
		b.Write(jsonText(key))
		b.WriteByte(':')
		switch v := kv[i+1].(type) {
		case json.RawMessage:
			b.Write(v)
		case error:
			b.Write(jsonText(v.Error()))
		default:
			b.Write(jsonText(v))
		}
	}
	b.WriteString("}\n")
	_, _ = l.w.Write(b.Bytes())
}

// bodyFields gives the event fields for a received message body: "body"
// with the privilege key masked, or, when it is not JSON (a garbled or
// wrongly decrypted message), its length and first bytes.
func bodyFields(body []byte) []any {
	if masked, ok := maskedBody(body); ok {
		return []any{"body", masked}
	}
	head := body
	if len(head) > 64 {
		head = head[:64]
	}
	return []any{"body_len", len(body), "body_head", string(head)}
}

func (l *eventLog) close() {
	l.mu.Lock()
	defer l.mu.Unlock()
	if l.f != nil {
		l.f.Close()
		l.f = nil
	}
	l.w = nil
}
