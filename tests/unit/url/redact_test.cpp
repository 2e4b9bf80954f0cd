#include "lib/url/redact.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(HideQuerySecrets, CredentialParametersAreRedacted) {
  struct Case {
    std::string_view url;
    std::string_view logged;
  };
  const Case cases[] = {
      {"https://s3.example/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F20240501&"
       "X-Amz-Date=20240501T000000Z&X-Amz-Expires=900&X-Amz-Security-Token=FwoG&X-Amz-SignedHeaders=host&"
       "X-Amz-Signature=abc123",
       "https://s3.example/b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=REDACTED&"
       "X-Amz-Date=20240501T000000Z&X-Amz-Expires=900&X-Amz-Security-Token=REDACTED&X-Amz-SignedHeaders=host&"
       "X-Amz-Signature=REDACTED"},
      {"https://files.example/f?AWSAccessKeyId=AKIA&Expires=1&Signature=s%2Bg",
       "https://files.example/f?AWSAccessKeyId=REDACTED&Expires=1&Signature=REDACTED"},
      {"https://x.example/?token=t&access_token=a&ACCESS-TOKEN=b&sig=c&key=d&api_key=e&apikey=f&x-api-key=g",
       "https://x.example/?token=REDACTED&access_token=REDACTED&ACCESS-TOKEN=REDACTED&sig=REDACTED&"
       "key=REDACTED&api_key=REDACTED&apikey=REDACTED&x-api-key=REDACTED"},
      {"https://x.example/?password=p&passwd=q&pwd=r&secret=s&client_secret=t&credentials=u&auth=v&oauth=w",
       "https://x.example/?password=REDACTED&passwd=REDACTED&pwd=REDACTED&secret=REDACTED&"
       "client_secret=REDACTED&credentials=REDACTED&auth=REDACTED&oauth=REDACTED"},
      // Percent-encoded names are compared decoded; the value is replaced up to the next parameter.
      {"https://x.example/?%74oken=a%26b=c&id=1", "https://x.example/?%74oken=REDACTED&id=1"},
      // Other names, parameters without a value, the path and the fragment are kept.
      {"https://x.example/token/key?author=ann&keyword=k&id=7&sig&token=&monkeys=3#token=f",
       "https://x.example/token/key?author=ann&keyword=k&id=7&sig&token=&monkeys=3#token=f"},
      {"https://x.example/p#?token=f", "https://x.example/p#?token=f"},
      {"https://x.example/p?", "https://x.example/p?"},
      {"https://x.example/p?&&token=t&", "https://x.example/p?&&token=REDACTED&"},
      {"not a url?token=t", "not a url?token=REDACTED"},
      {"https://x.example/p", "https://x.example/p"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url::hide_query_secrets(c.url), c.logged) << c.url;
  }
}

TEST(LoggableUrl, CredentialsNeverShow) {
  struct Case {
    std::string_view given;
    std::string_view logged;
  };
  const Case cases[] = {
      {"http://user:secret@127.0.0.1:9000/bucket?x=1", "http://127.0.0.1:9000/bucket?x=1"},
      {"https://user@s3.example/b", "https://s3.example/b"},
      {"ftp://u:p@files.example/x", "ftp://files.example/x"},
      // The parser's serialisation.
      {"HTTP://S3.Example/b", "http://s3.example/b"},
      // Without credentials, but with the query's secrets hidden.
      {"https://u:p@s3.example/b?X-Amz-Signature=abc&id=1",
       "https://s3.example/b?X-Amz-Signature=REDACTED&id=1"},
      // Texts that do not parse are kept as received, but for the query's secrets.
      {"not a url", "not a url"},
      {"http://[bad", "http://[bad"},
      {"http://[bad?token=t", "http://[bad?token=REDACTED"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url::loggable(c.given), c.logged) << c.given;
  }
}

}  // namespace
