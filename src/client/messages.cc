// The JSON bodies of Login, NewProxy, Ping, CloseProxy and NewWorkConn
// (compact, members in protocol order, strings checked as UTF-8) and the
// reading of replies.
#include "client/messages.h"

#include "util/json_alloc.h"

#include <rapidjson/document.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "client/client.h"

namespace {

constexpr const char kClientVersion[] = "0.68.1";
constexpr const char kClientOs[] = "linux";
constexpr const char kClientArch[] = "amd64";
constexpr size_t kHostNameBufSize = 256;


// Output stream that appends to a std::string.
class StringOut {
 public:
  using Ch = char;
  explicit StringOut(std::string *s) : s_(s) {}
  void Put(char c) { s_->push_back(c); }
  void Flush() {}

 private:
  std::string *s_;
};

// Strings that are not valid UTF-8 make the writer fail rather than send
// text the server would read differently.
using JsonWriter = rapidjson::Writer<StringOut, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                     ThrowingAllocator, rapidjson::kWriteValidateEncodingFlag>;
using JsonDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<ThrowingAllocator>,
                               ThrowingAllocator>;

bool put_string(JsonWriter &w, const char *value) {
  if (!value) value = "";
  return w.String(value, static_cast<rapidjson::SizeType>(strlen(value)));
}

bool put(JsonWriter &w, const char *key, const char *value) {
  return w.Key(key) && put_string(w, value);
}

bool put(JsonWriter &w, const char *key, int64_t value) { return w.Key(key) && w.Int64(value); }

// Runs build on a writer into *out; false when a step fails or memory runs
// out, with *out left empty then.
template <typename Build>
bool write_body(std::string *out, Build build) {
  try {
    out->clear();
    StringOut os(out);
    JsonWriter w(os);
    if (w.StartObject() && build(w) && w.EndObject() && w.IsComplete()) return true;
  } catch (const std::bad_alloc &) {
  }
  out->clear();
  return false;
}

// The machine's host name; empty when it cannot be read.
void read_host_name(char (&buf)[kHostNameBufSize]) {
  memset(buf, 0, sizeof buf);
  if (gethostname(buf, sizeof buf - 1) != 0) memset(buf, 0, sizeof buf);
}

bool is_http(const char *type) { return !strcmp(type, "http") || !strcmp(type, "https"); }
bool is_tcp_or_udp(const char *type) { return !strcmp(type, "tcp") || !strcmp(type, "udp"); }

// The first member named key when it is a string, else empty.
std::string first_string(const JsonDocument &doc, const char *key) {
  auto m = doc.FindMember(key);
  if (m == doc.MemberEnd() || !m->value.IsString()) return std::string();
  return std::string(m->value.GetString(), m->value.GetStringLength());
}

// The first member named key when it is an integer, else -1.
int64_t first_int(const JsonDocument &doc, const char *key) {
  auto m = doc.FindMember(key);
  if (m == doc.MemberEnd() || !m->value.IsInt64()) return -1;
  return m->value.GetInt64();
}

bool parse_body(const char *body, size_t len, JsonDocument *doc) {
  doc->Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(body, len);
  return !doc->HasParseError();
}

struct NullSink {
  void Put(char) {}
};

// Whether s is UTF-8. RapidJSON turns an escaped lone surrogate ("\udc00")
// into three bytes that are not; a run id holding them could never be sent
// back in a Login or NewWorkConn body.
bool is_utf8(const std::string &s) {
  rapidjson::MemoryStream in(s.data(), s.size());
  NullSink sink;
  while (in.Tell() < s.size())
    if (!rapidjson::UTF8<>::Validate(in, sink)) return false;
  return true;
}

}  // namespace

bool login_body(const qv_frp_client *c, int64_t timestamp, const char *key, std::string *out) {
  char host[kHostNameBufSize];
  read_host_name(host);
  const char *run_id = c->run_id.c_str();
  return write_body(out, [&](JsonWriter &w) {
    return put(w, "version", kClientVersion) && put(w, "hostname", host) &&
           put(w, "os", kClientOs) && put(w, "arch", kClientArch) && put(w, "privilege_key", key) &&
           put(w, "timestamp", timestamp) && put(w, "pool_count", c->pool_count) &&
           (!c->user[0] || put(w, "user", c->user)) && (!run_id[0] || put(w, "run_id", run_id));
  });
}

namespace {

bool put_flag(JsonWriter &w, const char *key, bool on) { return !on || (w.Key(key) && w.Bool(true)); }

bool put_text(JsonWriter &w, const char *key, const std::string &value) {
  return value.empty() || (w.Key(key) && w.String(value.data(), static_cast<rapidjson::SizeType>(value.size())));
}

// A secret, or kMaskedKey in its place for a debug line.
bool put_secret(JsonWriter &w, const char *key, const std::string &value, bool masked) {
  return value.empty() || (masked ? put(w, key, kMaskedKey) : put_text(w, key, value));
}

bool put_pairs(JsonWriter &w, const char *key, const TextPairs &pairs) {
  if (pairs.empty()) return true;
  if (!w.Key(key) || !w.StartObject()) return false;
  for (const auto &[k, v] : pairs)
    if (!w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())) ||
        !w.String(v.data(), static_cast<rapidjson::SizeType>(v.size())))
      return false;
  return w.EndObject();
}

bool put_list(JsonWriter &w, const char *key, const char *first, const std::vector<std::string> &rest) {
  if (!*first && rest.empty()) return true;
  if (!w.Key(key) || !w.StartArray()) return false;
  // Each domain is one array element as given, never split.
  if (*first && !put_string(w, first)) return false;
  for (const std::string &s : rest)
    if (!w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()))) return false;
  return w.EndArray();
}

bool new_proxy_members(const qv_frp_client *c, JsonWriter &w, bool masked) {
  const char *type = c->proxy_type;
  const ProxyOptions &o = c->options;
  if (!put(w, "proxy_name", c->proxy_name) || !put(w, "proxy_type", type)) return false;
  if (!put_flag(w, "use_encryption", o.use_encryption) || !put_flag(w, "use_compression", o.use_compression))
    return false;
  if (!put_text(w, "bandwidth_limit", o.bandwidth_text)) return false;
  if (o.bandwidth_mode_set &&
      !put(w, "bandwidth_limit_mode", o.bandwidth_mode == BandwidthMode::Server ? "server" : "client"))
    return false;
  if (!put_text(w, "group", o.group) || !put_secret(w, "group_key", o.group_key, masked) ||
      !put_pairs(w, "metas", o.metas))
    return false;
  if (is_tcp_or_udp(type)) return put(w, "remote_port", c->remote_port);
  if (is_secret_proxy(type)) {
    // No public port: only visitors that know the secret reach it.
    return put_secret(w, "sk", o.secret_key, masked) && put_list(w, "allow_users", "", o.allow_users);
  }
  if (!is_http(type)) return true;
  if (!put_list(w, "custom_domains", c->custom_domain, o.custom_domains)) return false;
  if (c->subdomain[0] && !put(w, "subdomain", c->subdomain)) return false;
  return put_list(w, "locations", "", o.locations) && put_text(w, "http_user", o.http_user) &&
         put_secret(w, "http_pwd", o.http_pwd, masked) &&
         put_text(w, "host_header_rewrite", o.host_header_rewrite) &&
         put_pairs(w, "headers", o.request_headers) && put_text(w, "route_by_http_user", o.route_by_http_user);
}

}  // namespace

bool new_proxy_body(const qv_frp_client *c, std::string *out, bool masked) {
  return write_body(out, [&](JsonWriter &w) { return new_proxy_members(c, w, masked); });
}

bool ping_body(int64_t timestamp, const char *key, std::string *out) {
  return write_body(out, [&](JsonWriter &w) {
    return put(w, "privilege_key", key) && put(w, "timestamp", timestamp);
  });
}

bool close_proxy_body(const char *proxy_name, std::string *out) {
  return write_body(out, [&](JsonWriter &w) { return put(w, "proxy_name", proxy_name); });
}

bool new_work_conn_body(const char *run_id, int64_t timestamp, const char *key, std::string *out) {
  return write_body(out, [&](JsonWriter &w) {
    return put(w, "run_id", run_id) && put(w, "privilege_key", key) &&
           put(w, "timestamp", timestamp);
  });
}

bool new_visitor_conn_body(const char *run_id, const VisitorOptions &v, int64_t timestamp, const char *sign_key,
                           bool use_encryption, bool use_compression, std::string *out) {
  const std::string name = v.proxy_name();
  return write_body(out, [&](JsonWriter &w) {
    return put(w, "run_id", run_id) && put(w, "proxy_name", name.c_str()) && put(w, "sign_key", sign_key) &&
           put(w, "timestamp", timestamp) && w.Key("use_encryption") && w.Bool(use_encryption) &&
           w.Key("use_compression") && w.Bool(use_compression);
  });
}

bool parse_reply(const char *body, size_t len, std::string *error, std::string *kept,
                 const char *kept_name) {
  error->clear();
  if (kept) kept->clear();
  JsonDocument doc;
  if (!parse_body(body, len, &doc)) return false;
  if (!doc.IsObject()) return true;
  // FindMember walks the members in order, so a repeated key counts once,
  // with its first value.
  if (kept) {
    std::string value = first_string(doc, kept_name);
    if (!is_utf8(value)) return false;
    *kept = std::move(value);
  }
  *error = first_string(doc, "error");
  return true;
}

bool parse_start_work_conn(const char *body, size_t len, std::string *error, start_addrs *addrs) {
  error->clear();
  *addrs = start_addrs{};
  JsonDocument doc;
  if (!parse_body(body, len, &doc)) return false;
  if (!doc.IsObject()) return true;
  *error = first_string(doc, "error");
  addrs->src_addr = first_string(doc, "src_addr");
  addrs->dst_addr = first_string(doc, "dst_addr");
  addrs->src_port = first_int(doc, "src_port");
  addrs->dst_port = first_int(doc, "dst_port");
  return true;
}

std::string printable(const char *text, size_t len) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch >= 0x20 && ch != 0x7f) {
      out.push_back(static_cast<char>(ch));
      continue;
    }
    out += "\\x";
    out.push_back(kHex[ch >> 4]);
    out.push_back(kHex[ch & 15]);
  }
  return out;
}
