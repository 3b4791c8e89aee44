// The parts of a client certificate (mutual TLS) that every back end
// shares: reading the two PEM files, picking out their blocks, the texts of
// a refusal, and what a server's alert says about the certificate.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The PEM blocks of a client identity, each a whole block from its BEGIN
// line to its END line and followed by a NUL in memory (mbed TLS parses
// PEM only with it). The key's text is wiped when the record goes.
struct ClientCertPem {
  std::vector<std::string> certs;  // the leaf first, then its chain
  std::string key;
  ClientCertPem() = default;
  ClientCertPem(const ClientCertPem &) = delete;
  ClientCertPem &operator=(const ClientCertPem &) = delete;
  ~ClientCertPem();
};

// Reads cert_path and key_path and picks out their certificate and key
// blocks. false with the refusal in err (n bytes): a file missing or
// unreadable, no certificate, no key, or a key encrypted with a passphrase.
bool client_cert_read(const char *cert_path, const char *key_path, ClientCertPem *out, char *err,
                      size_t n);

// Refusals of what the back end could not parse, in the same words on
// every back end.
void client_cert_bad_cert(const char *cert_path, char *err, size_t n);
void client_cert_bad_key(const char *key_path, char *err, size_t n);
void client_cert_mismatch(const char *cert_path, const char *key_path, char *err, size_t n);

// What a fatal alert from the server says about the client certificate.
enum class CertVerdict {
  None,      // nothing about it: the alert stands for itself
  Refused,   // the server did not accept the certificate sent
  Required,  // the server wants one and none is set
};

// The verdict for alert (its description byte): a certificate alert, or a
// handshake_failure once the server asked for a certificate (asked; some
// back ends cannot tell, and pass false), judged by whether an identity was
// set (sent).
CertVerdict client_cert_verdict(int alert, bool asked, bool sent);
// The handshake failure code and the note after it (" (...)") of a verdict
// other than None.
int client_cert_code(CertVerdict v);
const char *client_cert_note(CertVerdict v);
