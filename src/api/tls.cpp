// Trusting an engine's certificate: off, pinned, or the ordinary check.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <cstring>

#include "api/certificate.hpp"
#include "api/client.hpp"
#include "api/tls_policy.hpp"

namespace vorn::api {

namespace {

// Decides how an engine's certificate is judged on a TLS connection and keeps the reason when one
// is refused. TrustCertificate stores a pin in the process-wide variables here, which pinMu guards
// together; Current copies them into a Policy, and Apply turns that Policy into OpenSSL callbacks
// on a context. During the handshake those callbacks write the presented leaf and the reason of a
// refusal into a Verdict. After a failed handshake, Changed compares the Verdict with the Policy
// to tell a replaced certificate from other failures.
std::mutex pinMu;
std::string pinnedDER;  // empty: nothing pinned (or the pinned text did not parse)
std::string pinnedFor;  // the context the pin belongs to

}  // namespace

// Parses before taking the lock, so pinMu is held just for the two assignments, which change
// together. Text that yields no certificate replaces an earlier pin with nothing, and Current then
// falls back to the ordinary check.
void TrustCertificate(const std::string& pem, const std::string& context) {
  std::string der = CertificateDER(pem);
  std::lock_guard lk(pinMu);
  pinnedDER = std::move(der);
  pinnedFor = context;
}

Error UntrustedCertificate(const std::string& base, const std::string& reason) {
  return Error::Wrap(fmt::format("{} has a certificate this machine does not trust ({}) - use "
                                 "--insecure if that is expected",
                                 base, reason),
                     Error::New(reason));
}

Error ChangedCertificate(const std::string& base, const std::string& context, const std::string& pinned,
                         const std::string& presented) {
  const std::string whose = context.empty() ? "for it" : "for context " + context;
  std::string text = fmt::format("{} presents a certificate other than the one pinned {} ", base, whose);
  text += fmt::format("(pinned SHA256:{}, presented SHA256:{})", Fingerprint(pinned), Fingerprint(presented));
  if (!context.empty()) {
    text += fmt::format(
        " - if the engine made a new one, 'vorn context trust {}' shows it and asks before "
        "replacing the pin",
        context);
  }
  auto detail = std::make_shared<CertificateRefused>();
  detail->Pinned = pinned;
  detail->Presented = presented;
  return Error::WithDetail(std::move(text), std::move(detail));
}

bool Insecure() {
  const char* v = std::getenv("VORN_INSECURE");
  // Only the exact value 1 turns the check off; with VORN_INSECURE=true, or with the variable
  // unset, it stays on.
  return v && std::strcmp(v, "1") == 0;
}

Error ApplyTLSPolicy(SSL_CTX* ctx, const std::string& host) {
  return tls::Apply(ctx, host, tls::Current(), nullptr);
}

namespace tls {

Policy Current() {
  Policy p;
  // The environment wins over a pin and is read anew on each call. The result is a copy, so a
  // later TrustCertificate does not alter a policy already in use.
  if (Insecure()) {
    p.mode = Mode::Insecure;
    return p;
  }
  std::lock_guard lk(pinMu);
  if (!pinnedDER.empty()) {
    p.mode = Mode::Pinned;
    p.pinnedDER = pinnedDER;
    p.context = pinnedFor;
  }
  return p;
}

Policy PinnedOrOrdinary(const std::string& pem, std::string context) {
  Policy p;
  p.pinnedDER = CertificateDER(pem);
  if (!p.pinnedDER.empty()) {
    p.mode = Mode::Pinned;
    p.context = std::move(context);
  }
  return p;
}

void Verdict::Set(std::string r) {
  std::lock_guard lk(mu);
  if (reason.empty()) reason = std::move(r);
}

std::string Verdict::Get() {
  std::lock_guard lk(mu);
  return reason;
}

void Verdict::SetLeaf(std::string der) {
  std::lock_guard lk(mu);
  if (leafDER.empty()) leafDER = std::move(der);
}

std::string Verdict::Leaf() {
  std::lock_guard lk(mu);
  return leafDER;
}

Error Changed(const std::string& base, const Policy& policy, Verdict& verdict) {
  // No recorded reason means the check refused nothing: the pin matched, the ordinary check
  // accepted the new certificate, or the connection failed for another cause.
  if (policy.mode != Mode::Pinned || verdict.Get().empty()) return {};
  std::string leaf = verdict.Leaf();
  if (leaf.empty() || leaf == policy.pinnedDER) return {};
  return ChangedCertificate(base, policy.context, policy.pinnedDER, leaf);
}

namespace {

// What the certificate check of one OpenSSL context needs; owned by the
// context (freed with it).
struct CheckState {
  std::string host;
  std::string pinnedDER;
  std::shared_ptr<Verdict> verdict;
};

void freeState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<CheckState*>(ptr);
}

int stateIndex() {
  // The static registers the slot once per process, even with several threads, so Apply and
  // noteRefusal use the same index. Passing freeState here ties the life of a CheckState to its
  // SSL_CTX.
  static int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeState);
  return idx;
}

bool isIPAddress(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

Error setHost(X509_VERIFY_PARAM* param, const std::string& host) {
  if (host.empty()) return {};
  int ok = isIPAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (ok != 1) {
    ERR_clear_error();
    return Error::Format("cannot check the certificate of {}", host);
  }
  return {};
}

void refuse(CheckState* st, std::string reason) {
  if (st->verdict) st->verdict->Set(std::move(reason));
}

// The DER bytes of a certificate.
std::string derOf(X509* cert) {
  // A null pointer makes i2d_X509 allocate the buffer that is freed below; a failed encoding gives
  // an empty string.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out;
  if (len > 0) out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Keeps the leaf the engine presented on this connection.
void noteLeaf(CheckState* st, X509* leaf) {
  if (st->verdict && leaf && st->verdict->Leaf().empty()) st->verdict->SetLeaf(derOf(leaf));
}

// Replaces the whole chain verification of a connection: the pinned
// certificate is accepted as it is; anything else is verified the ordinary way.
int checkPinned(X509_STORE_CTX* x, void* arg) {
  auto* st = static_cast<CheckState*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  if (!leaf) {
    X509_STORE_CTX_set_error(x, X509_V_ERR_UNSPECIFIED);
    refuse(st, "the engine sent no certificate");
    return 0;
  }
  const std::string der = derOf(leaf);
  noteLeaf(st, leaf);
  // Byte equality with the pin is enough: expiry, issuer and host name are not looked at. The
  // empty test keeps a failed encoding from counting as a match.
  if (!der.empty() && der == st->pinnedDER) {
    X509_STORE_CTX_set_error(x, X509_V_OK);
    return 1;
  }
  // Apply does not set the host in pinned mode, so it has to go in here, before X509_verify_cert,
  // for the name to be part of the ordinary check.
  if (setHost(X509_STORE_CTX_get0_param(x), st->host)) {
    X509_STORE_CTX_set_error(x, X509_V_ERR_UNSPECIFIED);
    refuse(st, "cannot check the host name " + st->host);
    return 0;
  }
  int ok = X509_verify_cert(x);
  if (ok != 1) {
    refuse(st, X509_verify_cert_error_string(X509_STORE_CTX_get_error(x)));
    return 0;
  }
  return 1;
}

// Records the leaf presented, and the reason when the ordinary check refuses
// a certificate.
int noteRefusal(int preverify, X509_STORE_CTX* x) {
  // OpenSSL passes this callback no argument of ours, so the way to the CheckState leads from the
  // store context to the SSL and on to its SSL_CTX. The preverify result is passed on as it came.
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* st = ssl ? static_cast<CheckState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), stateIndex())) : nullptr;
  if (st) noteLeaf(st, X509_STORE_CTX_get0_cert(x));
  if (preverify) return 1;
  if (st) refuse(st, X509_verify_cert_error_string(X509_STORE_CTX_get_error(x)));
  return 0;
}

bool storeIsEmpty(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (!store) return true;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  return !objs || sk_X509_OBJECT_num(objs) == 0;
}

}  // namespace

Error Apply(SSL_CTX* ctx, const std::string& host, const Policy& policy, std::shared_ptr<Verdict> verdict) {
  if (!ctx) return Error::New("no TLS context");
  // Removes a callback left by an earlier Apply, whose argument points at the CheckState that is
  // deleted further down.
  SSL_CTX_set_cert_verify_callback(ctx, nullptr, nullptr);
  if (policy.mode == Mode::Insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  auto* st = new CheckState{host, policy.pinnedDER, std::move(verdict)};
  auto* old = static_cast<CheckState*>(SSL_CTX_get_ex_data(ctx, stateIndex()));
  // The old state is deleted only once the new one has taken its slot. On failure the new one is
  // freed here and the old one still belongs to the context.
  if (SSL_CTX_set_ex_data(ctx, stateIndex(), st) != 1) {
    delete st;
    return Error::New("cannot prepare the certificate check");
  }
  delete old;
  // The system's roots, unless the caller has loaded some already.
  if (storeIsEmpty(ctx)) SSL_CTX_set_default_verify_paths(ctx);
  ERR_clear_error();
  if (policy.mode == Mode::Pinned) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, checkPinned, st);
    return {};
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, noteRefusal);
  return setHost(SSL_CTX_get0_param(ctx), host);
}

std::string HostOf(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    out = host;
    curl_free(host);
  }
  curl_url_cleanup(u);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  // An IPv6 zone ("fe80::1%25eth0") is not part of the certificate's address.
  if (auto pct = out.find('%'); pct != std::string::npos && out.find(':') != std::string::npos) {
    // For fe80::1%eth0 the cut is at position 7, which leaves fe80::1. A % in a host without a
    // colon is left alone.
    out.resize(pct);
  }
  return out;
}

}  // namespace tls
}  // namespace vorn::api
