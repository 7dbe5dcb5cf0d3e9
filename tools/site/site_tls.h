#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

// The imitation's TLS identity, made afresh at every start: a CA of its own and a server
// certificate for 127.0.0.1 and localhost issued by it. Only the CA's certificate ever leaves
// the process (as a file the program under test trusts); no private key is written anywhere.
namespace kestrova::imitation {

class RuntimeCertificates {
 public:
  // Makes the CA and the server certificate; null (with `error` set) when OpenSSL refuses.
  static std::unique_ptr<RuntimeCertificates> Make(std::string* error);
  ~RuntimeCertificates();
  RuntimeCertificates(const RuntimeCertificates&) = delete;
  RuntimeCertificates& operator=(const RuntimeCertificates&) = delete;

  // Owned by this object.
  X509* ServerCertificate() const { return serverCertificate_; }
  EVP_PKEY* ServerKey() const { return serverKey_; }
  // The CA's certificate in PEM form.
  const std::string& CaPem() const { return caPem_; }

 private:
  RuntimeCertificates() = default;

  EVP_PKEY* caKey_ = nullptr;
  X509* caCertificate_ = nullptr;
  EVP_PKEY* serverKey_ = nullptr;
  X509* serverCertificate_ = nullptr;
  std::string caPem_;
};

}  // namespace kestrova::imitation
