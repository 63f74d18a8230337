// OpenSSL 3 loads its error texts at initialisation or never: once it has been started without
// them (OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS), its initialisation will not load them later. The
// per-library loaders, kept by OpenSSL 3 for compatibility and marked deprecated, still load a
// library's texts whenever they are called; they are the only way to have the texts on demand.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "http/tls_error_texts.hpp"

#include <openssl/asn1err.h>
#include <openssl/bioerr.h>
#include <openssl/bnerr.h>
#include <openssl/buffererr.h>
#include <openssl/conferr.h>
#include <openssl/cryptoerr.h>
#include <openssl/cryptoerr_legacy.h>
#include <openssl/dherr.h>
#include <openssl/ecerr.h>
#include <openssl/evperr.h>
#include <openssl/objectserr.h>
#include <openssl/pemerr.h>
#include <openssl/randerr.h>
#include <openssl/rsaerr.h>
#include <openssl/x509err.h>
#include <openssl/x509v3err.h>

#include <mutex>

namespace ovra::http {

void loadTlsErrorTexts() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library names and the system errors' texts, then the reasons of every library a TLS
    // client's error can come from.
    ERR_load_ERR_strings();
    ERR_load_ASN1_strings();
    ERR_load_BIO_strings();
    ERR_load_BN_strings();
    ERR_load_BUF_strings();
    ERR_load_CONF_strings();
    ERR_load_CRYPTO_strings();
    ERR_load_DH_strings();
    ERR_load_EC_strings();
    ERR_load_EVP_strings();
    ERR_load_OBJ_strings();
    ERR_load_PEM_strings();
    ERR_load_RAND_strings();
    ERR_load_RSA_strings();
    ERR_load_X509_strings();
    ERR_load_X509V3_strings();
  });
}

}  // namespace ovra::http
