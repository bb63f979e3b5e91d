// The program against a provider's submission service: a Postfix of its own, started by
// scripts/servers.sh, with STARTTLS, a Cyrus SASL login, a size limit, and strict rules on
// pipelining and line ends; it relays what it takes to smtp-sink. Besides what arrives, Postfix's
// log of each session tells whether the program behaved as a client should: no lost connection,
// no improper pipelining, no bare LF, and a QUIT at the end, also after a failure.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outbox/outbox.h"
#include "smtp/message_sources.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e.h"
#include "tests/support/mail_date_shape.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

using test::ChildResult;

// What the program and Postfix are expected to say, in one place.
namespace expected {
// A refused login: the program's exit code and the sendmail interface's (EX_NOPERM).
constexpr int kLoginRefused = 1;
constexpr int kLoginRefusedSendmail = 77;
// Postfix's reply to a wrong password, which the error line quotes.
constexpr const char* kWrongPasswordReply = "535 5.7.8 ";
// A message over the server's limit: the exit codes (the sendmail interface's EX_UNAVAILABLE),
// and the error line's words around the message's size and the limit, both written with
// thousands separators ("message is 342,729 bytes; the server accepts at most 200,000").
constexpr int kTooLarge = 1;
constexpr int kTooLargeSendmail = 69;
constexpr const char* kTooLargeBefore = "message is ";
constexpr const char* kTooLargeAfter = " bytes; the server accepts at most ";
// What Postfix logs when a client breaks the protocol, in any session.
const std::vector<std::string> kClientFaults = {"lost connection", "improper command pipelining",
                                                "bare <LF>"};
// A session that went well has no warning or refusal either.
const std::vector<std::string> kTroubles = {"warning:", "reject:"};
// Postfix's line for each failed login.
constexpr const char* kFailedLogin = "authentication failed";
// The counts on Postfix's disconnect line: one QUIT; one login that failed.
constexpr const char* kOneQuit = "1";
constexpr const char* kOneFailedLogin = "0/1";
}  // namespace expected

// Keeps the tests of this file, which ctest runs in parallel processes, from talking to Postfix
// at the same time, so that the log after a test's start holds only its own session.
class SessionLock {
public:
    explicit SessionLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            problem_ = "cannot open " + path + ": " + std::strerror(errno);
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                problem_ = "another test held " + path + " for a minute";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling, with deadline
        }
    }
    ~SessionLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;
    // Empty once the lock is held; else why not.
    const std::string& problem() const { return problem_; }

private:
    int fd_ = -1;
    std::string problem_;
};

// Postfix's account of one SMTP session: the lines of its smtpd process from "connect from" to
// "disconnect from", and the command counts of that last line ("auth" -> "0/1").
struct PostfixSession {
    std::vector<std::string> lines;
    std::map<std::string, std::string> counts;
    bool ended = false;

    std::string Text() const {
        std::string all;
        for (const std::string& l : lines) all += l + "\n";
        return all;
    }
    std::size_t LinesWith(const std::string& text) const {
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(),
            [&text](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    std::string Count(const std::string& command) const {
        const auto it = counts.find(command);
        return it == counts.end() ? "" : it->second;
    }
    // The queue id Postfix gave the message it took; empty when it took none.
    std::string QueueId() const {
        for (const std::string& l : lines) {
            const std::size_t at = l.find(": client=");
            if (at != std::string::npos) return l.substr(0, at);
        }
        return {};
    }
};

// Postfix's log from the moment the object is made.
class PostfixLog {
public:
    explicit PostfixLog(std::string path) : path_(std::move(path)) {
        std::error_code error;
        start_ = std::filesystem::file_size(path_, error);
        if (error) ADD_FAILURE() << "no Postfix log at " << path_ << ": " << error.message();
    }

    // The first session that began after the start, waited for until it ended (Postfix logs the
    // last line after answering QUIT, or on noticing the loss), at most waitMs.
    PostfixSession NextSession(int waitMs = 10000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            PostfixSession session;
            std::string pid;
            for (const std::string& line : Lines()) {
                const std::size_t at = line.find("/smtpd[");
                const std::size_t close = line.find("]: ", at);
                if (at == std::string::npos || close == std::string::npos) continue;
                const std::string linePid = line.substr(at + 7, close - at - 7);
                const std::string text = line.substr(close + 3);
                if (pid.empty() && text.starts_with("connect from ")) pid = linePid;
                if (pid.empty() || linePid != pid) continue;
                session.lines.push_back(text);
                if (text.starts_with("disconnect from ")) {
                    std::istringstream words(text.substr(text.find(' ', 16) + 1));
                    for (std::string word; words >> word;) {
                        const std::size_t eq = word.find('=');
                        if (eq != std::string::npos)
                            session.counts[word.substr(0, eq)] = word.substr(eq + 1);
                    }
                    session.ended = true;
                    return session;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) return session;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling, with deadline
        }
    }

    // Waits, at most waitMs, for a line after the start that holds text; the lines then.
    std::vector<std::string> WaitFor(const std::string& text, int waitMs = 20000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            const std::vector<std::string> lines = Lines();
            for (const std::string& l : lines)
                if (l.find(text) != std::string::npos) return lines;
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "Postfix logged no \"" << text << "\"";
                return lines;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling, with deadline
        }
    }

private:
    // The whole lines written after the start (a line still being written is left out).
    std::vector<std::string> Lines() const {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start_));
        std::stringstream rest;
        rest << in.rdbuf();
        std::vector<std::string> lines;
        const std::string text = rest.str();
        std::size_t at = 0;
        for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(text.substr(at, end - at));
        return lines;
    }

    std::string path_;
    std::uintmax_t start_ = 0;
};

// A message as smtp-sink stored it after Postfix relayed it (lines ending in LF).
struct Relayed {
    std::string mailFrom;              // the envelope as Postfix passed it on
    std::vector<std::string> rcptTos;  // sorted (Postfix sorts them)
    std::string received;              // the Received header Postfix added
    std::string message;               // what followed it: the message the program sent
};

// The first part between < and > of the text.
std::string Angled(const std::string& text) {
    const std::size_t open = text.find('<'), close = text.find('>');
    return open == std::string::npos || close == std::string::npos
               ? text
               : text.substr(open + 1, close - open - 1);
}

Relayed ReadRelayed(const std::string& spool, const std::string& token) {
    const std::vector<std::string> files = test::SpoolFilesWith(spool, {token});
    EXPECT_EQ(files.size(), 1u) << "stored messages that hold " << token;
    if (files.empty()) return {};
    std::ifstream in(std::filesystem::path(spool) / files[0], std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    const std::string stored = content.str();

    Relayed r;
    std::size_t at = 0;
    while (at < stored.size()) {
        std::size_t end = stored.find('\n', at);
        if (end == std::string::npos) end = stored.size();
        const std::string line = stored.substr(at, end - at);
        if (line.starts_with("X-Mail-Args: ")) r.mailFrom = Angled(line);
        if (line.starts_with("X-Rcpt-Args: ")) r.rcptTos.push_back(Angled(line));
        if (line.starts_with("Received: ")) {
            // The header with its folded lines; Postfix's is the last one the sink put before
            // the message.
            std::string header = line + "\n";
            while (end + 1 < stored.size() && (stored[end + 1] == '\t' || stored[end + 1] == ' ')) {
                const std::size_t next = stored.find('\n', end + 1);
                header += stored.substr(end + 1, next - end);
                end = next;
            }
            if (header.find("(Postfix)") != std::string::npos) {
                r.received = header;
                // The sink ends what it stores with an empty line of its own.
                r.message = stored.substr(end + 1);
                if (r.message.ends_with("\n\n")) r.message.pop_back();
                break;
            }
        }
        at = end + 1;
    }
    std::sort(r.rcptTos.begin(), r.rcptTos.end());
    return r;
}

// "200000" as "200,000".
std::string Grouped(const std::string& digits) {
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

void ExpectNoClientFault(const PostfixSession& session) {
    for (const std::string& fault : expected::kClientFaults)
        EXPECT_EQ(session.LinesWith(fault), 0u) << fault << " in\n" << session.Text();
}

class PostfixSubmission : public ::testing::Test {
protected:
    void SetUp() override {
        RAVENPOST_SKIP_WITHOUT_E2E();
        if (const char* why = std::getenv("RAVENPOST_POSTFIX_SKIP")) GTEST_SKIP() << why;
        host_ = "127.0.0.1:" + test::Need("RAVENPOST_POSTFIX_PORT");
        logPath_ = test::Need("RAVENPOST_POSTFIX_LOG");
        user_ = test::Need("RAVENPOST_POSTFIX_USER");
        passwordFile_ = test::Need("RAVENPOST_POSTFIX_PASSWORD_FILE");
        spool_ = test::Need("RAVENPOST_POSTFIX_SPOOL");
        limit_ = test::Need("RAVENPOST_POSTFIX_SIZE_LIMIT");
        ca_ = test::Need("RAVENPOST_TLS_CA");
        ASSERT_FALSE(HasFailure());
        lock_ = std::make_unique<SessionLock>(logPath_ + ".lock");
        ASSERT_EQ(lock_->problem(), "");
        log_ = std::make_unique<PostfixLog>(logPath_);
        token_ = test::UniqueToken("postfix");
    }

    // The program with STARTTLS and the login, then the arguments (no TEXT when it is empty).
    ChildResult Program(std::vector<std::string> options, const std::string& passwordFile,
                        const std::string& to, const std::string& text,
                        const std::string& stdinPath = "/dev/null") const {
        std::vector<std::string> args{"-v", "--starttls", "--cafile", ca_, "-u", user_,
                                      "--password-file", passwordFile};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"a@ravenpost.test", to, "s " + token_, host_});
        if (!text.empty()) args.push_back(text);
        return test::RunProgram(args, stdinPath);
    }

    // The sendmail interface with an account for the server, the message on standard input.
    ChildResult Sendmail(const std::string& passwordFile, std::vector<std::string> args,
                         const std::string& message) const {
        const std::string config = dir_.Write("config", AccountText(passwordFile));
        args.insert(args.begin(), {"--sendmail", "--config", config});
        return test::RunProgram(args, dir_.Write("message", message));
    }

    std::string WrongPasswordFile() const { return dir_.Write("wrong", "not-the-password\n"); }

    // The account's text for the sendmail interface, its outbox in the test's folder.
    std::string AccountText(const std::string& passwordFile) const {
        const std::size_t colon = host_.find(':');
        return "[default]\nhost = 127.0.0.1\nport = " + host_.substr(colon + 1) +
               "\nfrom = robot@ravenpost.test\ntls = starttls\ncafile = " + ca_ + "\nuser = " +
               user_ + "\npassword-file = " + passwordFile + "\noutbox = " + dir_.path() +
               "/outbox\n";
    }

    // Postfix took the message without a complaint, from a session of one login, one
    // transaction with the recipients, and a QUIT; it relayed it. What the sink stored.
    Relayed ExpectCleanlyTaken(std::size_t recipients, const std::string& transfer) const {
        const PostfixSession session = log_->NextSession();
        EXPECT_TRUE(session.ended) << session.Text();
        ExpectNoClientFault(session);
        for (const std::string& trouble : expected::kTroubles)
            EXPECT_EQ(session.LinesWith(trouble), 0u) << trouble << " in\n" << session.Text();
        EXPECT_EQ(session.Count("quit"), expected::kOneQuit) << session.Text();
        EXPECT_EQ(session.Count("auth"), "1") << session.Text();
        // Before STARTTLS and after it; none after the login.
        EXPECT_EQ(session.Count("ehlo"), "2") << session.Text();
        EXPECT_EQ(session.Count("mail"), "1") << session.Text();
        EXPECT_EQ(session.Count("rcpt"), std::to_string(recipients)) << session.Text();
        EXPECT_EQ(session.Count(transfer), "1") << session.Text();
        // A count of "n/m" tells of commands that failed.
        for (const auto& [command, count] : session.counts)
            EXPECT_EQ(count.find('/'), std::string::npos) << command << "=" << count;

        const std::string id = session.QueueId();
        if (id.empty()) {
            ADD_FAILURE() << "Postfix queued nothing:\n" << session.Text();
            return {};
        }
        // Relayed to the sink and done with: the sink had stored it before it answered.
        for (const std::string& l : log_->WaitFor(id + ": removed")) {
            if (l.find(id + ": to=<") != std::string::npos) {
                EXPECT_NE(l.find("status=sent"), std::string::npos) << l;
            }
        }
        Relayed relayed = ReadRelayed(spool_, token_);
        // Taken over TLS after a login, as the given user.
        EXPECT_NE(relayed.received.find("(Authenticated sender: " + user_ + "@"),
                  std::string::npos)
            << relayed.received;
        EXPECT_NE(relayed.received.find(" with ESMTPSA id " + id), std::string::npos)
            << relayed.received;
        return relayed;
    }

    test::TempDir dir_;
    std::unique_ptr<SessionLock> lock_;
    std::unique_ptr<PostfixLog> log_;
    std::string host_, logPath_, user_, passwordFile_, spool_, limit_, ca_, token_;
};

// The last line the program wrote to standard error: the one that says what failed (the trace
// comes before it).
std::string ErrorLine(const std::string& err) {
    const std::size_t start = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
    return start == std::string::npos ? err : err.substr(start + 1);
}

// The header block of a message (up to its empty line) and its body.
std::pair<std::string, std::string> Split(const std::string& message) {
    const std::size_t blank = message.find("\n\n");
    if (blank == std::string::npos) return {message, ""};
    return {message.substr(0, blank + 1), message.substr(blank + 2)};
}

// The value of the header line name (as the program writes it, lower case) in the block.
std::string HeaderValue(const std::string& head, const std::string& name) {
    const std::string key = "\n" + name + ": ";
    const std::size_t at = ("\n" + head).find(key);
    if (at == std::string::npos) return {};
    const std::size_t from = at + key.size() - 1;
    return head.substr(from, head.find('\n', from) - from);
}

TEST_F(PostfixSubmission, TheProgramSubmitsWithoutAComplaint) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string to;
        std::vector<std::string> recipients;  // sorted
        std::string toHeader, ccHeader;       // no cc: line when empty
        std::string stdinText;                // the text from standard input; none when empty
        const char* transfer;                 // Postfix's count of the command that sent it
    };
    const std::string lines = "first line\n.a leading full stop\n..two\n.\n\nlast line\n";
    const std::vector<Case> cases = {
        {"one recipient, the text on the command line", {}, "b@example.test",
         {"b@example.test"}, "b@example.test", "", "", "bdat"},
        {"several recipients, pipelined",
         {"--cc", "c@example.test", "--bcc", "d@example.test"},
         "b@example.test,e@example.test",
         {"b@example.test", "c@example.test", "d@example.test", "e@example.test"},
         "b@example.test, e@example.test", "c@example.test", "", "bdat"},
        {"lines ending in LF from standard input, in a chunk", {}, "b@example.test",
         {"b@example.test"}, "b@example.test", "", lines, "bdat"},
        {"lines ending in LF from standard input, after DATA", {"--no-chunking"},
         "b@example.test", {"b@example.test"}, "b@example.test", "", lines, "data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        token_ = test::UniqueToken("postfix");
        log_ = std::make_unique<PostfixLog>(logPath_);
        const bool fromStdin = !c.stdinText.empty();
        const std::string text = fromStdin ? c.stdinText + "token " + token_ + "\n"
                                           : "text " + token_;
        const ChildResult r =
            Program(c.options, passwordFile_, c.to, fromStdin ? "-" : text,
                    fromStdin ? dir_.Write("text", text) : "/dev/null");
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err.find("ravenpost: "), std::string::npos) << r.err;
        // MAIL and every RCPT went together, before the first of their replies.
        const std::size_t mail = r.err.find("--> MAIL FROM:");
        ASSERT_NE(mail, std::string::npos) << r.err;
        const std::string group = r.err.substr(mail, r.err.find("\n<-- ", mail) - mail);
        std::size_t rcpts = 0;
        for (std::size_t at = group.find("--> RCPT TO:"); at != std::string::npos;
             at = group.find("--> RCPT TO:", at + 1))
            ++rcpts;
        EXPECT_EQ(rcpts, c.recipients.size()) << r.err;

        const Relayed relayed = ExpectCleanlyTaken(c.recipients.size(), c.transfer);
        EXPECT_EQ(relayed.mailFrom, "a@ravenpost.test");
        EXPECT_EQ(relayed.rcptTos, c.recipients);
        const auto [head, body] = Split(relayed.message);
        EXPECT_EQ(body, fromStdin ? text : text + "\n");
        EXPECT_EQ(HeaderValue(head, "from"), "a@ravenpost.test") << head;
        EXPECT_EQ(HeaderValue(head, "to"), c.toHeader) << head;
        EXPECT_EQ(HeaderValue(head, "cc"), c.ccHeader) << head;
        EXPECT_EQ(HeaderValue(head, "subject"), "s " + token_) << head;
        EXPECT_TRUE(test::IsMailDate(HeaderValue(head, "date"))) << head;
        const std::string id = HeaderValue(head, "message-id");
        EXPECT_TRUE(id.starts_with("<") && id.ends_with("@ravenpost.test>")) << head;
        EXPECT_EQ(head.find("d@example.test"), std::string::npos) << head;  // the Bcc one
    }
}

TEST_F(PostfixSubmission, TheSendmailInterfaceSubmitsWithoutAComplaint) {
    const std::string head =
        "From: Robot <robot@ravenpost.test>\n"
        "To: ann@example.test\n"
        "Subject: nightly report " + token_ + "\n"
        "Date: Tue, 5 Mar 2024 09:07:03 +0100\n"
        "Message-ID: <20240305.1@host.ravenpost.test>\n";
    const std::string body = "numbers\n.\n..dots\n\nend\n";
    const ChildResult r = Sendmail(passwordFile_,
                                   {"-i", "--", "ann@example.test", "boss@example.test"},
                                   head + "Bcc: boss@example.test\n\n" + body);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Relayed relayed = ExpectCleanlyTaken(2, "bdat");
    EXPECT_EQ(relayed.mailFrom, "robot@ravenpost.test");
    EXPECT_EQ(relayed.rcptTos, (std::vector<std::string>{"ann@example.test", "boss@example.test"}));
    EXPECT_EQ(relayed.message, head + "\n" + body);
}

// A wrong password: one login, refused; the program says so and ends the session with QUIT.
TEST_F(PostfixSubmission, AWrongPasswordIsOneFailedLoginAndAQuit) {
    struct Case {
        const char* name;
        bool sendmail;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"the program", false, expected::kLoginRefused},
        {"the sendmail interface", true, expected::kLoginRefusedSendmail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_ = std::make_unique<PostfixLog>(logPath_);
        const ChildResult r =
            c.sendmail ? Sendmail(WrongPasswordFile(), {"b@example.test"},
                                  "Subject: " + token_ + "\n\nnever sent\n")
                       : Program({}, WrongPasswordFile(), "b@example.test", "never sent");
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(ErrorLine(r.err).find(expected::kWrongPasswordReply), std::string::npos)
            << r.err;

        const PostfixSession session = log_->NextSession();
        EXPECT_TRUE(session.ended) << session.Text();
        EXPECT_EQ(session.Count("auth"), expected::kOneFailedLogin) << session.Text();
        EXPECT_EQ(session.LinesWith(expected::kFailedLogin), 1u) << session.Text();
        EXPECT_EQ(session.Count("quit"), expected::kOneQuit) << session.Text();
        ExpectNoClientFault(session);
        EXPECT_EQ(session.Count("mail"), "") << session.Text();
    }
}

// A message over the server's SIZE limit is refused before MAIL: the error line names both
// sizes, and the session ends with QUIT.
TEST_F(PostfixSubmission, AMessageOverTheSizeLimitIsNotOffered) {
    std::string text;
    for (int i = 0; text.size() < 300 * 1024; ++i)
        text += "line " + std::to_string(i) + " of a long report " + token_ + "\n";
    const std::string bodyFile = dir_.Write("body", text);

    struct Case {
        const char* name;
        bool sendmail;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"the program", false, expected::kTooLarge},
        {"the sendmail interface", true, expected::kTooLargeSendmail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_ = std::make_unique<PostfixLog>(logPath_);
        const ChildResult r =
            c.sendmail
                ? Sendmail(passwordFile_, {"b@example.test"}, "Subject: big\n\n" + text)
                : Program({"--body-file", bodyFile}, passwordFile_, "b@example.test", "");
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // The size the line names: at least the text with CR LF line ends, and not much more
        // (the few header lines).
        const std::size_t crlf =
            text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        const std::string error = ErrorLine(r.err);
        const std::size_t from = error.find(expected::kTooLargeBefore);
        const std::size_t to = error.find(expected::kTooLargeAfter + Grouped(limit_));
        if (from != std::string::npos && to != std::string::npos && from < to) {
            const std::string size =
                error.substr(from + std::strlen(expected::kTooLargeBefore),
                             to - from - std::strlen(expected::kTooLargeBefore));
            std::string plain = size;
            std::erase(plain, ',');
            const bool number =
                !plain.empty() && plain.find_first_not_of("0123456789") == std::string::npos;
            EXPECT_TRUE(number && size == Grouped(plain)) << error;
            if (number) {
                EXPECT_GE(std::stoul(plain), crlf) << error;
                EXPECT_LT(std::stoul(plain), crlf + 2000) << error;
            }
        } else {
            ADD_FAILURE() << "no \"" << expected::kTooLargeBefore << "N"
                          << expected::kTooLargeAfter << Grouped(limit_) << "\" in: " << error;
        }

        const PostfixSession session = log_->NextSession();
        EXPECT_TRUE(session.ended) << session.Text();
        // No MAIL command at all, so Postfix counts none.
        EXPECT_TRUE(session.Count("mail").empty() || session.Count("mail") == "0")
            << session.Text();
        EXPECT_EQ(session.Count("quit"), expected::kOneQuit) << session.Text();
        ExpectNoClientFault(session);
        EXPECT_EQ(session.QueueId(), "") << session.Text();
    }
}

}  // namespace
// A hundred messages waiting for one account go over one session: one TLS handshake, one
// login, a hundred transactions.
TEST_F(PostfixSubmission, AHundredQueuedMessagesGoOverOneSession) {
    const std::string config = dir_.Write("config", AccountText(passwordFile_));
    TOutbox outbox(dir_.path() + "/outbox");
    std::string error;
    ASSERT_TRUE(outbox.Open(error)) << error;
    for (int i = 0; i < 100; ++i) {
        TOutboxEntry entry;
        entry.ConfigFile = config;
        entry.Account = "default";
        entry.Envelope.From = "robot@ravenpost.test";
        entry.Envelope.Recipients = {"ann@example.test"};
        entry.QueuedAt = entry.NextTry = 1;
        TTextSource message("Subject: " + token_ + " #" + std::to_string(i) + ".\n\nbody\n");
        ASSERT_TRUE(outbox.Add(entry, message, error)) << error;
    }
    const ChildResult r = test::RunProgram({"--sendmail", "--config", config, "-q"});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const PostfixSession session = log_->NextSession();
    EXPECT_TRUE(session.ended) << session.Text();
    ExpectNoClientFault(session);
    EXPECT_EQ(session.Count("starttls"), "1") << session.Text();
    EXPECT_EQ(session.Count("auth"), "1") << session.Text();
    EXPECT_EQ(session.Count("ehlo"), "2") << session.Text();
    EXPECT_EQ(session.Count("mail"), "100") << session.Text();
    EXPECT_EQ(session.Count("rcpt"), "100") << session.Text();
    std::vector<std::string> problems;
    EXPECT_EQ(outbox.List(true, problems).size(), 0u);
    // Postfix relays them to the sink in its own time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (test::SpoolFilesWith(spool_, {token_}).size() < 100 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling, with deadline
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(test::SpoolFilesWith(spool_, {token_ + " #" + std::to_string(i) + "."}).size(), 1u)
            << "message " << i;
}

}  // namespace ravenpost
