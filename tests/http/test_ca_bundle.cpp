#include "http/ca_bundle.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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
  ASSERT_TRUE(bundle.load());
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

// What OpenSSL says of a CA file as a whole: whether X509_STORE_load_file (what curl and
// `openssl verify -CAfile` load a bundle with) takes it.
bool openSslLoads(const std::string& path) {
  X509_STORE* store = X509_STORE_new();
  const bool ok = X509_STORE_load_file(store, path.c_str()) == 1;
  X509_STORE_free(store);
  ERR_clear_error();
  return ok;
}

// A bundle is refused exactly when OpenSSL refuses it; one it takes serves its certificates,
// whatever else is in it.
TEST(CaBundle, RefusesTheFilesOpenSslRefusesAndServesTheOthers) {
  const auto all = readWithOpenSsl(kSystemBundle);
  if (all.size() < 2) GTEST_SKIP() << "no system CA bundle at " << kSystemBundle;
  const std::string two = rewrapped({}, 64, "\n") + [&] {
    std::vector<X509Ptr> firstTwo;
    for (std::size_t i = 0; i < 2; ++i)
      firstTwo.emplace_back(X509_dup(all[i].get()));
    return rewrapped(firstTwo, 64, "\n");
  }();
  const std::string lastLine = "-----END CERTIFICATE-----\n";
  // The first certificate without the base64 line before its END line.
  const std::string cutShort = [&] {
    std::string text = two;
    const std::size_t end = text.find(lastLine);
    const std::size_t lineStart = text.rfind('\n', end - 2) + 1;
    return text.erase(lineStart, end - lineStart);
  }();
  const struct {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"text around the blocks, a key's block, CRLF",
       "# comment\n-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\nbetween\r\n" + two,
       true},
      {"a first block without its END line", "-----BEGIN CERTIFICATE-----\nMIIB\n" + two, false},
      {"a block that is not base64",
       "-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n" + two, false},
      {"a certificate block that holds no certificate",
       two + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
      {"an END line of another label",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509 CRL-----\n" + two, false},
      {"a last block without its END line", two + "-----BEGIN CERTIFICATE-----\nMIIB\n", false},
      {"a certificate cut short", cutShort, false},
      {"base64 after the padding",
       "-----BEGIN PUBLIC KEY-----\nAA==\nAAAA\n-----END PUBLIC KEY-----\n" + two, false},
  };
  const std::string path = ::testing::TempDir() + "/ovra-ca-bundle-verdict.pem";
  for (const auto& c : cases) {
    {
      std::ofstream out(path, std::ios::binary);
      out << c.text;
    }
    ASSERT_EQ(openSslLoads(path), c.loads) << c.name << ": the case is not what OpenSSL says";
    CaBundle bundle(path);
    const auto loaded = bundle.load();
    EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
    if (!c.loads) {
      EXPECT_FALSE(bundle.findBySubject(X509_get_subject_name(all[1].get()))) << c.name;
      continue;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      auto found = bundle.findBySubject(X509_get_subject_name(all[i].get()));
      ASSERT_TRUE(found) << c.name << ": " << found.error().message();
      EXPECT_EQ(ders(*found), std::vector<std::string>{der(all[i].get())}) << c.name;
    }
  }
  {
    std::ofstream out(path, std::ios::binary);
    out << "-----BEGIN CERTIFICATE-----\nMIIB\n" << two;
  }
  EXPECT_EQ(CaBundle(path).load().error().message(),
            "line 3: the block that begins at line 1 has no END line before this one");
  std::remove(path.c_str());

  CaBundle missing("/nonexistent/ca.pem");
  EXPECT_EQ(missing.load().error().message(),
            "open /nonexistent/ca.pem: no such file or directory");
  EXPECT_EQ(missing.findBySubject(X509_get_subject_name(all[0].get())).error().message(),
            "open /nonexistent/ca.pem: no such file or directory");
}

// Handshakes on several threads look the same root up in one store at once: each verification
// must get the store's certificate, alive and trusted, whichever lookup added it.
TEST(CaBundle, ConcurrentLookupsOfOneRootAllVerify) {
#if defined(__SANITIZE_THREAD__)
  // The OpenSSL archive is not built with TSan: under it, this test reports a race inside
  // OpenSSL's verification (a name written while the store's lock is held, compared by another
  // verification) that the uninstrumented library's own synchronisation may well order. ASan and
  // the plain build run it.
  GTEST_SKIP() << "OpenSSL is not instrumented for TSan";
#endif
  const auto all = readWithOpenSsl(kSystemBundle);
  if (all.empty()) GTEST_SKIP() << "no system CA bundle at " << kSystemBundle;
  CaBundle bundle(kSystemBundle);
  ASSERT_TRUE(bundle.load());
  X509* root = all.front().get();
  for (int round = 0; round < 20; ++round) {
    X509_STORE* store = X509_STORE_new();
    ASSERT_TRUE(bundle.attachTo(store));
    std::atomic<int> verified = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        if (X509_STORE_CTX_init(ctx, store, root, nullptr) == 1 && X509_verify_cert(ctx) == 1)
          ++verified;
        X509_STORE_CTX_free(ctx);
      });
    }
    for (auto& thread : threads)
      thread.join();
    X509_STORE_free(store);
    EXPECT_EQ(verified.load(), 6) << "round " << round;
  }
}

}  // namespace
}  // namespace ovra::http
