/*
 * Turns a named call from the page into a job for the backend thread. `dispatch_command` finds the
 * name in `kJobCommands`, whose entries each call `prepare` with the job function and an ordered
 * list of argument specs (`Text`, `Flag`, `U32`, `Count`, `Optional`). `read_args` reads those
 * specs into a tuple, and `prepare` moves the tuple into a closure that later calls the job with
 * the values. A read error rejects the reply on the spot; otherwise the reply travels with the
 * work into `queue_job`. `qr_svg` skips the table and runs as a task on the runner.
 */
#include "app/commands.h"

#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessarin::app {

namespace {

using shell::CallArgs;
using Json = nlohmann::json;

// Every argument error has this shape, e.g. key "url", command "set_server", reason R gives
// "invalid args `url` for command `set_server`: R".
std::string argument_error(std::string_view command, std::string_view key, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + reason;
}

// What the reader found, in the words of its type errors.
std::string describe(const Json& value) {
  // Arrays and objects are named only by their kind, so an error text never grows with the size of
  // what the page sent.
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // The replace handler swaps invalid UTF-8 for U+FFFD instead of throwing, so building an error
    // text cannot itself fail; the dump keeps the JSON quotes.
    case Json::value_t::string: return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "a value";
  }
}

// E.g. `true` where a string was wanted gives "invalid type: boolean `true`, expected a string".
std::string wrong_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// The value under `key`, or the argument error for a call without one.
std::expected<const Json*, std::string> lookup(std::string_view command, const CallArgs& args, std::string_view key) {
  // A bytes payload has no named keys, so every lookup against one fails with this text.
  if (std::holds_alternative<Bytes>(args)) {
    return std::unexpected(argument_error(command, key,
                                          "command " + std::string(command) + " expected a value for key " +
                                              std::string(key) + " but the IPC call used a bytes payload"));
  }
  const auto& object = std::get<Json>(args);
  // An argument value that is not an object (an array or null, say) is reported as missing the
  // key.
  auto found = object.is_object() ? object.find(key) : object.end();
  if (!object.is_object() || found == object.end()) {
    return std::unexpected(argument_error(
        command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  // Points into `args`: callers copy the value out before `args` goes away.
  return &*found;
}

// Argument specifications, read in the order a command lists them.
struct Text {
  using Value = std::string;
  // A string literal from `kJobCommands`, so it lives as long as the program.
  const char* key;
  std::expected<Value, std::string> read(std::string_view command, const CallArgs& args) const {
    return read_text_arg(command, args, key);
  }
};
struct Flag {
  using Value = bool;
  const char* key;
  std::expected<Value, std::string> read(std::string_view command, const CallArgs& args) const {
    return read_bool_arg(command, args, key);
  }
};
struct U32 {
  using Value = std::uint32_t;
  const char* key;
  std::expected<Value, std::string> read(std::string_view command, const CallArgs& args) const {
    return read_u32_arg(command, args, key);
  }
};

// Takes any non-negative integer that fits in 64 bits; -1 gives "invalid type: integer `-1`,
// expected u64", and 3.0 is refused as floating point.
struct Count {
  using Value = std::uint64_t;
  const char* key;
  std::expected<Value, std::string> read(std::string_view command, const CallArgs& args) const {
    auto value = lookup(command, args, key);
    if (!value) return std::unexpected(std::move(value.error()));
    const Json& number = **value;
    if (number.is_number_unsigned()) return number.get<std::uint64_t>();
    // Covers non-negative values held in signed storage, which `is_number_unsigned` does not
    // report.
    if (number.is_number_integer() && number.get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(number.get<std::int64_t>());
    }
    return std::unexpected(argument_error(command, key, wrong_type(number, "u64")));
  }
};
// An argument that may be left out (or be null); present, it is read as `Spec`.
template <typename Spec>
struct Optional {
  using Value = std::optional<typename Spec::Value>;
  // Its `key` is used both for the presence check here and for the real read.
  Spec spec;
  std::expected<Value, std::string> read(std::string_view command, const CallArgs& args) const {
    const auto* object = std::get_if<Json>(&args);
    // Unlike a required spec, a bytes payload or a non-object reads as "absent" here instead of
    // failing.
    if (object == nullptr || !object->is_object()) return Value{};
    auto found = object->find(spec.key);
    // `{"filed": null}` and `{}` both give an empty optional.
    if (found == object->end() || found->is_null()) return Value{};
    // The key is known to be present, so only a value of the wrong form can fail from here on.
    auto value = spec.read(command, args);
    if (!value) return std::unexpected(std::move(value.error()));
    return Value{std::move(*value)};
  }
};

// A command's job without its reply: general work, or a message send.
using Prepared = std::expected<std::variant<Work, SendWork>, std::string>;

// Reads `specs` in order; the first failure ends the reading.
template <typename... Specs>
std::expected<std::tuple<typename Specs::Value...>, std::string> read_args(std::string_view command,
                                                                           const CallArgs& args, Specs... specs) {
  // Holds the first error; once it is set, the remaining specs are not read.
  std::optional<std::string> failure;
  auto one = [&](const auto& spec) -> typename std::decay_t<decltype(spec)>::Value {
    // The default value fills the tuple slot and is thrown away with the tuple when `failure` is
    // returned.
    if (failure) return {};
    auto value = spec.read(command, args);
    if (!value) {
      failure = std::move(value.error());
      return {};
    }
    return std::move(*value);
  };
  (void)one;  // commands without arguments read nothing
  // A braced list is evaluated left to right: the arguments are read in order.
  std::tuple<typename Specs::Value...> values{one(specs)...};
  if (failure) return std::unexpected(std::move(*failure));
  return values;
}

// The handler's reading step: the arguments moved into the job's work.
template <auto job, typename... Specs>
Prepared prepare(std::string_view command, const CallArgs& args, Specs... specs) {
  auto values = read_args(command, args, specs...);
  if (!values) return std::unexpected(std::move(values.error()));
  // `mutable` lets the stored values be moved into the job, so each closure is meant to be run
  // once.
  auto work = [values = std::move(*values)](Backend& backend) mutable {
    return std::apply([&](auto&... value) { return job(backend, std::move(value)...); }, values);
  };
  using Kind = std::conditional_t<std::is_same_v<decltype(work(std::declval<Backend&>())), PreparedSend>, SendWork,
                                  Work>;
  // A job returning `PreparedSend` is wrapped as `SendWork`, any other as `Work`, which
  // `dispatch_command` later hands on through the variant.
  return Kind(std::move(work));
}

struct Command {
  std::string_view name;
  // Captureless lambdas in the table convert to this pointer, which keeps the table `constexpr`.
  Prepared (*prepare)(const CallArgs& args);
};

// The sixteen commands that run as jobs on the backend thread.
constexpr Command kJobCommands[] = {
    {"app_info", [](const CallArgs& a) { return prepare<job_app_info>("app_info", a); }},
    {"set_server", [](const CallArgs& a) { return prepare<job_set_server>("set_server", a, Text{"url"}); }},
    {"create_profile",
     [](const CallArgs& a) {
       return prepare<job_create_profile>("create_profile", a, Text{"username"}, Flag{"remember"});
     }},
    {"login",
     [](const CallArgs& a) {
       // The inner braces build the `Flag`; specs are listed in the order of `job_login`'s
       // parameters, since the tuple is applied positionally.
       return prepare<job_login>("login", a, Text{"accountNumber"}, Flag{"remember"}, Optional<Flag>{{"replaceStored"}});
     }},
    {"logout", [](const CallArgs& a) { return prepare<job_logout>("logout", a); }},
    {"refresh", [](const CallArgs& a) { return prepare<job_refresh>("refresh", a); }},
    {"send_text",
     [](const CallArgs& a) { return prepare<prepare_send_text>("send_text", a, Text{"peer"}, Text{"text"}); }},
    {"send_file",
     [](const CallArgs& a) {
       // All five are required `Text` specs, so a call without a "caption" key is rejected.
       return prepare<prepare_send_file>("send_file", a, Text{"peer"}, Text{"filename"}, Text{"mime"},
                                         Text{"dataB64"}, Text{"caption"});
     }},
    {"send_gif",
     [](const CallArgs& a) { return prepare<prepare_send_gif>("send_gif", a, Text{"peer"}, Text{"url"}); }},
    {"gif_search",
     [](const CallArgs& a) { return prepare<job_gif_search>("gif_search", a, Text{"query"}, U32{"page"}); }},
    {"resolve_peer", [](const CallArgs& a) { return prepare<job_resolve_peer>("resolve_peer", a, Text{"peer"}); }},
    {"safety_number",
     [](const CallArgs& a) { return prepare<job_safety_number>("safety_number", a, Text{"peer"}); }},
    {"send_friend_request",
     [](const CallArgs& a) { return prepare<job_send_friend_request>("send_friend_request", a, Text{"peer"}); }},
    {"send_friend_accept",
     [](const CallArgs& a) { return prepare<job_send_friend_accept>("send_friend_accept", a, Text{"peer"}); }},
    {"send_disappearing",
     [](const CallArgs& a) {
       // "seconds" must be a whole number from 0 to 4294967295; 1.0 is refused as floating point.
       return prepare<job_send_disappearing>("send_disappearing", a, Text{"peer"}, U32{"seconds"});
     }},
    {"poll", [](const CallArgs& a) { return prepare<job_poll>("poll", a, Optional<Count>{{"filed"}}); }},
};

}  // namespace

std::expected<std::string, std::string> read_text_arg(std::string_view command, const CallArgs& args,
                                                      std::string_view key) {
  auto value = lookup(command, args, key);
  if (!value) return std::unexpected(std::move(value.error()));
  // Only a JSON string passes; 5 gives "invalid type: integer `5`, expected a string".
  if (!(*value)->is_string()) return std::unexpected(argument_error(command, key, wrong_type(**value, "a string")));
  return (*value)->get<std::string>();
}

std::expected<bool, std::string> read_bool_arg(std::string_view command, const CallArgs& args,
                                               std::string_view key) {
  auto value = lookup(command, args, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!(*value)->is_boolean()) return std::unexpected(argument_error(command, key, wrong_type(**value, "a boolean")));
  return (*value)->get<bool>();
}

std::expected<std::uint32_t, std::string> read_u32_arg(std::string_view command, const CallArgs& args,
                                                       std::string_view key) {
  auto value = lookup(command, args, key);
  if (!value) return std::unexpected(std::move(value.error()));
  const Json& number = **value;
  // The reader keeps integers apart from numbers written with a fraction or
  // an exponent (1.0 and 1e3 are floating point even when whole).
  if (number.is_number_unsigned()) {
    auto whole = number.get<std::uint64_t>();
    // E.g. 4294967296 gives "invalid value: integer `4294967296`, expected u32".
    if (whole <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(whole);
    return std::unexpected(argument_error(command, key, "invalid value: " + describe(number) + ", expected u32"));
  }
  if (number.is_number_integer()) {
    // Signed storage: the reader keeps only negative integers here.
    auto whole = number.get<std::int64_t>();
    if (whole >= 0 && whole <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(whole);
    return std::unexpected(argument_error(command, key, "invalid value: " + describe(number) + ", expected u32"));
  }
  // E.g. 1e3 reaches here and is reported as "floating point `1000.0`".
  return std::unexpected(argument_error(command, key, wrong_type(number, "u32")));
}

bool dispatch_command(AppState& state, shell::TaskRunner& runtime, shell::Invocation& call) {
  if (call.name == "qr_svg") {
    // The call is moved into the task, so after `true` the caller's `call` is moved-from and must
    // not be answered again.
    runtime.spawn([call = std::move(call)]() mutable {
      auto text = read_text_arg("qr_svg", call.args, "text");
      // Rejection and answer both happen on the runner's task, not on the calling thread.
      if (!text) return call.reply.reject(std::move(text.error()));
      call.reply.answer(qr_svg_answer(std::move(*text)));
    });
    return true;
  }
  for (const auto& command : kJobCommands) {
    if (command.name != call.name) continue;
    // Arguments are read here on the calling thread, so a bad call never reaches the queue.
    auto work = command.prepare(call.args);
    if (!work) {
      call.reply.reject(std::move(work.error()));
      return true;
    }
    // The reply is moved into the callback, which the backend thread runs with the job's result.
    JobReply reply = [reply = std::move(call.reply)](CommandResult result) mutable { reply.answer(std::move(result)); };
    // The visit builds the `Job` from whichever kind `prepare` chose, moving both the work and the
    // reply in.
    queue_job(state, std::visit([&](auto& kind) { return Job(std::move(kind), std::move(reply)); }, *work));
    return true;
  }
  // Unknown name: neither `call.args` nor `call.reply` has been touched.
  return false;
}

// Takes no arguments; its result is the backend's status JSON.
CommandResult job_app_info(Backend& backend) { return status_json(backend); }

}  // namespace tessarin::app
