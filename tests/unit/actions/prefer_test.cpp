/*
 * Checks that a preference counts only as the name of a list element, whatever its case, within
 * one header value and across repeated headers.
 */
#include "src/actions/prefer.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using portwick::actions::prefers_respond_async;
using portwick::actions::states_preference;

TEST(Prefer, TheListIsReadAsRfc7240Writes) {
  struct Case {
    std::string_view value;
    bool stated;
  };
  // Quoted text hides commas: in foo="a\",respond-async" the escaped quote leaves the string open,
  // so the name stays inside foo's value. The true variant repeats it after the closing quote.
  // After "foo;" it is merely a parameter, while empty elements and a value or parameters of its
  // own do no harm.
  const Case cases[] = {
      {"respond-async", true},
      {"Respond-Async", true},
      {"wait=10, respond-async", true},
      {"respond-async, wait=10", true},
      {"  respond-async  ", true},
      {",,respond-async,", true},
      {"respond-async;foo=bar", true},
      {"respond-async ; foo", true},
      {"respond-async=1", true},
      {"foo=\"a,b\", respond-async", true},
      {"foo=\"a\\\",respond-async\", respond-async", true},
      {"", false},
      {"respond-asynchronous", false},
      {"xrespond-async", false},
      {"foo=\"respond-async\"", false},
      {"foo=\"a,respond-async\"", false},
      {"foo=\"a\\\",respond-async\"", false},
      {"wait=respond-async", false},
      {"foo; respond-async", false},
      {"respond-async/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(states_preference(c.value, "respond-async"), c.stated) << c.value;
  }
}

TEST(Prefer, AnyOfSeveralHeadersMayStateIt) {
  web::http::fields headers;
  EXPECT_FALSE(prefers_respond_async(headers));
  headers.insert("Prefer", "wait=5");
  EXPECT_FALSE(prefers_respond_async(headers));
  // The differently cased header name must match too.
  headers.insert("PREFER", "return=minimal, respond-async");
  EXPECT_TRUE(prefers_respond_async(headers));
}

}  // namespace
