// Reading a client certificate's PEM files and judging a server's alert
// about it, the same under every back end.
#include "tls/client_cert.h"

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "tls/tls.h"

namespace {

// Larger files are refused: a certificate chain or a key is a few KiB.
constexpr size_t kPemFileLimit = 1 << 20;

// Alert descriptions (RFC 8446, 6.2) that speak of a certificate.
constexpr int kAlertHandshakeFailure = 40;
constexpr int kAlertBadCertificate = 42;
constexpr int kAlertUnsupportedCertificate = 43;
constexpr int kAlertCertificateRevoked = 44;
constexpr int kAlertCertificateExpired = 45;
constexpr int kAlertCertificateUnknown = 46;
constexpr int kAlertUnknownCa = 48;
constexpr int kAlertAccessDenied = 49;
constexpr int kAlertCertificateRequired = 116;

void wipe(std::string &s) {
  volatile char *p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// The whole file at path, or false with errno's text in *why.
bool read_file(const char *path, std::string *out, const char **why) {
  std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path, "rbe"), fclose);
  if (!f) {
    *why = strerror(errno);
    return false;
  }
  char buf[4096];
  for (;;) {
    const size_t got = fread(buf, 1, sizeof buf, f.get());
    out->append(buf, got);
    if (out->size() > kPemFileLimit) {
      *why = "larger than 1 MiB";
      return false;
    }
    if (got < sizeof buf) break;
  }
  if (ferror(f.get())) {
    *why = strerror(errno);  // a folder, for one, opens but does not read
    return false;
  }
  return true;
}

struct PemBlock {
  std::string label;
  size_t begin = 0, end = 0;  // the text from the BEGIN line to after the END line
  bool encrypted = false;     // a Proc-Type header says so (the traditional form)
};

// One line of text from pos without its line end; pos moves past it.
std::string next_line(const std::string &text, size_t *pos) {
  const size_t start = *pos;
  size_t stop = text.find('\n', start);
  *pos = stop == std::string::npos ? text.size() : stop + 1;
  if (stop == std::string::npos) stop = text.size();
  if (stop > start && text[stop - 1] == '\r') --stop;
  return text.substr(start, stop - start);
}

bool starts_with(const std::string &s, const char *prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

bool ends_with(const std::string &s, const char *suffix) {
  const size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Every whole PEM block of text, in order; text outside them is ignored.
std::vector<PemBlock> pem_blocks(const std::string &text) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t line_start = pos;
    std::string line = next_line(text, &pos);
    if (!starts_with(line, "-----BEGIN ") || !ends_with(line, "-----") || line.size() < 16) continue;
    PemBlock b;
    b.label = line.substr(11, line.size() - 16);
    b.begin = line_start;
    const std::string end_line = "-----END " + b.label + "-----";
    bool closed = false;
    while (pos < text.size()) {
      std::string inner = next_line(text, &pos);
      if (inner == end_line) {
        closed = true;
        break;
      }
      if (starts_with(inner, "Proc-Type:") && inner.find("ENCRYPTED") != std::string::npos)
        b.encrypted = true;
    }
    if (!closed) break;
    b.end = pos;
    blocks.push_back(std::move(b));
  }
  return blocks;
}

std::string block_text(const std::string &text, const PemBlock &b) {
  std::string s = text.substr(b.begin, b.end - b.begin);
  if (s.empty() || s.back() != '\n') s += '\n';
  return s;  // its NUL is the string's own
}

}  // namespace

ClientCertPem::~ClientCertPem() { wipe(key); }

bool client_cert_read(const char *cert_path, const char *key_path, ClientCertPem *out, char *err,
                      size_t n) {
  std::string cert_text, key_text;
  const char *why = "";
  if (!read_file(cert_path, &cert_text, &why)) {
    snprintf(err, n, "cannot read tls_cert_file %s: %s", cert_path, why);
    return false;
  }
  for (const PemBlock &b : pem_blocks(cert_text))
    if (b.label == "CERTIFICATE") out->certs.push_back(block_text(cert_text, b));
  if (out->certs.empty()) {
    snprintf(err, n, "tls_cert_file %s holds no PEM certificate", cert_path);
    return false;
  }
  const bool read = read_file(key_path, &key_text, &why);
  if (!read) {
    wipe(key_text);
    snprintf(err, n, "cannot read tls_key_file %s: %s", key_path, why);
    return false;
  }
  bool encrypted = false;
  for (const PemBlock &b : pem_blocks(key_text)) {
    if (b.label == "ENCRYPTED PRIVATE KEY" || (ends_with(b.label, "PRIVATE KEY") && b.encrypted)) {
      encrypted = true;
      continue;
    }
    if (ends_with(b.label, "PRIVATE KEY")) {
      out->key = block_text(key_text, b);
      break;
    }
  }
  wipe(key_text);
  if (out->key.empty()) {
    if (encrypted)
      snprintf(err, n,
               "cannot read tls_key_file %s: the private key is encrypted (a key with a "
               "passphrase is not supported)",
               key_path);
    else
      snprintf(err, n, "tls_key_file %s holds no PEM private key", key_path);
    return false;
  }
  return true;
}

void client_cert_bad_cert(const char *cert_path, char *err, size_t n) {
  snprintf(err, n, "tls_cert_file %s holds a certificate that does not parse", cert_path);
}

void client_cert_bad_key(const char *key_path, char *err, size_t n) {
  snprintf(err, n, "tls_key_file %s holds a private key that does not parse", key_path);
}

void client_cert_mismatch(const char *cert_path, const char *key_path, char *err, size_t n) {
  snprintf(err, n, "the private key in tls_key_file %s does not belong to the certificate in tls_cert_file %s",
           key_path, cert_path);
}

CertVerdict client_cert_verdict(int alert, bool asked, bool sent) {
  switch (alert) {
    case kAlertHandshakeFailure:
      if (!asked) return CertVerdict::None;
      break;
    case kAlertBadCertificate:
    case kAlertUnsupportedCertificate:
    case kAlertCertificateRevoked:
    case kAlertCertificateExpired:
    case kAlertCertificateUnknown:
    case kAlertUnknownCa:
    case kAlertAccessDenied:
    case kAlertCertificateRequired:
      break;
    default:
      return CertVerdict::None;
  }
  return sent ? CertVerdict::Refused : CertVerdict::Required;
}

int client_cert_code(CertVerdict v) {
  return v == CertVerdict::Required ? kTlsErrCertRequired : kTlsErrAlert;
}

const char *client_cert_note(CertVerdict v) {
  switch (v) {
    case CertVerdict::Refused:
      return " (the server refused the client certificate)";
    case CertVerdict::Required:
      return " (the server asks for a client certificate; set tls_cert_file and tls_key_file)";
    default:
      return "";
  }
}
