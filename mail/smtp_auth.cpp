#include "mail/smtp_send.h"

namespace ravenpost {

// Logging in comes with the authentication exchanges; until they exist no session logs in,
// and a server that requires it refuses the sender or recipient.
bool TSMTPSend::AuthenticateLogin() { return false; }

bool TSMTPSend::AuthenticateCramMd5() { return false; }

bool TSMTPSend::LogIn() { return false; }

}  // namespace ravenpost
