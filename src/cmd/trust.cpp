/*
 * Decides whether an engine's certificate may be trusted, and pins it to a context when the user
 * agrees. The engine is checked first; a certificate that fails is accepted either by a matching
 * fingerprint given in advance or by a question on the terminal. trustEngine hands the accepted
 * PEM back to its caller, while trustContext works on a context already in the file and stores the
 * pin through savePin, which writes only if the context is still as it was read. reachBeforeAsking
 * makes the same check but neither asks nor saves.
 */
#include "cmd/trust.hpp"

#include <ctime>

#include "api/certificate.hpp"
#include "api/client.hpp"
#include "core/text.hpp"
#include "resource/session.hpp"
#include "ui/console.hpp"
#include "ui/prompt.hpp"
#include "ui/shown.hpp"
#include "ui/units.hpp"

namespace vorn::cmd {

const char* const kAcceptCertificateHelp =
    "trust the engine's certificate if its SHA-256 fingerprint is this one (SHA256:..., as vorn shows it)";

namespace {

// Returned by a change of the contexts file that decides to write nothing.
const Error kUnchanged = Error::New("unchanged");

const char* const kCompare =
    "Trust it only if it is your engine's own: compare the fingerprint with the one its\n"
    "owner reads on the engine itself.\n";

// A time of zero or less counts as not given and is passed to dash as empty text.
std::string dateText(long long t) {
  return dash(t > 0 ? when(std::to_string(t)) : "");
}

// Shows a certificate on standard error, ahead of the question about it.
void showCertificate(const std::string& intro, const api::CertificateInfo& info, const std::string& pinnedFingerprint) {
  // Names in a certificate are chosen by whoever made it, so each value goes through Visible
  // before it reaches the terminal. Labels are padded to 13 columns: "Valid until" gets two blanks
  // after it, "Issuer" seven.
  std::string text = Visible(intro) + "\n";
  auto row = [&](std::string_view label, std::string_view value) {
    text += fmt::format("  {:<13}{}\n", label, Visible(value));
  };
  std::string names;
  for (const auto& n : info.Names) names += (names.empty() ? "" : ", ") + n;
  const long long now = static_cast<long long>(std::time(nullptr));
  std::string from = dateText(info.NotBefore);
  if (info.NotBefore > now) from += " (not valid yet)";
  std::string until = dateText(info.NotAfter);
  // A NotAfter of zero means no date, so it must not be marked as expired.
  if (info.NotAfter > 0 && info.NotAfter < now) until += " (expired)";
  row("Subject", dash(info.Subject));
  row("Issuer", dash(info.Issuer));
  row("Valid for", orElse(names, "no names listed"));
  row("Valid from", from);
  row("Valid until", until);
  row("SHA-256", info.Fingerprint);
  if (!pinnedFingerprint.empty()) row("Pinned now", pinnedFingerprint);
  errOut(text);
}

// The certificate the engine presented, as it would be pinned; refused when
// there is none or it does not parse.
Result<std::string> presentedPEM(const std::string& url, const std::string& leaf, const Error& untrusted) {
  // With no certificate to convert, the caller's own reason for distrust is the answer.
  if (leaf.empty()) return untrusted;
  Result<std::string> pem = api::CertificatePEM(leaf);
  if (!pem.Ok()) return Error::Wrapf(pem.Err(), "{} presented a certificate that cannot be trusted: ", url);
  return pem;
}

// How to trust a certificate without a terminal.
std::string acceptHint(const std::string& fingerprint) {
  return fmt::format("if that is your engine's certificate, pass --accept-certificate SHA256:{}", fingerprint);
}

Error notTheOneAccepted(const std::string& url, const std::string& fingerprint) {
  return Error::Format(
      "{} presented the certificate SHA256:{}, not the one --accept-certificate names - nothing "
      "was trusted",
      url, fingerprint);
}

Error acceptWithInsecure() {
  return Error::New(
      "--accept-certificate checks the engine's certificate, which --insecure switches off - leave "
      "one of them out");
}

Error changedMeanwhile(const std::string& name) {
  return Error::Format("context {} changed while its engine was being checked - nothing was saved; run this again",
                       name);
}

void saidPinned(const std::string& fingerprint, const std::string& context) {
  errOut(fmt::format("Pinned the certificate SHA256:{} for context {}.\n", fingerprint, context));
}

}  // namespace

std::string savedName(const config::Config& c) {
  return c.Name().empty() ? "default" : c.Name();
}

// Success has several shapes: `pem` filled with a newly accepted certificate, `byPin` set when the
// existing pin matched, `unreached` holding the error of a failed check, or an untouched outcome
// when there was nothing to decide. Callers must look at the outcome, not just at the absence of
// an error.
Result<TrustOutcome> trustEngine(const ContextPtr& ctx, const TrustRequest& req) {
  // A malformed fingerprint is refused before the engine is contacted.
  if (!req.accept.empty()) VORN_TRY(api::ParseFingerprint(req.accept).Err());
  TrustOutcome outcome;
  if (api::Insecure()) {
    if (!req.accept.empty()) return acceptWithInsecure();
    return outcome;
  }
  Result<api::CertificateCheck> checked = api::CheckCertificate(ctx, req.url, req.pinned);
  if (!checked.Ok()) {
    // Failing to reach the engine is fatal only if a fingerprint was to be checked or the context
    // has ended; otherwise the caller gets the error in the outcome and decides.
    if (!req.accept.empty() || ctx->Err()) return checked.Err();
    outcome.unreached = checked.Err();
    return outcome;
  }
  const api::CertificateCheck check = checked.Take();
  if (!check.TLS) {
    if (!req.accept.empty())
      return Error::Format("{} is not reached over TLS: it has no certificate to trust", req.url);
    return outcome;
  }
  if (check.Trusted) {
    outcome.byPin = check.ByPin;
    return outcome;
  }
  const std::string pinnedDER = api::CertificateDER(req.pinned);
  // A pin made for another address does not block: the certificate is then treated like any
  // unknown one and goes on to the fingerprint or the question.
  if (!pinnedDER.empty() && req.pinIsForURL && !check.Leaf.empty()) {
    // Never replaced on the way: 'vorn context trust' shows both and asks.
    return api::ChangedCertificate(req.url, req.context, pinnedDER, check.Leaf);
  }

  // Serves three ends below: the answer when no certificate was presented, the cause wrapped when
  // there is no terminal to ask on, and the result when the user says no.
  const Error untrusted = api::UntrustedCertificate(req.url, check.Reason);
  VORN_ASSIGN(std::string pem, presentedPEM(req.url, check.Leaf, untrusted));
  VORN_ASSIGN(api::CertificateInfo info, api::DescribeCertificate(check.Leaf));
  if (!req.accept.empty()) {
    // A match takes the place of the question, so this way works without a terminal.
    if (!api::FingerprintMatches(req.accept, check.Leaf)) return notTheOneAccepted(req.url, info.Fingerprint);
  } else if (!stdinIsTTY()) {
    return Error::Wrap(fmt::format("{}; it presented SHA256:{} - {}", untrusted.Text(), info.Fingerprint,
                                   acceptHint(info.Fingerprint)),
                       untrusted);
  } else {
    showCertificate(fmt::format("{} presents a certificate this machine does not trust ({}):", req.url, check.Reason),
                    info, "");
    errOut(kCompare);
    if (!askTrust(fmt::format("Trust this certificate for context {}?", req.context))) return untrusted;
  }
  saidPinned(info.Fingerprint, req.context);
  outcome.pem = std::move(pem);
  return outcome;
}

// A compare and swap on the contexts file: `url` and `before` are what the caller's check was
// based on. If the context was removed, or another process gave it a new address or pin meanwhile,
// nothing is written and the result is false. An empty `pem` removes the pin.
Result<bool> savePin(const ContextPtr& ctx, const std::string& name, const std::string& url, const std::string& before,
                     const std::string& pem) {
  bool saved = false;
  Error err = config::Update(
      [&](config::File& f) -> Error {
        auto it = f.Contexts.find(name);
        if (it == f.Contexts.end() || it->second.URL != url || it->second.Certificate != before) return kUnchanged;
        it->second.Certificate = pem;
        // Set before the file is written, but a failed write returns its error below, so true is
        // seen only after Update succeeded.
        saved = true;
        return {};
      },
      ctx);
  if (err && !err.Is(kUnchanged)) return err;
  return saved;
}

Error trustContext(const ContextPtr& ctx, const std::string& name, const std::string& accept, bool remove) {
  const config::File f = config::LoadFile();
  auto it = f.Contexts.find(name);
  if (it == f.Contexts.end()) return Error::Format("no context named {} - see 'vorn context ls'", Quote(name));
  // This copy is the state all later decisions rest on; its URL and certificate go to savePin as
  // the values that must still be there.
  const config::Config c = it->second;

  if (remove) {
    if (!accept.empty()) return Error::New("--remove and --accept-certificate do not go together");
    // Removing a pin that does not exist succeeds, so the command can be repeated.
    if (c.Certificate.empty()) {
      errOut(fmt::format("Context {} has no pinned certificate.\n", name));
      return {};
    }
    // Removal does not contact the engine, so it works while the engine is down.
    VORN_ASSIGN(bool saved, savePin(ctx, name, c.URL, c.Certificate, ""));
    if (!saved) return changedMeanwhile(name);
    errOut(
        fmt::format("Unpinned the certificate of context {}; its engine is checked the ordinary way again.\n", name));
    return {};
  }

  if (!accept.empty()) VORN_TRY(api::ParseFingerprint(accept).Err());
  if (c.URL.empty()) return Error::Format("context {} has no engine address - see 'vorn context add'", name);
  if (api::Insecure()) {
    return Error::New("this checks the engine's certificate, which --insecure switches off - leave --insecure out");
  }
  VORN_ASSIGN(api::CertificateCheck check, api::CheckCertificate(ctx, c.URL, c.Certificate));
  if (!check.TLS) return Error::Format("{} is not reached over TLS: it has no certificate to trust", c.URL);
  const std::string shown = check.Leaf.empty() ? "" : api::Fingerprint(check.Leaf);
  if (check.Trusted) {
    if (check.ByPin) {
      errOut(fmt::format("{} presents the certificate pinned for context {} (SHA256:{}); nothing to change.\n", c.URL,
                         name, shown));
    } else {
      errOut(fmt::format("{} has a certificate this machine trusts (SHA256:{}); nothing to pin.\n", c.URL, shown));
    }
    return {};
  }

  const std::string pinnedDER = api::CertificateDER(c.Certificate);
  // Whether `old` is empty separates a first pin from a replacement from here on: it picks the
  // error text, the introduction, the "Pinned now" row and the question.
  const std::string old = pinnedDER.empty() ? "" : api::Fingerprint(pinnedDER);
  // Without a certificate there is nothing to show or pin, whatever was pinned before.
  if (check.Leaf.empty()) return api::UntrustedCertificate(c.URL, check.Reason);
  const Error untrusted =
      old.empty() ? api::UntrustedCertificate(c.URL, check.Reason)
                  : Error::Format("{} presents SHA256:{}, not the certificate pinned for context {} (SHA256:{})", c.URL,
                                  shown, name, old);
  VORN_ASSIGN(std::string pem, presentedPEM(c.URL, check.Leaf, untrusted));
  VORN_ASSIGN(api::CertificateInfo info, api::DescribeCertificate(check.Leaf));
  if (!accept.empty()) {
    if (!api::FingerprintMatches(accept, check.Leaf)) return notTheOneAccepted(c.URL, info.Fingerprint);
  } else if (!stdinIsTTY()) {
    // The cause is kept inside the new error, with the option to pass added to its text.
    return Error::Wrap(
        fmt::format("{} - not asking without a terminal; {}", untrusted.Text(), acceptHint(info.Fingerprint)),
        untrusted);
  } else {
    const std::string intro =
        old.empty() ? fmt::format("{} presents a certificate this machine does not trust ({}):", c.URL, check.Reason)
                    : fmt::format("{} presents a certificate other than the one pinned for context {}:", c.URL, name);
    showCertificate(intro, info, old);
    errOut(kCompare);
    const std::string question = old.empty()
                                     ? fmt::format("Trust this certificate for context {}?", name)
                                     : fmt::format("Replace the pinned certificate of context {} with this one?", name);
    // A no here means the context stays as it is, reported as ErrLeftAlone and not as a
    // certificate error.
    if (!askTrust(question)) return ErrLeftAlone;
  }
  // The question may have stood open for a long time, which is why the save compares with the
  // values read at the start.
  VORN_ASSIGN(bool saved, savePin(ctx, name, c.URL, c.Certificate, pem));
  if (!saved) return changedMeanwhile(name);
  saidPinned(info.Fingerprint, name);
  return {};
}

// An empty result means go on: no address is set, checking is switched off, the engine does not
// use TLS, or its certificate is trusted. A failed check is returned as an error here, unlike in
// trustEngine.
Error reachBeforeAsking(const ContextPtr& ctx) {
  const config::Config& c = current();
  if (c.URL.empty() || api::Insecure()) return {};
  VORN_ASSIGN(api::CertificateCheck check, api::CheckCertificate(ctx, c.URL, c.Certificate));
  if (!check.TLS || check.Trusted) return {};
  // With a usable pin and a certificate presented, failing the check means the certificate
  // changed; with either missing, it is reported as merely untrusted.
  if (const std::string pinnedDER = api::CertificateDER(c.Certificate); !pinnedDER.empty() && !check.Leaf.empty()) {
    return api::ChangedCertificate(c.URL, savedName(c), pinnedDER, check.Leaf);
  }
  return api::UntrustedCertificate(c.URL, check.Reason);
}

}  // namespace vorn::cmd
