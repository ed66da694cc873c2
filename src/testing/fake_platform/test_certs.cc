// Test certificates made with OpenSSL: a P-256 CA and a server certificate it signs.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "testing/fake_platform/fake_platform.h"

namespace vesk::testing {
namespace {

// One deleter with an overload per OpenSSL type, so KeyPtr and CertPtr free their object with the
// matching *_free call on every return path of MakeTestCertificates, early failures included.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;

// Parses `value` in OpenSSL's config-string form (for example "critical,CA:TRUE") with `issuer`
// set as the issuing certificate in the context, which "keyid:always" needs in order to read the
// issuer's subject key identifier. The context has no config database. Returns false if parsing or
// adding fails. The local extension is freed after the add, whether or not the add worked.
bool AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

CertPtr MakeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                 long serial) {
  CertPtr cert(X509_new());
  // The version field is zero-based, so 2 encodes an X.509 v3 certificate, the version that
  // carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, so a verifier whose clock lags by up to an hour still
  // accepts the certificate. It ends 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer, the issuer name is the certificate's own subject, as a self-signed CA needs.
  // This function never signs; the caller signs after it has added the extensions.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  // The "e" in the mode is the glibc flag for close-on-exec.
  FILE* f = std::fopen(path.c_str(), "we");
  if (f == nullptr) return false;
  // A non-null cert is written as a certificate; otherwise the key is written unencrypted.
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose is checked because buffered data may only fail to reach the disk when it is flushed.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

Result<TestCertificates> MakeTestCertificates(const std::string& dir,
                                              const std::vector<std::string>& dns_names,
                                              const std::vector<std::string>& ip_addresses) {
  KeyPtr ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!ca_key || !key) return Fail("cannot generate test keys");

  CertPtr ca = MakeCert(ca_key.get(), "Vesk Test CA", nullptr, nullptr, 1);
  // The CA's subject key identifier must exist before the server certificate asks for
  // "keyid:always". Each X509_sign comes after all the extensions because the signature covers
  // them.
  if (!AddExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
    return Fail("cannot make the test CA");
  }

  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  CertPtr cert = MakeCert(key.get(), "vesk test server", ca.get(), ca_key.get(), 2);
  // A subject alternative name is added only when at least one DNS name or IP was given.
  if ((!san.empty() && !AddExt(cert.get(), ca.get(), NID_subject_alt_name, san)) ||
      !AddExt(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) {
    return Fail("cannot make the test server certificate");
  }

  // The files go straight into `dir`, which must already exist; WritePem creates no folders.
  TestCertificates out{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  if (!WritePem(out.ca_file, ca.get(), nullptr) || !WritePem(out.cert_file, cert.get(), nullptr) ||
      !WritePem(out.key_file, nullptr, key.get())) {
    return Fail("cannot write the test certificates in " + dir);
  }
  return out;
}

}  // namespace vesk::testing
