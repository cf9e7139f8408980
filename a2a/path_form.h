// The form in which hooks and permission checks compare paths: repeated "/" collapsed and "."
// segments dropped, so "/proc//A/./workspace/f" is judged as "/proc/A/workspace/f". A final "/"
// is kept: "/proc/A/workspace/" is inside the workspace, "/proc/A/workspace" is not. ".."
// segments never reach a hook (the kernel refuses them at its entry) and are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace torvi::a2a {

std::string canonical_path(std::string_view path);

// A mailbox: a path of at least 13 bytes ending with "/chat-with-me".
bool is_mailbox_path(std::string_view path);

}  // namespace torvi::a2a
