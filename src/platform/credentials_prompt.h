// Asking the user for a login to the management processor: a modal dialog
// on Windows, the user's terminal on POSIX systems.
#pragma once

#include <functional>
#include <string>

namespace platform {

// Tries a login. Returns "" when it was accepted, else the text to show the
// user before the next try. The user name and password it is given are
// wiped when it returns; it keeps its own copies if it needs them.
using TryLogin = std::function<std::string(const std::string& user, const std::string& password)>;

// The longest login name and password the prompt takes: 127 characters (on
// the terminal: bytes, a character of several bytes whole or not at all).
inline constexpr size_t kLoginMaxChars = 127;

// Shows `prompt` and asks for a login name and a password until `tryLogin`
// accepts them (true) or the user cancels (false). `tryLogin` is called only
// with both fields filled. Without a user to ask (no terminal, no
// interactive desktop) the answer is false at once, as for Cancel. Runs on
// the calling thread and returns when the prompt is gone.
bool PromptForLogin(const std::string& prompt, const TryLogin& tryLogin);

}  // namespace platform
