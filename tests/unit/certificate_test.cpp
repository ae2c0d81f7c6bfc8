// What vorn shows of an engine's certificate before trusting it, and how a
// fingerprint given on the command line is read.
#include <gtest/gtest.h>

#include <string>

#include "api/certificate.hpp"

namespace vorn::api {
namespace {

// A self-signed certificate made with the openssl command for this test;
// `openssl x509 -fingerprint -sha256` gives kFixtureFingerprint.
const char* const kFixturePEM =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIB+TCCAZ+gAwIBAgIUXdnAYhuC3XWmyxW6NJ/+y61P7wcwCgYIKoZIzj0EAwIw\n"
    "MzEUMBIGA1UECgwLRXhhbXBsZSBMYWIxGzAZBgNVBAMMEmVuZ2luZS5sYWIuZXhh\n"
    "bXBsZTAeFw0yNjEyMTcxMTAzMzZaFw0zNjEyMTQxMTAzMzZaMDMxFDASBgNVBAoM\n"
    "C0V4YW1wbGUgTGFiMRswGQYDVQQDDBJlbmdpbmUubGFiLmV4YW1wbGUwWTATBgcq\n"
    "hkjOPQIBBggqhkjOPQMBBwNCAAQbyqgDeLU4vAsggXJx7i9yWbqNN82a1Eo8WSgf\n"
    "NWbj4x5ZVkd7SZG6fVqEseyBxepRdn+LDcGhx61wfbX27hOto4GQMIGNMB0GA1Ud\n"
    "DgQWBBRdMIRg96sR1md7FOJXlp4KS/f5ZDAfBgNVHSMEGDAWgBRdMIRg96sR1md7\n"
    "FOJXlp4KS/f5ZDAPBgNVHRMBAf8EBTADAQH/MDoGA1UdEQQzMDGCEmVuZ2luZS5s\n"
    "YWIuZXhhbXBsZYIDbGFihwTAAAIHhxAgAQ24AAAAAAAAAAAAAAAHMAoGCCqGSM49\n"
    "BAMCA0gAMEUCICtKl1cTPm/hu3GOstN4aIvBPx7jk97L6XhtbiE/U1MAAiEAvdXg\n"
    "O0ZSaQ2Wy3x8jw7eXgqgiJ7E/5UW+74jhCMxduE=\n"
    "-----END CERTIFICATE-----\n";
const char* const kFixtureFingerprint =
    "08:ED:24:C0:F5:16:12:76:7E:C6:2F:C4:18:7D:97:93:3E:F6:21:F8:C3:91:2B:CD:32:4B:9C:38:54:6B:56:C3";

// The certificate is self-signed, so issuer and subject are the same text. DNS names and IP
// addresses share one list, names first here, with the IPv6 address in its short form.
TEST(Certificate, DescribesWhatItSays) {
  const std::string der = CertificateDER(kFixturePEM);
  ASSERT_FALSE(der.empty());
  auto info = DescribeCertificate(der);
  ASSERT_TRUE(info.Ok()) << info.Err().Text();
  EXPECT_EQ(info->Subject, "CN=engine.lab.example, O=Example Lab");
  EXPECT_EQ(info->Issuer, "CN=engine.lab.example, O=Example Lab");
  EXPECT_EQ(info->Names, (std::vector<std::string>{"engine.lab.example", "lab", "192.0.2.7", "2001:db8::7"}));
  // Both ends are Unix seconds; they lie 315360000 apart, which is 3650 days of 86400.
  EXPECT_EQ(info->NotBefore, 1797505416);  // 2026-12-17 11:03:36 UTC
  EXPECT_EQ(info->NotAfter, 2112865416);   // 2036-12-14 11:03:36 UTC
  EXPECT_EQ(info->Fingerprint, kFixtureFingerprint);
}

// PEM to DER and back must give the same bytes, including the line width and the last newline,
// because the result is compared as plain text.
TEST(Certificate, PinnedAsPresentedAndReadBackTheSame) {
  const std::string der = CertificateDER(kFixturePEM);
  auto pem = CertificatePEM(der);
  ASSERT_TRUE(pem.Ok()) << pem.Err().Text();
  EXPECT_EQ(*pem, kFixturePEM);
  EXPECT_EQ(CertificateDER(*pem), der);
}

// The four inputs are empty, plain text, one byte short and one byte too long. The last matters
// because a DER reader can stop at the end of the certificate and leave the rest unnoticed. It is
// built with std::string(1, '\0') since appending the literal "\0" would add nothing.
TEST(Certificate, WhatDoesNotParseIsRefused) {
  const std::string der = CertificateDER(kFixturePEM);
  for (const std::string& bad :
       {std::string(), std::string("not a certificate"), der.substr(0, der.size() - 1), der + std::string(1, '\0')}) {
    // Failures print the size, as the bytes themselves are mostly unprintable.
    EXPECT_FALSE(DescribeCertificate(bad).Ok()) << bad.size();
    EXPECT_FALSE(CertificatePEM(bad).Ok()) << bad.size();
  }
  // PEM markers alone aren't enough: contents that are no certificate give empty text, the same
  // answer as for text without PEM.
  EXPECT_EQ(CertificateDER("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n"), "");
  EXPECT_EQ(CertificateDER("no PEM at all"), "");
}

TEST(Certificate, FingerprintsAsGiven) {
  // This is the parsed form: lower case, without prefix or colons. All accepted spellings must
  // come out as these 64 digits.
  const std::string digits = "08ed24c0f51612767ec62fc4187d97933ef621f8c3912bcd324b9c38546b56c3";
  struct Case {
    std::string given;
    bool ok;
  };
  const Case cases[] = {
      {std::string("SHA256:") + kFixtureFingerprint, true},
      {kFixtureFingerprint, true},
      {"sha256:" + digits, true},
      {"Sha256:08ED24C0f51612767ec62fc4187d97933ef621f8c3912bcd324b9c38546b56c3", true},
      {"SHA256:" + digits.substr(2), false},        // too short
      {"SHA256:" + digits + "00", false},           // too long
      {"SHA256:" + digits.substr(1) + "g", false},  // not hex
      {"SHA1:" + digits, false},                    // another digest
      {"SHA256: " + digits, false},                 // a blank
      {"", false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseFingerprint(c.given);
    EXPECT_EQ(parsed.Ok(), c.ok) << c.given;
    if (parsed.Ok()) {
      EXPECT_EQ(*parsed, digits) << c.given;
    }
  }
  EXPECT_EQ(ParseFingerprint("SHA256:abc").Err().Text(),
            "\"SHA256:abc\" is not a SHA-256 fingerprint - give SHA256: and its 64 hex digits, as vorn shows them");
}

TEST(Certificate, FingerprintMatchesOnlyItsOwnCertificate) {
  const std::string der = CertificateDER(kFixturePEM);
  EXPECT_TRUE(FingerprintMatches(std::string("SHA256:") + kFixtureFingerprint, der));
  std::string other = std::string("SHA256:") + kFixtureFingerprint;
  // The fingerprint ends in 3, so this changes just its last hex digit; a comparison that stopped
  // early would miss it.
  other.back() = '4';
  EXPECT_FALSE(FingerprintMatches(other, der));
  // A fingerprint that can't be read is a plain mismatch here; the caller gets no separate error.
  EXPECT_FALSE(FingerprintMatches("garbage", der));
}

}  // namespace
}  // namespace vorn::api
