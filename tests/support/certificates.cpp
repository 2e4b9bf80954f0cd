/*
 * Builds X.509 certificates with OpenSSL entirely in memory and loads them into Asio TLS server
 * contexts. A key and certificate are made, filled in, signed and turned into PEM text, and that
 * text is what passes on to the server context, so no OpenSSL object outlives the call that made
 * it. Failures are reported as test failures.
 */
#include "tests/support/certificates.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>

namespace test_support {
namespace {

template <class Write>
std::string pem_of(Write write) {
  // The memory BIO owns the bytes that BIO_get_mem_data points at, so they are copied into the
  // string before the BIO is freed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(write(bio.get()), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Identity self_signed(std::string_view host) {
  const std::string name_text(host);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) {
    ADD_FAILURE() << "could not make a key or certificate";
    return {};
  }
  // X.509 versions count from zero: 2 means version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name_text.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(cert.get(), name);

  boost::system::error_code not_an_address;
  boost::asio::ip::make_address(name_text, not_an_address);
  const std::string san = (not_an_address ? "DNS:" : "IP:") + name_text;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  EXPECT_NE(extension, nullptr) << san;
  // The certificate takes a copy of the extension, so this one is still ours to free.
  X509_add_ext(cert.get(), extension, -1);
  X509_EXTENSION_free(extension);
  // Signing comes last because the signature covers all the fields set above; it returns the
  // signature's size, hence the check against 0.
  EXPECT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

  Identity out;
  out.certificate = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  out.key = pem_of(
      [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

boost::asio::ssl::context server_context(const Identity& identity) {
  boost::asio::ssl::context server(boost::asio::ssl::context::tls_server);
  server.use_certificate_chain(boost::asio::buffer(identity.certificate));
  server.use_private_key(boost::asio::buffer(identity.key), boost::asio::ssl::context::pem);
  return server;
}

}  // namespace test_support
