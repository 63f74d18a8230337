#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "http/ca_bundle.hpp"

namespace ovra::http {
namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct Decoded {
  std::string der;
  std::string issuer;
  std::string subject;
};

std::string i2dName(const X509_NAME* name) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_NAME(name, &out);
  std::string bytes(reinterpret_cast<const char*>(out), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(out);
  return bytes;
}

// Every certificate of a PEM file as OpenSSL decodes it: the oracle for the lookups.
std::vector<Decoded> decodeWithOpenSsl(const std::string& path) {
  std::vector<Decoded> out;
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return out;
  while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    out.push_back({std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)),
                   i2dName(X509_get_issuer_name(cert)), i2dName(X509_get_subject_name(cert))});
    OPENSSL_free(der);
    X509_free(cert);
  }
  std::fclose(file);
  return out;
}

TEST(CaBundle, FindsEveryRootOfTheSystemBundleBySubject) {
  const auto all = decodeWithOpenSsl(kSystemBundle);
  if (all.empty()) GTEST_SKIP() << "no system CA bundle at " << kSystemBundle;
  const CaBundle bundle(kSystemBundle);
  ASSERT_TRUE(bundle.check());
  for (const auto& cert : all) {
    EXPECT_EQ(certificateIssuer(cert.der), cert.issuer);
    EXPECT_EQ(certificateSubject(cert.der), cert.subject);
  }
  // One search for two names finds exactly the certificates that carry them, in file order.
  const std::vector<std::string_view> names = {all.back().subject, all.front().subject};
  auto found = bundle.findBySubject(names);
  ASSERT_TRUE(found) << found.error().message();
  std::vector<std::string> expected;
  for (const auto& cert : all) {
    if (cert.subject == all.front().subject || cert.subject == all.back().subject) {
      expected.push_back(cert.der);
    }
  }
  EXPECT_EQ(*found, expected);
}

TEST(CaBundle, SkipsWhatIsNotACertificateAndReportsAMissingFile) {
  const auto all = decodeWithOpenSsl(kSystemBundle);
  if (all.empty()) GTEST_SKIP() << "no system CA bundle at " << kSystemBundle;
  std::string pem;
  {
    std::ifstream in(kSystemBundle);
    pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto firstEnd = pem.find("-----END CERTIFICATE-----") + 25;
  const std::string path = ::testing::TempDir() + "/ovra-ca-bundle-test.pem";
  {
    std::ofstream out(path);
    out << "# comment\n-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n"
        << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
        << pem.substr(0, firstEnd) << "\n-----BEGIN CERTIFICATE-----\nunterminated\n";
  }
  auto found = CaBundle(path).findBySubject({all.front().subject});
  std::remove(path.c_str());
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front(), all.front().der);

  EXPECT_FALSE(certificateIssuer(""));
  EXPECT_FALSE(certificateIssuer(all.front().der.substr(0, 40)));

  const CaBundle missing("/nonexistent/ca.pem");
  EXPECT_EQ(missing.check().error().message(),
            "open /nonexistent/ca.pem: no such file or directory");
  EXPECT_EQ(missing.findBySubject({"x"}).error().message(),
            "open /nonexistent/ca.pem: no such file or directory");
}

}  // namespace
}  // namespace ovra::http
