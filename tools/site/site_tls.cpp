/*
 * Builds the imitation's TLS identity in memory: two P-256 keys, a self-signed CA certificate, a
 * server certificate that the CA signs, and the CA's certificate as PEM text. Make builds these in
 * order (keys, CA, server certificate, PEM), and each step needs the ones before it. On any
 * failure Make returns null, and dropping the partly filled object lets the destructor free
 * whatever was already made.
 */
#include "site_tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace kestrova::imitation {
namespace {

constexpr long kValidSeconds = 30L * 24 * 3600;  // a run never lasts that long

// Reports only the oldest queued OpenSSL error, then clears the whole queue so that the next
// failure does not report a stale cause.
std::string OpenSslError(const char* what) {
  std::string text = what;
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

// Setting both issuer and subject in the context lets "hash" and "keyid:always" take their key
// identifiers from the right certificates; -1 appends the extension at the end.
bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `subjectKey` named `commonName`, signed by `issuerKey`; self-signed when
// `issuer` is null.
X509* MakeCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer,
                      EVP_PKEY* issuerKey, bool ca) {
  X509* certificate = X509_new();
  if (!certificate) return nullptr;
  // Version value 2 is X.509 v3, the version that carries extensions.
  bool ok = X509_set_version(certificate, 2) == 1;
  // A random serial, so that two runs never issue two certificates with one serial.
  BIGNUM* serial = BN_new();
  ok = ok && serial && BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
       BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate)) != nullptr;
  BN_free(serial);
  // Both times count from now: notBefore is one hour ago and notAfter is kValidSeconds (30 days)
  // ahead.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(certificate), kValidSeconds) != nullptr &&
       X509_set_pubkey(certificate, subjectKey) == 1;
  X509_NAME* name = X509_get_subject_name(certificate);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                        0) == 1;
  // For a self-signed certificate the issuer name is copied from its own subject, so the CN entry
  // must be added before this step.
  X509* signer = issuer ? issuer : certificate;
  ok = ok && X509_set_issuer_name(certificate, X509_get_subject_name(signer)) == 1;
  if (ca) {
    // The CA is marked critical CA:TRUE and may only sign certificates and CRLs.
    ok = ok && AddExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(certificate, signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && AddExtension(certificate, signer, NID_basic_constraints, "CA:FALSE") &&
         AddExtension(certificate, signer, NID_key_usage,
                      "critical,digitalSignature,keyEncipherment") &&
         AddExtension(certificate, signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(certificate, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         AddExtension(certificate, signer, NID_subject_key_identifier, "hash") &&
         AddExtension(certificate, signer, NID_authority_key_identifier, "keyid:always");
  }
  // For the CA, issuerKey is its own key, so the signature is a self-signature.
  ok = ok && X509_sign(certificate, issuerKey, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(certificate);
    return nullptr;
  }
  return certificate;
}

// Returns an empty string on failure, which Make treats as an error.
std::string PemOf(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  std::string pem;
  if (PEM_write_bio_X509(bio, certificate) == 1) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length > 0) pem.assign(data, static_cast<size_t>(length));
  }
  BIO_free(bio);
  return pem;
}

}  // namespace

// The server certificate needs the CA's certificate and key, so the steps must run in this order.
std::unique_ptr<RuntimeCertificates> RuntimeCertificates::Make(std::string* error) {
  std::unique_ptr<RuntimeCertificates> made(new RuntimeCertificates());
  made->caKey_ = EVP_EC_gen("P-256");
  made->serverKey_ = EVP_EC_gen("P-256");
  if (!made->caKey_ || !made->serverKey_) {
    if (error) *error = OpenSslError("cannot make a key");
    return nullptr;
  }
  made->caCertificate_ =
      MakeCertificate(made->caKey_, "Kestrova Site Imitation CA", nullptr, made->caKey_, true);
  if (!made->caCertificate_) {
    if (error) *error = OpenSslError("cannot make the CA certificate");
    return nullptr;
  }
  made->serverCertificate_ =
      MakeCertificate(made->serverKey_, "127.0.0.1", made->caCertificate_, made->caKey_, false);
  if (!made->serverCertificate_) {
    if (error) *error = OpenSslError("cannot make the server certificate");
    return nullptr;
  }
  made->caPem_ = PemOf(made->caCertificate_);
  if (made->caPem_.empty()) {
    if (error) *error = OpenSslError("cannot write the CA certificate");
    return nullptr;
  }
  return made;
}

RuntimeCertificates::~RuntimeCertificates() {
  X509_free(serverCertificate_);
  EVP_PKEY_free(serverKey_);
  X509_free(caCertificate_);
  EVP_PKEY_free(caKey_);
}

}  // namespace kestrova::imitation
