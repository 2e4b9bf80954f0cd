#include "http_client/trust.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sys/blocking.hpp"
#include "lib/sys/file_status.hpp"

namespace http_client {

namespace {

using Clock = std::chrono::steady_clock;

// What is known of one path of the default verify paths; equal fingerprints mean nothing to load again.
struct PathState {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  friend bool operator==(const PathState& a, const PathState& b) noexcept {
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

using Fingerprint = std::vector<PathState>;

PathState state_of(const std::string& path) {
  PathState s;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    return s;
  }
  s.exists = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified = sys::modification_time(st);
  s.changed = sys::change_time(st);
  return s;
}

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

// The file, then each directory of the (colon-separated) directory list, as OpenSSL reads them.
Fingerprint fingerprint() {
  Fingerprint out;
  out.push_back(state_of(env_or(X509_get_default_cert_file_env(), X509_get_default_cert_file())));
  const std::string dirs = env_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  std::size_t at = 0;
  while (at <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    out.push_back(state_of(dirs.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

// Runs on the blocking pool. The pool's thread keeps no OpenSSL state of its own once the load is done:
// that state is freed only when a thread ends before OpenSSL's exit handler, and the pool's threads may end
// after it.
TrustStore load_store() {
  struct ThreadStateRelease {
    ~ThreadStateRelease() { OPENSSL_thread_stop(); }
  } release;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  // Missing or unreadable paths leave the store without their anchors, as they do for a context.
  if (X509_STORE_set_default_paths(store) != 1) {
    X509_STORE_free(store);
    ERR_clear_error();
    return nullptr;
  }
  ERR_clear_error();
  return TrustStore(store, X509_STORE_free);
}

class SystemTrust {
 public:
  // Never destroyed: its jobs run for no event loop, and one may still run when a program ends without
  // joining its pool.
  static SystemTrust& instance() {
    static SystemTrust* const trust = new SystemTrust();
    return *trust;
  }

  SystemTrust() {
    // OpenSSL frees its global state in an exit handler that it registers when it is first initialised. A
    // load still running on the pool at exit would use that freed state. This handler, registered after
    // OpenSSL's, runs before it: it waits for a running load and lets no load start afterwards.
    OPENSSL_init_crypto(0, nullptr);
    std::atexit([] { instance().stop_loading(); });
  }

  void preload() {
    {
      std::lock_guard lock(mutex_);
      if (started_) {
        return;
      }
      started_ = true;
    }
    try {
      sys::submit([this]() noexcept { first_load(); });
    } catch (...) {
      // The job could not be queued (out of memory): the first handshake loads the anchors when it asks.
      std::lock_guard lock(mutex_);
      started_ = false;
    }
  }

  // The store at hand, or null before the first load ended; starts a look for changes when one is due.
  TrustStore at_hand() {
    std::lock_guard lock(mutex_);
    if (!loaded_) {
      return nullptr;
    }
    if (!checking_ && Clock::now() - checked_ >= kTrustRecheck) {
      checking_ = true;
      sys::submit([this]() noexcept { recheck(); });
    }
    return store_;
  }

  // On the blocking pool: the store once the first load has ended (null if it failed).
  TrustStore wait_first() {
    first_load();
    std::lock_guard lock(mutex_);
    return store_;
  }

  unsigned loads() const noexcept { return loads_.load(std::memory_order_relaxed); }

 private:
  // At exit: waits for a load that is running and keeps any other from starting.
  void stop_loading() {
    std::lock_guard loading(load_mutex_);
    exiting_ = true;
  }

  // Loads once; a second caller waits for the first one's load.
  void first_load() {
    std::lock_guard loading(load_mutex_);
    if (exiting_) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      started_ = true;
      if (loaded_) {
        return;
      }
    }
    Fingerprint seen = fingerprint();
    TrustStore store = load_store();
    loads_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    store_ = std::move(store);
    fingerprint_ = std::move(seen);
    checked_ = Clock::now();
    loaded_ = true;
  }

  void recheck() {
    Fingerprint now = fingerprint();
    bool changed = false;
    {
      std::lock_guard lock(mutex_);
      changed = now != fingerprint_ || store_ == nullptr;
    }
    TrustStore fresh;
    if (changed) {
      std::lock_guard loading(load_mutex_);
      if (exiting_) {
        return;
      }
      // The fingerprint is taken before the load: a change during the load is seen by the next look.
      fresh = load_store();
      loads_.fetch_add(1, std::memory_order_relaxed);
    }
    std::lock_guard lock(mutex_);
    if (changed) {
      store_ = std::move(fresh);
      fingerprint_ = std::move(now);
    }
    checked_ = Clock::now();
    checking_ = false;
  }

  std::mutex load_mutex_;  // held while loading
  bool exiting_ = false;   // guarded by load_mutex_: set at exit, after which nothing loads
  std::mutex mutex_;       // guards what follows; never held while loading
  bool started_ = false;
  bool loaded_ = false;
  bool checking_ = false;
  TrustStore store_;
  Fingerprint fingerprint_;
  Clock::time_point checked_;
  std::atomic<unsigned> loads_{0};
};

SourcePtr no_store() {
  return text_error("cannot load the system's root certificates");
}

}  // namespace

void preload_system_trust() {
  SystemTrust::instance().preload();
}

boost::asio::awaitable<boost::system::result<TrustStore, SourcePtr>> system_trust() {
  SystemTrust& trust = SystemTrust::instance();
  TrustStore store = trust.at_hand();
  if (!store) {
    auto wait = [&trust] { return trust.wait_first(); };
    store = co_await sys::run_blocking(std::move(wait));
  }
  if (!store) {
    co_return no_store();
  }
  co_return store;
}

unsigned system_trust_loads() noexcept {
  return SystemTrust::instance().loads();
}

}  // namespace http_client
