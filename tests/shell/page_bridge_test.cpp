// The shell's side of the page wire: reading calls, writing answers, serving
// the embedded page, and answering every call exactly once.
#include <gtest/gtest.h>

#include <array>

#include "shell/invocation.h"
#include "shell/page_api.h"
#include "shell/shell.h"

namespace tessarin::shell {
namespace {

using Json = nlohmann::json;

// Arguments arrive either as JSON under "args" or as base64 text under "bytes". The call's args
// field holds whichever was sent, and std::get reads it by type.
TEST(PageCall, ReadsNamedArgumentsAndBytePayloads) {
  auto call = parse_page_call(R"({"id":"k.1","name":"login","args":{"accountNumber":"x","remember":true}})");
  ASSERT_TRUE(call) << call.error().reason;
  EXPECT_EQ(call->id, "k.1");
  EXPECT_EQ(call->name, "login");
  EXPECT_EQ(std::get<Json>(call->args), Json({{"accountNumber", "x"}, {"remember", true}}));

  // The expected value lists the four decoded bytes, ending in 0xFF, so a decoder that mishandled
  // bytes above 0x7F would fail here.
  auto bytes = parse_page_call(R"({"id":"k.2","name":"send_text","bytes":"AAEC/w=="})");
  ASSERT_TRUE(bytes) << bytes.error().reason;
  EXPECT_EQ(std::get<Bytes>(bytes->args), (Bytes{0x00, 0x01, 0x02, 0xFF}));

  // Arguments that are not an object are passed on as they are: the
  // dispatcher answers them with its own argument errors.
  auto array = parse_page_call(R"({"id":"k.3","name":"set_server","args":[1]})");
  ASSERT_TRUE(array);
  EXPECT_EQ(std::get<Json>(array->args), Json::array({1}));
}

// Each text fails for its own reason: it is empty or not JSON, it is JSON but not an object, the
// id is missing or not a string, the name is null, or "bytes" is not usable base64 (a bad
// character, a non-ASCII character, a length that is not a multiple of four) or is not a string.
TEST(PageCall, RefusesMessagesThatAreNotCalls) {
  for (const char* text : {"", "not json", "[]", R"({"name":"x"})", R"({"id":1,"name":"x"})",
                           R"({"id":"a","name":null})", R"({"id":"a","name":"x","bytes":"***"})",
                           R"({"id":"a","name":"x","bytes":"QU\u00e9"})", R"({"id":"a","name":"x","bytes":"AAE"})",
                           R"({"id":"a","name":"x","bytes":7})"}) {
    EXPECT_FALSE(parse_page_call(text)) << text;
  }
}

// Unlike the refused messages above, these still yield a readable id. The error keeps that id
// together with an answer text, so the page can be answered. Faults in args or bytes name the
// command, while a bad name gets the generic "invalid call" prefix.
TEST(PageCall, AnswersACallWhoseArgumentsCannotBeRead) {
  // What JSON.stringify makes of a text with a lone surrogate.
  struct Case {
    const char* text;
    const char* id;
    const char* answer_prefix;
  };
  for (auto [text, id, answer_prefix] : {
           // k.2 lacks the outer closing brace, yet the id and name before the damage are still
           // recovered, and the fault is charged to the arguments.
           Case{R"({"id":"k.1","name":"send_text","args":{"peer":"p","text":"\ud800"}})", "k.1",
                "invalid args for command `send_text`: "},
           Case{R"({"id":"k.2","name":"send_text","args":{"peer":"p","text":"x"})", "k.2",
                "invalid args for command `send_text`: "},
           Case{R"({"id":"k.3","name":"send_text","bytes":"***"})", "k.3", "invalid args for command `send_text`: "},
           Case{R"({"id":"k.4","name":"\udc00x","args":{}})", "k.4", "invalid call: "},
           Case{R"({"id":"k.5","name":7})", "k.5", "invalid call: "},
       }) {
    auto call = parse_page_call(text);
    ASSERT_FALSE(call) << text;
    EXPECT_EQ(call.error().id, id) << text;
    EXPECT_TRUE(call.error().answer_text().starts_with(answer_prefix)) << call.error().answer_text();
    // Longer than the prefix alone, so a reason always follows it.
    EXPECT_GT(call.error().answer_text().size(), std::string_view(answer_prefix).size()) << "a reason is given";
  }
  // Nothing to answer without an id.
  for (const char* text : {R"({"name":"x","args":"\ud800"})", R"({"id":"\ud800","name":"x"})", "{\"id"}) {
    auto call = parse_page_call(text);
    ASSERT_FALSE(call) << text;
    // An empty id is how the caller learns that there is no one to answer.
    EXPECT_TRUE(call.error().id.empty()) << text;
  }
}

TEST(PageScripts, StringLiteralsCannotBreakOutOfTheScript) {
  // A quote to close the literal, a newline, U+2028 and U+2029 (which JavaScript treats as line
  // terminators), a closing script tag, and a lone 0xFF byte that is not valid UTF-8.
  std::string hostile = "\");alert(1);//\n\u2028\u2029</script>\xff";
  std::string literal = js_string(hostile);
  // Every non-ASCII character comes out escaped, so no raw separator survives, whatever encoding
  // the script later passes through.
  for (unsigned char c : literal) EXPECT_LT(c, 0x80) << "only ASCII may reach the script";
  // No raw newline remains. Reading the literal back returns the same text, except that the
  // invalid 0xFF byte becomes U+FFFD, encoded in UTF-8 as EF BF BD.
  EXPECT_EQ(literal.find('\n'), std::string::npos);
  // Read back as a JSON string (the same grammar as a JS string literal here).
  EXPECT_EQ(Json::parse(literal).get<std::string>(), "\");alert(1);//\n\u2028\u2029</script>\xef\xbf\xbd");
}

// A value is written as JSON text inside a JS string and handed to JSON.parse, so its own quotes
// are escaped a second time. An error goes out as a plain string literal. Each script first tests
// window.__tessarinShell, so on a page without it the call is skipped.
TEST(PageScripts, SettleCarriesTheValueOrTheBareErrorText) {
  EXPECT_EQ(settle_script("k.1", Json{{"a", 1}}),
            R"(window.__tessarinShell&&window.__tessarinShell.settle("k.1",true,JSON.parse("{\"a\":1}"));)");
  EXPECT_EQ(settle_script("k.2", std::unexpected("backend stopped")),
            R"(window.__tessarinShell&&window.__tessarinShell.settle("k.2",false,"backend stopped");)");
  EXPECT_EQ(emit_script("update", Json{{"state", "available"}}),
            R"(window.__tessarinShell&&window.__tessarinShell.emit("update",JSON.parse("{\"state\":\"available\"}"));)");
}

// The page's script must define window.tessarin for the page and __tessarinShell, the object that
// settle and emit scripts call.
TEST(PageScripts, ThePageApiSourceIsEmbedded) {
  EXPECT_NE(page_api_source().find("window.tessarin"), std::string_view::npos);
  EXPECT_NE(page_api_source().find("__tessarinShell"), std::string_view::npos);
}

// Only scheme tessarin with host exactly "app" and a path counts. A query or fragment is allowed.
// A missing path, a longer host or a host with a suffix, a port, another host, or any other scheme
// is refused.
TEST(EmbeddedPage, OnlyTheAppOriginIsOurPage) {
  for (const char* uri : {"tessarin://app/index.html", "tessarin://app/", "tessarin://app/index.html?x#y"}) {
    EXPECT_TRUE(is_page_uri(uri)) << uri;
  }
  for (const char* uri : {"tessarin://app", "tessarin://application/index.html", "tessarin://app.evil/index.html",
                          "tessarin://app:80/index.html", "tessarin://other/", "http://127.0.0.1/",
                          "file:///etc/hostname", "data:text/html,x", "about:blank", ""}) {
    EXPECT_FALSE(is_page_uri(uri)) << uri;
  }
}

// Three entries, one of them in a subfolder, so that lookup by full relative path is exercised.
constexpr std::array<Asset, 3> kAssets = {{{"index.html", "<html>"}, {"main.js", "js"}, {"icons/a.png", "png"}}};

// Query and fragment are stripped before lookup. The bare root does not fall back to index.html.
// Paths with ".." or an empty segment are refused rather than normalised, even where normalising
// would reach a listed file.
TEST(EmbeddedPage, ServesOnlyItsOwnFilesFromTheFixedOrigin) {
  struct Case {
    const char* uri;
    const char* served;
  };
  for (auto [uri, served] : {Case{"tessarin://app/index.html", "index.html"},
                             Case{"tessarin://app/main.js?v=2", "main.js"},
                             Case{"tessarin://app/main.js#top", "main.js"},
                             Case{"tessarin://app/icons/a.png", "icons/a.png"},
                             Case{"tessarin://app/", nullptr},
                             Case{"tessarin://app/missing.js", nullptr},
                             Case{"tessarin://application/index.html", nullptr},
                             Case{"tessarin://other/index.html", nullptr},
                             Case{"https://app/index.html", nullptr},
                             Case{"tessarin://app/../index.html", nullptr},
                             Case{"tessarin://app//index.html", nullptr}}) {
    const Asset* asset = find_asset(kAssets, uri);
    if (served) {
      ASSERT_NE(asset, nullptr) << uri;
      EXPECT_EQ(asset->path, served) << uri;
    } else {
      EXPECT_EQ(asset, nullptr) << uri;
    }
  }
}

TEST(EmbeddedPage, ThePolicyElementLeadsTheHeadAndCannotEndEarly) {
  // The meta element is inserted right after <head>, ahead of the title, and the non-ASCII é in
  // the body passes through unchanged.
  auto page = with_policy_element("<!DOCTYPE html><html><head><title>T</title></head><body>é</body></html>",
                                  "default-src 'none'; img-src 'self'");
  ASSERT_TRUE(page);
  EXPECT_EQ(*page,
            "<!DOCTYPE html><html><head><meta http-equiv=\"Content-Security-Policy\" "
            "content=\"default-src 'none'; img-src 'self'\"><title>T</title></head><body>é</body></html>");

  // Text that would close the attribute or the element stays inside it.
  auto hostile = with_policy_element("<head></head>", R"p(a" onload="x()"><script>&)p");
  ASSERT_TRUE(hostile);
  EXPECT_EQ(*hostile,
            "<head><meta http-equiv=\"Content-Security-Policy\" "
            "content=\"a&quot; onload=&quot;x()&quot;&gt;&lt;script&gt;&amp;\"></head>");

  // Without a head element no place is guessed: the call fails.
  EXPECT_FALSE(with_policy_element("<html><body>no head</body></html>", "default-src 'none'"));
}

// The type follows the file extension, also for a file in a subfolder or with digits in its name.
// A name without an extension gets application/octet-stream.
TEST(EmbeddedPage, NamesTheTypesThePageUses) {
  EXPECT_EQ(mime_type_of("index.html"), "text/html");
  EXPECT_EQ(mime_type_of("main.js"), "text/javascript");
  EXPECT_EQ(mime_type_of("styles.css"), "text/css");
  EXPECT_EQ(mime_type_of("icons/128x128.png"), "image/png");
  EXPECT_EQ(mime_type_of("icons/icon.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_of("README"), "application/octet-stream");
}

// A Reply hands its callback exactly one Answer in its lifetime. The first resolve or reject wins.
// Destruction without an answer sends kUnansweredCall. A move passes the duty on, so only the
// destination answers.
TEST(Reply, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<Reply::Answer> seen;
  {
    Reply reply([&](Reply::Answer answer) { seen.push_back(std::move(answer)); });
    reply.resolve(1);
    reply.reject("late");  // a second answer is ignored
    EXPECT_FALSE(reply.pending());
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Reply::Answer(1));

  seen.clear();
  { Reply reply([&](Reply::Answer answer) { seen.push_back(std::move(answer)); }); }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], Reply::Answer(std::unexpected(kUnansweredCall)));

  seen.clear();
  {
    Reply first([&](Reply::Answer answer) { seen.push_back(std::move(answer)); });
    Reply moved = std::move(first);
    // The moved-from reply no longer counts as pending.
    EXPECT_FALSE(first.pending());
    moved.resolve("once");
  }
  ASSERT_EQ(seen.size(), 1u) << "a moved-from reply must not answer again";
  EXPECT_EQ(seen[0], Reply::Answer("once"));
}

TEST(Shell, NamesUnknownCommands) {
  // The name is quoted verbatim, case and trailing space included, with no normalising.
  EXPECT_EQ(command_not_found("APP_INFO"), "Command APP_INFO not found");
  EXPECT_EQ(command_not_found("app_info "), "Command app_info  not found");
}

}  // namespace
}  // namespace tessarin::shell
