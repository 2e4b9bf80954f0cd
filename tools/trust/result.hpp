// What the trust command's fallible functions return: a value, or a Failure whose text says what failed
// and why, for the user (shown as it stands).
#pragma once

#include <boost/system/result.hpp>
#include <string>

namespace trust {

struct Failure {
  std::string text;
};

template <class T>
using Result = boost::system::result<T, Failure>;

// The success of a Result<void>.
inline Result<void> ok() {
  return {};
}

}  // namespace trust
