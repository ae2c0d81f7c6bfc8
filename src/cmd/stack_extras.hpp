// What the generic commands cannot say about stacks and monitors: snapshots
// of a stack's images, applications fetched and described, the VM a stack is
// managed through, its own web pages, and a monitor's last check in full.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorn::cmd {

// A number of seconds as "250.0 ms" below one second, else "1.50 s"; empty
// text for anything that is not a number.
std::string seconds(std::string_view text);
// The object's keys in byte order as an indented tree on standard output,
// objects opening a level of their own; null values are left out.
void printTree(const nlohmann::json& object, const std::string& indent);
// The text of an HTML fragment as plain lines.
std::string plainText(std::string_view html);

}  // namespace vorn::cmd
