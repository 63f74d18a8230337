#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace ovra::http {

// A PEM file of CA certificates, served to OpenSSL's certificate verification as a lookup by
// subject name (an X509_LOOKUP, as OpenSSL's own hashed-directory lookup is), instead of being
// decoded as a whole at start-up: a system bundle holds about 140 roots, and OpenSSL 3 takes
// some 0.3 ms of CPU to decode each one (its public key above all), while a process talks to
// endpoints under one or two of them.
//
// Loading reads the file once, checks that OpenSSL would load it as a whole (a CA file with a
// broken block is refused by OpenSSL, curl and `openssl verify`, and so here), and keeps, for each
// certificate, the DER of its subject
// name and where its block starts. The subject comes from the first lines of the block, decoded
// by OpenSSL's base64 decoder and taken apart by its DER header decoder, or, for a block laid out
// otherwise, from the whole block read by OpenSSL's PEM reader; nothing is decoded by hand, and
// the index only says which blocks to decode. Every lookup then compares the wanted name's DER
// with those byte for byte, and only the matching certificates are decoded, by OpenSSL, compared
// by OpenSSL, and added to the store. Verification asks for an issuer before it checks anything:
// the anchors are in the store when the library verifies, and its verdict stands as it is.
// A name that equals a root's only after OpenSSL's canonical comparison (another string type,
// other letter case) does not find it; certificate authorities copy their subject into what
// they issue byte for byte (RFC 5280 section 4.1.2.4).
class CaBundle {
 public:
  explicit CaBundle(std::string path);
  ~CaBundle();
  CaBundle(const CaBundle&) = delete;
  CaBundle& operator=(const CaBundle&) = delete;

  const std::string& path() const { return path_; }

  // Reads the file once and keeps the index; fails when it cannot be read ("open <path>: no such
  // file or directory") or when OpenSSL would refuse it as a whole ("line 3: the CERTIFICATE
  // block has no END line"). Later calls give the first call's answer.
  Status load();

  // Adds the lookup to store; the bundle must outlive the store.
  Status attachTo(X509_STORE* store);

  // The certificates whose subject is name, decoded by OpenSSL, in the order of the file; each
  // is a new reference. Blocks that are not certificates are skipped.
  Result<std::vector<X509*>> findBySubject(const X509_NAME* name);

  struct Index;

 private:
  std::string path_;
  std::unique_ptr<Index> index_;
};

}  // namespace ovra::http
