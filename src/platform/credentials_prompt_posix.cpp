#include "platform/credentials_prompt.h"

#include "base/bytes.h"
#include "platform/terminal.h"

namespace platform {

// The prompt on the user's terminal: the name with echo, the password
// without, as often as it takes. End of input or Ctrl-C at either question
// is Cancel; no terminal counts as Cancel too.
bool PromptForLogin(const std::string& prompt, const TryLogin& tryLogin) {
  Terminal terminal;
  if (!terminal.Open()) return false;
  terminal.Write(prompt + "\n");
  for (;;) {
    terminal.Write("Login Name: ");
    auto user = terminal.ReadLine(true, kLoginMaxChars);
    if (!user) return false;
    terminal.Write("Password: ");
    auto password = terminal.ReadLine(false, kLoginMaxChars);
    if (!password) {
      SecureWipeString(*user);
      return false;
    }
    // Log In needs both fields.
    if (user->empty() || password->empty()) {
      SecureWipeString(*user);
      SecureWipeString(*password);
      continue;
    }
    std::string refusal;
    try {
      refusal = tryLogin(*user, *password);
    } catch (...) {
      SecureWipeString(*user);
      SecureWipeString(*password);
      throw;
    }
    SecureWipeString(*user);
    SecureWipeString(*password);
    if (refusal.empty()) return true;
    terminal.Write(refusal + "\n");
  }
}

}  // namespace platform
