/*
 * Reads X.509 certificates with OpenSSL, converts them between DER and PEM, and makes and compares
 * their SHA-256 fingerprints. Describing a certificate and both conversions go through one strict
 * parse, while fingerprints are taken over the raw bytes without parsing. OpenSSL keeps its errors
 * in a queue per thread, so the code clears it after parsing and after failed calls, lest a later
 * OpenSSL call on that thread be blamed for them.
 */
#include "api/certificate.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "core/text.hpp"

namespace vorn::api {

namespace {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

void freeNames(GENERAL_NAMES* names) {
  GENERAL_NAMES_free(names);
}
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES, freeNames>>;

// The certificate when the bytes are exactly one DER certificate.
X509Ptr parse(std::string_view der) {
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  // d2i_X509 moves p past what it read, so the comparison below also refuses a valid certificate
  // with bytes left over after it.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!cert || p != start + der.size()) return nullptr;
  return cert;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  // The pointer is into the BIO's own memory, so the text is copied out before the caller frees
  // the BIO.
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// A name on one line, most specific part first: "CN=engine, O=Example".
std::string nameText(const X509_NAME* name) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b) return {};
  // The separator is a small number within the flags, not a bit of its own, so the old one must be
  // masked out first: comma-plus (1) or'ed with the spaced form (2) would give 3, the semicolon
  // style. Without ESC_MSB, non-ASCII letters are not escaped.
  const unsigned long flags = (XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC;
  X509_NAME_print_ex(b.get(), name, 0, flags);
  return bioText(b.get());
}

// Seconds since 1970 of a certificate time; 0 when it does not read.
long long seconds(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // Certificate times are UTC; mktime would shift them by the local time zone.
  return static_cast<long long>(timegm(&tm));
}

std::vector<std::string> altNames(X509* cert) {
  std::vector<std::string> out;
  // Null when the extension is absent or does not decode; both give an empty list.
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_DNS) {
      const ASN1_IA5STRING* s = n->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      const int len = ASN1_STRING_length(s);
      char buf[INET6_ADDRSTRLEN] = {};
      const int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
      if (family && inet_ntop(family, ASN1_STRING_get0_data(s), buf, sizeof buf)) out.emplace_back(buf);
    }
  }
  return out;
}

// Knows lower case only; ParseFingerprint lowers its text before asking.
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

Result<CertificateInfo> DescribeCertificate(std::string_view der) {
  X509Ptr cert = parse(der);
  if (!cert) return Error::New("the certificate does not parse");
  CertificateInfo info;
  info.Subject = nameText(X509_get_subject_name(cert.get()));
  info.Issuer = nameText(X509_get_issuer_name(cert.get()));
  info.Names = altNames(cert.get());
  info.NotBefore = seconds(X509_get0_notBefore(cert.get()));
  info.NotAfter = seconds(X509_get0_notAfter(cert.get()));
  info.Fingerprint = Fingerprint(der);
  return info;
}

// Gives an empty string when hashing fails, which ParseFingerprint then refuses for want of
// digits.
std::string Fingerprint(std::string_view der) {
  static constexpr char hex[] = "0123456789ABCDEF";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  std::string out;
  // Two digits and a colon per byte, less the first colon: 32 bytes make 95 characters.
  out.reserve(len * 3);
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out.push_back(':');
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string CertificateDER(const std::string& pem) {
  if (pem.empty()) return {};
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return {};
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  std::string out;
  // Reads the first block only, whatever its label; the parse below decides whether it is a
  // certificate. A file that starts with a key therefore gives an empty result, even if a
  // certificate follows.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    std::string_view der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    if (parse(der)) out.assign(der);
  }
  // OpenSSL allocated these three, so they go back through its own free, which accepts the nulls
  // left by a failed read.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  return out;
}

Result<std::string> CertificatePEM(std::string_view der) {
  X509Ptr cert = parse(der);
  if (!cert) return Error::New("the certificate does not parse");
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), cert.get()) != 1) {
    ERR_clear_error();
    return Error::New("cannot write the certificate as PEM");
  }
  std::string pem = bioText(b.get());
  // What is pinned must be exactly what was presented, byte for byte.
  if (CertificateDER(pem) != der) return Error::New("the certificate does not read back as it was presented");
  return pem;
}

Result<std::string> ParseFingerprint(std::string_view text) {
  std::string_view rest = text;
  // The prefix has to go before the digits are read, as its S would end the loop as not hex.
  if (rest.size() >= 7 && EqualFold(rest.substr(0, 7), "SHA256:")) rest.remove_prefix(7);
  std::string digits;
  bool hex = true;
  for (char c : ToLower(rest)) {
    if (c == ':') continue;
    if (!isHex(c)) {
      hex = false;
      break;
    }
    digits.push_back(c);
  }
  // 32 bytes are 64 digits; the 95 characters Fingerprint writes come down to this once their 31
  // colons are skipped.
  if (!hex || digits.size() != 64) {
    return Error::Format("{} is not a SHA-256 fingerprint - give SHA256: and its 64 hex digits, as vorn shows them",
                         Quote(text));
  }
  return digits;
}

// Both sides pass through ParseFingerprint, so case and colons cannot make them differ. Each must
// succeed, so two failures do not count as a match.
bool FingerprintMatches(std::string_view fingerprint, std::string_view der) {
  Result<std::string> want = ParseFingerprint(fingerprint);
  Result<std::string> have = ParseFingerprint(Fingerprint(der));
  return want.Ok() && have.Ok() && *want == *have;
}

}  // namespace vorn::api
