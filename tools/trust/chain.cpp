/*
 * Makes a three-level certificate chain in memory: a self-signed anchor signs an intermediate,
 * which signs the server certificate. One routine builds all three, and the role picks the
 * extensions. Keys are created just before they are needed and dropped once they have signed, so
 * the server's key is the only one in the result. The certificates share one validity window and
 * one owner text. Any failing step ends the work with an error, and no partial chain is returned.
 */
#include "tools/trust/chain.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <unistd.h>

#include <ctime>

#include "tools/trust/openssl_handles.hpp"

namespace trust {

namespace {

// Only loopback: the DNS name localhost (and names under it, which resolve to loopback too), 127.0.0.0/8 and
// ::1. Critical, as RFC 5280 requires of name constraints.
constexpr const char* kLoopbackConstraints =
    "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// Selects the extensions in make_certificate(): both authority roles get signing rights and the
// loopback constraints, the server role gets the alternative names.
enum class Role { anchor, intermediate, server };

// O is the product, OU the owner ("user@host"), CN what the certificate is; each at most 64 characters, as
// X.520 bounds them.
struct Subject {
  std::string common_name;
  std::string owner;
};

Result<PkeyPtr> new_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    return openssl_failure("making a P-256 key");
  }
  return key;
}

// A positive random serial of 128 bits (RFC 5280 allows up to 20 octets; browsers ask for 64 random bits).
bool set_random_serial(X509* cert) {
  BignumPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
    return false;
  }
  // Serial numbers must be positive, so the sign is cleared and a zero, however unlikely, becomes
  // one. With its top bit set, a 128-bit value takes 17 octets in DER, within the 20 allowed.
  BN_set_negative(serial.get(), 0);
  if (BN_is_zero(serial.get())) {
    BN_one(serial.get());
  }
  return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool set_subject(X509* cert, const Subject& subject) {
  // This is the certificate's own name object, so the entries added below change the certificate
  // in place.
  X509_NAME* name = X509_get_subject_name(cert);
  const auto add = [name](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  // OpenSSL refuses a value beyond the 64 characters allowed for these fields, which is why
  // make_chain() cuts the owner first.
  return add("O", "tessamoor") && add("OU", subject.owner) && add("CN", subject.common_name);
}

// Adds one extension written in OpenSSL's configuration syntax, with `issuer` as the signing certificate.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // `cert` supplies the public key that "hash" digests, `issuer` the key identifier that "keyid"
  // copies. Both must therefore be filled in before the extension is made.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtensionPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // The certificate receives a copy of the extension, so the smart pointer still frees this one.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Passed unchanged to all three certificates, so they become valid and expire together.
struct Validity {
  std::time_t not_before;
  std::time_t not_after;
};

// Makes and signs one certificate. `issuer` and `issuer_key` are null for the self-signed anchor.
Result<X509Ptr> make_certificate(Role role, const Subject& subject, EVP_PKEY* key, X509* issuer,
                                 EVP_PKEY* issuer_key, const Validity& validity, const std::string& names) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !set_random_serial(cert.get()) ||
      !set_subject(cert.get(), subject) ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), validity.not_before) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), validity.not_after) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return openssl_failure("making a certificate");
  }
  // For the anchor the signer is the certificate itself, so its subject must already be set when
  // the issuer name is copied from it below.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  EVP_PKEY* signer_key = issuer_key != nullptr ? issuer_key : key;
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) {
    return openssl_failure("making a certificate");
  }
  // The order matters for the anchor: its authority key identifier is taken from its own subject
  // key identifier, which must exist by then.
  bool added = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
               add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  switch (role) {
    case Role::anchor:
      // A path length of 1 allows one further authority below the anchor, which is the
      // intermediate.
      added = added && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:1");
      break;
    case Role::intermediate:
      // A path length of 0 lets the intermediate sign end certificates but no further authority.
      added = added && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
      break;
    case Role::server:
      // `names` is used by this role only; the authorities receive the same text and ignore it.
      added = added && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
              add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
              add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
              add_extension(cert.get(), signer, NID_subject_alt_name, names);
      break;
  }
  if (role != Role::server) {
    // Both authorities carry the constraints, so a chain that is trusted from the intermediate
    // alone is still bound by them.
    added = added && add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            add_extension(cert.get(), signer, NID_name_constraints, kLoopbackConstraints);
  }
  if (!added) {
    return openssl_failure("adding the certificate's extensions");
  }
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it. The call returns the signature's size, so zero or less is failure.
  if (X509_sign(cert.get(), signer_key, EVP_sha256()) <= 0) {
    return openssl_failure("signing a certificate");
  }
  return cert;
}

// Gives an empty text on failure; make_chain() checks for that once, at its end.
std::string certificate_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return {};
  }
  return bio_text(bio.get());
}

// Always UTC: time 0 gives "1970-01-01 00:00:00Z". These 20 characters keep the longest common
// name, the intermediate's, at 49 of the 64 allowed.
std::string utc_stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%SZ", &tm);
  return buffer;
}

// Only printable ASCII goes into a subject (a user or host name is the user's own text).
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return out;
}

}  // namespace

ChainRequest service_names(std::string owner) {
  ChainRequest request;
  request.owner = std::move(owner);
  request.dns_names = {"localhost"};
  request.ip_addresses = {"127.0.0.1", "::1"};
  return request;
}

std::string current_owner() {
  std::string user = "unknown";
  // The entry lies in static storage that a later lookup may overwrite, so the name is copied at
  // once.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr) {
    user = entry->pw_name;
  }
  char host[256] = {};
  // The last byte is kept out of reach and stays zero, so even a truncated host name is
  // terminated.
  if (gethostname(host, sizeof host - 1) != 0) {
    host[0] = '\0';
  }
  // With neither lookup working the result is "unknown@unknown-host", so the owner is never empty.
  return printable(user + "@" + (host[0] != '\0' ? host : "unknown-host"));
}

Result<Chain> make_chain(const ChainRequest& request) {
  std::string names;
  for (const std::string& dns : request.dns_names) {
    names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const std::string& ip : request.ip_addresses) {
    names += (names.empty() ? "IP:" : ",IP:") + ip;
  }
  if (names.empty() || names.find_first_of("\r\n") != std::string::npos) {
    return Failure{"the certificate needs at least one name"};
  }
  const std::time_t now = std::chrono::system_clock::to_time_t(request.now);
  // The lifetime counts from the backdated start: the window is exactly kValidity long and ends
  // kBackdate earlier than `now` plus kValidity.
  const Validity validity{
      now - std::chrono::seconds(kBackdate).count(),
      now - std::chrono::seconds(kBackdate).count() + std::chrono::seconds(kValidity).count()};
  // Cleaned before it is cut: every character is then one byte, so the cut cannot split one.
  const std::string owner = printable(request.owner).substr(0, 64);
  const std::string made = utc_stamp(now);

  Chain chain;
  X509Ptr intermediate;
  // Made outside the block below because it outlives the anchor's key: it signs the server
  // certificate later.
  Result<PkeyPtr> intermediate_key = new_key();
  if (!intermediate_key) {
    return intermediate_key.error();
  }
  {
    // The anchor's key lives in this block only: it signs the anchor and the intermediate, then is freed,
    // which clears its private scalar. It is never written anywhere.
    Result<PkeyPtr> anchor_key = new_key();
    if (!anchor_key) {
      return anchor_key.error();
    }
    Result<X509Ptr> anchor = make_certificate(Role::anchor, {"tessamoor local anchor " + made, owner},
                                              anchor_key->get(), nullptr, nullptr, validity, names);
    if (!anchor) {
      return anchor.error();
    }
    Result<X509Ptr> signed_intermediate =
        make_certificate(Role::intermediate, {"tessamoor local intermediate " + made, owner},
                         intermediate_key->get(), anchor->get(), anchor_key->get(), validity, names);
    if (!signed_intermediate) {
      return signed_intermediate.error();
    }
    // Moved out of the block because it is needed as the server's issuer; the anchor survives only
    // as PEM text.
    intermediate = std::move(*signed_intermediate);
    chain.anchor_pem = certificate_pem(anchor->get());
  }

  Result<PkeyPtr> server_key = new_key();
  if (!server_key) {
    return server_key.error();
  }
  Result<X509Ptr> server = make_certificate(Role::server, {"localhost", owner}, server_key->get(),
                                            intermediate.get(), intermediate_key->get(), validity, names);
  // The intermediate's key is not kept either: renewing means making a new chain.
  intermediate_key->reset();
  // Checked only after the reset above, so the intermediate's key is freed on the error path too.
  if (!server) {
    return server.error();
  }
  chain.intermediate_pem = certificate_pem(intermediate.get());
  chain.server_pem = certificate_pem(server->get());

  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written unencrypted and whoever stores the returned text has
  // to protect it.
  if (!key_bio || PEM_write_bio_PrivateKey(key_bio.get(), server_key->get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return openssl_failure("writing the service's key");
  }
  chain.server_key_pem = bio_text(key_bio.get());
  if (chain.anchor_pem.empty() || chain.intermediate_pem.empty() || chain.server_pem.empty() ||
      chain.server_key_pem.empty()) {
    return openssl_failure("writing the chain as PEM");
  }
  return chain;
}

}  // namespace trust
