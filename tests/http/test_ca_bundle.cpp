#include "http/ca_bundle.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ovra::http {
namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, FreeX509>;

std::string der(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::string bytes(reinterpret_cast<const char*>(out), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(out);
  return bytes;
}

// Every certificate of a PEM file as OpenSSL reads the whole file: the oracle for the lookups.
std::vector<X509Ptr> readWithOpenSsl(const std::string& path) {
  std::vector<X509Ptr> out;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return out;
  while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr))
    out.emplace_back(cert);
  std::fclose(file);
  return out;
}

std::vector<std::string> ders(const std::vector<X509*>& certs) {
  std::vector<std::string> out;
  for (X509* cert : certs) {
    out.push_back(der(cert));
    X509_free(cert);
  }
  return out;
}

TEST(CaBundle, FindsEveryRootOfTheSystemBundleAsOpenSslNamesIt) {
  const auto all = readWithOpenSsl(kSystemBundle);
  if (all.empty()) GTEST_SKIP() << "no system CA bundle at " << kSystemBundle;
  CaBundle bundle(kSystemBundle);
  ASSERT_TRUE(bundle.check());
  for (const auto& cert : all) {
    const X509_NAME* name = X509_get_subject_name(cert.get());
    std::vector<std::string> expected;
    for (const auto& other : all) {
      if (X509_NAME_cmp(X509_get_subject_name(other.get()), name) == 0) {
        expected.push_back(der(other.get()));
      }
    }
    auto found = bundle.findBySubject(name);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(ders(*found), expected);
  }
  // A name no root carries: the issuer of a certificate that is not a root.
  X509Ptr nameless(X509_new());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(nameless.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("no such root"), -1, -1, 0);
  auto none = bundle.findBySubject(X509_get_subject_name(nameless.get()));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// certs as PEM, each block's base64 rewrapped at width characters a line, lines ending in eol.
std::string rewrapped(const std::vector<X509Ptr>& certs, std::size_t width,
                      const std::string& eol) {
  std::string out;
  for (const auto& cert : certs) {
    const std::string body = [&] {
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(bio, cert.get());
      char* data = nullptr;
      const long size = BIO_get_mem_data(bio, &data);
      std::string pem(data, static_cast<std::size_t>(size));
      BIO_free(bio);
      std::string base64;
      for (std::size_t at = pem.find('\n') + 1; at < pem.size();) {
        const std::size_t end = pem.find('\n', at);
        const std::string line = pem.substr(at, end - at);
        if (line.starts_with("-----")) break;
        base64 += line;
        at = end + 1;
      }
      return base64;
    }();
    out += "-----BEGIN CERTIFICATE-----" + eol;
    for (std::size_t at = 0; at < body.size(); at += width)
      out += body.substr(at, width) + eol;
    out += "-----END CERTIFICATE-----" + eol;
  }
  return out;
}

// A certificate signed by a key of its own, issued by issuer to subject; version 0 (v1) leaves
// the optional version field out of the DER.
X509Ptr madeCertificate(long version, const char* issuer, const char* subject) {
  X509Ptr cert(X509_new());
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509_set_version(cert.get(), version);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  const auto name = [](X509_NAME* n, const char* cn) {
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
  };
  name(X509_get_issuer_name(cert.get()), issuer);
  name(X509_get_subject_name(cert.get()), subject);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, EVP_sha256());
  EVP_PKEY_free(key);
  return cert;
}

// The subjects are found from the first lines of each block when the lines hold whole groups of
// base64, and from the whole block otherwise: every layout must give what OpenSSL reads.
TEST(CaBundle, FindsTheCertificatesWhateverTheLinesOfTheFile) {
  auto all = readWithOpenSsl(kSystemBundle);
  if (all.empty()) GTEST_SKIP() << "no system CA bundle at " << kSystemBundle;
  all.resize(std::min<std::size_t>(all.size(), 24));
  // Not roots: the subject is the second name of the certificate, and a v1 certificate has no
  // version field before its serial number.
  all.push_back(madeCertificate(X509_VERSION_3, "issuer of a leaf", "a leaf"));
  all.push_back(madeCertificate(X509_VERSION_1, "issuer of a v1 leaf", "a v1 leaf"));
  const struct {
    const char* layout;
    std::size_t width;
    std::string eol;
  } cases[] = {
      {"64 columns", 64, "\n"},
      {"64 columns, CRLF", 64, "\r\n"},
      {"76 columns", 76, "\n"},
      {"8 columns", 8, "\n"},
      {"66 columns: groups across lines", 66, "\n"},
      {"one line", 100000, "\n"},
      {"one line, CRLF", 100000, "\r\n"},
  };
  const std::string path = ::testing::TempDir() + "/ovra-ca-bundle-layout.pem";
  for (const auto& c : cases) {
    {
      std::ofstream out(path, std::ios::binary);
      out << rewrapped(all, c.width, c.eol);
    }
    CaBundle bundle(path);
    for (const auto& cert : all) {
      auto found = bundle.findBySubject(X509_get_subject_name(cert.get()));
      ASSERT_TRUE(found) << c.layout << ": " << found.error().message();
      std::vector<std::string> expected;
      for (const auto& other : all) {
        if (X509_NAME_cmp(X509_get_subject_name(other.get()), X509_get_subject_name(cert.get())) ==
            0) {
          expected.push_back(der(other.get()));
        }
      }
      EXPECT_EQ(ders(*found), expected) << c.layout;
    }
  }
  std::remove(path.c_str());
}

TEST(CaBundle, SkipsWhatIsNotACertificateAndReportsAMissingFile) {
  const auto all = readWithOpenSsl(kSystemBundle);
  if (all.size() < 2) GTEST_SKIP() << "no system CA bundle at " << kSystemBundle;
  std::string pem;
  {
    std::ifstream in(kSystemBundle);
    pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto firstEnd = pem.find("-----END CERTIFICATE-----") + 25;
  const auto secondEnd = pem.find("-----END CERTIFICATE-----", firstEnd) + 25;
  const std::string path = ::testing::TempDir() + "/ovra-ca-bundle-test.pem";
  {
    std::ofstream out(path);
    out << "# comment\n-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n"
        << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
        << "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"
        << pem.substr(0, firstEnd) << "\nbetween\n"
        << pem.substr(firstEnd, secondEnd - firstEnd)
        << "\n-----BEGIN CERTIFICATE-----\nunterminated\n";
  }
  CaBundle bundle(path);
  for (std::size_t i = 0; i < 2; ++i) {
    auto found = bundle.findBySubject(X509_get_subject_name(all[i].get()));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(ders(*found), std::vector<std::string>{der(all[i].get())}) << i;
  }
  std::remove(path.c_str());

  CaBundle missing("/nonexistent/ca.pem");
  EXPECT_EQ(missing.check().error().message(),
            "open /nonexistent/ca.pem: no such file or directory");
  EXPECT_EQ(missing.findBySubject(X509_get_subject_name(all[0].get())).error().message(),
            "open /nonexistent/ca.pem: no such file or directory");
}

}  // namespace
}  // namespace ovra::http
