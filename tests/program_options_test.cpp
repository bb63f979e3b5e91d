// The program's options as a user runs them: command lines through the program against
// scripted SMTP peers, with what reached the wire, what the terminal got and the exit code.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ravenpost/version.h"
#include "tests/support/child_process.h"
#include "tests/support/peer.h"
#include "tests/support/smtp_peer.h"
#include "util/base64.h"

namespace ravenpost {
namespace {

using test::ChildResult;
using test::SmtpPeer;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

using test::RunProgram;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Reduces a transcript to its SMTP commands by dropping message text, so tests can compare command
// sequences exactly. EHLO x, DATA, hi, ".", QUIT becomes EHLO x, DATA, QUIT. The switch into
// message text hangs on the DATA line alone, not on the server's reply, so it suits transcripts
// where DATA was accepted.
std::vector<std::string> Commands(const std::vector<std::string>& transcript) {
    std::vector<std::string> commands;
    bool inData = false;
    for (const std::string& line : transcript) {
        if (inData) {
            // The line that ends the message clears the flag but is still skipped by the continue,
            // so the lone dot is not taken for a command. Text lines that start with a dot arrive
            // with a second one, so they cannot end the skipping early.
            inData = line != ".";
            continue;
        }
        commands.push_back(line);
        inData = line == "DATA";
    }
    return commands;
}

// The data lines after the header block's empty line; the header line of that name.
std::vector<std::string> BodyOf(const std::vector<std::string>& data) {
    // The first empty line is the one that ends the headers, so empty lines inside the body are
    // kept. With no empty line the result is an empty body; with nothing after it, blank + 1
    // equals end() and the result is empty too.
    const auto blank = std::find(data.begin(), data.end(), "");
    return blank == data.end() ? std::vector<std::string>{}
                               : std::vector<std::string>(blank + 1, data.end());
}
// Returns the whole first matching line, name included, or an empty string if there is none. The
// match is case-sensitive, which is why callers pass lower-case names. The search stops at the
// empty line, so body text that looks like a header is not found.
std::string HeaderOf(const std::vector<std::string>& data, const std::string& name) {
    for (const std::string& line : data) {
        if (line.empty()) break;
        if (line.starts_with(name + ": ")) return line;
    }
    return {};
}

// A file in a scratch folder, removed with the folder.
class Scratch {
public:
    Scratch() {
        // A writable array rather than a pointer to a literal, because mkdtemp writes the name it
        // picked over the X's.
        char dir[] = "/tmp/ravenpost-program-XXXXXX";
        if (::mkdtemp(dir) != nullptr) dir_ = dir;
    }
    // Files go first because rmdir removes only an empty folder. A file put there other than
    // through File() is not in the list and would keep the folder on disk.
    ~Scratch() {
        for (const std::string& f : files_) ::unlink(f.c_str());
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    // Writes the content, sets the mode and records the path for the destructor. The default 0600
    // keeps a password file from triggering the program's warning about other users; a test that
    // wants the warning passes 0644.
    std::string File(const std::string& name, const std::string& content, mode_t mode = 0600) {
        const std::string path = dir_ + "/" + name;
        // The stream is a temporary that is destroyed at the end of this statement, so the content
        // is flushed and closed before the child opens the file. Binary mode keeps the bytes as
        // given.
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), mode);
        files_.push_back(path);
        return path;
    }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

// Sets an environment variable for the life of the guard (the child inherits it).
class EnvGuard {
public:
    // Keeps the name as a bare pointer, so the string must outlive the guard; the callers pass
    // literals.
    EnvGuard(const char* name, const std::string& value) : name_(name) {
        const char* old = ::getenv(name);
        // Remembers whether the variable existed at all, because one that was set but empty must
        // come back as empty rather than be removed.
        had_ = old != nullptr;
        // The old value is copied before setenv runs, since the pointer from getenv may not
        // survive a change to the variable.
        if (had_) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvGuard() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// ---------------------------------------------------------------------------------------------
// Options that change what goes on the wire

TEST(ProgramOptions, HeloNameAndDoubleDash) {
    // The double dash ends the options and the five operands follow it. The name given with --helo
    // must show up as the argument of the first line the client sends.
    SmtpPeer peer;
    const ChildResult r = RunProgram(
        {"--helo", "client.test", "--", "a@b.test", "c@d.test", "s", peer.HostAndPort(), "t"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Stops the test here if nothing arrived, because indexing an empty transcript on the next
    // line would be undefined.
    ASSERT_FALSE(peer.Transcript().empty());
    EXPECT_EQ(peer.Transcript()[0], "EHLO client.test");
}

TEST(ProgramOptions, RecipientsFromToCcAndBccEachGetRcptBccInNoHeader) {
    SmtpPeer peer;
    // Covers both spellings of an option value, --cc VALUE and --bcc=VALUE, a repeated --cc that
    // adds to the first, and a comma inside a quoted display name that must not split the address
    // list.
    const ChildResult r =
        RunProgram({"--cc", "Carl <c@x.test>", "--bcc=hidden@x.test", "--cc", "d@x.test",
                    "a@b.test", "one@x.test, \"Two, Esq.\" <two@x.test>", "s",
                    peer.HostAndPort(), "text"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> commands = Commands(peer.Transcript());
    // Envelope order is To, Cc, then Bcc, although the options come before the To operand on the
    // command line and --bcc stands between the two --cc.
    const std::vector<std::string> expected = {
        "MAIL FROM:<a@b.test>", "RCPT TO:<one@x.test>", "RCPT TO:<two@x.test>",
        "RCPT TO:<c@x.test>",   "RCPT TO:<d@x.test>",   "RCPT TO:<hidden@x.test>",
        "DATA",                 "QUIT"};
    // The extra entry is the EHLO line, whose default name is not fixed by this test, so the
    // comparison below starts at the second command. Asserting the size first also makes begin() +
    // 1 valid.
    ASSERT_EQ(commands.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<std::string>(commands.begin() + 1, commands.end()), expected);
    const std::vector<std::string> data = peer.DataLines();
    EXPECT_EQ(HeaderOf(data, "to"), "to: one@x.test, \"Two, Esq.\" <two@x.test>");
    EXPECT_EQ(HeaderOf(data, "cc"), "cc: Carl <c@x.test>, d@x.test");
    // Looks at headers and body alike: the blind recipient may appear in the envelope but nowhere
    // in what the other recipients receive.
    for (const std::string& line : data) EXPECT_FALSE(Contains(line, "hidden")) << line;
}

// One refused recipient: nothing is sent, the transaction is reset, and the line names the
// address with the server's reply; a temporary refusal is worth trying again.
TEST(ProgramOptions, OneRefusedRecipientSendsNothing) {
    struct Case {
        std::string reply;
        int exitCode;
    };
    // The first digit of the reply decides the exit code: 550 is permanent and gives 1, while 450
    // is temporary and gives 75.
    for (const Case& c : {Case{"550 5.1.1 no such user\r\n", 1}, Case{"450 4.2.1 busy\r\n", 75}}) {
        SCOPED_TRACE(c.reply);
        SmtpPeer peer(SmtpPeer::Replies{{"RCPT TO:<b@x.test>", c.reply}});
        const ChildResult r = RunProgram(
            {"--bcc", "z@x.test", "a@b.test", "a@x.test,b@x.test", "s", peer.HostAndPort(), "t"});
        EXPECT_EQ(r.exitCode, c.exitCode);
        // The reply is scripted with its CR LF, so two characters are cut off before comparing:
        // the terminal gets the reply text and a single newline.
        EXPECT_EQ(r.err, "ravenpost: recipient b@x.test refused: " +
                             c.reply.substr(0, c.reply.size() - 2) + "\n");
        const std::vector<std::string> expected = {"MAIL FROM:<a@b.test>", "RCPT TO:<a@x.test>",
                                                   "RCPT TO:<b@x.test>", "RSET", "QUIT"};
        const std::vector<std::string> commands = Commands(peer.Transcript());
        EXPECT_EQ(std::vector<std::string>(commands.begin() + 1, commands.end()), expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Where the text comes from

TEST(ProgramText, StandardInputAndBodyFileArriveByteForByte) {
    Scratch scratch;
    // A lone ".", lines that begin with dots, 8-bit bytes, a control byte, CR LF and LF.
    const std::string text = "first\n.\n..two\r\n\x01\xff\xfe caf\xc3\xa9\n\nlast line\n";
    // The body as it crosses the wire, still dot-stuffed: "." arrives as ".." and "..two" as
    // "...two". CR LF and a bare LF both end a line, and the newline after the last line adds no
    // empty line.
    const std::vector<std::string> lines = {"first", "..", "...two", "\x01\xff\xfe caf\xc3\xa9",
                                            "", "last line"};
    const std::string path = scratch.File("body.txt", text);
    for (const bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "--body-file" : "TEXT -");
        // A server that takes 8-bit text, so that the bytes travel as they are.
        SmtpPeer peer(SmtpPeer::Replies{{"EHLO", "250-mx.test\r\n250 8BITMIME\r\n"}});
        // The same file serves both ways: named by --body-file, or handed to RunProgram as the
        // child's standard input, with "-" as the TEXT operand.
        const ChildResult r =
            fromFile ? RunProgram({"--body-file", path, "a@b.test", "c@d.test", "s",
                                   peer.HostAndPort()})
                     : RunProgram({"a@b.test", "c@d.test", "s", peer.HostAndPort(), "-"}, path);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::vector<std::string> data = peer.DataLines();
        EXPECT_EQ(BodyOf(data), lines);
        EXPECT_EQ(HeaderOf(data, "content-transfer-encoding"), "content-transfer-encoding: 8bit");
        const std::vector<std::string> commands = Commands(peer.Transcript());
        // Announcing 8-bit content needs the BODY parameter on MAIL, and the server must have
        // offered 8BITMIME, which this peer's EHLO reply does.
        EXPECT_NE(std::find(commands.begin(), commands.end(), "MAIL FROM:<a@b.test> BODY=8BITMIME"),
                  commands.end());
    }
}

TEST(ProgramText, LargeStandardInputIsSentWhole) {
    Scratch scratch;
    std::string text;
    const std::string line(77, 'x');
    // Lines of 77 characters and a newline make 78 bytes, times 40000 is 3,120,000. That is far
    // more than one pipe or socket buffer usually holds, so reading or writing in a single step
    // would not pass.
    for (int i = 0; i < 40000; ++i) text += line + "\n";  // about 3 MB
    const std::string path = scratch.File("big.txt", text);
    SmtpPeer peer;
    const ChildResult r = RunProgram({"a@b.test", "c@d.test", "s", peer.HostAndPort(), "-"}, path);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> body = BodyOf(peer.DataLines());
    // The count shows that no line was lost, split or merged. It is asserted because back() on an
    // empty vector is undefined.
    ASSERT_EQ(body.size(), 40000u);
    EXPECT_EQ(body.back(), line);
}

TEST(ProgramText, UnreadableBodyFileIsAUsageErrorBeforeConnecting) {
    test::LoopbackListener listener;
    const ChildResult r = RunProgram({"--body-file", "/nonexistent/body", "a@b.test", "c@d.test",
                                      "s", "127.0.0.1:" + listener.portText()});
    // Exit code 2 marks a usage error, in contrast to 1 for a permanent failure and 75 for one
    // worth trying again.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.starts_with(
        "ravenpost: cannot read --body-file /nonexistent/body: No such file or directory\n"))
        << r.err;
    // The child has already ended, so a connection it had made would be waiting in the listener's
    // queue; a zero wait is enough to show there was none.
    EXPECT_FALSE(listener.Accept(0).valid());
}

// ---------------------------------------------------------------------------------------------
// The trace and secrets

// A server that offers the login mechanisms of the library, and accepts.
SmtpPeer::Replies LoginServer(const std::string& authReply = "235 2.7.0 ok\r\n") {
    // The keys are what the client sends, in the order of an AUTH LOGIN exchange: the command, the
    // user name in Base64, then the password in Base64. The last key is computed from the
    // password, so a client that sends anything else does not get authReply.
    return {{"EHLO", "250-mx.test\r\n250 AUTH LOGIN\r\n"},
            {"AUTH", "334 VXNlcm5hbWU6\r\n"},
            {"dXNlcg==", "334 UGFzc3dvcmQ6\r\n"},  // "user"
            {Base64Encode("s3cret pass"), authReply}};
}

TEST(ProgramTrace, ShowsTheConversationWithTheSecretMasked) {
    Scratch scratch;
    const std::string secret = "s3cret pass";
    // The file ends with a newline, but the server script and the checks below expect the password
    // without it, so the program has to strip the line end.
    const std::string passwordFile = scratch.File("pw", secret + "\n");
    SmtpPeer peer(LoginServer());
    const ChildResult r = RunProgram({"-v", "--no-tls", "--allow-plain-auth", "-u", "user",
                                      "--password-file", passwordFile, "a@b.test", "c@d.test",
                                      "s", peer.HostAndPort(), "text"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Contains(r.err, "*** connecting to 127.0.0.1:")) << r.err;
    EXPECT_TRUE(Contains(r.err, "<-- 220 mx.test ESMTP\n")) << r.err;
    EXPECT_TRUE(Contains(r.err, "--> EHLO ")) << r.err;
    EXPECT_TRUE(Contains(r.err, "--> AUTH LOGIN\n")) << r.err;
    EXPECT_TRUE(Contains(r.err, "--> MAIL FROM:<a@b.test>\n")) << r.err;
    EXPECT_TRUE(Contains(r.err, "<-- 250 2.0.0 queued\n")) << r.err;
    // The password reached the server, and no form of it reached the terminal.
    const std::vector<std::string> t = peer.Transcript();
    // This check gives the ones after it their meaning: a password that was not sent at all would
    // also be absent from the trace.
    EXPECT_NE(std::find(t.begin(), t.end(), Base64Encode(secret)), t.end());
    EXPECT_FALSE(Contains(r.err, secret));
    EXPECT_FALSE(Contains(r.err, Base64Encode(secret)));
    // The first word alone is looked for as well, which would catch a password that was cut or
    // masked only in part.
    EXPECT_FALSE(Contains(r.err, "s3cret"));
    // Measures the text between neighbouring newlines: with newlines at 10 and 50 the line has 50
    // - 10 - 1 = 39 characters. The search finds no newline after the last one and ends the loop.
    // The first line lies before the first newline and is not measured.
    for (std::size_t at = 0; (at = r.err.find('\n', at)) != std::string::npos; ++at) {
        const std::size_t next = r.err.find('\n', at + 1);
        if (next == std::string::npos) break;
        EXPECT_LE(next - at - 1, 200u);  // one line each, nothing run together
    }
}

TEST(ProgramTrace, ControlBytesFromTheServerArePrinted) {
    // The reply carries an escape byte, the two-byte UTF-8 form of a C1 control, and an ordinary
    // accented letter. The literal is split after \x9b because the digits 31 would otherwise be
    // read as part of the hex escape.
    SmtpPeer peer(SmtpPeer::Replies{{"MAIL", "250 ok\x1b[2J \xc2\x9b" "31m \xc3\xa9\r\n"}});
    const ChildResult r =
        RunProgram({"-v", "a@b.test", "c@d.test", "s", peer.HostAndPort(), "text"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The escape byte becomes one question mark, and so does the two-byte control as a whole,
    // while the accented letter passes unchanged. A terminal therefore sees "[2J" as plain text
    // and does not act on it.
    EXPECT_TRUE(Contains(r.err, "<-- 250 ok?[2J ?31m \xc3\xa9\n")) << r.err;
}

TEST(ProgramSecrets, PasswordFromEnvironmentAndRefusedLoginKeepItOutOfTheLine) {
    const std::string secret = "s3cret pass";
    // The guard has to be in place before RunProgram, since the child inherits the environment as
    // it stands when it starts.
    EnvGuard password("RAVENPOST_PASSWORD", secret);
    SmtpPeer peer(LoginServer("535 5.7.8 bad credentials\r\n"));
    const ChildResult r = RunProgram({"--no-tls", "--allow-plain-auth", "-u", "user", "a@b.test",
                                      "c@d.test", "s", peer.HostAndPort(), "text"});
    EXPECT_EQ(r.exitCode, 1);
    // Compared as a whole, so nothing besides the server's reply can appear on the terminal, the
    // password included.
    EXPECT_EQ(r.err, "ravenpost: login refused: 535 5.7.8 bad credentials\n");
    const std::vector<std::string> t = peer.Transcript();
    EXPECT_NE(std::find(t.begin(), t.end(), Base64Encode(secret)), t.end());
    // After a refused login the program must not go on to send the message without one.
    EXPECT_EQ(std::find(t.begin(), t.end(), "MAIL FROM:<a@b.test>"), t.end());
}

TEST(ProgramSecrets, FileThatOthersMayReadGetsAWarning) {
    Scratch scratch;
    const std::string open = scratch.File("pw-open", "s3cret pass\n", 0644);
    SmtpPeer peer(LoginServer());
    const ChildResult r = RunProgram({"--no-tls", "--allow-plain-auth", "-u", "user",
                                      "--password-file", open, "a@b.test", "c@d.test", "s",
                                      peer.HostAndPort(), "text"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The loose file mode leads to a warning and not to a failure: the login still goes through
    // and the exit code stays 0. The whole output is compared, so the warning appears once.
    EXPECT_EQ(r.err, "ravenpost: warning: --password-file " + open +
                         " may be read by other users (chmod 600 it)\n");
}

// Without a password and without a terminal to ask on, nothing is tried.
TEST(ProgramSecrets, MissingSecretsAreUsageErrors) {
    test::LoopbackListener listener;
    const std::string host = "127.0.0.1:" + listener.portText();
    ::unsetenv("RAVENPOST_PASSWORD");
    ::unsetenv("RAVENPOST_OAUTH2_TOKEN");
    ::unsetenv("RAVENPOST_PROXY_PASSWORD");
    struct Case {
        std::vector<std::string> options;
        std::string line;
    };
    // The texts also fix which check wins. With --no-tls and no password, the complaint is about
    // sending it in the clear, not about the missing password. With --password-file and no --user,
    // the missing user is reported and not that /x cannot be read.
    const std::vector<Case> cases = {
        {{"-u", "me"},
         "no password for --user: give --password-file, set RAVENPOST_PASSWORD, or run on a "
         "terminal to be asked"},
        {{"--password-file", "/x"}, "--password-file needs --user"},
        {{"-u", "me", "--no-tls"},
         "--no-tls would send the password in the clear: add --allow-plain-auth to allow that"},
        {{"--proxy", "socks5://me:pw@127.0.0.1:1080"},
         "a password does not belong on the command line: give the proxy user alone and set "
         "RAVENPOST_PROXY_PASSWORD"},
        {{"--proxy", "socks5://me@127.0.0.1:1080"},
         "no password for the proxy user: set RAVENPOST_PROXY_PASSWORD, or run on a terminal "
         "to be asked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> args = c.options;
        // The operands are valid in all cases and point at the live listener, so the options are
        // the sole reason to stop, and a program that went on would leave a connection behind.
        for (const char* a : {"a@b.test", "c@d.test", "s"}) args.push_back(a);
        args.push_back(host);
        args.push_back("t");
        const ChildResult r = RunProgram(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "ravenpost: " + c.line + "\nTry 'ravenpost --help' for more.\n");
        // A password typed into the proxy address must not be repeated in the error message.
        EXPECT_FALSE(Contains(r.err, "pw@"));
    }
    EXPECT_FALSE(listener.Accept(0).valid());
}

// ---------------------------------------------------------------------------------------------
// Exit codes

TEST(ProgramExit, EachOutcomeHasItsCode) {
    struct Case {
        const char* name;
        SmtpPeer::Replies replies;
        std::string greeting;
        int exitCode;
        std::string line;
    };
    const std::string greeting = "220 mx.test ESMTP\r\n";
    // A 5xx reply gives 1 and a 4xx reply gives 75, wherever in the session it comes. The "."
    // entry scripts the reply to the end of the message. A 552 to MAIL is reported as a size
    // refusal rather than a sender refusal, and a 530 that asks for STARTTLS gets a hint naming
    // the option.
    const std::vector<Case> cases = {
        {"sent", {}, greeting, 0, ""},
        {"5xx", {{"MAIL", "550 5.7.1 no\r\n"}}, greeting, 1, "sender refused: 550 5.7.1 no"},
        {"4xx", {{"MAIL", "451 4.3.0 later\r\n"}}, greeting, 75, "sender refused: 451 4.3.0 later"},
        {"4xx greeting", {}, "421 4.3.2 busy\r\n", 75, "greeting refused: 421 4.3.2 busy"},
        {"4xx message", {{".", "452 4.3.1 full\r\n"}}, greeting, 75,
         "message refused: 452 4.3.1 full"},
        {"lost", {{"MAIL", ""}}, greeting, 75,
         "sender failed: the connection broke before the reply to MAIL FROM:<a@b.test>"},
        {"MAIL refused for the size", {{"MAIL", "552 5.3.4 too big for us\r\n"}}, greeting, 1,
         "message size refused: 552 5.3.4 too big for us"},
        {"STARTTLS wanted", {{"MAIL", "530 5.7.0 Must issue a STARTTLS command first\r\n"}},
         greeting, 1,
         "sender refused: 530 5.7.0 Must issue a STARTTLS command first (the server wants TLS "
         "first: add --starttls)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer(c.replies, c.greeting);
        const ChildResult r = RunProgram({"a@b.test", "c@d.test", "s", peer.HostAndPort(), "t"});
        // Tells a normal exit from a child ended by a signal, which has no exit code of its own.
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.err, c.line.empty() ? "" : "ravenpost: " + c.line + "\n");
    }
}

// A server that has answered may still read the connection's end: every session the program
// opens ends with QUIT while the connection can carry it, and a refused login is tried once.
TEST(ProgramExit, EverySessionEndsWithQuit) {
    struct Case {
        const char* name;
        SmtpPeer::Replies replies;
        std::string greeting;
        std::vector<std::string> options;
        int exitCode;
        std::string line;
    };
    const std::string greeting = "220 mx.test ESMTP\r\n";
    // Offers two mechanisms on purpose: a program that fell back to PLAIN after LOGIN was refused
    // would send a second AUTH, and the count at the end of the loop would show it.
    SmtpPeer::Replies badLogin = {{"EHLO", "250-mx.test\r\n250 AUTH LOGIN PLAIN\r\n"},
                                  {"AUTH", "334 VXNlcm5hbWU6\r\n"},
                                  {"dXNlcg==", "334 UGFzc3dvcmQ6\r\n"},  // "user"
                                  {Base64Encode("pw"), "535 5.7.8 bad credentials\r\n"}};
    // Covers the stages before the message. For the hello, EHLO is refused with 502 and HELO with
    // 550, and the line reports the second, so HELO was tried. STARTTLS refused with 454 is worth
    // another try (75), but a server that does not offer it gives 1.
    const std::vector<Case> cases = {
        {"greeting refused", {}, "554 5.3.2 no service\r\n", {}, 1,
         "greeting refused: 554 5.3.2 no service"},
        {"EHLO and HELO refused",
         {{"EHLO", "502 5.5.1 no\r\n"}, {"HELO", "550 5.7.1 go away\r\n"}}, greeting, {}, 1,
         "hello refused: 550 5.7.1 go away"},
        {"STARTTLS refused",
         {{"EHLO", "250-mx.test\r\n250 STARTTLS\r\n"}, {"STARTTLS", "454 4.7.0 not now\r\n"}},
         greeting, {"--starttls"}, 75, "tls refused: 454 4.7.0 not now"},
        {"STARTTLS not offered", {}, greeting, {"--starttls"}, 1,
         "tls failed: the server offers no STARTTLS, which --starttls requires (use --tls for "
         "port 465, or leave --starttls out)"},
        {"login refused, TLS if offered", badLogin, greeting,
         {"--allow-plain-auth", "-u", "user"}, 1, "login refused: 535 5.7.8 bad credentials"},
        {"login refused, no TLS", badLogin, greeting,
         {"--no-tls", "--allow-plain-auth", "-u", "user"}, 1,
         "login refused: 535 5.7.8 bad credentials"},
        {"sender refused", {{"MAIL", "550 5.7.1 no\r\n"}}, greeting, {}, 1,
         "sender refused: 550 5.7.1 no"},
    };
    // Set for all cases, including those without -u. Those still expect their one error line and
    // nothing else, so a password without a user is passed over silently.
    EnvGuard password("RAVENPOST_PASSWORD", "pw");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer(c.replies, c.greeting);
        std::vector<std::string> args = c.options;
        // The s suffix gives the list a single element type, since HostAndPort() is a std::string
        // and a mix with plain literals would not deduce.
        for (const std::string& a : {"a@b.test"s, "c@d.test"s, "s"s, peer.HostAndPort(), "t"s})
            args.push_back(a);
        const ChildResult r = RunProgram(args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.err, "ravenpost: " + c.line + "\n");
        const std::vector<std::string> t = peer.Transcript();
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.back(), "QUIT");
        EXPECT_LE(std::count_if(t.begin(), t.end(),
                                [](const std::string& line) { return line.starts_with("AUTH"); }),
                  1);
    }
}

// A server that closes right after DATA's 354 has lost the connection, which is worth another
// try; it sent no surplus reply. Whether the close is seen before the message is written or
// only at the missing reply to its end is up to the timing of the loopback.
TEST(ProgramExit, AConnectionClosedAfterDataIsWorthTryingAgain) {
    // Runs with and without PIPELINING, because the extension changes when the client may send
    // ahead of the replies, and the outcome must be the same.
    for (const std::string ehlo : {"250 mx.test\r\n", "250-mx.test\r\n250 PIPELINING\r\n"}) {
        SCOPED_TRACE(ehlo);
        // The marker after the reply text tells the peer to close the connection once the 354 has
        // been sent.
        SmtpPeer peer({{"EHLO", ehlo}, {"DATA", "354 go ahead\r\n"s + SmtpPeer::kThenClose}});
        const ChildResult r = RunProgram({"a@b.test", "c@d.test", "s", peer.HostAndPort(), "t"});
        EXPECT_EQ(r.exitCode, 75);
        EXPECT_TRUE(r.err == "ravenpost: data failed: the server closed the connection\n" ||
                    r.err.starts_with("ravenpost: message failed: the connection broke"))
            << r.err;
    }
}

// A message larger than the server's stated limit is not sent at all: its size would cross
// the wire before the refusal came back.
TEST(ProgramExit, AMessageOverTheServersSizeLimitIsNotSent) {
    // PIPELINING and CHUNKING are offered as well, as they could tempt a client to send before
    // hearing back; the limit from the EHLO reply must still stop it before MAIL.
    SmtpPeer peer(SmtpPeer::Replies{
        {"EHLO", "250-mx.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 SIZE 2000\r\n"}});
    const ChildResult r =
        RunProgram({"a@b.test", "c@d.test", "s", peer.HostAndPort(), std::string(5000, 'x')});
    EXPECT_EQ(r.exitCode, 1);
    // The headers add to the 5000 bytes of text, and their length is not fixed here, so just the
    // leading "5," of the grouped number is checked. The limit is known exactly and must read
    // 2,000.
    EXPECT_TRUE(r.err.starts_with("ravenpost: message is 5,")) << r.err;
    EXPECT_TRUE(r.err.ends_with(" bytes; the server accepts at most 2,000\n")) << r.err;
    EXPECT_EQ(peer.Transcript().size(), 2u);  // EHLO, QUIT
    EXPECT_EQ(peer.Transcript().back(), "QUIT");
}

TEST(ProgramExit, UsageErrorsConnectNowhere) {
    test::LoopbackListener listener;
    const std::string port = listener.portText();
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"--bogus", "a@b.test", "c@d.test", "s", "127.0.0.1:" + port, "t"},
         "unknown option --bogus"},
        {{"--timeout"}, "--timeout needs a value (SECONDS)"},
        {{"a@b.test", "c@d.test", "s", "127.0.0.1:99999", "t"},
         "bad port \"99999\": give a number from 1 to 65535 or a service name"},
        {{"a@b.test", "c@d.test", "s", "127.0.0.1:no-such-service", "t"},
         "bad port \"no-such-service\": give a number from 1 to 65535 or a service name"},
        {{"a@b.test", "c@d.test", "s", "127.0.0.1:", "t"}, "\"127.0.0.1:\" is no HOST or HOST:PORT"},
        {{"a@b.test", "c@d.test", "s", "[::1", "t"}, "\"[::1\" has no ] to end the address"},
        {{"a@b.test", "c@d.test", "s", "[::1]x", "t"},
         "\"[::1]x\" has more than :PORT after the ]"},
        {{"a@b.test", "c@d.test", "s", "[]:" + port, "t"},
         "\"[]:" + port + "\" is no HOST or HOST:PORT"},
        {{"a@b.test", "c@d.test", "s", "[::1]:70000", "t"},
         "bad port \"70000\": give a number from 1 to 65535 or a service name"},
        {{"a@b.test", "c@d.test", "s", "127.0.0.1:" + port + ":1", "t"},
         "\"127.0.0.1:" + port + ":1\" is no IPv6 address"},
        {{"--proxy", "socks5://[::1]:99999", "a@b.test", "c@d.test", "s", "127.0.0.1:" + port, "t"},
         "--proxy port 99999 is out of range"},
        {{"--proxy", "socks5h://[::1", "a@b.test", "c@d.test", "s", "127.0.0.1:" + port, "t"},
         "--proxy \"[::1\" has no ] to end the address"},
        {{"--proxy", "socks5://[::1]:socks", "a@b.test", "c@d.test", "s", "127.0.0.1:" + port, "t"},
         "--proxy needs a port number after the colon"},
        {{"-4", "-6", "a@b.test", "c@d.test", "s", "127.0.0.1:" + port, "t"},
         "give -4 (--ipv4) or -6 (--ipv6), not both"},
        {{"-6", "a@b.test", "c@d.test", "s", "127.0.0.1:" + port, "t"},
         "HOST 127.0.0.1 is an IPv4 address, but -6 allows IPv6 only"},
        {{"-4", "a@b.test", "c@d.test", "s", "[::1]:" + port, "t"},
         "HOST ::1 is an IPv6 address, but -4 allows IPv4 only"},
        {{"a@b.test", "not an address, <", "s", "127.0.0.1:" + port, "t"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const ChildResult r = RunProgram(c.args);
        EXPECT_EQ(r.exitCode, 2);
        // The empty line stands for a case whose wording is left open; its exit code and empty
        // standard output are still checked.
        if (!c.line.empty()) {
            EXPECT_EQ(r.err, "ravenpost: " + c.line + "\nTry 'ravenpost --help' for more.\n");
        }
        EXPECT_TRUE(r.out.empty());
    }
    // One look after the loop covers all cases, because connections made by earlier children would
    // still be queued.
    EXPECT_FALSE(listener.Accept(0).valid());
}

// A port named by its service, or none at all, is taken from the TCP service table before the
// session's socket exists. A SOCKS5 peer shows the port asked for without a connect to it.
TEST(ProgramExit, APortNameOrNoPortIsTheTcpServicesPort) {
    struct Case {
        std::vector<std::string> options;
        std::string host;
        int port;
    };
    const std::vector<Case> cases = {
        {{}, "127.0.0.1", 25},
        {{}, "127.0.0.1:smtp", 25},
        {{}, "127.0.0.1:submission", 587},
        {{"--tls", "-k"}, "127.0.0.1", 465},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // Starts at a value no port can have, so a program that does not reach the proxy or breaks
        // off the handshake fails the comparison.
        int asked = -1;
        // Plays the server side of a SOCKS5 handshake without authentication: it reads the
        // greeting and its list of methods, picks method 0, then reads the request. On a short
        // read it returns and leaves asked at -1.
        test::ScriptedPeer proxy([&asked](test::PeerConnection& p) {
            std::string hello, request, address, port;
            if (!p.ReadExactly(2, hello) ||
                !p.ReadExactly(static_cast<unsigned char>(hello[1]), hello))
                return;
            // The length is given because the reply contains a zero byte, at which a plain literal
            // would end.
            p.Send(std::string("\x05\x00", 2));
            // The fourth byte of the request is the address type; 1 means IPv4, so four address
            // bytes and two port bytes follow. Other types are not handled, which suits the
            // numeric hosts in the cases.
            if (!p.ReadExactly(4, request) || request[3] != 1 || !p.ReadExactly(4, address) ||
                !p.ReadExactly(2, port))
                return;
            // The port comes high byte first: 587 arrives as 2 and 75, and 2 * 256 + 75 = 587. The
            // casts keep bytes above 127 from turning negative, as with 465, whose low byte is
            // 209.
            asked = static_cast<unsigned char>(port[0]) * 256 + static_cast<unsigned char>(port[1]);
            p.Send(std::string("\x05\x05\x00\x01\0\0\0\0\0\0", 10));  // connection refused
        });
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--proxy", "socks5://127.0.0.1:" + proxy.portText(), "a@b.test",
                                 "c@d.test", "s", c.host, "t"});
        const ChildResult r = RunProgram(args);
        // The script writes asked while the program runs, so the peer is joined before the value
        // is read.
        proxy.Join();
        EXPECT_EQ(asked, c.port);
        // A refusal passed on by the proxy counts as worth trying again, like other connection
        // failures.
        EXPECT_EQ(r.exitCode, 75) << r.err;
    }
}

TEST(ProgramExit, HelpAndVersionGoToStandardOutput) {
    const ChildResult help = RunProgram({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: ravenpost [OPTION]... FROM TO SUBJECT HOST[:PORT] TEXT\n"));
    EXPECT_EQ(help.err, "");
    const ChildResult version = RunProgram({"-V"});
    EXPECT_EQ(version.exitCode, 0);
    // The version macro is joined to the literals around it at compile time, so it must itself be
    // a string literal.
    EXPECT_EQ(version.out, "ravenpost " RAVENPOST_VERSION "\n");
}

// A server that never answers: --timeout bounds the wait for the greeting, --connect-timeout
// the connect to a listener that never accepts. Both end within the limit and a second.
TEST(ProgramExit, TimeOutsEndTheRunWorthTryingAgain) {
    {
        // Accepts and reads but sends nothing, so the connect succeeds and the wait for the
        // greeting is what runs out.
        test::ScriptedPeer silent([](test::PeerConnection& c) { c.ReadToClose(10000); });
        const auto start = Clock::now();
        const ChildResult r = RunProgram({"--timeout", "1", "a@b.test", "c@d.test", "s",
                                          "127.0.0.1:" + silent.portText(), "t"});
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(r.exitCode, 75);
        EXPECT_EQ(r.err, "ravenpost: greeting failed: Connection timed out\n");
        // The limit is 1 second, so staying below 2000 ms leaves one second for starting the child
        // and for its exit. The clock is a steady one, so a change of the system time cannot spoil
        // the measure.
        EXPECT_LT(took.count(), 2000);
        silent.Abort();
    }
    {
        test::FullListener full;
        // Not every system lets the queue be filled, and without a full queue the connect would
        // succeed and test nothing. Skipping marks the whole test as skipped, although the
        // greeting half has already run.
        if (!full.full()) GTEST_SKIP() << "the system would not fill a listener's queue";
        const std::string host = "127.0.0.1:" + full.portText();
        // Taken after the queue has been filled, so that the time spent on filling it does not
        // count against the limit.
        const auto start = Clock::now();
        const ChildResult r =
            RunProgram({"--connect-timeout=1", "a@b.test", "c@d.test", "s", host, "t"});
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(r.exitCode, 75);
        EXPECT_EQ(r.err, "ravenpost: connect to " + host + " failed: Connection timed out\n");
        EXPECT_LT(took.count(), 2000);
    }
}

}  // namespace
}  // namespace ravenpost
