#include "http/ca_bundle.hpp"

#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace ovra::http {

namespace {

struct CaBundleEntry {
  std::string subject;     // DER of the subject name
  std::size_t offset = 0;  // where the certificate's PEM block starts in the file
};

std::string errnoText(int error) {
  std::string text = std::strerror(error);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// The file's bytes, mapped read-only for as long as the object lives: the reading touches the
// page cache's pages instead of copying the bundle (~220 KB) into fresh memory.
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

  const char* data() const { return static_cast<const char*>(data_); }
  std::size_t size() const { return size_; }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

struct FreeBio {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, FreeBio>;

struct FreeSequence {
  void operator()(ASN1_SEQUENCE_ANY* s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, FreeSequence>;

// One PEM block read by OpenSSL's PEM reader: its label and its decoded bytes.
struct PemBlock {
  std::string label;
  std::string der;
};

std::optional<PemBlock> readBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) return std::nullopt;
  PemBlock block{name, std::string(reinterpret_cast<const char*>(data),
                                   static_cast<std::size_t>(std::max(length, 0L)))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

bool isCertificateLabel(std::string_view label) {
  return label == PEM_STRING_X509 || label == PEM_STRING_X509_OLD ||
         label == PEM_STRING_X509_TRUSTED;
}

SequencePtr decodeSequence(const unsigned char* der, long length) {
  return SequencePtr(d2i_ASN1_SEQUENCE_ANY(nullptr, &der, length));
}

// The DER of a certificate's subject name (RFC 5280 section 4.1: Certificate ::= SEQUENCE {
// tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer, validity,
// subject, ... }, ... }), the elements taken apart by OpenSSL's DER decoder; nullopt when der
// does not have that shape.
std::optional<std::string> subjectOf(std::string_view der) {
  const auto certificate = decodeSequence(reinterpret_cast<const unsigned char*>(der.data()),
                                          static_cast<long>(der.size()));
  if (!certificate || sk_ASN1_TYPE_num(certificate.get()) < 1) return std::nullopt;
  const ASN1_TYPE* tbs = sk_ASN1_TYPE_value(certificate.get(), 0);
  if (tbs->type != V_ASN1_SEQUENCE) return std::nullopt;
  const auto fields = decodeSequence(tbs->value.sequence->data, tbs->value.sequence->length);
  if (!fields) return std::nullopt;
  // The explicitly tagged version is not a universal type: the generic decoder keeps it as
  // "other".
  const int first = sk_ASN1_TYPE_num(fields.get()) > 0 &&
                            sk_ASN1_TYPE_value(fields.get(), 0)->type == V_ASN1_OTHER
                        ? 1
                        : 0;
  if (sk_ASN1_TYPE_num(fields.get()) < first + 6) return std::nullopt;
  const ASN1_TYPE* subject = sk_ASN1_TYPE_value(fields.get(), first + 4);
  if (subject->type != V_ASN1_SEQUENCE) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(subject->value.sequence->data),
                     static_cast<std::size_t>(subject->value.sequence->length));
}

X509* decodeCertificate(const PemBlock& block) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  const auto length = static_cast<long>(block.der.size());
  // A trusted certificate carries OpenSSL's trust settings after the certificate.
  return block.label == PEM_STRING_X509_TRUSTED ? d2i_X509_AUX(nullptr, &p, length)
                                                : d2i_X509(nullptr, &p, length);
}

// OpenSSL's lookup callback: the bundle's certificates named name go into the lookup's store,
// and the store's first of that name into ret (without a reference of its own: the caller takes
// one, as with OpenSSL's own lookups).
int getBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                 X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  auto* bundle = static_cast<CaBundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (bundle == nullptr || store == nullptr) return 0;
  auto found = bundle->findBySubject(name);
  if (!found || found->empty()) return 0;
  for (X509* cert : *found) {
    X509_STORE_add_cert(store, cert);  // the store takes its own reference
    X509_free(cert);
  }
  // What goes back is the store's own certificate, which lives as long as the store. Handshakes
  // on other threads look the same issuer up at the same time: when another lookup added it
  // first, the store kept that one and the copy decoded here is gone already.
  int ok = 0;
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* kept =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = kept != nullptr ? X509_OBJECT_get0_X509(kept) : nullptr;
  if (cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1) {
    X509_free(cert);  // the store's reference keeps it
    ok = 1;
  }
  X509_STORE_unlock(store);
  return ok;
}

const X509_LOOKUP_METHOD* lookupMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("ovra CA bundle by subject");
    if (m != nullptr) X509_LOOKUP_meth_set_get_by_subject(m, getBySubject);
    return m;
  }();
  return method;
}

// What the certificate whose DER starts with der says of its subject: the subject's DER when der
// holds all of it; otherwise, when the certificate has the expected shape as far as der goes, how
// many bytes of it must be read to reach the subject's end (at least one more than der holds).
// Neither when der does not start like a certificate. The elements of the certificate and of its
// tbsCertificate (RFC 5280 section 4.1) are taken apart by OpenSSL's DER header decoder.
struct SubjectInPrefix {
  std::optional<std::string> subject;
  std::size_t needed = 0;
};

SubjectInPrefix subjectInPrefix(std::string_view der) {
  const auto* const start = reinterpret_cast<const unsigned char*>(der.data());
  const auto* const end = start + der.size();
  const unsigned char* p = start;
  long length = 0;
  SubjectInPrefix out;
  // One element's header at p; with whole, its contents must be in der too. A header that does
  // not decode leaves p where it was.
  const auto element = [&](int wantTag, int wantClass, bool whole) {
    const unsigned char* before = p;
    int tag = 0;
    int xclass = 0;
    const int info = ASN1_get_object(&p, &length, &tag, &xclass, end - p);
    if (p == before) {
      // Too few bytes for the header (at most six in a certificate that fits the file), or none.
      out.needed = end - before < 6 ? der.size() + 6 : 0;
      return false;
    }
    if ((info & 0x01) != 0 || tag != wantTag || xclass != wantClass) return false;
    if (whole && length > end - p) {
      out.needed = static_cast<std::size_t>(p - start) + static_cast<std::size_t>(length);
      return false;
    }
    return true;
  };
  if (!element(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, false)) return out;  // Certificate
  if (!element(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, false)) return out;  // tbsCertificate
  const unsigned char* field = p;
  if (element(0, V_ASN1_CONTEXT_SPECIFIC, true)) {  // [0] version, when present
    p += length;
  } else if (out.needed != 0) {
    return out;
  } else {
    p = field;
  }
  for (const int tag : {V_ASN1_INTEGER, V_ASN1_SEQUENCE, V_ASN1_SEQUENCE, V_ASN1_SEQUENCE}) {
    // serialNumber, signature, issuer, validity
    if (!element(tag, V_ASN1_UNIVERSAL, true)) return out;
    p += length;
  }
  field = p;
  if (!element(V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, true)) return out;
  out.subject.emplace(reinterpret_cast<const char*>(field),
                      static_cast<std::size_t>(p + length - field));
  return out;
}

// The subject of the certificate in the PEM block at text, from as few of its lines as hold the
// subject: a CA certificate's subject ends within its first few hundred bytes, and decoding the
// whole of every block of a system bundle (some 220 KB of base64) was most of what the first
// lookup cost. Each whole line of base64 is decoded by OpenSSL (EVP_DecodeBlock); a line that is
// not made of whole groups of four characters without padding (the last one, a header, other
// wrapping) ends the shortcut. nullopt when the lines before it do not hold the subject: the
// caller reads the block the long way.
std::optional<std::string> subjectFromFirstLines(std::string_view text) {
  // Enough for the subject of most certificates: one look at the DER then finds it, or says how
  // much more to read.
  constexpr std::size_t kFirstLook = 256;
  std::string der;
  der.reserve(2 * kFirstLook);
  std::size_t want = kFirstLook;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(at, eol - at);
    at = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.size() % 4 != 0 || line.find('=') != std::string_view::npos) break;
    const std::size_t size = der.size();
    der.resize(size + line.size() / 4 * 3);
    if (EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data() + size),
                        reinterpret_cast<const unsigned char*>(line.data()),
                        static_cast<int>(line.size())) != static_cast<int>(der.size() - size)) {
      return std::nullopt;
    }
    if (der.size() < want) continue;
    auto found = subjectInPrefix(der);
    if (found.subject) return std::move(found.subject);
    if (found.needed <= der.size()) return std::nullopt;
    want = found.needed;
  }
  // The lines ended before want: what they hold may still be enough.
  return subjectInPrefix(der).subject;
}

// The bytes of a PEM block's body: base64 and its padding (0), a line end (1), the other blanks
// that OpenSSL's decoder skips (2), anything else, which makes OpenSSL refuse the block (4).
constexpr std::array<unsigned char, 256> kBodyByte = [] {
  std::array<unsigned char, 256> table{};
  table.fill(4);
  for (const char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789+/="))
    table[static_cast<unsigned char>(c)] = 0;
  table['\n'] = 1;
  for (const char c : std::string_view(" \t\r"))
    table[static_cast<unsigned char>(c)] = 2;
  return table;
}();

struct BodyBytes {
  bool bad = false;        // a byte that base64 has not and OpenSSL's decoder does not skip
  std::size_t base64 = 0;  // base64 characters, padding included
};

// Every byte of a bundle (some 220 KB) passes here once: a table lookup and an OR per byte, and
// the line ends counted by memchr.
BodyBytes classify(std::string_view body) {
  unsigned seen = 0;
  for (const char c : body)
    seen |= kBodyByte[static_cast<unsigned char>(c)];
  if ((seen & 4U) != 0) return {true, 0};
  std::size_t blanks = 0;
  if ((seen & 2U) != 0) {
    blanks = static_cast<std::size_t>(std::count_if(body.begin(), body.end(), [](char c) {
      return kBodyByte[static_cast<unsigned char>(c)] != 0;
    }));
  } else {
    for (const char *p = body.data(), *end = body.data() + body.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) !=
         nullptr;
         ++p)
      ++blanks;
  }
  return {false, body.size() - blanks};
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmedRight(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  return line;
}

// The line number (from 1) of the byte at offset, for an error: counted only then.
std::size_t lineAt(std::string_view text, std::size_t offset) {
  return 1 + static_cast<std::size_t>(std::count(
                 text.begin(),
                 text.begin() + static_cast<std::ptrdiff_t>(std::min(offset, text.size())), '\n'));
}

std::unexpected<Error> refused(std::string_view text, std::size_t offset, std::string_view what) {
  return fail("line " + std::to_string(lineAt(text, offset)) + ": " + std::string(what));
}

// The subject names of a PEM file's certificates, with where each block starts, once the file
// as a whole is one that OpenSSL loads. OpenSSL refuses a CA file (and curl with it) when any of
// its PEM blocks is broken: a BEGIN line without its END line, an END line of another label, a
// byte that is not base64 inside a block, data after the padding. The blocks' framing is checked
// here as OpenSSL's PEM reader checks it, in one pass, so that the lookup serves no file that
// OpenSSL would not (reading every block with that reader costs about as much as a handshake).
// A certificate block must also hold as many bytes as its DER header says (checked by OpenSSL's
// header decoder), which catches a block cut short; what lies inside is decoded, and judged, by
// OpenSSL when a chain needs that certificate.
//
// Blocks are found as OpenSSL's PEM reader finds them (a line that starts with "-----BEGIN "
// and ends with "-----"; other lines outside blocks are skipped); the subject comes from a
// block's first lines, or, for a block laid out otherwise, from the whole block read by that
// reader; a block that is not a certificate is left out. The index only says which blocks to
// decode: what a lookup returns is decoded from the block by OpenSSL and its subject compared by
// OpenSSL.
Result<std::vector<CaBundleEntry>> indexSubjects(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  std::vector<CaBundleEntry> entries;
  ERR_set_mark();
  const auto refuse = [&](std::size_t offset, std::string_view what) {
    ERR_pop_to_mark();
    return refused(text, offset, what);
  };
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at)) {
    const std::size_t beginAt = at;
    std::size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view beginLine = trimmedRight(text.substr(at, eol - at));
    at = eol;
    if ((beginAt > 0 && text[beginAt - 1] != '\n') ||
        beginLine.size() < kBegin.size() + kDashes.size() || !beginLine.ends_with(kDashes)) {
      continue;  // not a BEGIN line: text between blocks
    }
    const std::string_view label =
        beginLine.substr(kBegin.size(), beginLine.size() - kBegin.size() - kDashes.size());
    // The body runs to the next line that starts with dashes, which must be the END line.
    const std::size_t bodyAt = std::min(eol + 1, text.size());
    const std::size_t dashes = text.find("\n-----", eol);
    if (dashes == std::string_view::npos) {
      return refuse(beginAt, "the " + std::string(label) + " block has no END line");
    }
    std::size_t endEol = text.find('\n', dashes + 1);
    if (endEol == std::string_view::npos) endEol = text.size();
    const std::string_view endLine = trimmedRight(text.substr(dashes + 1, endEol - dashes - 1));
    if (!endLine.starts_with(kEnd)) {
      return refuse(dashes + 1, "the block that begins at line " +
                                    std::to_string(lineAt(text, beginAt)) +
                                    " has no END line before this one");
    }
    if (endLine.substr(kEnd.size()) != std::string(label) + std::string(kDashes)) {
      return refuse(dashes + 1, "the END line does not match the BEGIN line at line " +
                                    std::to_string(lineAt(text, beginAt)));
    }
    at = endEol;
    std::string_view body = text.substr(bodyAt, dashes + 1 - bodyAt);
    // Header lines ("Proc-Type: ...") may open a block; OpenSSL reads them before the data.
    while (!body.empty()) {
      const std::size_t lineEnd = body.find('\n');
      const std::string_view line = body.substr(0, lineEnd);
      if (line.find(':') == std::string_view::npos) break;
      body.remove_prefix(lineEnd == std::string_view::npos ? body.size() : lineEnd + 1);
    }
    const BodyBytes bytes = classify(body);
    if (bytes.bad)
      return refuse(bodyAt, "a byte that is not base64 in the " + std::string(label) + " block");
    // Padding ends the data.
    const std::size_t pad = body.find('=');
    std::size_t padding = 0;
    if (pad != std::string_view::npos) {
      for (std::size_t i = pad; i < body.size(); ++i) {
        if (body[i] == '=') {
          ++padding;
        } else if (!isBlank(body[i])) {
          return refuse(bodyAt + pad, "base64 after its padding");
        }
      }
    }
    if (!isCertificateLabel(label)) continue;
    const std::size_t chars = bytes.base64;
    if (chars % 4 != 0 || chars / 4 * 3 <= padding) {
      return refuse(beginAt, "the certificate's base64 does not end on a whole group");
    }
    const std::size_t derSize = chars / 4 * 3 - padding;
    auto subject = subjectFromFirstLines(body);
    if (!subject) {
      BioPtr bio(BIO_new_mem_buf(text.data() + beginAt, static_cast<int>(text.size() - beginAt)));
      const auto read = bio ? readBlock(bio.get()) : std::nullopt;
      if (!read) return refuse(beginAt, "the certificate block does not decode");
      subject = subjectOf(read->der);
    }
    if (!subject) return refuse(beginAt, "the certificate block holds no certificate");
    // The DER header of the whole certificate, from the block's first bytes: the certificate
    // must fill the block (a trusted certificate carries OpenSSL's trust settings after it).
    std::array<unsigned char, 6> head{};
    const std::string_view first = body.substr(0, 8);
    if (first.size() == 8 && classify(first).base64 == 8 &&
        EVP_DecodeBlock(head.data(), reinterpret_cast<const unsigned char*>(first.data()), 8) ==
            6) {
      const unsigned char* p = head.data();
      long length = 0;
      int tag = 0;
      int xclass = 0;
      const int info = ASN1_get_object(&p, &length, &tag, &xclass, static_cast<long>(head.size()));
      const std::size_t whole = static_cast<std::size_t>(p - head.data()) +
                                static_cast<std::size_t>(std::max(length, 0L));
      const bool fits = label == PEM_STRING_X509_TRUSTED ? whole <= derSize : whole == derSize;
      if (p == head.data() || (info & 0x01) != 0 || !fits)
        return refuse(beginAt, "the certificate block is cut short");
    }
    entries.push_back({std::move(*subject), beginAt});
  }
  ERR_pop_to_mark();
  return entries;
}

}  // namespace

struct CaBundle::Index {
  std::once_flag built;
  std::vector<CaBundleEntry> entries;
  std::optional<Error> error;
};

CaBundle::CaBundle(std::string path) : path_(std::move(path)), index_(std::make_unique<Index>()) {}

CaBundle::~CaBundle() = default;

Status CaBundle::load() {
  std::call_once(index_->built, [this] {
    auto file = MappedFile::open(path_);
    if (!file) {
      index_->error = file.error();
      return;
    }
    auto entries = indexSubjects(std::string_view(file->data(), file->size()));
    if (!entries) {
      index_->error = entries.error();
      return;
    }
    index_->entries = std::move(*entries);
  });
  if (index_->error) return fail(*index_->error);
  return {};
}

Status CaBundle::attachTo(X509_STORE* store) {
  const X509_LOOKUP_METHOD* method = lookupMethod();
  if (method == nullptr) return fail("tls: cannot make the CA bundle lookup");
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, const_cast<X509_LOOKUP_METHOD*>(method));
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, this) != 1) {
    return fail("tls: cannot add the CA bundle lookup");
  }
  return {};
}

Result<std::vector<X509*>> CaBundle::findBySubject(const X509_NAME* name) {
  const unsigned char* wantedDer = nullptr;
  std::size_t wantedSize = 0;
  if (X509_NAME_get0_der(const_cast<X509_NAME*>(name), &wantedDer, &wantedSize) != 1) {
    return fail("cannot encode a certificate name");
  }
  const std::string_view wanted(reinterpret_cast<const char*>(wantedDer), wantedSize);

  if (auto loaded = load(); !loaded) return fail(loaded.error());

  std::vector<X509*> found;
  std::optional<MappedFile> file;
  for (const auto& entry : index_->entries) {
    if (entry.subject != wanted) continue;
    if (!file) {
      auto opened = MappedFile::open(path_);
      if (!opened) return fail(opened.error());
      file.emplace(std::move(*opened));
    }
    if (entry.offset >= file->size()) continue;  // the file changed since
    BioPtr bio(BIO_new_mem_buf(file->data() + entry.offset,
                               static_cast<int>(file->size() - entry.offset)));
    const auto block = bio ? readBlock(bio.get()) : std::nullopt;
    if (!block || !isCertificateLabel(block->label)) continue;
    X509* cert = decodeCertificate(*block);
    if (cert == nullptr) continue;
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) != 0) {
      X509_free(cert);
      continue;
    }
    found.push_back(cert);
  }
  ERR_clear_error();
  return found;
}

}  // namespace ovra::http
