// The sendmail interface: the program started as "sendmail" (a link) or with --sendmail first.
// It reads one complete message from input and sends it, as it is, through the account the
// configuration file gives (see app/config.h and app/sendmail_options.h).
//
// Exit codes are sysexits (app/sysexits.h): 0 sent; 64 a wrong command line or no recipient;
// 65 input that is no message we can send (a NUL byte, an unreadable To/Cc/Bcc with -t);
// 67 the server refused an address; 69 it refused for good (or cannot take 8-bit data);
// 74 the input could not be read; 75 worth retrying (4xx, no connection, a time-out);
// 77 the login was refused; 78 a configuration error. Each failure writes one line to err.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ravenpost {

// args are the arguments after the program's name and after a leading --sendmail.
int RunSendmail(const std::vector<std::string>& args, std::FILE* input, std::FILE* err);

// Whether argv[0] names the sendmail interface: its base name is "sendmail".
bool StartedAsSendmail(const char* argv0);

// Whether argv[0]'s base name is name ("mailq").
bool StartedAs(const char* argv0, const char* name);

// A display name as an RFC 5322 phrase: as it is when it is plain words, quoted when it holds
// specials, an RFC 2047 encoded word when it holds bytes above 127.
std::string DisplayNamePhrase(const std::string& name);

}  // namespace ravenpost
