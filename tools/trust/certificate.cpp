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
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(all.get(), cert);
  }
  // The loop ends at the end of the text (PEM_R_NO_START_LINE) or at a block that does not parse.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!clean_end && last != 0) {
    sk_X509_pop_free(all.release(), X509_free);
    all.reset(sk_X509_new_null());
  }
  return all;
}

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

std::chrono::system_clock::time_point time_of(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) {
    return {};
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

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
  const bool matches = key && X509_check_private_key(sk_X509_value(all.get(), 0), key.get()) == 1;
  ERR_clear_error();
  return matches;
}

bool holds_private_key(const std::string& text) {
  // Every PEM private key label ends so: "PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "EC PRIVATE KEY", ...
  return text.find("PRIVATE KEY-----") != std::string::npos;
}

Verification verify_for(const std::string& anchor_pem, const std::string& chain_pem, const std::string& name,
                        std::chrono::system_clock::time_point at) {
  Verification answer{X509_V_ERR_UNSPECIFIED, "the certificates could not be read"};
  X509StackPtr anchors = parse_all(anchor_pem);
  X509StackPtr chain = parse_all(chain_pem);
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!anchors || sk_X509_num(anchors.get()) != 1 || !chain || sk_X509_num(chain.get()) == 0 || !store ||
      !ctx || X509_STORE_add_cert(store.get(), sk_X509_value(anchors.get(), 0)) != 1) {
    return answer;
  }
  X509* leaf = sk_X509_value(chain.get(), 0);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain.get()) != 1) {
    return answer;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_time(param, std::chrono::system_clock::to_time_t(at));
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  const bool is_ip = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  if (!is_ip) {
    ERR_clear_error();
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  X509_verify_cert(ctx.get());
  answer.error = X509_STORE_CTX_get_error(ctx.get());
  answer.text = X509_verify_cert_error_string(answer.error);
  ERR_clear_error();
  return answer;
}

}  // namespace trust
