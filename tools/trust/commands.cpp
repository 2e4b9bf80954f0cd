/*
 * Carries out the install, uninstall and status commands. Each first asks locate for the
 * identity's paths and the home directory, and gets its stores from find_stores. What is on disk
 * is judged by identity_problems, whose empty result means a good chain: install uses it to choose
 * between keeping and replacing, status to report. A store that fails sets the exit status but
 * does not end the loop, so the other stores still get their turn; a failure that leaves nothing
 * to work with returns 1 at once.
 */
#include "tools/trust/commands.hpp"

#include <fmt/format.h>

#include <ctime>
#include <optional>

#include "lib/sys/home.hpp"
#include "tools/trust/certificate.hpp"
#include "tools/trust/chain.hpp"
#include "tools/trust/stores.hpp"

namespace trust {

namespace {

// The chain has to verify for each of these. They must stay in step with the names service_names()
// asks for: a name listed here but absent from the certificate would make every install replace
// the chain it made before.
constexpr std::array<const char*, 3> kServiceNames = {"localhost", "127.0.0.1", "::1"};

// The text is in UTC whatever the local time zone. It takes 23 characters, as in "2030-01-02
// 03:04:05 UTC", so it fits the buffer with its terminator.
std::string utc_date(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buffer;
}

// Whole days, counted from whole hours: 47 h 59 min gives 47 hours and so 1 day. The division
// truncates toward zero, so the result is 0 during the last day and still 0 during the first day
// after `end`; 30 hours past it gives -1.
long days_left(std::chrono::system_clock::time_point end, std::chrono::system_clock::time_point now) {
  return static_cast<long>(std::chrono::floor<std::chrono::hours>(end - now).count() / 24);
}

// Where every command works: the identity's files and the home directory.
struct Place {
  IdentityPaths paths;
  std::string home;
};

// The place, or none after telling `err` why it is unknown.
std::optional<Place> locate(std::ostream& err) {
  // Both lookups run before either is tested. When both fail, the paths' error is the one printed.
  Result<IdentityPaths> paths = identity_paths();
  std::optional<std::string> home = sys::home_dir();
  if (!paths || !home) {
    err << "tessamoor-trust: "
        << (!paths ? paths.error().text : std::string("the home directory is unknown (set HOME)")) << "\n";
    return std::nullopt;
  }
  return Place{std::move(*paths), std::move(*home)};
}

}  // namespace

// The order of the checks matters to install, which shows the first problem as its reason for
// replacing the chain. Missing files end the checks early, because everything after them
// dereferences all three texts.
std::vector<std::string> identity_problems(const StoredIdentity& stored,
                                           std::chrono::system_clock::time_point at) {
  std::vector<std::string> problems;
  if (!stored.anchor_pem || !stored.service_pem || !stored.key_pem) {
    for (const auto& [file, name] :
         {std::pair{&stored.anchor_pem, "anchor.pem"}, std::pair{&stored.service_pem, "service.pem"},
          std::pair{&stored.key_pem, "service-key.pem"}}) {
      if (!*file) {
        problems.push_back(std::string(name) + " is missing");
      }
    }
    return problems;
  }
  // The mask keeps the group and other bits: 0640 leaves 040 and is reported, 0600 leaves 0 and
  // passes.
  if ((stored.key_mode & 077) != 0) {
    problems.push_back(fmt::format("service-key.pem is readable by others (mode {:04o})", stored.key_mode));
  }
  if (holds_private_key(*stored.anchor_pem) || holds_private_key(*stored.service_pem)) {
    problems.push_back("a certificate file holds a private key");
  }
  // Entry 0 is the service's certificate and entry 1 the intermediate, the order write_identity
  // stores them in. The count is tested before entry 1 is read, so a file with fewer certificates
  // ends in the problem below instead of an access past the end.
  const std::vector<std::string> certificates = split_certificates(*stored.service_pem);
  if (!is_loopback_only_authority(*stored.anchor_pem) || certificates.size() != 2 ||
      !is_loopback_only_authority(certificates[1])) {
    problems.push_back(
        "the anchor or the intermediate may vouch for names other than localhost and loopback");
  }
  if (!key_matches(*stored.service_pem, *stored.key_pem)) {
    problems.push_back("service-key.pem is not the key of the certificate in service.pem");
  }
  // One failing name is enough. An expired chain fails for all three, and would otherwise be
  // listed three times.
  for (const char* name : kServiceNames) {
    const Verification v = verify_for(*stored.anchor_pem, *stored.service_pem, name, at);
    if (v.error != 0) {
      problems.push_back(fmt::format("the chain does not verify for {}: {}", name, v.text));
      break;
    }
  }
  return problems;
}

int install(const InstallOptions& options, std::ostream& out, std::ostream& err) {
  const std::optional<Place> place = locate(err);
  if (!place) {
    return 1;
  }
  const IdentityPaths& paths = place->paths;
  // The stores are looked up before any file is touched, so a failure here leaves the present
  // chain as it was.
  Result<StoreSet> set = find_stores(Purpose::install, place->home, options.system);
  if (!set) {
    err << "tessamoor-trust: " << set.error().text << "\n";
    return 1;
  }
  int exit_status = 0;
  const auto now = std::chrono::system_clock::now();
  const StoredIdentity stored = read_identity(paths);
  std::vector<std::string> problems = identity_problems(stored, now);
  // Asked a second time as if 30 days had passed. Only the verification depends on the time, so a
  // chain that is good now and bad then has run out in between: with 29 days left it passes the
  // first call and fails this one.
  if (problems.empty() && !identity_problems(stored, now + kRenewBefore).empty()) {
    problems.push_back("the service's certificate expires within 30 days");
  }
  if (problems.empty() && !options.renew) {
    out << "Keeping the chain in " << paths.dir << "\n";
  } else {
    // A first install has none of the three files and prints no reason. If no problem was found,
    // this branch was reached through --renew, so front() is not called on an empty list.
    if (stored.anchor_pem || stored.service_pem || stored.key_pem) {
      out << "Replacing the chain in " << paths.dir << " ("
          << (problems.empty() ? "--renew" : problems.front()) << ")\n";
    }
    // A store that cannot drop the old anchor does not stop the renewal; it only makes the exit
    // status 1. Without an anchor.pem this step is skipped, and superseded anchors are left to
    // add, which in the keychain store removes them.
    if (stored.anchor_pem) {
      // The old anchor leaves every store before the new one is made.
      for (const auto& store : set->stores) {
        if (Result<void> removed = store->remove_all(); !removed) {
          err << "tessamoor-trust: removing the old anchor from " << store->name() << ": "
              << removed.error().text << "\n";
          exit_status = 1;
        }
      }
    }
    Result<Chain> chain = make_chain(service_names(current_owner()));
    if (!chain) {
      err << "tessamoor-trust: " << chain.error().text << "\n";
      return 1;
    }
    // Nothing has been given to a store yet, so a failed write cannot leave a store trusting an
    // anchor that was not saved.
    if (Result<void> written = write_identity(paths, *chain); !written) {
      err << "tessamoor-trust: " << written.error().text << "\n";
      return 1;
    }
    out << "Made a new chain in " << paths.dir << "\n";
  }
  // Read back from disk so that a kept chain and a new one take the same path from here, and the
  // checks below apply to what the files really hold.
  const StoredIdentity current = read_identity(paths);
  Result<Anchor> anchor = anchor_from(paths.anchor, current.anchor_pem.value_or(""));
  if (!anchor) {
    err << "tessamoor-trust: " << anchor.error().text << "\n";
    return 1;
  }
  // Only an anchor limited to loopback names goes into a store, whoever wrote the file.
  if (!is_loopback_only_authority(anchor->pem)) {
    err << "tessamoor-trust: " << paths.anchor << " may vouch for other names than loopback: not trusted\n";
    return 1;
  }
  for (const auto& store : set->stores) {
    // Asked before add, since afterwards the answer would no longer tell old from new. It only
    // chooses the wording: a failed query counts as not known to be there and does not affect the
    // exit status.
    Result<bool> before = store->contains(*anchor);
    Result<void> added = store->add(*anchor);
    if (!added) {
      err << "tessamoor-trust: " << store->name() << ": " << added.error().text << "\n";
      exit_status = 1;
    } else {
      out << (before && *before ? "  already trusted in " : "  trusted in ") << store->name() << "\n";
    }
  }
  for (const std::string& note : set->notes) {
    (set->complete ? out : err) << (set->complete ? "  note: " : "tessamoor-trust: ") << note << "\n";
  }
  // An incomplete set fails the command even when each store in it took the anchor.
  if (!set->complete) {
    exit_status = 1;
  }
  // front() is the service's own certificate, because write_identity puts it ahead of the
  // intermediate.
  if (Result<std::vector<CertificateInfo>> service = read_certificates(current.service_pem.value_or(""))) {
    out << "The service's certificate expires " << utc_date(service->front().not_after) << " ("
        << days_left(service->front().not_after, now) << " days)\n";
  }
  return exit_status;
}

// The stores come first and the files last, but the files go even when a store failed. A later run
// can still clean that store, since remove_all needs no anchor file to find what to remove.
int uninstall(std::ostream& out, std::ostream& err) {
  const std::optional<Place> place = locate(err);
  if (!place) {
    return 1;
  }
  const IdentityPaths& paths = place->paths;
  Result<StoreSet> set = find_stores(Purpose::uninstall, place->home, false);
  if (!set) {
    err << "tessamoor-trust: " << set.error().text << "\n";
    return 1;
  }
  int exit_status = set->complete ? 0 : 1;
  for (const auto& store : set->stores) {
    if (Result<void> removed = store->remove_all(); !removed) {
      err << "tessamoor-trust: " << store->name() << ": " << removed.error().text << "\n";
      exit_status = 1;
    } else {
      out << "  no anchor of tessamoor-trust left in " << store->name() << "\n";
    }
  }
  for (const std::string& note : set->notes) {
    (set->complete ? out : err) << (set->complete ? "  note: " : "tessamoor-trust: ") << note << "\n";
  }
  if (Result<void> removed = remove_identity(paths); !removed) {
    err << "tessamoor-trust: " << removed.error().text << "\n";
    return 1;
  }
  out << "Removed the chain's files from " << paths.dir << "\n";
  return exit_status;
}

// `good` starts true and is only ever lowered: by a problem with the files, a store that lacks the
// anchor or cannot tell, or an incomplete set of stores. The last line and the exit status both
// follow from it.
int status(std::ostream& out, std::ostream& err) {
  const std::optional<Place> place = locate(err);
  if (!place) {
    return 1;
  }
  const IdentityPaths& paths = place->paths;
  const auto now = std::chrono::system_clock::now();
  const StoredIdentity stored = read_identity(paths);
  bool good = true;
  out << "Folder: " << paths.dir << "\n";
  // The pairs hold pointers to the optionals, so the texts are not copied and the address can tell
  // below which of the two is being shown.
  for (const auto& [pem, label] :
       {std::pair{&stored.anchor_pem, "Anchor"}, std::pair{&stored.service_pem, "Service certificate"}}) {
    // An absent file is passed over here because identity_problems names it further down.
    if (!*pem) {
      continue;
    }
    Result<std::vector<CertificateInfo>> certs = read_certificates(**pem);
    if (!certs) {
      continue;
    }
    const CertificateInfo& info = certs->front();
    out << label << ": " << info.subject << "\n  SHA-256 " << info.sha256_fingerprint << "\n";
    if (pem == &stored.service_pem) {
      out << "  expires " << utc_date(info.not_after) << " (" << days_left(info.not_after, now)
          << " days left)\n";
    }
  }
  const std::vector<std::string> problems = identity_problems(stored, now);
  for (const std::string& problem : problems) {
    out << "Problem: " << problem << "\n";
    good = false;
  }
  Result<StoreSet> set = find_stores(Purpose::status, place->home, false);
  if (!set) {
    err << "tessamoor-trust: " << set.error().text << "\n";
    return 1;
  }
  Result<Anchor> anchor = anchor_from(paths.anchor, stored.anchor_pem.value_or(""));
  for (const auto& store : set->stores) {
    // Without an anchor there is nothing to look up, so no store is listed. When anchor.pem is
    // absent, the missing file has already made `good` false.
    if (!anchor) {
      break;
    }
    Result<bool> found = store->contains(*anchor);
    if (!found) {
      out << "Store: " << store->name() << ": cannot tell (" << found.error().text << ")\n";
      good = false;
    } else {
      out << "Store: " << store->name() << ": " << (*found ? "anchor trusted" : "anchor missing") << "\n";
      good = good && *found;
    }
  }
  for (const std::string& note : set->notes) {
    out << "Note: " << note << "\n";
  }
  good = good && set->complete;
  out << (good ? "Installed and valid\n" : "Not installed, or not valid: run tessamoor-trust install\n");
  return good ? 0 : 1;
}

}  // namespace trust
