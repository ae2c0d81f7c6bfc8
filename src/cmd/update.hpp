// `update`: replacing this program with the build that the engine offers, or
// with the latest signed release, after checking it against a checksum list.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "platform/archive.hpp"
#include "release/fetch.hpp"

namespace vorn::cmd {

// The flags of one `update` line.
struct updateOptions {
  bool check = false;
  bool force = false;
  std::string from;
  bool latest = false;
};

// Answers whether `data` is what a checksum list says of the file `name`.
using checker = std::function<Error(const std::string& name, std::string_view data)>;

// Where a self-update comes from.
struct updateSource {
  std::string base;  // the directory the archive is fetched from, no trailing "/"
  std::string version;
  bool fromEngine = false;
  // Fetches one file of the base: over the engine's connection, or with the
  // release package's own client for the published releases; the last
  // argument, when set, is told of the body as it arrives.
  std::function<Result<std::string>(const ContextPtr&, const std::string& url, const release::Received&)> get;
  // Fetches the checksum list when called and gives its checker.
  std::function<Result<checker>(const ContextPtr&)> checksums;
};

// The archive of a platform's build and the program file inside it.
struct archiveName {
  std::string name;  // vorn_linux_amd64.tar.gz
  platform::ArchiveKind kind;
  std::string file;  // vorn, or vorn.exe on Windows
};
// The archive for an operating system and processor, as the builds are named.
archiveName archiveFor(const std::string& os, const std::string& arch);

// The CLI base: --from, VORN_CLI_BASE_URL, or <engine>/static/cli.
Result<std::string> cliBase(const updateOptions& o);
Result<updateSource> engineSource(const ContextPtr& ctx, const updateOptions& o);
Result<updateSource> releaseSource(const ContextPtr& ctx);
// The engine's CLI, else (unless a base was named) the published releases.
Result<updateSource> updateFromWhere(const ContextPtr& ctx, const updateOptions& o);

// Checks bytes against an unsigned checksum list: the first line that names
// the file decides.
Error verifySHA256(std::string_view data, std::string_view list, const std::string& name);
// The "may not write" error when `err` is a refused permission; else `err`.
Error cannotWrite(const Error& err, const std::string& path);
// Says on standard error when a newer release is published than the engine offers.
void newerRelease(const ContextPtr& ctx, const updateSource& source);

}  // namespace vorn::cmd
