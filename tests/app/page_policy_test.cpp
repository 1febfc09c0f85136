#include "app/page_policy.h"

#include <gtest/gtest.h>

namespace tessarin::app {
namespace {

TEST(PagePolicy, MediaHostPrefixBecomesOneSource) {
  struct Case { const char* prefix; std::optional<std::string> source; };
  for (const Case& c : {Case{"https://media.tessarin.test/", "https://media.tessarin.test/"},
                       Case{"https://media.example/gifs/", "https://media.example/gifs/"},
                       Case{"http://127.0.0.1:", "http://127.0.0.1:*"},
                       Case{"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
                       Case{"media.example/", std::nullopt}, Case{"https:///", std::nullopt},
                       Case{"https://a.example/; script-src *", std::nullopt},
                       Case{"https://a.example/' 'unsafe-inline", std::nullopt}}) {
    EXPECT_EQ(csp_source_of_prefix(c.prefix), c.source) << c.prefix;
  }
}

TEST(PagePolicy, AllowsOnlyOwnScriptsAndTheMediaHostsImages) {
  const std::string policy = page_content_security_policy("https://media.tessarin.test/");
  for (const char* part : {"default-src 'none'", "script-src 'self';", "style-src 'self';",
                           "img-src 'self' data: blob: https://media.tessarin.test/;", "frame-src 'none'",
                           "object-src 'none'", "base-uri 'none'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  // A prefix that is no source leaves the media host out rather than the policy open.
  EXPECT_NE(page_content_security_policy("https://x/; script-src *").find("img-src 'self' data: blob:;"),
            std::string::npos);
}

}  // namespace
}  // namespace tessarin::app
