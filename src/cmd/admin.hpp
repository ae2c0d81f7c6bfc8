// What the administration commands share: the engine's own settings table,
// the registry state, the numbers turned into bytes or seconds, the account
// privilege letters and the secrets they ask for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.hpp"
#include "cli/command.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "resource/resource.hpp"

namespace vorn::cmd {

// One of the engine's own settings and the name under which the registry
// lists it when it manages it (empty: never managed).
struct engineSetting {
  std::string key;
  std::string help;
  std::string registryName;
};
const std::vector<engineSetting>& engineSettings();

// A bytes-a-second limit as "%.0f MB/s", or "no limit".
std::string perSecond(std::string_view bytes);
// A whole number not below 0 times `unit`, or nothing when the text is not
// such a number or the product does not fit a signed 64-bit integer.
std::optional<long long> scaled(std::string_view text, long long unit);

// GET /registry: the registry state, or an empty record and the error.
struct registryAnswer {
  Record state = Record::object();
  Error err;
};
registryAnswer registryState(const ContextPtr& ctx, api::Client& c);
// Whether the registry state says the engine is linked (yes/no reading).
bool registryLinked(const Record& state);
// The engine record in the signed-in account's own record.
Result<Record> engineRecord(const ContextPtr& ctx, api::Client& c);

// Whether a refused link asks for a two-factor code: the answer's
// `totp_required` (at its top or in its detail), or for an answer that does
// not decode, the text of that flag.
bool totpRequired(const std::string& body);

// The first character of `letters` that is no privilege letter, as an error.
Error checkPrivileges(std::string_view letters);
// The users row's guard: privilege letters as `users create` checks them,
// and no quota change on an engine linked to a registry.
Error usersGuard(const Changes& changes, const std::function<registryAnswer()>& registry);

// A new password: VORN_NEW_PASSWORD, or asked (twice at a terminal).
Result<std::string> newPassword();
// The backup passphrase: VORN_BACKUP_PASSPHRASE, or asked (twice at a
// terminal when `twice`).
Result<std::string> backupPassphrase(const std::string& question, bool twice);

// The value of an environment variable, or empty text.
std::string envText(const char* name);
// The engine's message in an answer, or the fallback.
std::string messageOr(std::string_view answer, std::string_view fallback);

}  // namespace vorn::cmd
