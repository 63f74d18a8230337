#include "http/ca_bundle.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ovra::http {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// Decoded bytes that hold a certificate's names in most cases: the names follow the version,
// serial number and signature algorithm and are some hundred bytes each. Where they do not
// fit, the whole block is decoded.
constexpr std::size_t kPrefixBytes = 512;

struct Tlv {
  unsigned char tag = 0;
  std::size_t header = 0;  // tag and length bytes
  std::size_t length = 0;  // content bytes
};

// The DER tag and length at data[pos]; nullopt past the end of data or for a length form DER
// does not allow (indefinite, or more than four length bytes).
std::optional<Tlv> readTlv(std::string_view data, std::size_t pos) {
  if (pos + 2 > data.size()) return std::nullopt;
  Tlv tlv;
  tlv.tag = static_cast<unsigned char>(data[pos]);
  const auto first = static_cast<unsigned char>(data[pos + 1]);
  if (first < 0x80) {
    tlv.header = 2;
    tlv.length = first;
    return tlv;
  }
  const std::size_t count = first & 0x7f;
  if (count == 0 || count > 4 || pos + 2 + count > data.size()) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i)
    length = (length << 8) | static_cast<unsigned char>(data[pos + 2 + i]);
  tlv.header = 2 + count;
  tlv.length = length;
  return tlv;
}

struct Names {
  std::string_view issuer;
  std::string_view subject;
};

// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
// signature, issuer, validity, subject, ... }, ... }. der may be the start of a certificate
// only: every element up to the subject must lie within it.
std::optional<Names> readNames(std::string_view der) {
  constexpr unsigned char kSequence = 0x30;
  const auto certificate = readTlv(der, 0);
  if (!certificate || certificate->tag != kSequence) return std::nullopt;
  std::size_t pos = certificate->header;
  const auto tbs = readTlv(der, pos);
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  pos += tbs->header;
  // The whole element at pos, which must be complete within der.
  const auto element = [&](std::optional<unsigned char> tag) -> std::optional<std::string_view> {
    const auto tlv = readTlv(der, pos);
    if (!tlv || (tag && tlv->tag != *tag)) return std::nullopt;
    const std::size_t size = tlv->header + tlv->length;
    if (size > der.size() - pos) return std::nullopt;
    const auto out = der.substr(pos, size);
    pos += size;
    return out;
  };
  if (const auto next = readTlv(der, pos); next && next->tag == 0xa0) {
    if (!element(0xa0)) return std::nullopt;  // version
  }
  if (!element(0x02) || !element(kSequence)) return std::nullopt;  // serial, signature
  const auto issuer = element(kSequence);
  if (!issuer || !element(kSequence)) return std::nullopt;  // validity
  const auto subject = element(kSequence);
  if (!subject) return std::nullopt;
  return Names{*issuer, *subject};
}

constexpr std::array<signed char, 256> kBase64 = [] {
  std::array<signed char, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return table;
}();

// Decodes the base64 text of a PEM block (line breaks and blanks skipped) until at least
// limit bytes are out or the text ends; false on a character outside the alphabet. Whole
// groups of four characters take the fast path; PEM's line breaks fall between groups.
bool decodeBase64(std::string_view text, std::size_t limit, std::string& out) {
  const auto value = [](char ch) { return kBase64[static_cast<unsigned char>(ch)]; };
  out.resize(std::min(limit, text.size()) + 3);
  char* const start = out.data();
  char* at = start;
  char* const stop = start + std::min(limit, text.size());
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t i = 0;
  while (i < n && at < stop) {
    if (count == 0 && i + 4 <= n) {
      const int a = value(p[i]), b = value(p[i + 1]), c = value(p[i + 2]), d = value(p[i + 3]);
      if ((a | b | c | d) >= 0) {
        const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        at[0] = static_cast<char>(v >> 16);
        at[1] = static_cast<char>(v >> 8);
        at[2] = static_cast<char>(v);
        at += 3;
        i += 4;
        continue;
      }
    }
    const char ch = p[i++];
    const int v = value(ch);
    if (v < 0) {
      if (ch == '\n' || ch == '\r' || ch == ' ' || ch == '\t') continue;
      if (ch == '=') break;
      return false;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      at[0] = static_cast<char>(bits >> 16);
      at[1] = static_cast<char>(bits >> 8);
      at[2] = static_cast<char>(bits);
      at += 3;
      bits = 0;
      count = 0;
    }
  }
  if (count == 3) {
    *at++ = static_cast<char>(bits >> 10);
    *at++ = static_cast<char>(bits >> 2);
  } else if (count == 2) {
    *at++ = static_cast<char>(bits >> 4);
  }
  out.resize(static_cast<std::size_t>(at - start));
  return true;
}

std::string errnoText(int error) {
  std::string text = std::strerror(error);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The file's bytes, mapped read-only: a search touches the page cache's pages instead of
// copying the bundle (~220 KB) into fresh memory.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return fail("stat " + path + ": " + errnoText(error));
    }
    MappedFile file;
    file.size_ = static_cast<std::size_t>(st.st_size);
    if (file.size_ > 0) {
      void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data == MAP_FAILED) {
        const int error = errno;
        ::close(fd);
        return fail("mmap " + path + ": " + errnoText(error));
      }
      file.data_ = data;
    }
    ::close(fd);
    return file;
  }

  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  std::string_view text() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

std::optional<std::string_view> certificateIssuer(std::string_view der) {
  const auto names = readNames(der);
  if (!names) return std::nullopt;
  return names->issuer;
}

std::optional<std::string_view> certificateSubject(std::string_view der) {
  const auto names = readNames(der);
  if (!names) return std::nullopt;
  return names->subject;
}

Status CaBundle::check() const {
  if (::access(path_.c_str(), R_OK) != 0) return fail("open " + path_ + ": " + errnoText(errno));
  return {};
}

Result<std::vector<std::string>> CaBundle::findBySubject(
    const std::vector<std::string_view>& names) const {
  auto file = MappedFile::open(path_);
  if (!file) return fail(file.error());
  std::vector<std::string> found;
  if (names.empty()) return found;
  const std::string_view text = file->text();
  std::string der;
  std::size_t pos = 0;
  while (true) {
    const auto begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    const auto bodyStart = begin + kBegin.size();
    const auto end = text.find(kEnd, bodyStart);
    if (end == std::string_view::npos) break;
    pos = end + kEnd.size();
    const std::string_view body = text.substr(bodyStart, end - bodyStart);
    if (!decodeBase64(body, kPrefixBytes, der)) continue;
    auto certNames = readNames(der);
    if (!certNames && der.size() >= kPrefixBytes) {
      // Names longer than usual: decode the whole block.
      if (!decodeBase64(body, body.size(), der)) continue;
      certNames = readNames(der);
    }
    if (!certNames) continue;
    const bool wanted = std::ranges::find(names, certNames->subject) != names.end();
    if (!wanted) continue;
    if (!decodeBase64(body, body.size(), der)) continue;
    found.push_back(der);
  }
  return found;
}

}  // namespace ovra::http
