// Message bodies the client sends, written as compact JSON with their
// members in protocol order, and the members it reads from replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/proxy_options.h"
#include "egress/proxy_header.h"

struct qv_frp_client;

// What replaces the privilege key's value in debug lines.
constexpr const char kMaskedKey[] = "****";

// Each builder writes privilege_key exactly as given (pass kMaskedKey for
// a debug line). false when the body cannot be built.
bool login_body(const qv_frp_client *c, int64_t timestamp, const char *key, std::string *out);
// NewProxy's body; with masked, its secrets (http_pwd, group_key) are
// kMaskedKey, for a debug line.
bool new_proxy_body(const qv_frp_client *c, std::string *out, bool masked = false);
bool ping_body(int64_t timestamp, const char *key, std::string *out);
// CloseProxy's body: {"proxy_name": name}.
bool close_proxy_body(const char *proxy_name, std::string *out);
bool new_work_conn_body(const char *run_id, int64_t timestamp, const char *key,
                        std::string *out);
// NewVisitorConn: sign_key is the secret's key for timestamp (auth_key.h).
bool new_visitor_conn_body(const char *run_id, const VisitorOptions &v, int64_t timestamp, const char *sign_key,
                           bool use_encryption, bool use_compression, std::string *out);

// Reads a reply body. false when it is not JSON, or when the member asked
// for decodes to no UTF-8 text (an escaped lone surrogate). When the root
// is an object, *error receives its first "error" member if that is a
// string and *kept (when not null) its first member named kept_name
// ("run_id" unless given) if that is a string; each is left empty otherwise.
bool parse_reply(const char *body, size_t len, std::string *error, std::string *kept,
                 const char *kept_name = "run_id");

// Reads a StartWorkConn body as parse_reply does, and the two ends of the
// user's connection it names (first members, each left empty or -1 when
// it is missing or of another type).
bool parse_start_work_conn(const char *body, size_t len, std::string *error, start_addrs *addrs);

// Text from the server made safe for a log line or an error text: control
// characters (a newline, a terminal escape) are written as \xNN.
std::string printable(const char *text, size_t len);
inline std::string printable(const std::string &text) { return printable(text.data(), text.size()); }
