// Conformance with the Web Platform Tests URL data in tests/data/url: every case of urltestdata.json,
// urltestdata-javascript-only.json, toascii.json, IdnaTestV2.json, IdnaTestV2-removed.json and
// percent-encoding.json runs through the parser.
//
// Cases that known-deviations.json attributes to ICU 72's Unicode data ("icu72_host_step") are expected to
// fail, and the test checks that they still do, so that a newer ICU shows up here. Lone UTF-16 surrogates in
// the data become U+FFFD, as a browser's UTF-16 to UTF-8 conversion makes them. The one IdnaTestV2 item
// with an empty input is skipped, as the Web Platform Tests skip it.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "lib/url/url.hpp"

namespace {

namespace json = boost::json;

std::string read_file(const std::string& name) {
  std::ifstream in(std::string(URL_TESTDATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned hex4(std::string_view s) {
  unsigned v = 0;
  for (char c : s) {
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Rewrites "\uD8xx" escapes that are not half of a surrogate pair as "\uFFFD" (the JSON parser refuses them).
std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  auto surrogate_at = [&text](std::size_t i, unsigned low, unsigned high) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') {
      return false;
    }
    const unsigned v = hex4(std::string_view(text).substr(i + 2, 4));
    return v >= low && v <= high;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text, i, 2);
      ++i;
      continue;
    }
    if (surrogate_at(i, 0xD800, 0xDBFF) && surrogate_at(i + 6, 0xDC00, 0xDFFF)) {
      out.append(text, i, 12);
      i += 11;
    } else if (surrogate_at(i, 0xD800, 0xDFFF)) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(text, i, 6);
      i += 5;
    }
  }
  return out;
}

json::value load(const std::string& name) {
  const std::string text = read_file(name);
  EXPECT_FALSE(text.empty()) << "cannot read " << name;
  return json::parse(replace_lone_surrogates(text));
}

std::string str(const json::value& v) {
  return std::string(v.as_string());
}

// The ICU 72 deviations of one data file: array index -> the case's input (for a sanity check).
std::map<std::size_t, std::string> expected_failures(const std::string& file) {
  static const json::value deviations = load("known-deviations.json");
  std::map<std::size_t, std::string> result;
  const auto& icu = deviations.at("icu72_host_step").as_object();
  if (const auto* entry = icu.if_contains(file)) {
    for (const auto& d : entry->at("deviations").as_array()) {
      const auto& o = d.as_object();
      const auto* input = o.if_contains("host_input");
      result[static_cast<std::size_t>(o.at("index").to_number<std::int64_t>())] =
          input != nullptr ? str(*input) : str(o.at("input"));
    }
  }
  return result;
}

struct Tally {
  std::size_t run = 0;
  std::size_t passed = 0;
  std::size_t expected_failures = 0;
  std::size_t skipped = 0;
};

void report(const std::string& file, const Tally& t) {
  std::cout << "[ url wpt  ] " << file << ": " << t.run << " run, " << t.passed << " passed, "
            << t.expected_failures << " expected failures (ICU 72)";
  if (t.skipped != 0) {
    std::cout << ", " << t.skipped << " skipped";
  }
  std::cout << "\n";
}

// Compares one parse result with the expected components; empty when they agree.
std::string mismatch(const boost::system::result<url::Url, url::ParseError>& got,
                     const json::object& expected) {
  if (const auto* failure = expected.if_contains("failure"); failure != nullptr && failure->as_bool()) {
    return got ? "parsed as " + got->href() + ", expected failure" : "";
  }
  if (!got) {
    return "failed (" + std::string(url::to_string(got.error())) + ")";
  }
  const url::Url& u = *got;
  const std::pair<const char*, std::string> components[] = {
      {"href", u.href()},
      {"protocol", u.protocol()},
      {"username", std::string(u.username())},
      {"password", std::string(u.password())},
      {"host", u.host_with_port()},
      {"hostname", std::string(u.host())},
      {"port", u.port_text()},
      {"pathname", std::string(u.path())},
      {"search", u.search()},
      {"hash", u.hash()},
  };
  std::string text;
  for (const auto& [key, value] : components) {
    if (const auto* want = expected.if_contains(key); want != nullptr && str(*want) != value) {
      text += std::string(key) + ": got \"" + value + "\", expected \"" + str(*want) + "\"; ";
    }
  }
  return text;
}

// Runs one case: counts it, and checks it passes, or for an expected failure that it still fails.
void check(const std::string& file, std::size_t index, const std::string& input, const std::string& problem,
           const std::map<std::size_t, std::string>& expected_to_fail, Tally& tally) {
  ++tally.run;
  const auto known = expected_to_fail.find(index);
  if (known == expected_to_fail.end()) {
    EXPECT_EQ(problem, "") << file << "[" << index << "] input \"" << input << "\"";
    tally.passed += problem.empty() ? 1 : 0;
    return;
  }
  ++tally.expected_failures;
  EXPECT_EQ(input, known->second) << file << "[" << index
                                  << "]: known-deviations.json names another input, \"" << known->second
                                  << "\"";
  EXPECT_NE(problem, "") << file << "[" << index << "] input \"" << input
                         << "\" now passes: remove it from the expected failures";
}

// Calls `fn(index, case)` for each object of a data file's array; the strings between them are comments.
template <class Fn>
void for_each_case(const json::value& data, Fn fn) {
  const auto& cases = data.as_array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].is_object()) {
      fn(i, cases[i].as_object());
    }
  }
}

void run_url_file(const std::string& file) {
  const json::value data = load(file);
  const auto expected_to_fail = expected_failures(file);
  Tally tally;
  for_each_case(data, [&](std::size_t i, const json::object& c) {
    const std::string input = str(c.at("input"));
    std::string problem;
    if (c.at("base").is_null()) {
      problem = mismatch(url::Url::parse(input), c);
    } else {
      const auto base = url::Url::parse(str(c.at("base")));
      if (!base) {
        problem = mismatch(base, c);  // a base that does not parse fails the whole case
      } else {
        problem = mismatch(url::Url::parse(input, &*base), c);
      }
    }
    check(file, i, input, problem, expected_to_fail, tally);
  });
  report(file, tally);
  EXPECT_GT(tally.run, 0u);
}

// Host cases: "https://" + input + "/x" must fail (output null) or have exactly that host.
void run_host_file(const std::string& file) {
  const json::value data = load(file);
  const auto expected_to_fail = expected_failures(file);
  Tally tally;
  for_each_case(data, [&](std::size_t i, const json::object& c) {
    const std::string input = str(c.at("input"));
    if (input.empty()) {
      ++tally.skipped;
      return;
    }
    json::object expected;
    if (c.at("output").is_null()) {
      expected["failure"] = true;
    } else {
      const std::string host = str(c.at("output"));
      expected["href"] = "https://" + host + "/x";
      expected["host"] = host;
      expected["hostname"] = host;
      expected["pathname"] = "/x";
    }
    check(file, i, input, mismatch(url::Url::parse("https://" + input + "/x"), expected), expected_to_fail,
          tally);
  });
  report(file, tally);
  EXPECT_GT(tally.run, 0u);
}

TEST(UrlWpt, UrlTestData) {
  run_url_file("urltestdata.json");
}

TEST(UrlWpt, UrlTestDataWithLoneSurrogates) {
  run_url_file("urltestdata-javascript-only.json");
}

TEST(UrlWpt, ToAscii) {
  run_host_file("toascii.json");
}

TEST(UrlWpt, IdnaTestV2) {
  run_host_file("IdnaTestV2.json");
}

TEST(UrlWpt, IdnaTestV2Removed) {
  run_host_file("IdnaTestV2-removed.json");
}

// The query and the fragment of "https://doesnotmatter.invalid/?" + input + "#" + input, UTF-8 encoded.
TEST(UrlWpt, PercentEncoding) {
  const json::value data = load("percent-encoding.json");
  Tally tally;
  for_each_case(data, [&](std::size_t i, const json::object& c) {
    const std::string input = str(c.at("input"));
    const std::string output = str(c.at("output").at("utf-8"));
    json::object expected;
    expected["search"] = "?" + output;
    expected["hash"] = "#" + output;
    check("percent-encoding.json", i, input,
          mismatch(url::Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input), expected), {},
          tally);
  });
  report("percent-encoding.json", tally);
  EXPECT_GT(tally.run, 0u);
}

}  // namespace
