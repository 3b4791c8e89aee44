// Runtime switches (set from the command line, changed through the control
// socket) and the control socket itself: one text command per line,
// answered "ok" or "error: ...".
package main

import (
	"bufio"
	"encoding/hex"
	"errors"
	"fmt"
	"net"
	"sort"
	"strings"
	"sync"
	"time"
)

// settings are the switch values; switches guards them.
type settings struct {
	rejectLogin string // non-empty: every login is refused with this text
	rejectProxy string // non-empty: every proxy is refused with this text
	runID       string // non-empty: assigned instead of the client's run id
	pong        bool
	keepalive   time.Duration // 0: no keepalive pings
	ackDelay    time.Duration
	// controlDelay holds back the rest of each frame written on a control
	// connection (0: none).
	controlDelay time.Duration
	// goAwayLogins: every session gets a GoAway once its proxy is
	// registered.
	goAwayLogins bool
	// corruptWork: layered work connections spoil what they send to the
	// client (every byte after the first 64 in the stream is flipped).
	corruptWork bool
}

type switches struct {
	mu sync.Mutex
	v  settings
}

func (s *switches) get() settings {
	s.mu.Lock()
	defer s.mu.Unlock()
	return s.v
}

func (s *switches) set(f func(*settings)) {
	s.mu.Lock()
	defer s.mu.Unlock()
	f(&s.v)
}

// textOrOff reads the argument of a "TEXT|off" command.
func textOrOff(arg string) (string, error) {
	if arg == "" {
		return "", errors.New("needs a text or off")
	}
	if arg == "off" {
		return "", nil
	}
	return arg, nil
}

func parseDuration(arg string) (time.Duration, error) {
	d, err := time.ParseDuration(arg)
	if err != nil {
		return 0, fmt.Errorf("bad duration %q", arg)
	}
	if d < 0 {
		return 0, fmt.Errorf("negative duration %q", arg)
	}
	return d, nil
}

// command runs one control-socket command line.
func (srv *server) command(line string) error {
	name, arg, _ := strings.Cut(strings.TrimSpace(line), " ")
	arg = strings.TrimSpace(arg)
	sw := srv.sw
	switch name {
	case "reject-login", "reject-proxy", "run-id":
		text, err := textOrOff(arg)
		if err != nil {
			return fmt.Errorf("%s: %v", name, err)
		}
		sw.set(func(s *settings) {
			switch name {
			case "reject-login":
				s.rejectLogin = text
			case "reject-proxy":
				s.rejectProxy = text
			default:
				s.runID = text
			}
		})
	case "pong", "goaway-logins", "corrupt-work":
		if arg != "on" && arg != "off" {
			return fmt.Errorf("%s: needs on or off", name)
		}
		sw.set(func(s *settings) {
			switch name {
			case "pong":
				s.pong = arg == "on"
			case "goaway-logins":
				s.goAwayLogins = arg == "on"
			default:
				s.corruptWork = arg == "on"
			}
		})
	case "keepalive", "ack-delay":
		d, err := parseDuration(arg)
		if err != nil {
			return fmt.Errorf("%s: %v", name, err)
		}
		sw.set(func(s *settings) {
			if name == "keepalive" {
				s.keepalive = d
			} else {
				s.ackDelay = d
			}
		})
	case "control-delay":
		d := time.Duration(0)
		if arg != "off" {
			var err error
			if d, err = parseDuration(arg); err != nil {
				return fmt.Errorf("%s: %v", name, err)
			}
		}
		sw.set(func(s *settings) { s.controlDelay = d })
	case "goaway":
		if arg != "" {
			return errors.New("goaway: takes no argument")
		}
		srv.goAway()
	case "close-control":
		if arg != "" {
			return errors.New("close-control: takes no argument")
		}
		srv.closeControlStreams()
	case "drop-udp-work":
		if arg != "" {
			return errors.New("drop-udp-work: takes no argument")
		}
		srv.dropUDPWork()
	case "drop":
		if arg != "fin" && arg != "rst" {
			return errors.New("drop: needs fin or rst")
		}
		srv.drop(arg == "rst")
	case "":
		return errors.New("empty command")
	default:
		return fmt.Errorf("unknown command %q", name)
	}
	srv.ev.emit("command", "command", name, "arg", arg)
	return nil
}

// answer runs one control-socket line and returns its reply: "ok" for a
// command, "ok " and one line of JSON for a query, or "error: ...".
func (srv *server) answer(line string) string {
	name, arg, _ := strings.Cut(strings.TrimSpace(line), " ")
	arg = strings.TrimSpace(arg)
	switch name {
	case "stats", "new-proxy", "piped-contains":
		out, err := srv.query(name, arg)
		if err != nil {
			return "error: " + err.Error()
		}
		return "ok " + string(out)
	}
	if err := srv.command(line); err != nil {
		return "error: " + err.Error()
	}
	return "ok"
}

// query answers "stats" (the counters, the proxies registered now and
// every NewProxy body by proxy name), "new-proxy NAME" (the latest
// NewProxy body naming NAME, as received) and "piped-contains HEX" (where
// those bytes appear in what visitor connections carried).
func (srv *server) query(name, arg string) ([]byte, error) {
	if name == "piped-contains" {
		needle, err := hex.DecodeString(arg)
		if err != nil || len(needle) == 0 {
			return nil, errors.New("piped-contains: needs a non-empty hex byte string")
		}
		matches, searched := srv.piped.find(needle)
		return jsonText(map[string]any{"found": len(matches) > 0, "matches": matches, "searched_bytes": searched}), nil
	}
	srv.mu.Lock()
	defer srv.mu.Unlock()
	if name == "new-proxy" {
		if arg == "" {
			return nil, errors.New("new-proxy: needs a proxy name")
		}
		bodies := srv.newProxyBodies[arg]
		if len(bodies) == 0 {
			return nil, fmt.Errorf("new-proxy: no NewProxy for %q", arg)
		}
		return jsonText(bodies[len(bodies)-1]), nil
	}
	if arg != "" {
		return nil, errors.New("stats: takes no argument")
	}
	st := &srv.stats
	registered := make([]string, 0, len(srv.proxies))
	for n := range srv.proxies {
		registered = append(registered, n)
	}
	sort.Strings(registered)
	return jsonText(map[string]any{
		"new_proxy":              st.newProxy.Load(),
		"proxies_registered":     st.proxiesRegistered.Load(),
		"close_proxy":            st.closeProxy.Load(),
		"proxies_closed_by_name": st.proxiesClosedByName.Load(),
		"work_conns_encrypted":   st.encryptedWorkConns.Load(),
		"work_conns_compressed":  st.compressedWorkConns.Load(),
		"visitor_conns":          st.visitorConns.Load(),
		"visitor_rejected":       st.visitorRejected.Load(),
		"visitor_bytes":          st.visitorBytes.Load(),
		"proxies":                registered,
		"new_proxy_bodies":       srv.newProxyBodies,
	}), nil
}

// serveControlSocket answers commands on every connection to ln.
func (srv *server) serveControlSocket(ln net.Listener) {
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func() {
			defer c.Close()
			sc := bufio.NewScanner(c)
			for sc.Scan() {
				if _, err := c.Write([]byte(srv.answer(sc.Text()) + "\n")); err != nil {
					return
				}
			}
		}()
	}
}
