// TLS client connections behind one small interface, with a back end
// chosen at build time (tls/openssl or tls/mbedtls). Callers see opaque
// records, byte counts and the failure codes below, the same on every back
// end; no type of a TLS library appears here.
//
// A connection runs over a non-blocking socket through its own buffers:
// one receive takes what has arrived (straight into the library's record
// buffer when that is empty and large), and records written are gathered
// until tls_flush sends them together. Buffers are given back while empty,
// so an idle connection costs little.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

// A handshake step that did not finish: wait for the socket, then step again.
constexpr int kTlsWantRead = 1;
constexpr int kTlsWantWrite = 2;

// Why a handshake failed. The numbers are what "TLS handshake failed:
// -0x%04x" has always shown; every back end maps its own reasons to them.
constexpr int kTlsErrVerify = -0x2700;      // chain, name or dates not accepted
constexpr int kTlsErrNoCa = -0x7680;        // no trusted certificate to verify with
constexpr int kTlsErrTimeout = -0x6800;     // the handshake's time limit passed
constexpr int kTlsErrClosed = -0x7880;      // the server closed the connection
constexpr int kTlsErrAlert = -0x7780;       // the server ended it with an alert
constexpr int kTlsErrNotTls = -0x7200;      // what came is not a TLS record
constexpr int kTlsErrVersion = -0x6e80;     // no version both accept: the server chose one older
                                            // than TLS 1.2, or refused ours with its alert
constexpr int kTlsErrProtocol = -0x7700;    // any other violation of the handshake
constexpr int kTlsErrSend = -0x004e;        // the socket failed while sending
constexpr int kTlsErrRecv = -0x004c;        // the socket failed while receiving
constexpr int kTlsErrStopped = -0x6900;     // a stop request ended the wait for the server
constexpr int kTlsErrCertRequired = -0x7580;  // the server asks for a client certificate, none is set
// A server that refused the client certificate ends with kTlsErrAlert;
// tls_failure_note tells that alert apart.

// Size of the error text buffer tls_conn_new writes into.
constexpr size_t kTlsErrorCap = 512;
// Overall limit of one TLS handshake, and the longest single wait inside
// it (between two looks at the stop flag), in milliseconds.
constexpr int32_t kTlsHandshakeLimitMs = 30000;
constexpr int32_t kTlsHandshakeRoundMs = 200;

struct TlsTrust;    // trusted certificates and the settings every connection shares
struct TlsSession;  // a verified session that later connections resume
struct TlsConn;     // one client connection
struct TlsIdentity;  // a client certificate with its chain and private key

// The back end's name and version, e.g. "OpenSSL 3.0.15".
const char *tls_backend_name();

// Loads certificates from the files in paths, in order, until one parses
// whole (*from: its path); certificates of files before it that parsed in
// part stay. Null when none parses whole, or memory is short: connections
// made then fail their handshake with kTlsErrNoCa.
TlsTrust *tls_trust_load(std::span<const char *const> paths, const char **from);
// Certificates held (at least 1 for a loaded store).
int tls_trust_count(const TlsTrust *t);
// Drops the caller's hold; connections made from it keep theirs.
void tls_trust_free(TlsTrust *t);

// Loads the client certificate of the PEM file cert_path (its first
// certificate; any after it are sent as its chain) and the private key of
// the PEM file key_path. Null when refused, with a text naming the file in
// err (n bytes): a file missing or unreadable, no certificate, a key
// missing or encrypted, anything that does not parse, a key that does not
// belong to the certificate.
TlsIdentity *tls_identity_load(const char *cert_path, const char *key_path, char *err, size_t n);
// Drops the caller's hold; connections made with it keep theirs.
void tls_identity_free(TlsIdentity *id);

// A connection over the non-blocking socket fd: TLS 1.2 or newer, the
// server's chain verified against trust (null: nothing is trusted), the
// name checked against server_name (a DNS name, or an address matched
// against the certificate's address entries), which is also sent as SNI.
// identity (null: none) is presented when the server asks for a
// certificate. Null on failure, with the reason in err (kTlsErrorCap bytes).
TlsConn *tls_conn_new(int fd, const char *server_name, TlsTrust *trust, TlsIdentity *identity,
                      char *err);
// Releases the connection; with notify, a close-notify is queued and
// flushed without waiting first (only once the handshake finished).
void tls_conn_free(TlsConn *t, bool notify);

// Offers a session of an earlier connection to the same server.
void tls_conn_resume(TlsConn *t, const TlsSession *s);
// One step of the handshake: 0 done, kTlsWantRead or kTlsWantWrite, or a
// failure code. Records it wrote are flushed before it returns.
int tls_handshake_step(TlsConn *t);
// After a failed step: the back end's own words for it (never empty).
const char *tls_failure_detail(const TlsConn *t);
// After a failed step, or a read that failed through tls_read_failure: a
// note to follow "TLS handshake failed: -0x%04x" when the server refused
// the client certificate or asks for one (" (...)"), else "".
const char *tls_failure_note(const TlsConn *t);
// Once the connection has ended (a read or a write failed, or the server
// closed it): the handshake failure code when the server's alert refused
// the client certificate or asked for one, else 0. A TLS 1.3 server judges
// the certificate after the client has finished its handshake, so its
// refusal arrives with the first read; what had arrived unread when a
// write failed first is read here.
int tls_read_failure(TlsConn *t);
// The negotiated version, e.g. "TLSv1.3".
const char *tls_version(const TlsConn *t);

// After the handshake: whether it resumed an offered session (so the
// server's chain was not sent, nor verified again).
bool tls_resumed(const TlsConn *t);

// The connection's current session for resumption (null when it has none
// worth keeping), and its release.
TlsSession *tls_session_get(TlsConn *t);
void tls_session_free(TlsSession *s);
// The connection's session when it is one to resume from now on in place
// of current: resumable and not current itself (a ticket the server sent
// on this connection, or a full handshake's session); else null.
TlsSession *tls_session_newer(TlsConn *t, const TlsSession *current);

// Decrypted bytes into buf: a count, 0 once the server has closed (a
// close-notify or the end of the stream), kWouldBlock or kFailed.
ssize_t tls_read(TlsConn *t, void *buf, size_t n);
// Encrypts up to n bytes into records for the socket: a count, kWouldBlock
// (repeat with the same bytes, which may have moved) or kFailed.
ssize_t tls_write(TlsConn *t, const void *buf, size_t n);
// Sends the records gathered: 1 when none is left, 0 when the socket takes
// no more now, -1 when sending failed. Never raises SIGPIPE.
int tls_flush(TlsConn *t);
// Bytes of records gathered and not yet sent.
size_t tls_output_size(const TlsConn *t);
// Input received but not yet read out (decrypted or not), so that a
// readiness wait must not block.
bool tls_has_input(const TlsConn *t);
