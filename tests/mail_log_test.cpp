// The mail log: the line's form (order, quoting, escapes, fields left out), the local time,
// a log that cannot be written, and processes writing the same file at once.
#include "app/mail_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reads a line back: the pairs in order with escapes undone; nothing when it is not a whole
// record (an unclosed quote, an unknown escape, a raw control byte, a pair without "=").
std::optional<Pairs> ParseLine(const std::string& line) {
    // A vector, not a map, so that the order of the pairs and any key given twice stay visible to
    // the caller.
    Pairs pairs;
    std::size_t at = 0;
    while (at < line.size()) {
        // The first '=' ends the key, so "id=a=b" reads as key "id" with the value "a=b". An '='
        // with nothing before it is refused.
        const std::size_t equals = line.find('=', at);
        if (equals == std::string::npos || equals == at) return std::nullopt;
        std::string key = line.substr(at, equals - at), value;
        // A word without its own '=' ends up in the next key: "foo bar=1" gives the key "foo bar",
        // and the space gives it away.
        if (key.find_first_of(" \"") != std::string::npos) return std::nullopt;
        at = equals + 1;
        if (at < line.size() && line[at] == '"') {
            // The first ++at steps over the opening quote. The loop has no condition of its own:
            // it ends at the closing quote, or the function returns when the line runs out or a
            // byte is not allowed.
            for (++at;; ++at) {
                if (at >= line.size()) return std::nullopt;
                const char c = line[at];
                if (c == '"') break;
                // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be
                // negative, fall below 0x20 and be taken for control bytes.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
                if (c != '\\') {
                    value += c;
                    continue;
                }
                if (++at >= line.size()) return std::nullopt;
                switch (line[at]) {
                    case 'r':
                        value += '\r';
                        break;
                    case 'n':
                        value += '\n';
                        break;
                    case 't':
                        value += '\t';
                        break;
                    case '"':
                        value += '"';
                        break;
                    case '\\':
                        value += '\\';
                        break;
                    case 'x':
                        // Both hex digits must still be on the line. For "\x1b" at stands on the
                        // x; adding 2 leaves it on the b, and the loop's own ++at moves past it.
                        if (at + 2 >= line.size()) return std::nullopt;
                        value += static_cast<char>(std::stoi(line.substr(at + 1, 2), nullptr, 16));
                        at += 2;
                        break;
                    default:
                        return std::nullopt;
                }
            }
            ++at;  // the closing quote
        } else {
            // find gives npos for the last pair, and min turns that into the end of the line.
            const std::size_t end = std::min(line.find(' ', at), line.size());
            value = line.substr(at, end - at);
            // An empty bare value is refused because an empty field must be left out of the line
            // altogether. Quotes and backslashes may occur only inside a quoted value.
            if (value.empty() || value.find_first_of("\"\\") != std::string::npos)
                return std::nullopt;
            for (const char c : value)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
            at = end;
        }
        pairs.emplace_back(key, value);
        if (at < line.size()) {
            // Exactly one space parts two pairs. Text right behind a closing quote fails here; a
            // second space would land in the next key and fail there.
            if (line[at] != ' ') return std::nullopt;
            ++at;
        }
    }
    return pairs;
}

// Fills all eleven fields a line can carry, which makes twelve pairs with the time;
// ConcurrentWritersNeverInterleave counts on that number.
TMailLogRecord Full() {
    TMailLogRecord record;
    record.Event = TMailEvent::Sent;
    record.OutboxId = "20240305-q42";
    record.Account = "work";
    record.Server = "mail.example.org:587";
    record.TlsVersion = "TLSv1.3";
    record.Login = "ann";
    record.Sender = "ann@example.org";
    record.Recipients = {"bob@example.org", "carol@example.net"};
    record.Size = 1234;
    record.Reply = "250 2.0.0 Ok: queued as 4Xy";
    record.ExitCode = 0;
    return record;
}

// ---------------------------------------------------------------------------------------------
// The line

TEST(MailLogLine, FormsAndEscapes) {
    // Builds a table entry in place from a copy of Full(). The changes below first reset the
    // record, so that the expected line holds just the event and the fields set after that.
    const auto with = [](auto change) {
        TMailLogRecord record = Full();
        change(record);
        return record;
    };
    // A default record prints only event=sent, yet size=0 and exit=0 are printed when set: a
    // number that was never given is kept apart from zero.
    const struct {
        const char* what;
        TMailLogRecord record;
        std::string time;
        std::string line;
    } cases[] = {
        {"every field", Full(), "2024-03-05T09:07:03+01:00",
         "time=2024-03-05T09:07:03+01:00 event=sent id=20240305-q42 account=work "
         "server=mail.example.org:587 tls=TLSv1.3 login=ann from=ann@example.org "
         "to=bob@example.org,carol@example.net size=1234 reply=\"250 2.0.0 Ok: queued as 4Xy\" "
         "exit=0"},
        {"empty fields left out, no time", TMailLogRecord{}, "", "event=sent"},
        {"events", with([](TMailLogRecord& r) {
             r = TMailLogRecord{};
             r.Event = TMailEvent::Failed;
             r.ExitCode = 1;
         }),
         "", "event=failed exit=1"},
        {"queued, size 0 kept", with([](TMailLogRecord& r) {
             r = TMailLogRecord{};
             r.Event = TMailEvent::Queued;
             r.Size = 0;
         }),
         "", "event=queued size=0"},
        {"retried, empty recipients skipped", with([](TMailLogRecord& r) {
             r = TMailLogRecord{};
             r.Event = TMailEvent::Retried;
             // Empty addresses must leave no stray commas behind.
             r.Recipients = {"", "a@x.test", ""};
         }),
         "", "event=retried to=a@x.test"},
        {"reply with CR LF and tab", with([](TMailLogRecord& r) {
             r = TMailLogRecord{};
             r.Event = TMailEvent::Notice;
             r.Reply = "550-5.1.1 no\r\n550 5.1.1\tsuch user";
         }),
         "", "event=notice reply=\"550-5.1.1 no\\r\\n550 5.1.1\\tsuch user\""},
        {"other controls, DEL, quote and backslash", with([](TMailLogRecord& r) {
             r = TMailLogRecord{};
             // The length 12 counts the closing NUL, which the constructor without a length would
             // drop; it has to come out as \x00.
             r.Reply = std::string("a\x01\x1b[2J\x7f\"b\\c\0", 12);
         }),
         "", "event=sent reply=\"a\\x01\\x1b[2J\\x7f\\\"b\\\\c\\x00\""},
        {"a control byte alone forces quotes", with([](TMailLogRecord& r) {
             r = TMailLogRecord{};
             // Written raw, this login would begin a second line that looks like a record of its
             // own.
             r.Login = "ann\nevent=forged";
         }),
         "", "event=sent login=\"ann\\nevent=forged\""},
        {"UTF-8 and '=' stay bare", with([](TMailLogRecord& r) {
             r = TMailLogRecord{};
             r.Sender = "j\xC3\xB6rg@example.org";
             r.OutboxId = "a=b";
         }),
         "", "event=sent id=a=b from=j\xC3\xB6rg@example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line = FormatMailLogLine(c.record, c.time);
        EXPECT_EQ(line, c.line);
        // One line, read back to the same values.
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
        // Comparing the text alone would not show that it can be read back. Reply and login are
        // compared after parsing because these are the fields in which the table puts bytes that
        // need escapes.
        const std::optional<Pairs> pairs = ParseLine(line);
        ASSERT_TRUE(pairs.has_value()) << line;
        for (const auto& [key, value] : *pairs) {
            if (key == "reply") {
                EXPECT_EQ(value, c.record.Reply);
            }
            if (key == "login") {
                EXPECT_EQ(value, c.record.Login);
            }
        }
    }
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(MailEventName(TMailEvent::Notice), "notice");
}

// Whether text has the shape: '9' stands for any digit, every other byte for itself.
bool HasShape(const std::string& text, const std::string& shape) {
    // Equal sizes come first, as the loop indexes shape by the positions of text.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (shape[i] == '9' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i]) return false;
    return true;
}

TEST(MailLogLine, LocalTimeIsIso8601WithTheZoneOffset) {
    // POSIX zone strings count westward, so the sign is the reverse of the one printed:
    // "XYZ-05:45" lies east and gives +05:45.
    const test::ScopedEnv zone("TZ", "XYZ-05:45");
    const std::string time = LocalIsoTime();
    EXPECT_TRUE(HasShape(time, "9999-99-99T99:99:99+05:45")) << time;
    // TZ changes within one process here, so LocalIsoTime must take up the new zone at its next
    // call.
    const test::ScopedEnv west("TZ", "ABC+03:30");
    EXPECT_TRUE(LocalIsoTime().ends_with("-03:30")) << LocalIsoTime();
}

// ---------------------------------------------------------------------------------------------
// The file

std::vector<std::string> FileLines(const std::string& path) {
    // Binary mode hands the bytes over as they are; a CR left raw in the log would stay in its
    // line and make ParseLine refuse it.
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

TEST(MailLogFile, AppendsPrivateLinesAndSaysWhyItCannot) {
    const test::TempDir dir;
    const std::string path = dir.path() + "/mail.log";
    // An empty string means the line was written; otherwise the result is the message for the
    // user. The first call creates the file and the second must add to it.
    EXPECT_EQ(WriteMailLog({path, false}, Full()), "");
    TMailLogRecord second = Full();
    second.Event = TMailEvent::Failed;
    second.Reply = "550 no\r\nsuch user";
    EXPECT_EQ(WriteMailLog({path, false}, second), "");
    const std::vector<std::string> lines = FileLines(path);
    ASSERT_EQ(lines.size(), 2u);
    // The time is that of the run, so only the fixed parts of the line are compared.
    EXPECT_TRUE(lines[0].starts_with("time=") &&
                lines[0].find(" event=sent id=20240305-q42 ") != std::string::npos &&
                lines[0].ends_with(" exit=0"))
        << lines[0];
    EXPECT_NE(lines[1].find("event=failed"), std::string::npos);
    EXPECT_NE(lines[1].find("reply=\"550 no\\r\\nsuch user\""), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the log. The mask drops the file type bits that st_mode
    // also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // No target, nothing to do.
    EXPECT_EQ(WriteMailLog({}, Full()), "");
    // A folder that is not there: the caller gets a line that names the file.
    const std::string missing = dir.path() + "/no/such/folder/mail.log";
    const std::string error = WriteMailLog({missing, false}, Full());
    EXPECT_EQ(error, "cannot write the mail log " + missing + ": No such file or directory");
    // A folder given as the log.
    EXPECT_NE(WriteMailLog({dir.path(), false}, Full()), "");
}

// Processes that write the same log at once: every line is one whole record, none lost.
TEST(MailLogFile, ConcurrentWritersNeverInterleave) {
    const test::TempDir dir;
    const std::string path = dir.path() + "/mail.log";
    constexpr int kChildren = 6;
    constexpr int kRecords = 300;
    std::vector<pid_t> children;
    for (int child = 0; child < kChildren; ++child) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child reports through its exit status, since a failed EXPECT in it would not reach
        // the parent's results. It leaves by _exit, so that the destructor of dir does not run
        // while other children still write, and the child does not go on with the rest of the
        // test.
        if (pid == 0) {
            bool ok = true;
            for (int n = 0; n < kRecords; ++n) {
                TMailLogRecord record = Full();
                // Child and number make the id unique, as in "3-14", and also determine the reply,
                // so the parent can work out the text each line must hold.
                record.OutboxId = std::to_string(child) + "-" + std::to_string(n);
                // Some records past a pipe's atomic size, with line breaks to escape.
                record.Reply = "250 ok\r\n" + std::string(n % 7 == 0 ? 9000 : 40, 'a' + child);
                // The write stands before && ok, so it still runs after an earlier one has failed.
                ok = WriteMailLog({path, false}, record).empty() && ok;
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    // All children must have ended before the file is read, or lines could still be missing.
    // WEXITSTATUS means something only when WIFEXITED holds, hence the order of the check.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::vector<std::string> lines = FileLines(path);
    // 6 children with 300 records each make 1800 lines.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kChildren * kRecords));
    std::set<std::string> ids;
    for (const std::string& line : lines) {
        const std::optional<Pairs> pairs = ParseLine(line);
        ASSERT_TRUE(pairs.has_value()) << line.substr(0, 200);
        std::map<std::string, std::string> fields(pairs->begin(), pairs->end());
        // Counted on the list because the map would merge a key given twice and hide it.
        ASSERT_EQ(pairs->size(), 12u) << line.substr(0, 200);
        const std::string& id = fields["id"];
        // "3-14" gives child 3 and n 14, so the reply must be 'd' repeated 9000 times after its
        // first line, as 14 is a multiple of 7. Bytes of another record mixed in would break this
        // match.
        const int child = std::stoi(id.substr(0, id.find('-')));
        const int n = std::stoi(id.substr(id.find('-') + 1));
        EXPECT_EQ(fields["reply"], "250 ok\r\n" + std::string(n % 7 == 0 ? 9000 : 40,
                                                              static_cast<char>('a' + child)));
        EXPECT_EQ(fields["exit"], "0");
        // insert reports false for an id already seen. With 1800 lines and no id twice, each
        // record is there exactly once.
        EXPECT_TRUE(ids.insert(id).second) << id;
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kChildren * kRecords));
}

}  // namespace
}  // namespace ravenpost
