// The connect phase of a session: resolve the server, open the TCP
// connection and, with TLS, send the marker byte and run a verifying
// handshake. The TCP dialling is shared with the work connections.
#pragma once

#include <netdb.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <span>

#include "client/client.h"

// Socket time-outs of every server connection, and the byte that announces TLS.
constexpr int kSendTimeoutSec = 15;
constexpr int kRecvTimeoutSec = 30;
constexpr unsigned char kTlsMarkerByte = 0x17;

// System CA bundle files, tried in this order.
inline constexpr std::array<const char *, 4> kCaBundlePaths = {
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem",
    "/etc/ssl/certs/ca-bundle.crt"};

// Connects to the addresses of list in order and returns the first socket
// that connects (blocking, close-on-exec, TCP_NODELAY set before
// connecting), with its position in *index, or -1. Each connect waits for
// the system's own time-out, unless *stop is set meanwhile (then -1 at once).
int tcp_connect_first(const dial_list &list, int *index, const std::atomic<uint32_t> *stop = nullptr);

// Longest wait of the connect phase for a name lookup (a literal address
// is not looked up).
constexpr int kNameWaitMs = kRecvTimeoutSec * 1000;

// Resolves host and port (any family, stream sockets) into out through the
// client's resolver, at most kMaxDialAddrs addresses in the lookup's order,
// waiting at most kNameWaitMs and no longer than a stop request takes to
// be seen. The lookup's code, 0 on success (out is empty on failure;
// EAI_AGAIN when no answer came in time).
int resolve_dial_list(qv_frp_client *c, const char *host, int32_t port, dial_list *out);

// Runs the connect phase on the client, each wait of it (the lookup, the
// connect, the handshakes) beside the work connections. Returns 0 with
// sock (and with use_tls, tls_active) set and server_dial holding the
// resolved addresses, the one that connected first, or QV_FRP_EIO with the
// text in last_error, the failure logged and nothing left open. With a
// proxy set, the proxy's addresses go to proxy_dial instead, and its
// handshake (bounded by the receive time-out, stop flag looked at) opens
// the tunnel to the server before TLS.
int connect_server(qv_frp_client *c);
