#include "web/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace kestrova {
namespace {

// Adds the certificates of the extra CA file to the trust store that libcurl has already filled
// from the system's store.
CURLcode AddExtraCa(CURL*, void* sslContext, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (BIO* input = BIO_new_file(file->c_str(), "r")) {
    while (X509* certificate = PEM_read_bio_X509(input, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, certificate);
      X509_free(certificate);
    }
    BIO_free(input);
  }
  ERR_clear_error();  // the end of the file shows up as an error
  return CURLE_OK;
}

}  // namespace

void VerifyPeers(CURL* easy, const std::string& extraCaFile) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (extraCaFile.empty()) return;
  if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCa) == CURLE_OK) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &extraCaFile);
  } else {
    // A TLS library without that hook: the file alone is trusted.
    curl_easy_setopt(easy, CURLOPT_CAINFO, extraCaFile.c_str());
  }
}

}  // namespace kestrova
