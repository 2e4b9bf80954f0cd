// The chain as a verifier sees it: trusted for the service's names only, refused for any other name because
// of the authorities' name constraints, within the validity platforms accept, and with no authority's key
// anywhere in what it holds.
#include "tools/trust/chain.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

#include "tools/trust/certificate.hpp"

namespace trust {
namespace {

using std::chrono::hours;
using std::chrono::system_clock;

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert parse(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Chain make(const ChainRequest& request) {
  Result<Chain> chain = make_chain(request);
  EXPECT_TRUE(chain.has_value()) << (chain ? "" : chain.error().text);
  return chain ? *chain : Chain{};
}

const Chain& service_chain() {
  static const Chain chain = make(service_names("ada@lovelace-mac"));
  return chain;
}

TEST(Chain, VerifiesForEachOfTheServiceNames) {
  const Chain& chain = service_chain();
  for (const char* name : {"localhost", "127.0.0.1", "::1"}) {
    const Verification v = verify_for(chain.anchor_pem, chain.server_pem + chain.intermediate_pem, name);
    EXPECT_EQ(v.error, X509_V_OK) << name << ": " << v.text;
  }
}

TEST(Chain, RefusesOtherNamesOfItsOwnCertificate) {
  const Chain& chain = service_chain();
  // Names the certificate does not carry: refused by the host check, whatever the constraints say.
  for (const char* name : {"example.com", "127.0.0.2", "10.0.0.1"}) {
    EXPECT_NE(verify_for(chain.anchor_pem, chain.server_pem + chain.intermediate_pem, name).error, X509_V_OK)
        << name;
  }
}

// A server certificate for another site, made by the same code under equally constrained authorities, is
// refused because of the name constraints, not for any other reason.
TEST(Chain, NameConstraintsRefuseEveryOtherName) {
  struct Case {
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::string name;
    int expected;
  };
  const Case cases[] = {
      {{"example.com"}, {}, "example.com", X509_V_ERR_PERMITTED_VIOLATION},
      {{"localhost.example.com"}, {}, "localhost.example.com", X509_V_ERR_PERMITTED_VIOLATION},
      {{"notlocalhost"}, {}, "notlocalhost", X509_V_ERR_PERMITTED_VIOLATION},
      {{}, {"10.0.0.1"}, "10.0.0.1", X509_V_ERR_PERMITTED_VIOLATION},
      {{}, {"128.0.0.1"}, "128.0.0.1", X509_V_ERR_PERMITTED_VIOLATION},
      {{}, {"::2"}, "::2", X509_V_ERR_PERMITTED_VIOLATION},
      // One forbidden name among allowed ones spoils the whole certificate.
      {{"localhost", "example.com"}, {"127.0.0.1"}, "localhost", X509_V_ERR_PERMITTED_VIOLATION},
      // What the constraints permit: names under localhost and the whole of 127.0.0.0/8.
      {{"app.localhost"}, {}, "app.localhost", X509_V_OK},
      {{}, {"127.1.2.3"}, "127.1.2.3", X509_V_OK},
  };
  for (const Case& c : cases) {
    ChainRequest request;
    request.owner = "mallory@elsewhere";
    request.dns_names = c.dns;
    request.ip_addresses = c.ips;
    const Chain chain = make(request);
    const Verification v = verify_for(chain.anchor_pem, chain.server_pem + chain.intermediate_pem, c.name);
    EXPECT_EQ(v.error, c.expected) << c.name << ": " << v.text;
  }
}

TEST(Chain, AnotherUsersAnchorDoesNotVouchForThisCertificate) {
  const Chain other = make(service_names("bob@other-mac"));
  const Chain& chain = service_chain();
  EXPECT_EQ(verify_for(other.anchor_pem, chain.server_pem + chain.intermediate_pem, "localhost").error,
            X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST(Chain, ValidFromADayAgoForLessThan825Days) {
  const auto now = system_clock::now();
  const Chain& chain = service_chain();
  for (const std::string* pem : {&chain.anchor_pem, &chain.intermediate_pem, &chain.server_pem}) {
    Result<std::vector<CertificateInfo>> info = read_certificates(*pem);
    ASSERT_TRUE(info.has_value());
    const CertificateInfo& cert = info->front();
    EXPECT_LE(cert.not_after - cert.not_before, hours(825 * 24));
    EXPECT_GE(cert.not_after - cert.not_before, hours(800 * 24));
    EXPECT_LE(cert.not_before, now - hours(23));
    EXPECT_GE(cert.not_before, now - hours(25));
  }
  const Chain& c = service_chain();
  EXPECT_EQ(
      verify_for(c.anchor_pem, c.server_pem + c.intermediate_pem, "localhost", now + hours(818 * 24)).error,
      X509_V_OK);
  EXPECT_EQ(
      verify_for(c.anchor_pem, c.server_pem + c.intermediate_pem, "localhost", now + hours(820 * 24)).error,
      X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST(Chain, AuthoritiesAndServerCarryTheirUsages) {
  const Chain& chain = service_chain();
  const Cert anchor = parse(chain.anchor_pem);
  const Cert intermediate = parse(chain.intermediate_pem);
  const Cert server = parse(chain.server_pem);
  ASSERT_TRUE(anchor && intermediate && server);

  struct Case {
    X509* cert;
    long pathlen;
  };
  for (const Case& c : {Case{anchor.get(), 1}, Case{intermediate.get(), 0}}) {
    EXPECT_EQ(X509_check_ca(c.cert), 1);
    EXPECT_EQ(X509_get_pathlen(c.cert), c.pathlen);
    EXPECT_EQ(X509_get_key_usage(c.cert), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    for (const int nid : {NID_name_constraints, NID_basic_constraints, NID_key_usage}) {
      const int at = X509_get_ext_by_NID(c.cert, nid, -1);
      ASSERT_GE(at, 0) << OBJ_nid2sn(nid);
      EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(c.cert, at)), 1) << OBJ_nid2sn(nid);
    }
    EXPECT_NE(X509_get0_subject_key_id(c.cert), nullptr);
    EXPECT_NE(X509_get0_authority_key_id(c.cert), nullptr);
  }
  EXPECT_EQ(X509_check_issued(anchor.get(), anchor.get()), X509_V_OK);
  EXPECT_EQ(X509_check_issued(anchor.get(), intermediate.get()), X509_V_OK);
  EXPECT_EQ(X509_check_issued(intermediate.get(), server.get()), X509_V_OK);

  EXPECT_EQ(X509_check_ca(server.get()), 0);
  EXPECT_EQ(X509_get_key_usage(server.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(server.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_EXTENSION_get_critical(
                X509_get_ext(server.get(), X509_get_ext_by_NID(server.get(), NID_key_usage, -1))),
            1);
  EXPECT_LT(X509_get_ext_by_NID(server.get(), NID_name_constraints, -1), 0);
  for (X509* cert : {anchor.get(), intermediate.get(), server.get()}) {
    const X509_ALGOR* algorithm = nullptr;
    X509_get0_signature(nullptr, &algorithm, cert);
    EXPECT_EQ(OBJ_obj2nid(algorithm->algorithm), NID_ecdsa_with_SHA256);
    EVP_PKEY* key = X509_get0_pubkey(cert);
    char group[64] = {};
    size_t length = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &length), 1);
    EXPECT_STREQ(group, "prime256v1");
  }
}

TEST(Chain, SubjectsNameTheOwnerAndSerialsAreRandom) {
  const Chain& chain = service_chain();
  for (const std::string* pem : {&chain.anchor_pem, &chain.intermediate_pem, &chain.server_pem}) {
    EXPECT_NE(read_certificates(*pem)->front().subject.find("ada@lovelace-mac"), std::string::npos);
  }
  const Chain again = make(service_names("ada@lovelace-mac"));
  const Cert first = parse(chain.server_pem);
  const Cert second = parse(again.server_pem);
  const ASN1_INTEGER* a = X509_get0_serialNumber(first.get());
  const ASN1_INTEGER* b = X509_get0_serialNumber(second.get());
  EXPECT_NE(ASN1_INTEGER_cmp(a, b), 0);
  EXPECT_LE(ASN1_STRING_length(a), 16);
  EXPECT_GE(ASN1_STRING_length(a), 8);
  EXPECT_NE(read_certificates(chain.anchor_pem)->front().sha256_fingerprint,
            read_certificates(again.anchor_pem)->front().sha256_fingerprint);
}

TEST(Chain, HoldsTheServerKeyAndNoAuthorityKey) {
  const Chain& chain = service_chain();
  for (const std::string* pem : {&chain.anchor_pem, &chain.intermediate_pem, &chain.server_pem}) {
    EXPECT_FALSE(holds_private_key(*pem));
  }
  EXPECT_EQ(chain.server_key_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_TRUE(key_matches(chain.server_pem, chain.server_key_pem));
  EXPECT_FALSE(key_matches(chain.anchor_pem, chain.server_key_pem));
  EXPECT_FALSE(key_matches(chain.intermediate_pem, chain.server_key_pem));
}

TEST(Chain, AuthoritiesAreLoopbackOnly) {
  const Chain& chain = service_chain();
  EXPECT_TRUE(is_loopback_only_authority(chain.anchor_pem));
  EXPECT_TRUE(is_loopback_only_authority(chain.intermediate_pem));
  EXPECT_TRUE(is_loopback_only_authority(chain.anchor_pem + chain.intermediate_pem));
  // Not an authority at all, alone or beside one.
  EXPECT_FALSE(is_loopback_only_authority(chain.server_pem));
  EXPECT_FALSE(is_loopback_only_authority(chain.anchor_pem + chain.server_pem));
  EXPECT_FALSE(is_loopback_only_authority(""));
  EXPECT_EQ(split_certificates(chain.server_pem + chain.intermediate_pem),
            (std::vector<std::string>{chain.server_pem, chain.intermediate_pem}));
}

TEST(Chain, NeedsAName) {
  ChainRequest request;
  request.owner = "ada@lovelace-mac";
  EXPECT_FALSE(make_chain(request).has_value());
  request.ip_addresses = {"not-an-address"};
  EXPECT_FALSE(make_chain(request).has_value());
}

}  // namespace
}  // namespace trust
