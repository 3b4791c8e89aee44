// The runtime status as Prometheus metrics (text exposition format 0.0.4):
// one family per counter of the status, a sample per proxy or visitor.
#pragma once

#include <string>

namespace qvfrp {

// The Content-Type of the text that metrics_text returns.
inline constexpr const char *kMetricsContentType = "text/plain; version=0.0.4";

// A label value with backslash, double quote and newline escaped.
std::string escape_label_value(const std::string &value);

// The metrics of frp_runtime_status's text; false (out untouched) when the
// text is not the status object.
bool metrics_text(const char *runtime_status, std::string *out);

}  // namespace qvfrp
