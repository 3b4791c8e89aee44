// qvfrp status and qvfrp reload: requests to a running qvfrp's admin
// endpoint, made with a small HTTP/1.1 client over a Unix socket or TCP.
#pragma once

#include <string>

#include "admin_addr.h"

namespace qvfrp {

struct AdminClientOptions {
  std::string addr = kDefaultAdminAddr;
  std::string user;  // Basic authentication when not empty
  std::string pwd;
};

struct HttpAnswer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One request with an empty body; false with why (one line) when the
// endpoint cannot be reached or its answer is not HTTP.
bool admin_request(const AdminClientOptions &o, const char *method, const char *path, HttpAnswer *out,
                   std::string *why);

// The commands; each returns the exit code (0, or 1 on any failure, said
// in one line on standard error).
int status_command(const AdminClientOptions &o, bool json);
int reload_command(const AdminClientOptions &o);

}  // namespace qvfrp
