/*
 * Puts the anchor into a macOS keychain and takes it out again by running the security program.
 * add, remove_all and contains all begin with our_certificates, which lists the keychain afresh,
 * so no state is kept between calls and changes made elsewhere are seen. Certificates are told
 * apart by their SHA-1 fingerprint, which is also what the deletion goes by.
 */
#include "tools/trust/keychain_store.hpp"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tools/trust/certificate.hpp"
#include "tools/trust/process.hpp"

namespace trust {

namespace {

// One of this tool's anchors found in the keychain.
struct Found {
  CertificateInfo info;
  std::string pem;
};

class KeychainStore final : public Store {
 public:
  KeychainStore(std::string keychain, std::string security)
      : keychain_(std::move(keychain)), security_(std::move(security)) {}

  std::string name() const override { return "login keychain " + keychain_; }

  // Leaves at most the given anchor behind: other anchors of this tool are removed first, and a
  // failed removal ends the call before anything is added. If the anchor is already there,
  // security is not asked to add it again, so the user has no new trust setting to confirm.
  Result<void> add(const Anchor& anchor) override {
    Result<std::vector<Found>> ours = our_certificates();
    if (!ours) {
      return ours.error();
    }
    bool present = false;
    for (const Found& found : *ours) {
      if (found.info.sha1_hex == anchor.sha1_hex) {
        present = true;
      } else if (Result<void> removed = remove(found); !removed) {
        return removed;
      }
    }
    if (present) {
      return ok();
    }
    return security({"add-trusted-cert", "-r", "trustRoot", "-p", "ssl", "-k", keychain_, anchor.path},
                    "security add-trusted-cert");
  }

  // Stops at the first anchor that cannot be removed, leaving those after it. Finding none is a
  // success, so it can be repeated.
  Result<void> remove_all() override {
    Result<std::vector<Found>> ours = our_certificates();
    if (!ours) {
      return ours.error();
    }
    for (const Found& found : *ours) {
      if (Result<void> removed = remove(found); !removed) {
        return removed;
      }
    }
    return ok();
  }

  Result<bool> contains(const Anchor& anchor) override {
    Result<std::vector<Found>> ours = our_certificates();
    if (!ours) {
      return ours.error();
    }
    for (const Found& found : *ours) {
      if (found.info.sha1_hex == anchor.sha1_hex) {
        return true;
      }
    }
    return false;
  }

 private:
  Result<void> security(const std::vector<std::string>& args, const std::string& what) {
    std::vector<std::string> argv{security_};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_step(argv, what);
  }

  // This tool's anchors in the keychain, with their PEM texts (removing trust settings needs them).
  Result<std::vector<Found>> our_certificates() {
    // "-a" asks for all matches instead of the first, "-p" for PEM output, and "-c" selects by
    // common name.
    Result<ProcessResult> listed =
        run_program({security_, "find-certificate", "-a", "-p", "-c", kAnchorNameMarker, keychain_});
    if (!listed) {
      return listed.error();
    }
    std::vector<Found> ours;
    // "security find-certificate" ends with a nonzero status when nothing matches.
    if (listed->exit_status != 0) {
      return ours;
    }
    for (const std::string& pem : split_certificates(listed->output)) {
      // The subject is checked again because "-c" also matches a name that has the marker
      // somewhere inside it. Here the marker must directly follow "CN=". Everything in this list
      // may be deleted by add and remove_all, so a looser test could cost the user a certificate
      // that is not ours.
      Result<std::vector<CertificateInfo>> info = read_certificates(pem);
      if (info && info->front().subject.find(std::string("CN=") + kAnchorNameMarker) != std::string::npos) {
        ours.push_back({info->front(), pem});
      }
    }
    return ours;
  }

  // The trust settings go before the certificate they belong to. Failing to make the temporary
  // file skips only that first step, and the result returned is that of the deletion.
  Result<void> remove(const Found& found) {
    // remove-trusted-cert takes a certificate file: the anchor is public, so a temporary file will do.
    const char* tmp = std::getenv("TMPDIR");
    std::string path =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/tessamoor-trust-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd >= 0) {
      // A short write skips remove-trusted-cert, which would otherwise be handed a truncated
      // certificate.
      const bool written =
          write(fd, found.pem.data(), found.pem.size()) == static_cast<ssize_t>(found.pem.size());
      close(fd);
      // A certificate without trust settings makes this fail; the deletion below is what counts.
      if (written) {
        (void)run_program({security_, "remove-trusted-cert", path});
      }
      unlink(path.c_str());
    }
    return security({"delete-certificate", "-Z", found.info.sha1_hex, keychain_},
                    "security delete-certificate");
  }

  std::string keychain_;
  std::string security_;
};

}  // namespace

std::unique_ptr<Store> keychain_store(std::string keychain, std::string security) {
  return std::make_unique<KeychainStore>(std::move(keychain), std::move(security));
}

}  // namespace trust
