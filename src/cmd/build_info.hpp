// The build's identity, fixed at build time.
#pragma once

namespace vorn::cmd {

extern const char* const buildVersion;
extern const char* const buildCommit;
extern const char* const buildTime;
extern const char* const buildPlatform;

}  // namespace vorn::cmd
