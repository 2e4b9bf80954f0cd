#include "src/server/tls_identity.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "lib/log/log.hpp"
#include "lib/sys/blocking.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/web/tls_context.hpp"

namespace portwick::server {

namespace {

constexpr std::string_view kTarget = "portwick::server";
// Both files are a few kilobytes; anything much larger is not theirs.
constexpr off_t kLargestFile = 256 * 1024;
constexpr auto kLookInterval = std::chrono::seconds(1);

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  // The modification time at the file system's own resolution: a file rewritten in place within the
  // same second, at the same size, is still told apart.
  const timespec modified = sys::modification_time(st);
  return FileStamp{st.st_dev, st.st_ino, st.st_size,
                   static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec};
}

std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string content;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 || static_cast<off_t>(content.size()) + n > kLargestFile) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The end of the first certificate of `pem`.
std::optional<std::chrono::system_clock::time_point> not_after(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    return std::nullopt;
  }
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (certificate == nullptr) {
    return std::nullopt;
  }
  std::tm when{};
  const bool ok = ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &when) == 1;
  X509_free(certificate);
  if (!ok) {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(::timegm(&when));
}

}  // namespace

std::optional<std::string> renewal_warning(std::chrono::system_clock::time_point not_after,
                                           std::chrono::system_clock::time_point now) {
  if (not_after - now > kRenewalWarning) {
    return std::nullopt;
  }
  const std::time_t end = std::chrono::system_clock::to_time_t(not_after);
  std::tm utc{};
  ::gmtime_r(&end, &utc);
  const std::string date = fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  if (not_after <= now) {
    return fmt::format("TLS certificate expired on {}: run tessamoor-trust install to renew it", date);
  }
  const auto days = std::chrono::duration_cast<std::chrono::hours>(not_after - now).count() / 24;
  return fmt::format("TLS certificate expires on {} ({} day{} left): run tessamoor-trust install to renew it",
                     date, days, days == 1 ? "" : "s");
}

TlsIdentity::TlsIdentity(std::optional<std::string> folder) : folder_(std::move(folder)) {}

std::shared_ptr<boost::asio::ssl::context> TlsIdentity::current() const {
  const std::lock_guard lock(mutex_);
  return context_;
}

void TlsIdentity::refresh() {
  if (!folder_) {
    return;
  }
  const std::lock_guard look(look_mutex_);
  const std::optional<FileStamp> certificate = stamp_of(*folder_ + "/" + std::string(kCertificateFile));
  const std::optional<FileStamp> key = stamp_of(*folder_ + "/" + std::string(kKeyFile));
  {
    const std::lock_guard lock(mutex_);
    if (certificate == certificate_seen_ && key == key_seen_) {
      return;
    }
    certificate_seen_ = certificate;
    key_seen_ = key;
    if (!certificate && !key) {
      // Uninstalled: TLS connections are closed from now on.
      context_.reset();
      not_after_.reset();
      return;
    }
  }
  if (certificate && key) {
    load(*certificate, *key);
  }
  // One file without the other is an install or removal under way: the next look settles it.
}

void TlsIdentity::load(const FileStamp& certificate_stamp, const FileStamp& key_stamp) {
  const std::optional<std::string> chain = read_small_file(*folder_ + "/" + std::string(kCertificateFile));
  const std::optional<std::string> key = read_small_file(*folder_ + "/" + std::string(kKeyFile));
  if (!chain || !key) {
    TLOG_WARN(kTarget, "TLS identity unusable: its files cannot be read");
    return;
  }
  auto made = web::make_tls_server_context(*chain, *key);
  if (!made) {
    TLOG_WARN(kTarget, "TLS identity unusable: " + made.error());
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    // Another look may have seen newer files meanwhile; the newest stamps win.
    if (certificate_seen_ != certificate_stamp || key_seen_ != key_stamp) {
      return;
    }
    context_ = std::move(*made);
    not_after_ = not_after(*chain);
  }
  remind(true);
}

void TlsIdentity::remind(bool force) {
  std::optional<std::string> warning;
  {
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!not_after_ || (!force && warned_ && now - *warned_ < kRenewalReminder)) {
      return;
    }
    warning = renewal_warning(*not_after_, std::chrono::system_clock::now());
    if (warning) {
      warned_ = now;
    }
  }
  if (warning) {
    TLOG_WARN(kTarget, *warning);
  }
}

boost::asio::awaitable<std::shared_ptr<boost::asio::ssl::context>> TlsIdentity::context() {
  bool look = false;
  bool periodic = false;
  {
    const std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!checking_ && now - checked_ >= kLookInterval) {
      checking_ = true;
      checked_ = now;
      look = true;
      periodic = true;
    } else if (!context_ && checking_) {
      // A look is under way (the first load, say): wait for it rather than refuse. Without one, the last
      // look within the second found no usable identity, and the connection is refused without another.
      look = true;
    }
  }
  if (look) {
    auto job = [this] {
      refresh();
      return 0;
    };
    co_await sys::run_blocking(std::move(job));
    if (periodic) {
      {
        const std::lock_guard lock(mutex_);
        checking_ = false;
      }
      remind(false);
    }
  }
  co_return current();
}

}  // namespace portwick::server
