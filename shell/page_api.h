// The wire between the page-side object (shell/page_api.js) and the shell.
//
// Page to shell: one JSON text per call, {"id": text, "name": text, "args":
// value} or, for a byte buffer, {"id", "name", "bytes": Base64}.
// Shell to page: scripts that call window.__tessarinShell.settle(id, ok,
// value) and window.__tessarinShell.emit(event, payload).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/invocation.h"

namespace tessarin::shell {

// The source of shell/page_api.js, embedded at build time.
std::string_view page_api_source();

struct PageCall {
  std::string id;
  std::string name;
  CallArgs args;
};

// A message that is not a valid call. When its id (and name) could still be
// read, the call is answered with `answer_text`; without an id there is no
// call to answer.
struct BadPageCall {
  std::string id;
  std::string name;
  std::string reason;

  std::string answer_text() const;
};

// Reads one message of the page; fails on anything but the forms above.
std::expected<PageCall, BadPageCall> parse_page_call(std::string_view text);

// A JavaScript string literal holding `text` (ASCII only; invalid UTF-8
// replaced by U+FFFD).
std::string js_string(std::string_view text);

// Serializes `value` as JSON text (invalid UTF-8 replaced by U+FFFD).
std::string json_text(const nlohmann::json& value);

std::string settle_script(std::string_view id, const Reply::Answer& answer);
std::string emit_script(std::string_view event, const nlohmann::json& payload);

}  // namespace tessarin::shell
