/*
 * Checks version texts, signed checksum lists, engine files on disk and downloads from a server on
 * the loopback address. Lists are signed at run time with the private key at
 * VORN_TEST_RELEASE_KEY, so a test can sign one correctly and then change, cut or remove a piece
 * to reach a given error. ReleaseFile lays such files out in a temporary directory for CheckFile,
 * while LoopbackDownloads serves them from its own thread and records the paths asked for. On both
 * routes a bad signature is reported before the engine's digest matters.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "release/release.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn::release;

namespace {

// Gives the caller ownership of the private key, or an empty pointer when the file does not open
// or does not parse.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> testKey() {
  FILE* f = std::fopen(VORN_TEST_RELEASE_KEY, "r");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  return {k, EVP_PKEY_free};
}

// The raw Ed25519 signature of `data` with the key this build's programs trust.
std::string sign(const std::string& data) {
  auto key = testKey();
  EXPECT_TRUE(key) << "no test key at " << VORN_TEST_RELEASE_KEY;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // An Ed25519 signature is 64 bytes. EVP_DigestSign takes the room available in len and replaces
  // it with the length written.
  std::string sig(64, '\0');
  size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing; OpenSSL also wants the whole message
  // in one call for it, not in updates.
  EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get());
  EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  sig.resize(len);
  return sig;
}

std::string publicPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), key);
  // Points into memory the BIO owns, so the text is copied into the returned string before the BIO
  // is freed.
  char* p = nullptr;
  long n = BIO_get_mem_data(bio.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string base64(const std::string& s) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock writes.
  // A 64-byte signature needs 4 * 22 = 88 characters and so 89 bytes of room; the returned count
  // leaves out the NUL, and the resize drops it.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The whole text must fit: v, three numbers, and optionally a count and g with lower-case hex
// digits. Half of that ending, a trailing blank or a newline makes it no version.
TEST(ReleaseVersion, IsVersion) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"v0.7.6", true},    {"v0.7.6-1-gb42dca8", true},  {"v10.20.30", true}, {"0.7.6", false},    {"v0.7", false},
      {"v0.7.6-1", false}, {"v0.7.6-1-gB42DCA8", false}, {"v0.7.6 ", false},  {"v0.7.6\n", false}, {"", false},
      {"V0.7.6", false},   {"v0.7.6-x-gabc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsVersion(c.text), c.want) << c.text;
}

// A /latest answer of a few hundred kilobytes once overflowed the stack of
// the pattern matcher; it is read like any other text.
TEST(ReleaseVersion, LongTextsAreRead) {
  const std::string digits(300000, '7');
  // IsVersion judges the form alone, so a number too large to compare still passes here, while
  // Newer below refuses it.
  EXPECT_TRUE(IsVersion("v" + digits + ".2.3"));
  EXPECT_TRUE(IsVersion("v1.2.3-4-g" + std::string(300000, 'a')));
  EXPECT_FALSE(IsVersion("v" + digits + ".2.3x"));
  EXPECT_FALSE(Newer("v" + digits + ".0.0", "v1.0.0"));  // too large a number
}

// Parts compare as numbers, so 10 is above 9. The count after the three numbers places a build
// after its release and before the next: v1.2.3-5 is newer than v1.2.3 and older than v1.2.4. The
// hash gives no order, so two builds with the same count are not newer than each other. If either
// text is not a version, the answer is false.
TEST(ReleaseVersion, Newer) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"v1.2.10", "v1.2.9", true},
      {"v1.2.9", "v1.2.10", false},
      {"v1.2.3", "v1.2.3", false},
      {"1.2.4", "v1.2.3", false},
      {"v1.2.4", "1.2.3", false},
      {"v1.2.3-5-gabc1234", "v1.2.3", true},
      {"v1.2.4", "v1.2.3-5-gabc1234", true},
      {"v1.2.3-2-gaaaaaaa", "v1.2.3-10-gbbbbbbb", false},
      {"v1.2.3-2-gaaaaaaa", "v1.2.3-2-gbbbbbbb", false},
      {"v2.0.0", "v1.99.99", true},
      // Numbers that do not fit 64 bits make no release version here.
      {"v99999999999999999999.0.0", "v1.0.0", false},
      {"v1.0.0", "v99999999999999999999.0.0", false},
      {"v1.0.0-99999999999999999999-gabc", "v1.0.0", false},
      {"v9223372036854775807.0.0", "v1.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(ReleaseVersion, TarballAndDownloads) {
  EXPECT_EQ(Tarball("v0.7.0"), "vorn-v0.7.0.tar.gz");
  ::setenv("VORN_DOWNLOADS", "http://127.0.0.1:9/downloads//", 1);
  // The variable replaces the default address, and every slash at its end is cut so that paths can
  // be joined with one.
  EXPECT_EQ(Downloads(), "http://127.0.0.1:9/downloads");
  ::setenv("VORN_DOWNLOADS", "", 1);
  // An empty value does not give an empty address but the default one over https.
  EXPECT_TRUE(Downloads().starts_with("https://")) << Downloads();
  EXPECT_TRUE(Downloads().ends_with("/downloads")) << Downloads();
  ::unsetenv("VORN_DOWNLOADS");
}

TEST(ReleaseSums, ListFormat) {
  const std::string data = "hello";
  const std::string digest = Sha256Hex(data);
  // Mixes the forms a list may hold: a \r\n ending, an empty line, a digest without a name, a star
  // before the name, a third word, a repeated name and a last line without a newline. Three names
  // remain: a.tar.gz, b.tar.gz and twice.
  std::string list = digest + "  a.tar.gz\r\n" + "\r\n" + "lonely\n" + digest + " *b.tar.gz\n" + digest +
                     " c.tar.gz extra\n" + std::string(64, '0') + "  twice\n" + digest + "  twice";
  Sums s = ParseSums(list);
  EXPECT_EQ(s.Size(), 3u);
  EXPECT_FALSE(s.Check("a.tar.gz", data));
  EXPECT_FALSE(s.Check("b.tar.gz", data));
  // The star is a marker in the list and no part of the name, so asking with it finds nothing.
  EXPECT_EQ(s.Check("*b.tar.gz", data).Text(), "*b.tar.gz is not in the release's checksums");
  EXPECT_EQ(s.Check("c.tar.gz", data).Text(), "c.tar.gz is not in the release's checksums");
  EXPECT_FALSE(s.Check("twice", data)) << "the last digest of a name counts";
  EXPECT_EQ(s.Check("a.tar.gz", "hellO").Text(), "a.tar.gz does not match its checksum");
  EXPECT_EQ(s.Check("A.tar.gz", data).Text(), "A.tar.gz is not in the release's checksums");

  // An upper-case digest matches; Digest gives it in lower case.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Sums u = ParseSums(upper + "  x\n");
  EXPECT_FALSE(u.Check("x", data));
  EXPECT_EQ(u.Digest("x"), digest);
  EXPECT_EQ(u.Digest("y"), "");
}

TEST(ReleaseSums, CheckSums) {
  const std::string list = Sha256Hex("engine") + "  vorn-v0.7.0.tar.gz\n";
  const std::string sig = sign(list);
  auto good = CheckSums(list, sig);
  ASSERT_TRUE(good.Ok()) << good.Err().Text();
  EXPECT_FALSE(good->Check("vorn-v0.7.0.tar.gz", "engine"));

  std::string changed = list;
  // The result is always a different character and still a hex digit, so the list keeps its form
  // and the signature is what fails.
  changed[3] = changed[3] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::string sums, sig;
  } bad[] = {
      {"one byte changed", changed, sig},
      {"63 bytes", list, sig.substr(0, 63)},
      {"65 bytes", list, sig + "\n"},
      {"Base64", list, base64(sig)},
      {"empty", list, ""},
  };
  for (const auto& c : bad) {
    auto r = CheckSums(c.sums, c.sig);
    ASSERT_FALSE(r.Ok()) << c.what;
    EXPECT_EQ(r.Err().Text(), "the release's signature does not check out") << c.what;
  }
}

TEST(ReleaseSums, BrokenKeys) {
  const std::string list = "x  y\n";
  // A well-formed public key of another type, made for key agreement and not for signing. It gets
  // past the reading of the key and fails at the check of its type.
  EVP_PKEY* x = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  ASSERT_NE(x, nullptr);
  std::string x25519 = publicPem(x);
  EVP_PKEY_free(x);

  auto notPem = detail::CheckSumsWithKey("not a key", list, sign(list));
  EXPECT_EQ(notPem.Err().Text(), "the release key does not read");
  // Proper PEM lines around bytes that are no key, so this must fail after the PEM step but before
  // any signature is checked. The two inequalities pin it between those errors.
  auto notPkix =
      detail::CheckSumsWithKey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", list, sign(list));
  ASSERT_FALSE(notPkix.Ok());
  EXPECT_NE(notPkix.Err().Text(), "the release key does not read");
  EXPECT_NE(notPkix.Err().Text(), "the release's signature does not check out");
  auto notEd = detail::CheckSumsWithKey(x25519, list, sign(list));
  EXPECT_EQ(notEd.Err().Text(), "the release key is not an ed25519 key");
}

class ReleaseFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vorn-release-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the file is complete before
  // anything reads it. An existing file is replaced.
  void put(const std::string& name, const std::string& data) { std::ofstream(dir_ + "/" + name) << data; }
  // A signed list naming `name` with the digest of `data`.
  void signedList(const std::string& name, const std::string& data) {
    std::string list = Sha256Hex(data) + "  " + name + "\n";
    put("SHA256SUMS", list);
    // Signs the same bytes that were written as the list; any difference between the two would
    // fail the check.
    put("SHA256SUMS.sig", sign(list));
  }
  std::string dir_;
};

TEST_F(ReleaseFile, CheckFile) {
  put("vorn-v0.7.0.tar.gz", "engine");

  // With neither list nor signature beside the file there is nothing to check against: that is
  // reported as unchecked, not as an error.
  FileCheck none = CheckFile(dir_ + "/vorn-v0.7.0.tar.gz");
  EXPECT_FALSE(none.checked);
  EXPECT_FALSE(none.err);

  signedList("vorn-v0.7.0.tar.gz", "engine");
  FileCheck ok = CheckFile(dir_ + "/vorn-v0.7.0.tar.gz");
  EXPECT_TRUE(ok.checked);
  EXPECT_FALSE(ok.err) << ok.err.Text();

  // The content is that of the listed engine, so the name alone causes the error.
  put("engine.tar.gz", "engine");
  FileCheck named = CheckFile(dir_ + "/engine.tar.gz");
  EXPECT_TRUE(named.checked);
  EXPECT_EQ(named.err.Text(), "engine.tar.gz is not named as a release's engine (vorn-<version>.tar.gz)");

  put("vorn-v0.7.1.tar.gz", "other");
  EXPECT_EQ(CheckFile(dir_ + "/vorn-v0.7.1.tar.gz").err.Text(), "vorn-v0.7.1.tar.gz is not in the release's checksums");

  // The list still holds the digest of the old content.
  put("vorn-v0.7.0.tar.gz", "engine, changed");
  EXPECT_EQ(CheckFile(dir_ + "/vorn-v0.7.0.tar.gz").err.Text(), "vorn-v0.7.0.tar.gz does not match its checksum");

  // Once a list is present, a file that cannot be read is an error and does not count as
  // unchecked.
  FileCheck missing = CheckFile(dir_ + "/vorn-v0.7.9.tar.gz");
  EXPECT_TRUE(missing.checked);
  EXPECT_TRUE(missing.err);

  // Comes last because it spoils the list for every later check. The engine is still the changed
  // one from above, so the expected message also shows that the signature is judged before the
  // digest.
  put("SHA256SUMS.sig", "forged");
  EXPECT_EQ(CheckFile(dir_ + "/vorn-v0.7.0.tar.gz").err.Text(), "the release's signature does not check out");
}

// One of the two files alone must not pass for having no list, or losing a file would quietly turn
// the check off.
TEST_F(ReleaseFile, HalfAListIsAnError) {
  put("vorn-v0.7.0.tar.gz", "engine");
  signedList("vorn-v0.7.0.tar.gz", "engine");
  fs::remove(dir_ + "/SHA256SUMS.sig");
  FileCheck noSig = CheckFile(dir_ + "/vorn-v0.7.0.tar.gz");
  EXPECT_TRUE(noSig.checked);
  EXPECT_NE(noSig.err.Text().find(dir_ + "/SHA256SUMS.sig is missing"), std::string::npos) << noSig.err.Text();

  // Writes both files again, so that this time the list is the only one missing.
  signedList("vorn-v0.7.0.tar.gz", "engine");
  fs::remove(dir_ + "/SHA256SUMS");
  FileCheck noSums = CheckFile(dir_ + "/vorn-v0.7.0.tar.gz");
  EXPECT_TRUE(noSums.checked);
  EXPECT_NE(noSums.err.Text().find(dir_ + "/SHA256SUMS is missing"), std::string::npos) << noSums.err.Text();

  // Unreadable: a directory where the list should be.
  fs::create_directory(dir_ + "/SHA256SUMS");
  FileCheck unreadable = CheckFile(dir_ + "/vorn-v0.7.0.tar.gz");
  EXPECT_TRUE(unreadable.checked);
  // The path exists, so the error comes from reading it; the test asks only that the message names
  // it.
  EXPECT_NE(unreadable.err.Text().find(dir_ + "/SHA256SUMS"), std::string::npos) << unreadable.err.Text();
}

TEST_F(ReleaseFile, BareNameIsCheckedInTheCurrentDirectory) {
  put("vorn-v0.7.0.tar.gz", "engine");
  signedList("vorn-v0.7.0.tar.gz", "engine");
  // The current directory belongs to the whole process. It is put back before the expectations and
  // before TearDown removes the directory.
  auto here = fs::current_path();
  fs::current_path(dir_);
  FileCheck c = CheckFile("vorn-v0.7.0.tar.gz");
  fs::current_path(here);
  EXPECT_TRUE(c.checked);
  EXPECT_FALSE(c.err) << c.err.Text();
}

// A loopback HTTP server of fixed answers that notes the paths asked for.
class LoopbackDownloads {
 public:
  explicit LoopbackDownloads(std::map<std::string, std::string> files) : files_(std::move(files)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one; getsockname then reads it back for the
    // base address.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/downloads";
    // Started last, when the socket already listens and every member exists. A client can connect
    // as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes the thread out of accept, which then fails and ends serve. The join must
  // finish before the members the thread uses are destroyed.
  ~LoopbackDownloads() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // Returns a copy taken under the lock, since the server thread may be adding to the list.
  std::vector<std::string> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  std::string base;

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads on until the empty line that ends the headers, as a request may arrive in several
      // pieces. A client that hangs up ends the loop.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // The path lies between the first two spaces. In "GET /downloads/latest HTTP/1.1" they are
      // at 3 and 21, which gives 17 characters from position 4.
      size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
      std::string path = req.substr(sp + 1, sp2 - sp - 1);
      {
        // Recorded before the answer is sent, so a path is in the list by the time its client has
        // the answer.
        std::lock_guard lk(mu_);
        asked_.push_back(path);
      }
      auto it = files_.find(path);
      // Each answer closes its connection, so the loop serves one request per connection.
      // MSG_NOSIGNAL keeps a client that has gone away from ending the test with SIGPIPE.
      std::string answer = it == files_.end()
                               ? "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found"
                               : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                                     "\r\nConnection: close\r\n\r\n" + it->second;
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  // Not changed after construction, so the server thread reads it without the lock.
  std::map<std::string, std::string> files_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> asked_;
};

TEST(ReleaseFetch, Latest) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {{"v0.7.6\n", true},
               {"  v0.7.6-1-gb42dca8 \r\n", true},
               {"latest", false},
               {"<html><body>Error</body></html>", false}};
  for (const auto& c : cases) {
    LoopbackDownloads d({{"/downloads/latest", c.body}});
    auto r = Latest(Context::Background(), d.base);
    if (c.ok) {
      ASSERT_TRUE(r.Ok()) << r.Err().Text();
      // The blanks and line end around the version are cut from the answer.
      EXPECT_EQ(*r, std::string(TrimView(c.body)));
    } else {
      ASSERT_FALSE(r.Ok());
      // An error page sent with status 200 must not be taken for a release name.
      EXPECT_EQ(r.Err().Text(), d.base + "/latest does not name a release");
    }
  }
  LoopbackDownloads empty({});
  auto r = Latest(Context::Background(), empty.base);
  EXPECT_EQ(r.Err().Text(), "asking which release is the latest: " + empty.base + "/latest: 404 Not Found");
}

TEST(ReleaseFetch, FetchEngine) {
  const std::string engine = "the engine tarball";
  const std::string list = Sha256Hex(engine) + "  vorn-v0.7.0.tar.gz\n";
  const std::string sig = sign(list);
  {
    LoopbackDownloads d({{"/downloads/v0.7.0/SHA256SUMS", list},
                         {"/downloads/v0.7.0/SHA256SUMS.sig", sig},
                         {"/downloads/v0.7.0/vorn-v0.7.0.tar.gz", engine}});
    auto r = FetchEngine(Context::Background(), d.base, "v0.7.0");
    ASSERT_TRUE(r.Ok()) << r.Err().Text();
    EXPECT_EQ(*r, engine);
  }
  {
    // A list changed after signing fails before the tarball is asked for.
    std::string changed = list;
    // Still a hex digit, so the list reads well and only its signature is wrong.
    changed[0] = changed[0] == 'a' ? 'b' : 'a';
    LoopbackDownloads d({{"/downloads/v0.7.0/SHA256SUMS", changed},
                         {"/downloads/v0.7.0/SHA256SUMS.sig", sig},
                         {"/downloads/v0.7.0/vorn-v0.7.0.tar.gz", engine}});
    auto r = FetchEngine(Context::Background(), d.base, "v0.7.0");
    EXPECT_EQ(r.Err().Text(), "the release's signature does not check out");
    // Comparing the whole list of paths proves both the order, sums before signature, and that the
    // tarball was never requested.
    EXPECT_EQ(d.Asked(),
              (std::vector<std::string>{"/downloads/v0.7.0/SHA256SUMS", "/downloads/v0.7.0/SHA256SUMS.sig"}));
  }
  {
    LoopbackDownloads d({{"/downloads/v0.7.0/SHA256SUMS", list},
                         {"/downloads/v0.7.0/SHA256SUMS.sig", sig},
                         {"/downloads/v0.7.0/vorn-v0.7.0.tar.gz", engine + "!"}});
    // The list and its signature are good here; one added character in the tarball changes its
    // digest.
    EXPECT_EQ(FetchEngine(Context::Background(), d.base, "v0.7.0").Err().Text(),
              "vorn-v0.7.0.tar.gz does not match its checksum");
  }
  {
    LoopbackDownloads d({{"/downloads/v0.7.0/SHA256SUMS", list}});
    EXPECT_EQ(FetchSums(Context::Background(), d.base, "v0.7.0").Err().Text(),
              d.base + "/v0.7.0/SHA256SUMS.sig: 404 Not Found");
  }
}

TEST(ReleaseFetch, CancelledContext) {
  LoopbackDownloads d(std::map<std::string, std::string>{{"/downloads/latest", "v1.0.0"}});
  ContextPtr ctx = Context::Background()->WithCancel();
  // Cancelled before the call, while the server has a valid answer ready, so the failure can come
  // only from the context.
  ctx->Cancel();
  auto r = Latest(ctx, d.base);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err().Is(ErrCancelled)) << r.Err().Text();
}

}  // namespace
