// Handing a web address to the system's browser.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorn::platform {

// True for an address whose scheme is http or https (in any case).
bool IsWebAddress(std::string_view address);

// Starts the system's opener (xdg-open) on an http or https address, directly
// and without a shell, and does not wait for it. Any other address is refused.
Error OpenBrowser(const std::string& address);

}  // namespace vorn::platform
