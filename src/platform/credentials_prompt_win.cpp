// The credentials prompt on Windows: the library's own modal dialog.
// (Built only for Windows; the guard keeps a build that takes every source
// file of the folder harmless elsewhere.)
#ifdef _WIN32

#include "platform/credentials_prompt.h"

#include "platform/win_text.h"

#include <exception>
#include <string>

#include "base/bytes.h"
#include "platform/credentials_dialog_ids.h"

namespace platform {

namespace {

// Resource 2 of a library: its own manifest (common controls of version 6).
constexpr WORD kLibraryManifestId = 2;

struct DialogState {
  const std::string* prompt = nullptr;
  const TryLogin* tryLogin = nullptr;
  // An exception of tryLogin must not unwind through the system's dialog
  // code: it is kept here and thrown again once the dialog is gone.
  std::exception_ptr error;
};

// The module this code lives in: the library, whose resources hold the
// dialog (the host's executable does not).
HMODULE OwnModule() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&OwnModule), &module)) {
    return nullptr;
  }
  return module;
}

// The library's manifest made active for the dialog's lifetime, so that its
// controls are those of version 6 whatever the host's manifest says. Without
// it the dialog works all the same, in the classic look.
class ManifestScope {
 public:
  explicit ManifestScope(HMODULE module) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    ACTCTXW context{};
    context.cbSize = sizeof context;
    context.dwFlags = ACTCTX_FLAG_HMODULE_VALID | ACTCTX_FLAG_RESOURCE_NAME_VALID;
    context.lpSource = path;
    context.hModule = module;
    context.lpResourceName = MAKEINTRESOURCEW(kLibraryManifestId);
    context_ = CreateActCtxW(&context);
    if (context_ != INVALID_HANDLE_VALUE) active_ = ActivateActCtx(context_, &cookie_) != FALSE;
  }
  ~ManifestScope() {
    if (active_) DeactivateActCtx(0, cookie_);
    if (context_ != INVALID_HANDLE_VALUE) ReleaseActCtx(context_);
  }
  ManifestScope(const ManifestScope&) = delete;
  ManifestScope& operator=(const ManifestScope&) = delete;

 private:
  HANDLE context_ = INVALID_HANDLE_VALUE;
  ULONG_PTR cookie_ = 0;
  bool active_ = false;
};

// True when the process's window station is one a user sees (not that of a
// service, for instance): only then is there anyone to ask.
bool HasInteractiveDesktop() {
  HWINSTA station = GetProcessWindowStation();
  if (station == nullptr) return false;
  USEROBJECTFLAGS flags{};
  if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

bool FieldFilled(HWND dialog, int id) { return GetWindowTextLengthW(GetDlgItem(dialog, id)) > 0; }

void UpdateLogInButton(HWND dialog) {
  EnableWindow(GetDlgItem(dialog, IDOK), FieldFilled(dialog, IDC_USERNAME) && FieldFilled(dialog, IDC_PASSWORD));
}

// Empties the password field, first overwriting its text in place so that
// the edit control's buffer does not keep it.
void WipePasswordField(HWND dialog) {
  HWND field = GetDlgItem(dialog, IDC_PASSWORD);
  int length = GetWindowTextLengthW(field);
  if (length > 0) {
    std::wstring filler(static_cast<size_t>(length), L'x');
    SetWindowTextW(field, filler.c_str());
  }
  SetWindowTextW(field, L"");
}

// Log In with both fields filled: reads them, empties the password field and
// tries the login; the dialog ends when it is accepted and stays with the
// refusal shown otherwise.
void LogIn(HWND dialog, DialogState* state) {
  wchar_t user[kLoginMaxChars + 1] = {};
  wchar_t password[kLoginMaxChars + 1] = {};
  GetDlgItemTextW(dialog, IDC_USERNAME, user, static_cast<int>(kLoginMaxChars + 1));
  GetDlgItemTextW(dialog, IDC_PASSWORD, password, static_cast<int>(kLoginMaxChars + 1));
  WipePasswordField(dialog);
  bool filled = user[0] != L'\0' && password[0] != L'\0';
  std::string refusal;
  if (filled) {
    std::string userText;
    std::string passwordText;
    HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    try {
      userText = WideToUtf8(user);
      passwordText = WideToUtf8(password);
      SecureZeroMemory(password, sizeof password);
      refusal = (*state->tryLogin)(userText, passwordText);
    } catch (...) {
      state->error = std::current_exception();
    }
    SetCursor(previous);
    SecureWipeString(userText);
    SecureWipeString(passwordText);
  }
  SecureZeroMemory(user, sizeof user);
  SecureZeroMemory(password, sizeof password);
  if (!filled) return;
  if (state->error) {
    EndDialog(dialog, IDCANCEL);
    return;
  }
  if (refusal.empty()) {
    EndDialog(dialog, IDOK);
    return;
  }
  // The dialog's caption names the message box too.
  wchar_t caption[128] = {};
  GetWindowTextW(dialog, caption, static_cast<int>(sizeof caption / sizeof caption[0]));
  MessageBoxW(dialog, Utf8ToWide(refusal).c_str(), caption, MB_OK | MB_ICONERROR);
  SetFocus(GetDlgItem(dialog, IDC_PASSWORD));
}

INT_PTR CALLBACK LoginDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* state = reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      state = reinterpret_cast<DialogState*>(lParam);
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      SetDlgItemTextW(dialog, IDC_PROMPT, Utf8ToWide(*state->prompt).c_str());
      SendDlgItemMessageW(dialog, IDC_USERNAME, EM_LIMITTEXT, kLoginMaxChars, 0);
      SendDlgItemMessageW(dialog, IDC_PASSWORD, EM_LIMITTEXT, kLoginMaxChars, 0);
      EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
      return TRUE;  // the focus goes to the login name
    case WM_COMMAND:
      if (state == nullptr) break;
      switch (LOWORD(wParam)) {
        case IDC_USERNAME:
        case IDC_PASSWORD:
          if (HIWORD(wParam) == EN_CHANGE) UpdateLogInButton(dialog);
          return TRUE;
        case IDOK:
          // Also reached with Enter while the button is disabled.
          if (FieldFilled(dialog, IDC_USERNAME) && FieldFilled(dialog, IDC_PASSWORD)) LogIn(dialog, state);
          return TRUE;
        case IDCANCEL:  // the button, Escape and closing the window
          EndDialog(dialog, IDCANCEL);
          return TRUE;
        default:
          break;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

bool PromptForLogin(const std::string& prompt, const TryLogin& tryLogin) {
  if (!HasInteractiveDesktop()) return false;
  HMODULE module = OwnModule();
  if (module == nullptr) return false;
  DialogState state;
  state.prompt = &prompt;
  state.tryLogin = &tryLogin;
  INT_PTR result;
  {
    ManifestScope manifest(module);
    result = DialogBoxParamW(module, MAKEINTRESOURCEW(IDD_CREDENTIALS), nullptr, &LoginDialogProc,
                             reinterpret_cast<LPARAM>(&state));
  }
  if (state.error) std::rethrow_exception(state.error);
  // -1: the dialog could not be shown (no resource, no desktop): Cancel.
  return result == IDOK;
}

}  // namespace platform

#endif  // _WIN32
