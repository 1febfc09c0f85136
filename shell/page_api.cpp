#include "shell/page_api.h"

#include <span>

#include "protocol/base64.h"
#include "shell/shell.h"

namespace tessarin::shell {

std::span<const Asset> page_api_files();  // generated from page_api.js

std::string_view page_api_source() {
  auto files = page_api_files();
  return files.empty() ? std::string_view{} : files.front().bytes;
}

std::string BadPageCall::answer_text() const {
  if (name.empty()) return "invalid call: " + reason;
  return "invalid args for command `" + name + "`: " + reason;
}

namespace {

// Reads the top-level "id" and "name" of a message as far as it parses, so
// that a call whose arguments are not valid JSON text (a lone surrogate, say)
// can still be answered.
class CallHeaderReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string id, name, error;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& text) override {
    if (depth_ == 1 && key_ == "id") id = text;
    if (depth_ == 1 && key_ == "name") name = text;
    return value();
  }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& text) override {
    if (depth_ == 1) key_ = text;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) override {
    error = failure.what();
    return false;
  }

 private:
  bool value() {
    if (depth_ == 1) key_.clear();
    return true;
  }
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return value();
  }

  int depth_ = 0;
  std::string key_;
};

// The JSON reader's message without its "[json.exception...] " tag.
std::string reader_message(std::string text) {
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace

std::expected<PageCall, BadPageCall> parse_page_call(std::string_view text) {
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_discarded()) {
    CallHeaderReader header;
    nlohmann::json::sax_parse(text, &header);
    return std::unexpected(BadPageCall{header.id, header.name, reader_message(header.error)});
  }
  if (!message.is_object()) return std::unexpected(BadPageCall{{}, {}, "a call must be a JSON object"});
  auto id = message.find("id");
  auto name = message.find("name");
  if (id == message.end() || !id->is_string()) return std::unexpected(BadPageCall{{}, {}, "a call needs a text id"});
  if (name == message.end() || !name->is_string()) {
    return std::unexpected(BadPageCall{id->get<std::string>(), {}, "a call needs a text name"});
  }
  PageCall call{id->get<std::string>(), name->get<std::string>(), nlohmann::json::object()};
  if (auto bytes = message.find("bytes"); bytes != message.end()) {
    if (!bytes->is_string()) return std::unexpected(BadPageCall{call.id, call.name, "the call's bytes are not Base64"});
    auto decoded = protocol::decode_base64(bytes->get_ref<const std::string&>());
    if (!decoded) return std::unexpected(BadPageCall{call.id, call.name, "the call's bytes are not Base64"});
    call.args = std::move(*decoded);
  } else if (auto args = message.find("args"); args != message.end()) {
    call.args = std::move(*args);
  }
  return call;
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string js_string(std::string_view text) {
  // A JSON string in ASCII is also a valid JavaScript string literal.
  return json_text(nlohmann::json(std::string(text)));
}

std::string settle_script(std::string_view id, const Reply::Answer& answer) {
  std::string value = answer ? "JSON.parse(" + js_string(json_text(*answer)) + ")" : js_string(answer.error());
  return "window.__tessarinShell&&window.__tessarinShell.settle(" + js_string(id) + "," +
         (answer ? "true," : "false,") + value + ");";
}

std::string emit_script(std::string_view event, const nlohmann::json& payload) {
  return "window.__tessarinShell&&window.__tessarinShell.emit(" + js_string(event) + ",JSON.parse(" +
         js_string(json_text(payload)) + "));";
}

}  // namespace tessarin::shell
