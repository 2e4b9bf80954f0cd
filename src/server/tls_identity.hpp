// The service's TLS identity: the certificate chain and key that `tessamoor-trust install` leaves in the
// user's data folder ("service.pem": the certificate, then its issuer; "service-key.pem": its key). They are
// read when the first TLS connection arrives, not at start: OpenSSL's set-up alone would add more than
// 2 MiB to a service that nobody reaches over TLS. Then they are read again when they change (looked at at
// most once a second, when a TLS connection arrives); a pair that cannot be used leaves the identity as it
// was. No files, no identity: TLS connections are then closed at once and nothing is logged. A pair that
// cannot be used is logged at WARN, and a certificate that expires within 30 days, or has expired, when it
// is read and then once a day while connections come.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace portwick::server {

inline constexpr std::string_view kCertificateFile = "service.pem";
inline constexpr std::string_view kKeyFile = "service-key.pem";
// How long before its end the certificate's renewal is asked for.
inline constexpr std::chrono::hours kRenewalWarning{30 * 24};
// How often a due renewal is asked for again while the service runs.
inline constexpr std::chrono::hours kRenewalReminder{24};

// What tells a file's version apart: a file replaced by rename has another inode.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  std::int64_t modified = 0;  // nanoseconds since the epoch
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

class TlsIdentity {
 public:
  // `folder`: where the files are; none (no home directory): never an identity.
  explicit TlsIdentity(std::optional<std::string> folder);

  // Reads the files again when they changed since the last look. Blocking: call it on the blocking pool.
  void refresh();

  // The context for a connection that opens a TLS handshake, after a look at the files when the last one
  // is more than a second old, or while a look is under way and there is no identity yet (on the blocking
  // pool: the first connections of a burst all wait for the first load); none without an identity.
  boost::asio::awaitable<std::shared_ptr<boost::asio::ssl::context>> context();

  // The context in force, without looking at the files.
  std::shared_ptr<boost::asio::ssl::context> current() const;

 private:
  void load(const FileStamp& certificate, const FileStamp& key);
  // Logs the renewal warning when it is due and was not given within kRenewalReminder (or `force`).
  void remind(bool force);

  const std::optional<std::string> folder_;
  // Held for a whole look at the files (on the blocking pool), so that a look waits for the one before it
  // to end and finds its identity in force.
  std::mutex look_mutex_;
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  // The versions of the two files last looked at (loaded or refused): a pair is read once per change.
  std::optional<FileStamp> certificate_seen_;
  std::optional<FileStamp> key_seen_;
  std::chrono::steady_clock::time_point checked_{};
  bool checking_ = false;
  // The end of the certificate in force, and when its renewal was last asked for.
  std::optional<std::chrono::system_clock::time_point> not_after_;
  std::optional<std::chrono::steady_clock::time_point> warned_;
};

// The WARN text for a certificate that ends at `not_after`, seen at `now`; none when it has more than
// kRenewalWarning left.
std::optional<std::string> renewal_warning(std::chrono::system_clock::time_point not_after,
                                           std::chrono::system_clock::time_point now);

}  // namespace portwick::server
