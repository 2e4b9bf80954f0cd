/*
 * Reads certificates and keys back from PEM text with OpenSSL and judges them. Except for the two
 * plain text searches, the functions first turn their text into a stack of certificates through
 * one shared parser, which gives an empty stack if any certificate block is damaged. Callers
 * therefore treat an empty stack as failure. Results are copied into plain strings and time
 * points, so nothing returned depends on an OpenSSL object. OpenSSL's error queue is cleared where
 * a failure is expected, so that it does not colour a later call.
 */
#include "tools/trust/certificate.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>

#include "tools/trust/openssl_handles.hpp"

namespace trust {

namespace {

// The BIO reads straight from the memory of `text` and copies nothing, so the string must outlive
// it.
BioPtr read_bio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text; empty when there is none or one does not parse.
X509StackPtr parse_all(const std::string& pem) {
  X509StackPtr all(sk_X509_new_null());
  BioPtr bio = read_bio(pem);
  if (!all || !bio) {
    return all;
  }
  // The stack takes over each certificate. PEM blocks of other kinds, such as a key between two
  // certificates, are skipped by the reader.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(all.get(), cert);
  }
  // The loop ends at the end of the text (PEM_R_NO_START_LINE) or at a block that does not parse.
  const unsigned long last = ERR_peek_last_error();
  // Reaching the end of the text is itself reported as an error, so only this one reason counts as
  // success.
  const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!clean_end && last != 0) {
    // One damaged block discards the certificates read before it too: two good blocks and a broken
    // third give an empty stack. The release keeps the smart pointer from freeing the old stack a
    // second time.
    sk_X509_pop_free(all.release(), X509_free);
    all.reset(sk_X509_new_null());
  }
  return all;
}

// The bytes 0x0A and 0xFF with ":" give "0A:FF"; no separator leads or trails.
std::string hex(const unsigned char* data, unsigned size, const char* separator) {
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    if (i > 0) {
      out += separator;
    }
    out += fmt::format("{:02X}", data[i]);
  }
  return out;
}

// Certificate times are in UTC, hence timegm and not mktime, which would apply the local zone. A
// time that cannot be converted becomes the clock's epoch.
std::chrono::system_clock::time_point time_of(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) {
    return {};
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Fills each field on its own: a subject or digest that OpenSSL cannot produce stays empty and the
// rest is still set.
CertificateInfo info_of(X509* cert) {
  CertificateInfo info;
  BioPtr out(BIO_new(BIO_s_mem()));
  if (out && X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
    info.subject = bio_text(out.get());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  if (X509_digest(cert, EVP_sha256(), digest.data(), &size) == 1) {
    info.sha256_fingerprint = hex(digest.data(), size, ":");
  }
  // The buffer and `size` are reused: SHA-256 left 32 bytes there, SHA-1 sets `size` to 20, and
  // hex() reads no further than that.
  if (X509_digest(cert, EVP_sha1(), digest.data(), &size) == 1) {
    info.sha1_hex = hex(digest.data(), size, "");
  }
  info.not_before = time_of(X509_get0_notBefore(cert));
  info.not_after = time_of(X509_get0_notAfter(cert));
  return info;
}

}  // namespace

Result<std::vector<CertificateInfo>> read_certificates(const std::string& pem) {
  X509StackPtr all = parse_all(pem);
  if (!all || sk_X509_num(all.get()) == 0) {
    return Failure{"no certificate could be read"};
  }
  std::vector<CertificateInfo> infos;
  for (int i = 0; i < sk_X509_num(all.get()); ++i) {
    infos.push_back(info_of(sk_X509_value(all.get(), i)));
  }
  return infos;
}

bool key_matches(const std::string& cert_pem, const std::string& key_pem) {
  X509StackPtr all = parse_all(cert_pem);
  BioPtr bio = read_bio(key_pem);
  if (!all || sk_X509_num(all.get()) == 0 || !bio) {
    return false;
  }
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // Compares the public half of the key with the one in the first certificate; later certificates
  // of the text play no part. An unreadable key is a plain mismatch.
  const bool matches = key && X509_check_private_key(sk_X509_value(all.get(), 0), key.get()) == 1;
  ERR_clear_error();
  return matches;
}

// Searches the text without parsing it, so a truncated or damaged key block still counts as a key.
bool holds_private_key(const std::string& text) {
  // Every PEM private key label ends so: "PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "EC PRIVATE KEY", ...
  return text.find("PRIVATE KEY-----") != std::string::npos;
}

namespace {

bool is_loopback_subtree(const GENERAL_SUBTREE* subtree) {
  // Accepts only the plain form of a subtree, with neither bound present.
  if (subtree->minimum != nullptr || subtree->maximum != nullptr) {
    return false;
  }
  const GENERAL_NAME* base = subtree->base;
  if (base->type == GEN_DNS) {
    const std::string_view name(reinterpret_cast<const char*>(ASN1_STRING_get0_data(base->d.dNSName)),
                                static_cast<std::size_t>(ASN1_STRING_length(base->d.dNSName)));
    // An exact comparison over the encoded length: "Localhost" and ".localhost" are both refused.
    return name == "localhost";
  }
  if (base->type != GEN_IPADD) {
    return false;
  }
  // An address followed by its mask.
  const unsigned char* bytes = ASN1_STRING_get0_data(base->d.iPAddress);
  const int length = ASN1_STRING_length(base->d.iPAddress);
  if (length == 8) {
    return bytes[0] == 127 && bytes[4] == 0xff;
  }
  if (length == 32) {
    static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) {
      // Each mask byte must be full, so the subtree covers the single address ::1.
      if (bytes[i] != kLoopback6[i] || bytes[16 + i] != 0xff) {
        return false;
      }
    }
    return true;
  }
  return false;
}

bool is_loopback_only(X509* cert) {
  if (X509_check_ca(cert) == 0) {
    return false;
  }
  int critical = 0;
  // Null when the extension is absent, occurs more than once or does not decode. Otherwise the
  // caller owns the result, so the checks below run through to the free without an early return.
  NAME_CONSTRAINTS* constraints =
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_name_constraints, &critical, nullptr));
  if (constraints == nullptr) {
    ERR_clear_error();
    return false;
  }
  // An absent or empty permitted list has to be refused here, since the loop below would find
  // nothing to object to.
  bool loopback = critical == 1 && constraints->permittedSubtrees != nullptr &&
                  sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees) > 0;
  for (int i = 0; loopback && i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i) {
    loopback = is_loopback_subtree(sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i));
  }
  NAME_CONSTRAINTS_free(constraints);
  return loopback;
}

}  // namespace

std::vector<std::string> split_certificates(const std::string& text) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string::npos) {
    const std::size_t end = text.find(kEnd, at);
    if (end == std::string::npos) {
      break;
    }
    blocks.push_back(text.substr(at, end + kEnd.size() - at) + "\n");
    // Resumes behind the end marker, so text between blocks is dropped and each round moves
    // forward.
    at = end + kEnd.size();
  }
  return blocks;
}

bool is_loopback_only_authority(const std::string& pem) {
  X509StackPtr all = parse_all(pem);
  // Without this check an empty stack would pass the loop below and count as an authority.
  if (!all || sk_X509_num(all.get()) == 0) {
    return false;
  }
  for (int i = 0; i < sk_X509_num(all.get()); ++i) {
    if (!is_loopback_only(sk_X509_value(all.get(), i))) {
      return false;
    }
  }
  return true;
}

Verification verify_for(const std::string& anchor_pem, const std::string& chain_pem, const std::string& name,
                        std::chrono::system_clock::time_point at) {
  // Returned unchanged when the setup below fails, so such a failure never looks like X509_V_OK.
  Verification answer{X509_V_ERR_UNSPECIFIED, "the certificates could not be read"};
  X509StackPtr anchors = parse_all(anchor_pem);
  X509StackPtr chain = parse_all(chain_pem);
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // Exactly one anchor is required. The store takes its own reference to it, and the stack still
  // frees its own.
  if (!anchors || sk_X509_num(anchors.get()) != 1 || !chain || sk_X509_num(chain.get()) == 0 || !store ||
      !ctx || X509_STORE_add_cert(store.get(), sk_X509_value(anchors.get(), 0)) != 1) {
    return answer;
  }
  X509* leaf = sk_X509_value(chain.get(), 0);
  // The context borrows the store, leaf and chain, which are declared before it and so outlive it.
  // The chain serves only as untrusted material for building a path to the anchor.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain.get()) != 1) {
    return answer;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(at));
  // Flags are added to those already set, so the check time chosen above stays in force.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  const bool is_ip = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  if (!is_ip) {
    ERR_clear_error();
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  X509_verify_cert(ctx.get());
  // The context's error code carries the outcome, success included, so the return value of the
  // verification is not needed.
  answer.error = X509_STORE_CTX_get_error(ctx.get());
  answer.text = X509_verify_cert_error_string(answer.error);
  ERR_clear_error();
  return answer;
}

}  // namespace trust
