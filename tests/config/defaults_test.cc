// The built-in key table, checked against the expected list written out
// here: every key in order with its default, counts, tiers and lookups.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_world.h"

namespace {

using qvtest::ConfigWorld;

// Endpoints that the table describes only by kind: the deployment supplies
// them, so they may be empty; when set they must be of that kind.
enum class Endpoint { none, https_url, host };

// One row of the expected table. The two defaulted members let a plain row be written as just a
// key and its default, while an endpoint row sets def to null and gives a kind. An https_url row
// must also give a path, if only "", because the check builds a std::string from it; a host row
// leaves it null.
struct Expected {
  const char *key;
  const char *def;  // null for an endpoint
  Endpoint kind = Endpoint::none;
  const char *path = nullptr;  // the URL path an https endpoint ends with
};

// Row order is part of the expectation, since the store's keys are compared with it position by
// position. Adding or removing a key also means changing the totals and the fixed positions in the
// tests below. A row's kind follows the form of its value, not its name: CLAUDE_CODE_API_URL is
// checked as a bare host, so a value with a scheme would fail.
const Expected kExpected[] = {
    {"PROVIDER", "quenvale"},
    {"CLAUDE_CODE_TOKEN_SOURCE", "local"},
    {"STREAMING", "0"},
    {"ANTHROPIC_API_KEY", ""},
    {"ANTHROPIC_AUTH_PROVIDER", "official"},
    {"ANTHROPIC_ANTIGRAVITY_KEY", ""},
    {"ANTHROPIC_ANTIGRAVITY_URL", ""},
    {"ANTHROPIC_ZAI_KEY", ""},
    {"ANTHROPIC_ZAI_URL", nullptr, Endpoint::https_url, "/api/anthropic/v1/messages"},
    {"CODEX_TOKEN_SOURCE", "tcp"},
    {"CODEX_REMOTE_URL", ""},
    {"CODEX_SSH_HOST", ""},
    {"CODEX_SSH_PORT", ""},
    {"CODEX_SSH_USER", ""},
    {"CODEX_SSH_PASS", ""},
    {"CODEX_REASONING_EFFORT", ""},
    {"COPILOT_TOKEN_SOURCE", "local"},
    {"COPILOT_MODEL", "claude-sonnet-5"},
    {"COPILOT_REMOTE_URL", ""},
    {"COPILOT_SSH_HOST", ""},
    {"COPILOT_SSH_PORT", ""},
    {"COPILOT_SSH_USER", ""},
    {"COPILOT_SSH_PASS", ""},
    {"COPILOT_CREDENTIALS_FILE", ""},
    {"COPILOT_GITHUB_TOKEN", ""},
    {"COPILOT_REASONING_EFFORT", ""},
    {"GROK_TOKEN_SOURCE", "local"},
    {"GROK_MODEL", "grok-4.6"},
    {"GROK_REMOTE_URL", ""},
    {"GROK_SSH_HOST", ""},
    {"GROK_SSH_PORT", ""},
    {"GROK_SSH_USER", ""},
    {"GROK_SSH_PASS", ""},
    {"GROK_CREDENTIALS_FILE", ""},
    {"OPENCODE_TOKEN", ""},
    {"OPENCODE_ORG_ID", ""},
    {"OPENCODE_MODEL", "muse-spark-1.3-contributor-free"},
    {"OPENCODE_TOKEN_SOURCE", "local"},
    {"OPENCODE_BASE_URL", nullptr, Endpoint::https_url, "/inference/openai/v1/responses"},
    {"OPENCODE_SESSION_ID", ""},
    {"OPENCODE_FREE_TIER_TOOLS", "0"},
    {"CLAUDE_CODE_REMOTE_URL", ""},
    {"CLAUDE_CODE_SSH_HOST", ""},
    {"CLAUDE_CODE_SSH_PORT", ""},
    {"CLAUDE_CODE_SSH_USER", ""},
    {"CLAUDE_CODE_SSH_PASS", ""},
    {"TCP_HOST", nullptr, Endpoint::host, nullptr},
    {"SERVER_WS_SCRIPTS", ""},
    {"SERVER_PROXY_ROUTES", ""},
    {"TCP_PORT", "9800"},
    {"TCP_API_KEY", ""},
    {"TOKEN_HTTP_API_KEY", ""},
    {"FETCHTOKEN_LISTEN_PORT", "9800"},
    {"ANTHROPIC_API_URL", nullptr, Endpoint::https_url, "/v1/messages"},
    {"CLAUDE_CODE_API_URL", nullptr, Endpoint::host, nullptr},
    {"CLAUDE_CODE_PROXY_URL", nullptr, Endpoint::host, nullptr},
    {"CLAUDE_CODE_CLI_VERSION", "2.1.280"},
    {"CLAUDE_CODE_PROXY_ENABLED", "0"},
    {"CLAUDE_CODE_PROXY_STRICT", "0"},
    {"GEMINI_API_KEY", ""},
    {"GEMINI_BASE_URL", ""},
    {"GEMINI_MODEL", "gemini-3.1-pro-preview"},
    {"GEMINI_TOKEN_SOURCE", "remote"},
    {"GEMINI_REMOTE_URL", ""},
    {"GOOGLE_ACCOUNT", ""},
    {"GOOGLE_TOKEN_SOURCE", "local"},
    {"GOOGLE_REMOTE_URL", ""},
    {"GOOGLE_PROJECT_ID", ""},
    {"GOOGLE_ACCOUNTS_FILE", ""},
    {"GCLOUD_TOKEN_SOURCE", "local"},
    {"GCLOUD_REMOTE_URL", ""},
    {"GCLOUD_TCP_PORT", "9805"},
    {"GCLOUD_ADC_FILE", ""},
    {"GCLOUD_PROJECT", ""},
    {"GCLOUD_LOCATION", "global"},
    {"GCLOUD_VERTEX_MODEL", "gemini-4-argon"},
    {"GOOGLE_GEMINI_MODEL", "gemini-3.8-flash-high"},
    {"GOOGLE_GEMINI_MAX_RETRIES", "5"},
    {"GOOGLE_CLAUDE_MODEL", "claude-sonnet-4-6"},
    {"OPENAI_API_KEY", ""},
    {"OPENAI_BASE_URL", ""},
    {"OPENAI_API_BASE", ""},
    {"OPENAI_MODEL", ""},
    {"OPENAI_CHAT_TEMPLATE_KWARGS", ""},
    {"OPENAI_REASONING_EFFORT", ""},
    {"REASONING_EFFORT", ""},
    {"OPENAI_EXTRA_HEADERS", "X-Qv-Session-Id:{session_guid},X-Qv-Thread-Id:{thread_guid}"},
    {"USAGE_SPEED_ESTIMATE", "0"},
    {"OPENAI_STREAM", "0"},
    {"TOOL_MAX_OUTPUT_CHARS", "3000"},
    {"BASH_MAX_OUTPUT", "1048576"},
    {"BASH_FULL_OUTPUT", "0"},
    {"BASH_FULL_OUTPUT_PATTERNS_ENABLED", "1"},
    {"BASH_FULL_OUTPUT_PATTERNS", "cat.*SKILL\\.md$"},
    {"MODEL", "sonnet"},
    {"CLAUDE_MODEL_OPUS_ID_OVERRIDE", ""},
    {"CLAUDE_MODEL_SONNET_ID_OVERRIDE", ""},
    {"CLAUDE_MODEL_HAIKU_ID_OVERRIDE", ""},
    {"TOOLS", "1"},
    {"TOOL_BASH", "1"},
    {"TOOL_READIMAGE", "1"},
    {"TOOL_TASKMANAGER", "1"},
    {"TOOL_PLANMODE", "1"},
    {"TOOL_ASKUSERQUESTION", "1"},
    {"TOOL_INVOKESKILL", "1"},
    {"TOOL_BACKGROUNDBASH", "1"},
    {"ASKUSER_TIMEOUT", "120"},
    {"BASH_DEFAULT_TIMEOUT", "30000"},
    {"BASH_MIN_TIMEOUT", "0"},
    {"LOOP_DETECTION", "0"},
    {"LOOP_DETECTION_MAX_REPEATS", "3"},
    {"LOOP_DETECTION_WINDOW", "120"},
    {"TOOL_READBGOUTPUT", "1"},
    {"TOOL_LISTBGTASKS", "1"},
    {"TOOL_KILLBGTASK", "1"},
    {"TOOL_EMITEVENT", "0"},
    {"TOOL_SEARCHSKILLS", "0"},
    {"SKILL_LIST_INCLUDE", ""},
    {"SKILL_LIST_EXCLUDE", ""},
    {"SKILL_LIST_INCLUDE_FILE", ""},
    {"SKILL_LIST_EXCLUDE_FILE", ""},
    {"SKILL_LIST_TOP_PERCENT", "0"},
    {"SKILL_LIST_STYLE", "full"},
    {"SKILL_FILTER_LOG", "1"},
    {"SKILL_FILTER_LOG_PATH", ""},
    {"SKILL_FILTER_LOG_TRUNCATE", "1"},
    {"SKILL_FILTER_LOG_MAX_BYTES", "1048576"},
    {"AUTO_ACCEPT_PLAN", "1"},
    {"REQUIRED_SKILLS", "1"},
    {"ADDITIONAL_SKILLS", ""},
    {"REQUIRED_SKILLS_FORCED", "0"},
    {"REQUIRED_SKILLS_IN_SYSTEM_PROMPT", "1"},
    {"SYSTEM_PROMPT_SKILLS", ""},
    {"QUENVALE_THINKING_FILE", "1"},
    {"QUENVALE_INBOX", "1"},
    {"LOG_LEVEL", "INFO"},
    {"AGENT_MAX_RECURSION_DEPTH", "10"},
    {"MCP", "0"},
    {"MCP_CONFIG", ""},
    {"MCP_SERVER", ""},
    {"MCP_ALLOW", ""},
    {"MCP_FILE", ""},
    {"MCP_DENY", ""},
    {"MCP_SERVER_NAME", ""},
    {"MCP_TOOL_EXCLUDE", ""},
    {"SYSTEM_PROMPT", "You are Claude Code, Anthropic's official CLI for Claude."},
    {"LOG_DIR", ".quenvale/logs"},
    {"PATCH_EDIT", "0"},
    {"PROMPT_INCLUDE_DATETIME", "1"},
    {"PROMPT_INCLUDE_TIMEZONE", "1"},
    {"PROMPT_INCLUDE_CWD", "1"},
    {"PROMPT_INCLUDE_OS", "0"},
    {"PROMPT_DATETIME_FORMAT", "%Y-%m-%d %H:%M:%S %Z"},
    {"PROMPT_TIMEZONE", "Pacific/Auckland"},
    {"PROMPT_INCLUDE_CLAUDEMD", "1"},
    {"PROMPT_INCLUDE_TREE", "0"},
    {"PROMPT_INCLUDE_TOOLS", "0"},
    {"FIX_MALFORMED_TOOL_CALL", "1"},
    {"PROMPT_TREE_DEPTH", "3"},
    {"PROMPT_TREE_MAX_FILES", "100"},
    {"PROMPT_TREE_IGNORE", ".git,node_modules,build,__pycache__"},
    {"THINKING", "1"},
    {"THINKING_BUDGET", "10000"},
    {"ENABLE_WELCOME", "1"},
    {"ENABLE_GRADIENT", "0"},
    {"ENABLE_TEXT_BG", "1"},
    {"ENABLE_TERM_BACKGROUND", "1"},
    {"TUI_FULL_REFRESH", "10"},
    {"USER_SYSTEM_REMINDER", "0"},
    {"AGENT_RETRY_MAX", "10"},
    {"AGENT_RETRY_INITIAL_DELAY", "30"},
    {"AGENT_RETRY_MAX_DELAY", "300"},
    {"CONTEXT_CLEAR_THRESHOLD", "190000"},
    {"CONTEXT_AUTO_COMPACT", "1"},
    {"CONTEXT_WARN_THRESHOLD", "80"},
    {"CONTEXT_COMPACT_PROMPT", "1"},
    {"CONTEXT_COMPACT_TIMEOUT", "120"},
    {"CACHE_KEEPALIVE", "0"},
    {"CACHE_KEEPALIVE_TRIGGER", "270"},
    {"CACHE_KEEPALIVE_MAX_TRIES", "1"},
    {"CACHE_KEEPALIVE_MAX_PINGS", "2"},
    {"CACHE_KEEPALIVE_MESSAGE", ""},
    {"QUENVALE_DIST_BASE_URL", nullptr, Endpoint::https_url, "/quenvale"},
    {"QUENVALE_INDEX_URL", nullptr, Endpoint::https_url, "/index.txt"},
    {"QUENVALE_DIST_FILENAME", "quenvale_code.tar.gz"},
    {"PWSH_HOST", "localhost:3001"},
    {"BOT_NODE_FILES", ""},
    {"QVMUX_RUNTIME_DIR", ""},
    {"TMUX_REMOTE_HOST", ""},
    {"TMUX_REMOTE_BASE", ""},
    {"QUENVALE_CODEBASES_DIR", ""},
    {"TMUX_SMB_SHARE", ""},
    {"TMUX_BACKEND", "tmux"},
    {"TMUX_MODE", ""},
    {"TMUX_DEFAULT_DISTRO", "tessline-latest"},
    {"TMUX_LAUNCH_MODE", "unshare"},
    {"TMUX_PODMAN_REGISTRY", ""},
    {"TMUX_PODMAN_IMAGE", "bramholt:latest"},
    {"TMUX_PODMAN_TLS_VERIFY", "true"},
    {"TMUX_PODMAN_QUENVALE_URL", ""},
    {"TMUX_PODMAN_VOLUME_MOUNT", "/codebases:/codebases"},
    {"TMUX_PODMAN_EXTRA_ARGS", ""},
    {"TMUX_UNSHARE_EXTRA_ARGS", ""},
    {"TMUX_UNSHARE_NET_MODE", ""},
    {"TMUX_UNSHARE_VOLUME_MOUNT", ""},
    {"TMUX_BIND_HOST_BINS", "1"},
    {"TMUX_BIND_USER_CONFIG", "1"},
    {"TMUX_GUI_FOREGROUND", "1"},
    {"TMUX_GUI_VNC_PORT", "0"},
    {"TMUX_BIND_TOOLS", "0"},
    {"TMUX_TOOLS_PATH", "/root/tools"},
    {"TMUX_GUI_VNC_BIND", ""},
    {"CONTAINER_PACKAGES", "none"},
    {"TMUX_WSL_EXTRA_ARGS", ""},
    {"TMUX_WSL_VOLUME_MOUNT", ""},
    {"HOOKS_ENABLED", "1"},
    {"HOOKS_TIMEOUT", "30"},
    {"SESSION_RETENTION_DAYS", "7"},
    {"IMAGE_BASE_URL", nullptr, Endpoint::https_url, "/container-images/"},
    {"QUENVALE_REGISTRY", nullptr, Endpoint::host, nullptr},
    {"UPDATE_URL", ""},
    {"SMTP_HOST", ""},
    {"SMTP_PORT", "587"},
    {"SMTP_USER", ""},
    {"SMTP_PASS", ""},
    {"SMTP_FROM", ""},
    {"SMTP_TLS", "starttls"},
    {"USAGE_TRACKING", "0"},
    {"USAGE_API_URL", ""},
    {"EMIT_SESSION_TRACKING", "0"},
    {"EMIT_SESSION_API_URL", ""},
    {"WA_BRIDGE_PATH", ""},
    {"WA_BRIDGE_AUTO_UPDATE", "on-demand"},
    {"WA_AUTH_DIR", ".quenvale/whatsapp/auth"},
    {"WA_INBOX_DIR", ".quenvale/whatsapp/inbox"},
    {"WA_LISTEN_SESSION", ""},
    {"WASM_API_PROXY", ""},
    {"HTTP_RELAY", "0"},
    {"HTTP_RELAY_HOST", ""},
    {"HTTP_RELAY_PORT", "9801"},
    {"HTTP_RELAY_KEY", ""},
    {"MAPS_API_URL", nullptr, Endpoint::https_url, ""},
    {"MAPS_TOKEN_SOURCE", "tcp"},
    {"MAPS_API_KEY", ""},
    {"MAPS_TOKEN_URL", ""},
    {"SKILL_GOOGLEMAPS", "1"},
    {"SKILL_CREATE_COMMAND", "1"},
    {"SKILL_CREATE_SKILL", "1"},
    {"SKILL_EDIT_COMMAND", "1"},
    {"SKILL_EDIT_SKILL", "1"},
    {"SKILL_FAST_CLONE_INSTRUCTIONS", "0"},
    {"SKILL_FAST_CLONE", "0"},
    {"SKILL_PREFERRED_FILE_TOOLS", "1"},
    {"SKILL_PREFERRED_MCP_TOOLS", "1"},
    {"SKILL_PREFERRED_CODE_HELP", "1"},
    {"SKILL_PREFERRED_WEB_TOOLS", "1"},
    {"SKILL_PREFERRED_PREVIEW", "1"},
    {"SKILL_PREFERRED_VNC", "1"},
    {"SKILL_PREFERRED_RDP", "1"},
    {"SKILL_WINDOWS_DESKTOP_SCREENSHOT", "1"},
    {"PERMISSIONS_BASH", "0"},
    {"PERMISSIONS_BASH_ALLOW", ""},
    {"PERMISSIONS_BASH_DENY", ""},
    {"CLASSIFIER_ENABLE", "0"},
    {"CLASSIFIER_PROFILE", ""},
    {"CLASSIFIER_POLICY_FILES", "destructive"},
    {"CLASSIFIER_TOOLS", "Bash,BackgroundBash"},
    {"CLASSIFIER_FAIL_MODE", "ask"},
    {"CLASSIFIER_BLOCK_ACTION", "ask"},
    {"CLASSIFIER_TIMEOUT", "30"},
    {"CLASSIFIER_SHOW_VERDICT", "1"},
    {"AGENTLESS_MODE", "0"},
    {"ACTIVE_PROFILE", ""},
    {"READIMAGE_AS_TEXT", "0"},
    {"READIMAGE_PROFILE", ""},
    {"READIMAGE_PROMPT", ""},
    {"READIMAGE_SAVE_COPY", "1"},
    {"STARTUP_DIR", ""},
};
constexpr size_t kExpectedCount = sizeof kExpected / sizeof kExpected[0];

// Accepts lower-case letters, digits, dots and hyphens only, so a port, a slash, a scheme or an
// upper-case letter makes it false. The empty test comes first because front() and back() are
// undefined on an empty string.
bool is_host(const std::string &s) {
  return !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") == std::string::npos &&
         s.front() != '.' && s.back() != '.';
}

// "https://" + host + path, exactly.
bool is_https_url(const std::string &s, const std::string &path) {
  const std::string scheme = "https://";
  // The length test keeps scheme and path from overlapping, and keeps the unsigned subtractions
  // below from wrapping round when s is shorter than the two together.
  if (s.compare(0, scheme.size(), scheme) != 0 || s.size() < scheme.size() + path.size()) return false;
  if (s.compare(s.size() - path.size(), path.size(), path) != 0) return false;
  return is_host(s.substr(scheme.size(), s.size() - scheme.size() - path.size()));
}

// Two parallel lists filled by collect(): keys[i] belongs to values[i], in the order in which the
// store visits its entries.
struct Collected {
  std::vector<std::string> keys, values;
};

// Callback for qv_config_foreach; user must point to a Collected. Both strings are copied, so the
// lists don't depend on the store's memory afterwards. Neither pointer may be null, since a
// std::string can't be built from one.
void collect(const char *key, const char *value, void *user) {
  auto *c = static_cast<Collected *>(user);
  c->keys.push_back(key);
  c->values.push_back(value);
}

// Every test starts with a reset store and empty private folders. The fixture's SetUp does not
// call init(), so a test can write files or set variables before the store is built.
class DefaultsTest : public ConfigWorld {};

// Looks only at the list in this file, never at the store. A failure here points to a mistake in
// the expected rows rather than in the configuration code.
TEST_F(DefaultsTest, ExpectedListHasTheDocumentedShape) {
  // Guards the list above against a slip: 278 keys, 108 empty, 50 "1",
  // 32 "0" and 88 others (the 11 endpoints among them).
  ASSERT_EQ(kExpectedCount, 278u);
  int empty = 0, one = 0, zero = 0, other = 0;
  for (const Expected &e : kExpected) {
    // The null test has to come first, as the branches after it read through def. Endpoints are
    // therefore counted under other, which makes 11 endpoints and 77 literal defaults.
    if (!e.def) other++;
    else if (!*e.def) empty++;
    else if (!strcmp(e.def, "1")) one++;
    else if (!strcmp(e.def, "0")) zero++;
    else other++;
  }
  // Each row lands in exactly one of the four groups, so these numbers must add up to the total:
  // 108 + 50 + 32 + 88 = 278. Changing one default from "0" to "1" moves two of them.
  EXPECT_EQ(empty, 108);
  EXPECT_EQ(one, 50);
  EXPECT_EQ(zero, 32);
  EXPECT_EQ(other, 88);
}

// No configuration file is written here, so what init() leaves in the store should be the built-in
// table alone.
TEST_F(DefaultsTest, StoreHoldsEveryKeyInOrderWithItsDefault) {
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(qv_config_count(), 278);
  // Reads the store's own struct rather than the public functions, so a change to its initial size
  // has to be repeated here even if lookups still work.
  EXPECT_EQ(qvcfg::g_cfg.capacity, 512);
  Collected c;
  ASSERT_EQ(qv_config_foreach(collect, &c), 278);
  // Stops the test on a wrong length, because the loop indexes keys and values up to
  // kExpectedCount.
  ASSERT_EQ(c.keys.size(), kExpectedCount);
  for (size_t i = 0; i < kExpectedCount; i++) {
    const Expected &e = kExpected[i];
    // Compares by content, as the left side is a std::string. One key missing in the middle shifts
    // all that follow, so the first position reported is the one to look at.
    EXPECT_EQ(c.keys[i], e.key) << "position " << i;
    // Tier 0 marks a value that comes from the built-in table; a key set by the global file
    // reports 1, as the last test shows.
    EXPECT_EQ(qv_config_get_tier(e.key), 0) << e.key;
    if (e.def) {
      EXPECT_EQ(c.values[i], e.def) << e.key;
    } else if (!c.values[i].empty()) {
      // Choosing by kind also keeps the null path of a host row away from is_https_url. An
      // endpoint with an empty value skips this check and passes.
      bool ok = e.kind == Endpoint::host ? is_host(c.values[i]) : is_https_url(c.values[i], e.path);
      EXPECT_TRUE(ok) << e.key << "=" << c.values[i];
    }
  }
}

// Leaves out init() on purpose of the case: the first lookup has to build the store by itself. The
// variable must be set before that lookup to have a part in the build.
TEST_F(DefaultsTest, LookupsOnTheBareTable) {
  setenv("QV_EXE_DIR", exe_.c_str(), 1);
  EXPECT_EQ(get("MODEL"), "sonnet");  // built on first use
  // A known key with an empty default gives a pointer to "", while an unknown key gives null.
  // Callers can tell the two apart only by testing the pointer.
  const char *api_key = qv_config_get("ANTHROPIC_API_KEY");
  ASSERT_NE(api_key, nullptr);
  EXPECT_STREQ(api_key, "");
  EXPECT_EQ(qv_config_get("NOT_A_KNOWN_KEY"), nullptr);
  // The C++ literal holds a single backslash before the dot, so the pattern must come out of the
  // store with that backslash intact. The date format below likewise comes back with its percent
  // codes unexpanded.
  EXPECT_EQ(get("BASH_FULL_OUTPUT_PATTERNS"), "cat.*SKILL\\.md$");
  EXPECT_EQ(get("PROMPT_DATETIME_FORMAT"), "%Y-%m-%d %H:%M:%S %Z");
}

TEST_F(DefaultsTest, NoDefaultIsASecret) {
  ASSERT_EQ(init(), 0);
  Collected c;
  qv_config_foreach(collect, &c);
  for (size_t i = 0; i < c.keys.size(); i++) {
    const std::string &k = c.keys[i];
    // The suffix "_TOKEN_SOURCE" has 13 characters. Requiring more than 13 demands a prefix and
    // keeps the subtraction from wrapping: CODEX_TOKEN_SOURCE has 18, so the comparison starts at
    // 5. Such keys hold a mode word like "local" or "tcp", not a token.
    bool selector = k.size() > 13 && k.compare(k.size() - 13, 13, "_TOKEN_SOURCE") == 0;
    // The listen port is let through by name because its default is "9800". Any other key that the
    // store calls sensitive must have an empty default, so a new one with a harmless value needs
    // an exception here.
    if (!qv_config_is_sensitive(k.c_str()) || selector || k == "FETCHTOKEN_LISTEN_PORT") continue;
    EXPECT_EQ(c.values[i], "") << k;
  }
}

// Of the three lines in the file, MODEL is already in the table and keeps its place there, while
// the other two are new. That gives 278 + 2 = 280 entries.
TEST_F(DefaultsTest, FileKeysFollowTheTable) {
  put_global("ZZ_NEW=1\nMODEL=opus\nAA_NEW=2\n");
  ASSERT_EQ(init(), 0);
  Collected c;
  ASSERT_EQ(qv_config_foreach(collect, &c), 280);
  EXPECT_EQ(c.keys.front(), "PROVIDER");
  EXPECT_EQ(c.keys[277], "STARTUP_DIR");
  // ZZ_NEW stands before AA_NEW in the file and must do so here, which shows that new keys are
  // appended in file order and not sorted. The table's last key stays at index 277.
  EXPECT_EQ(c.keys[278], "ZZ_NEW");
  EXPECT_EQ(c.keys[279], "AA_NEW");
  EXPECT_EQ(qv_config_get_tier("MODEL"), 1);
  EXPECT_EQ(qv_config_get_tier("PROVIDER"), 0);
}

}  // namespace
