#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace ovra::http {

// The issuer and subject names of a DER-encoded X.509 certificate, as the DER bytes of the
// Name (tag and length included), found by walking the outer structure of the certificate
// (RFC 5280 section 4.1) without decoding anything else. nullopt when the bytes do not have
// that structure.
std::optional<std::string_view> certificateIssuer(std::string_view der);
std::optional<std::string_view> certificateSubject(std::string_view der);

// A PEM file of CA certificates ("-----BEGIN CERTIFICATE-----" blocks; anything between the
// blocks is skipped), searched by subject when a certificate chain needs an issuer instead of
// being decoded as a whole at start-up: a system bundle holds about 140 roots, and decoding
// every one costs several milliseconds of CPU while a process talks to endpoints under one or
// two of them. A search reads the file, decodes only the start of each block up to its subject
// and keeps nothing but the matches. Safe to use from several threads.
class CaBundle {
 public:
  explicit CaBundle(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // Whether the file can be read: "open <path>: no such file or directory" otherwise.
  Status check() const;

  // The certificates (DER) whose subject equals one of the given names byte for byte, in the
  // order of the file. Blocks that are not valid base64 or not certificates are skipped.
  Result<std::vector<std::string>> findBySubject(const std::vector<std::string_view>& names) const;

 private:
  std::string path_;
};

}  // namespace ovra::http
