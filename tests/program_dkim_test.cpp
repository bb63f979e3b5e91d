// DKIM signing through the program and its sendmail interface. What the server received (the
// dot-stuffing undone) must verify with an independent verifier (dkimpy), and must stop
// verifying when one body byte or one signed header value changes. A key that cannot be used
// stops the run with exit 78 before anything is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/dkim_verifier.h"
#include "tests/support/e2e.h"
#include "tests/support/group_peer.h"
#include "tests/support/peer.h"
#include "tests/support/sendmail_run.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/spool.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

using test::ChildResult;
using test::SmtpPeer;
using Lines = std::vector<std::string>;
using Records = std::map<std::string, std::string>;

// Two EHLO answers that differ in offering 8BITMIME, which decides whether UTF-8 text travels as
// 8bit or as quoted-printable. The hyphen after 250 says that another reply line follows.
const char kEightBitEhlo[] = "250-mx.test\r\n250 8BITMIME\r\n";
const char kSevenBitEhlo[] = "250 mx.test\r\n";

// The cast matters because std::tolower is undefined for negative values other than EOF, and UTF-8
// bytes are negative where char is signed.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Lowers both sides, since header names and encoding names may arrive in any case. It also hides
// case changes in the body, so it suits only checks where case does not matter.
bool HoldsIgnoringCase(const std::string& text, const std::string& part) {
    return Lower(text).find(Lower(part)) != std::string::npos;
}

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// A letter or digit, so that no canonicalization can make the change invisible.
char Other(char c) { return c == 'x' ? 'y' : 'x'; }

// The header block with its last CR LF, without the empty line.
std::string HeaderOf(const std::string& message) {
    // The added 2 keeps the CR LF that ends the last header line and leaves out the one that makes
    // the empty line. A message without an empty line counts as header throughout.
    const std::size_t blank = message.find("\r\n\r\n");
    return blank == std::string::npos ? message : message.substr(0, blank + 2);
}

// The header fields, each with its folds and CR LFs, in order.
Lines FieldsOf(const std::string& message) {
    // Each field keeps its exact bytes, so the sizes of the fields add up to offsets in the
    // message. WithFieldChanged relies on that to find its place.
    const std::string header = HeaderOf(message);
    Lines fields;
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find("\r\n", at);
        // Handles a last line without CR LF: with a size of 10 and a line starting at 6, end
        // becomes 8, the line is the 4 bytes that are left, and the loop then stops at 10.
        if (end == std::string::npos) end = header.size() - 2;
        const std::string line = header.substr(at, end + 2 - at);
        // A line that starts with a blank or tab continues the field before it. If there is no
        // field yet it stands as one of its own, which keeps back() off an empty list.
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty())
            fields.back() += line;
        else
            fields.push_back(line);
        at = end + 2;
    }
    return fields;
}

// Text without a colon is taken whole as the name. The result is in lower case, so callers have to
// compare it with lower-case names.
std::string NameOf(const std::string& field) { return Lower(field.substr(0, field.find(':'))); }

// The named field's text (folds kept); empty when the message has none.
std::string FieldOf(const std::string& message, const std::string& name) {
    // The first field of that name wins, the same one that WithFieldChanged alters.
    for (const std::string& field : FieldsOf(message))
        if (NameOf(field) == Lower(name)) return field;
    return {};
}

// Keeps the order in the message from the top down, which the tests compare with the order of the
// selectors they expect.
Lines SignatureFields(const std::string& message) {
    Lines signatures;
    for (const std::string& field : FieldsOf(message))
        if (NameOf(field) == "dkim-signature") signatures.push_back(field);
    return signatures;
}

// A tag's value in a DKIM-Signature field, folding white space removed; empty when absent.
std::string TagOf(const std::string& signature, const std::string& tag) {
    // White space goes first because a signature may be folded inside a value. From " v=1;
    // d=b.test;\r\n\ts=rsa" come the items "v=1", "d=b.test" and "s=rsa", so tag "d" gives
    // "b.test".
    std::string value = signature.substr(signature.find(':') + 1);
    value.erase(
        std::remove_if(value.begin(), value.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }),
        value.end());
    std::istringstream tags(value);
    // The "=" is part of the match, so asking for "b" does not find "bh=".
    for (std::string item; std::getline(tags, item, ';');)
        if (item.starts_with(tag + "=")) return item.substr(tag.size() + 1);
    return {};
}

// The message with one letter or digit of its body changed, from the middle on.
std::string WithBodyByteChanged(std::string message) {
    // Needs a message with an empty line after its header, since the offset is counted from there.
    const std::size_t body = message.find("\r\n\r\n") + 4;
    // For the body "Hello,\r\n" of 8 bytes the search starts at offset 4, so the "o" becomes "x".
    // Line ends and blanks are passed over because relaxed canonicalization may ignore a change in
    // them.
    std::size_t at = body + (message.size() - body) / 2;
    while (at < message.size() && !IsAlnum(message[at])) ++at;
    // The second half held no letter or digit, as with many empty lines at the end, so the search
    // starts again at the top of the body. If that fails too the message comes back unchanged,
    // which the caller reports.
    if (at == message.size())
        for (at = body; at < message.size() && !IsAlnum(message[at]);) ++at;
    if (at < message.size()) message[at] = Other(message[at]);
    return message;
}

// The message with the first letter or digit of the named field's value changed.
std::string WithFieldChanged(std::string message, const std::string& name) {
    // Offset of the current field in the message, moved on by the size of each field passed. The
    // fields are copies, so writing into the message does not disturb the loop.
    std::size_t at = 0;
    for (const std::string& field : FieldsOf(message)) {
        if (NameOf(field) == Lower(name)) {
            std::size_t i = at + field.find(':') + 1;
            while (i < at + field.size() && !IsAlnum(message[i])) ++i;
            if (i < at + field.size()) message[i] = Other(message[i]);
            return message;
        }
        at += field.size();
    }
    return message;
}

// Brackets each result so that an empty one can still be seen in a failure message.
std::string Shown(const std::vector<std::string>& results) {
    std::string text;
    for (const std::string& r : results) text += "[" + r + "] ";
    return text;
}

// The received message verifies with all its signatures, and each change below breaks every
// one of them: a body byte, and the value of each named field (all of them signed).
void ExpectVerifiedAndTamperEvident(const std::string& received, const Records& records,
                                    std::size_t signatures, const Lines& signedFields) {
    // The untouched message is checked first. Without that, a signature that never verified would
    // make every later check of a changed message succeed for the wrong reason.
    const test::DkimVerdict verdict = test::VerifyDkim(received, records);
    EXPECT_TRUE(verdict.pass) << Shown(verdict.results) << verdict.error << "\n" << received;
    // Two separate counts: the verifier must have judged the expected number of signatures, and
    // the message must hold that same number of signature fields.
    EXPECT_EQ(verdict.results.size(), signatures) << Shown(verdict.results);
    EXPECT_EQ(SignatureFields(received).size(), signatures) << received;

    // ASSERT_NE leaves just this lambda, so the remaining changes are still tried. It catches the
    // helpers returning the message unchanged, which would otherwise verify and look like a
    // signing fault.
    auto expectBroken = [&](const std::string& changed, const std::string& what) {
        ASSERT_NE(changed, received) << what << ": nothing to change";
        const test::DkimVerdict broken = test::VerifyDkim(changed, records);
        EXPECT_FALSE(broken.pass) << what;
        // With two signatures, a verdict that is not a pass could mean that a single one failed.
        // Counting the passes demands that none of them survives the change.
        EXPECT_EQ(std::count(broken.results.begin(), broken.results.end(), "pass"), 0)
            << what << ": " << Shown(broken.results);
    };
    expectBroken(WithBodyByteChanged(received), "a body byte changed");
    for (const std::string& name : signedFields) {
        SCOPED_TRACE("field " + name);
        EXPECT_FALSE(FieldOf(received, name).empty()) << "no " << name << " field:\n" << received;
        // The colons on both sides make the whole name match: in ":from:reply-to:" the search for
        // ":to:" finds nothing, although "reply-to" ends in "to".
        for (const std::string& signature : SignatureFields(received))
            EXPECT_TRUE(HoldsIgnoringCase(":" + TagOf(signature, "h") + ":", ":" + name + ":"))
                << name << " is not in h=: " << signature;
        expectBroken(WithFieldChanged(received, name), name + " changed");
    }
}

// The message as a DATA peer received it: the data lines with the dot-stuffing undone.
std::string Received(const Lines& data) {
    // Has to give back the exact bytes that were signed, since the signature is checked over this
    // text. A wire line "...two" becomes "..two", and each line ends in CR LF again.
    std::string message;
    for (const std::string& line : data)
        message += (line.starts_with(".") ? line.substr(1) : line) + "\r\n";
    return message;
}

// Binary mode, so a copied key is the same byte for byte. A file that cannot be opened gives an
// empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Marks the message of a single run, so that it can be told from others already stored in the same
// spool.
std::string RunToken() {
    std::random_device seed;
    return "run" + std::to_string(seed()) + std::to_string(seed());
}

// Stderr is exactly one line from the program.
void ExpectOneLine(const ChildResult& r, const std::string& says) {
    // One newline in total and a newline at the end together mean a single, complete line, with no
    // second message before or after it.
    EXPECT_TRUE(r.err.starts_with("ravenpost: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
}

// The keys, made once for each suite: RSA-2048 and Ed25519 that sign, RSA-768 and P-256 that
// must be refused.
struct SuiteKeys {
    // Must stay the first member: members are initialized in the order they are declared, and the
    // keys below are written into this directory. It is also destroyed last.
    test::TempDir dir;
    test::DkimTestKey rsa = test::MakeDkimKey(dir, "rsa", "rsa", 2048);
    test::DkimTestKey ed = test::MakeDkimKey(dir, "ed", "ed25519");
    test::DkimTestKey weak = test::MakeDkimKey(dir, "weak", "rsa", 768);
    test::DkimTestKey ec = test::MakeDkimKey(dir, "ec", "EC");
};

// Base of both fixtures below. It owns the keys and the lists of options that the program and the
// sendmail interface have in common, so both are held to the same faults.
class DkimKeysTest : public ::testing::Test {
protected:
    // Runs once for each derived suite, not for each test, so the keys are not generated again
    // every time. The suites run one after the other and share this one pointer, which is emptied
    // between them.
    static void SetUpTestSuite() { keys_ = std::make_unique<SuiteKeys>(); }
    static void TearDownTestSuite() { keys_.reset(); }
    void SetUp() override {
        // An empty field means that a key could not be made, and the tests would then fail in
        // misleading ways. The two keys to be refused need just a path, since nothing is ever
        // verified with them.
        ASSERT_FALSE(keys_->rsa.record.empty() || keys_->ed.record.empty());
        ASSERT_FALSE(keys_->weak.path.empty() || keys_->ec.path.empty());
    }

    const test::DkimTestKey& rsa() const { return keys_->rsa; }
    const test::DkimTestKey& ed() const { return keys_->ed; }

    // The records of the keys under the usual selectors, "rsa" and "ed", at domain.
    Records RecordsAt(const std::string& domain) const {
        // A verifier looks up selector, "_domainkey" and domain joined by dots. For "b.test" the
        // names are "rsa._domainkey.b.test" and "ed._domainkey.b.test"; a signature naming another
        // domain finds no key here.
        return {{"rsa._domainkey." + domain, rsa().record},
                {"ed._domainkey." + domain, ed().record}};
    }
    Lines RsaOptions() const { return {"--dkim-key", rsa().path, "--dkim-selector", "rsa"}; }
    // Keys and selectors are paired by their order, the first with the first. Swapping two values
    // would sign under a selector whose record holds the other key.
    Lines BothOptions() const {
        return {"--dkim-key", rsa().path, "--dkim-selector", "rsa",
                "--dkim-key", ed().path,  "--dkim-selector", "ed"};
    }

    // Key faults both modes refuse: options, and what their one line says.
    struct KeyFault {
        Lines options;
        std::string says;
    };
    // The files are written into the caller's directory, which has to live until the last run that
    // uses these options. Each entry is a plain list of option and value pairs, which the sendmail
    // test depends on when it turns them into account lines.
    std::vector<KeyFault> KeyFaults(const test::TempDir& dir) const {
        // A copy of the good RSA key with mode 0644, so the permissions are the one thing wrong
        // with it.
        const std::string open = dir.Write("open.pem", ReadFile(rsa().path), 0644);
        const std::string missing = dir.path() + "/missing.pem";
        return {
            {{"--dkim-key", missing, "--dkim-selector", "s"}, "cannot read DKIM key " + missing},
            {{"--dkim-key", open, "--dkim-selector", "s"}, open + " may be read by other users"},
            {{"--dkim-key", keys_->weak.path, "--dkim-selector", "s"}, "is RSA of 768 bits"},
            {{"--dkim-key", keys_->ec.path, "--dkim-selector", "s"},
             "DKIM signs with RSA or Ed25519 keys"},
            {{"--dkim-key", rsa().path, "--dkim-key", ed().path, "--dkim-selector", "s"},
             "2 key(s) and 1 selector(s)"},
            {{"--dkim-key", rsa().path}, "1 key(s) and 0 selector(s)"},
            {{"--dkim-selector", "s"}, "0 key(s) and 1 selector(s)"},
            // The second key is bad: the first is not used alone.
            {{"--dkim-key", rsa().path, "--dkim-selector", "a", "--dkim-key", keys_->weak.path,
              "--dkim-selector", "b"},
             "is RSA of 768 bits"},
        };
    }

    // Static because gtest calls the suite functions without a fixture object.
    static std::unique_ptr<SuiteKeys> keys_;
};

std::unique_ptr<SuiteKeys> DkimKeysTest::keys_;

// ---------------------------------------------------------------------------------------------
// The program

class ProgramDkim : public DkimKeysTest {
protected:
    // The rows name their members with designated initializers, which C++ requires in the order of
    // declaration. A new member needs a default and has to be written at the matching place in
    // each row that sets it.
    struct Row {
        std::string name;
        Lines options;  // before FROM
        std::string subject;
        std::optional<std::string> text = std::nullopt;  // none: --body-file gives it
        // Picks the EHLO answer, and with it whether the received message may hold bytes above
        // 0x7F.
        bool eightBitServer = false;
        Lines fields = {};     // signed fields to change besides From and Subject
        Lines holds = {};      // in the received message (ASCII case ignored)
        Lines folded = {};     // fields that must arrive on more than one line
        Lines wireLines = {};  // data lines as sent, dot-stuffed
        bool realServer = true;  // also sent to the real server (which offers 8BITMIME)
        // Expected number of signatures, one for each key in the options.
        std::size_t signatures = 1;
    };

    // Not const in effect, since it writes the attachment and the body file into dir_. Those files
    // have to outlast the runs, which they do as dir_ belongs to the fixture.
    std::vector<Row> Rows() {
        // The literal is broken before "e" and "b" because a hex escape takes in every hex digit
        // that follows: "\x9Fe" would be read as one number. The join keeps the bytes apart.
        const std::string utf8 =
            "Gr\xC3\xBC\xC3\x9F"
            "e aus K\xC3\xB6ln\n\xC3\x84rger \xC3\xBC"
            "ber \xC3\x96l\n";
        // Counted by hand because of the NUL at the front: 8 bytes up to \xfe and 5 for " tail"
        // make 13.
        const std::string attachment =
            dir_.Write("data.bin", std::string("\x00\xff\x01.\r\n.\xfe tail", 13));
        const std::string bodyFile = dir_.Write("body.txt", "From a file\nread twice\n");
        // Each address has 29 characters, so nine of them take 261 before any separators. That
        // cannot fit a line of 78 and forces the Cc field to fold.
        Lines manyCc;
        for (int i = 1; i <= 9; ++i)
            manyCc.insert(manyCc.end(),
                          {"--cc", "colleague" + std::to_string(i) + "@department.example"});
        // Too long for one line and not ASCII, so the subject has to be both encoded and folded;
        // the row looks for "=?utf-8?" and for a fold.
        const std::string longSubject =
            "\xC3\x9C"
            "berweisung f\xC3\xBCr die Gr\xC3\xB6\xC3\x9F"
            "enordnung der Qualit\xC3\xA4"
            "tspr\xC3\xBC"
            "fung im Gesch\xC3\xA4"
            "ftsjahr zweitausendvierundzwanzig: "
            "Zusammenfassung und Ergebnisse";
        // Takes the first list by value, so the caller's options stay as they were and the longer
        // copy is returned.
        auto with = [](Lines a, const Lines& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        // The same UTF-8 text is sent twice, to a server with 8BITMIME and to one without, where
        // the bytes C3 BC turn into "=C3=BC". The second row skips the real server, whose 8BITMIME
        // would lead to the other encoding. Trailing blanks, empty last lines and leading dots are
        // there because transport or canonicalization treats them specially.
        return {
            {.name = "plain ASCII", .options = RsaOptions(), .subject = "Plain report",
             .text = "Hello,\nthe numbers are in.\nBye\n", .fields = {"To", "Date", "Message-ID"},
             .holds = {"\r\nHello,\r\nthe numbers are in.\r\nBye\r\n"}},
            {.name = "UTF-8 as 8bit", .options = RsaOptions(), .subject = "Umlaute", .text = utf8,
             .eightBitServer = true, .fields = {"Content-Transfer-Encoding", "Content-Type"},
             .holds = {"content-transfer-encoding: 8bit",
                       "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\r\n"}},
            {.name = "UTF-8 as quoted-printable", .options = RsaOptions(), .subject = "Umlaute",
             .text = utf8, .fields = {"Content-Transfer-Encoding", "Content-Type"},
             .holds = {"content-transfer-encoding: quoted-printable", "Gr=C3=BC=C3=9Fe"},
             .realServer = false},
            {.name = "attachment", .options = with(RsaOptions(), {"--attach", attachment}),
             .subject = "With a file", .text = "See the file.\n",
             .fields = {"Content-Type", "MIME-Version"},
             .holds = {"multipart/mixed", "data.bin", "base64"}},
            {.name = "long folded header lines", .options = with(RsaOptions(), manyCc),
             .subject = longSubject, .text = "Long lines.\n", .fields = {"Cc", "To"},
             .holds = {"=?utf-8?"}, .folded = {"Subject", "Cc"}},
            {.name = "header values with trailing blanks and tabs",
             .options = with(RsaOptions(), {"--header", "Reply-To: Desk <desk@b.test>  \t",
                                            "--header", "X-Note: a  b \t"}),
             .subject = "Blanks  \t", .text = "Text.\n", .fields = {"Reply-To"},
             .holds = {"desk@b.test"}},
            {.name = "body ending in empty lines", .options = RsaOptions(),
             .subject = "Empty lines", .text = "last words\n\n\n\n\n",
             .holds = {"last words\r\n\r\n\r\n\r\n"}},
            {.name = "lines starting with a dot", .options = RsaOptions(), .subject = "Dots",
             .text = ".hidden\n..two\n.\nend\n", .holds = {"\r\n.hidden\r\n..two\r\n.\r\nend\r\n"},
             .wireLines = {"..hidden", "...two", ".."}},
            {.name = "text from a file", .options = with(RsaOptions(), {"--body-file", bodyFile}),
             .subject = "From a file", .text = std::nullopt, .holds = {"read twice\r\n"}},
            {.name = "RSA and Ed25519 together", .options = BothOptions(),
             .subject = "Two signatures", .text = utf8, .eightBitServer = true, .fields = {"To"},
             .signatures = 2},
        };
    }

    // Options come before the positional arguments, and any extra ones follow those of the row.
    // The text is left out when the row has none, because --body-file supplies it.
    Lines Args(const Row& row, const std::string& hostPort, const Lines& more = {}) const {
        Lines args = row.options;
        args.insert(args.end(), more.begin(), more.end());
        args.insert(args.end(), {"Ann <a@b.test>", "c@d.test", row.subject, hostPort});
        if (row.text) args.push_back(*row.text);
        return args;
    }

    // Checks shared by the test peer and the real server. It takes the message after unstuffing,
    // so what it looks for is the message itself and not its form on the wire.
    void CheckReceived(const Row& row, const std::string& received) {
        for (const std::string& part : row.holds)
            EXPECT_TRUE(HoldsIgnoringCase(received, part)) << part << "\n" << received;
        for (const std::string& name : row.folded) {
            const std::string field = FieldOf(received, name);
            // The first CR LF must not be the end of the field. For a missing field, npos + 2
            // wraps round to 1, which is not below a size of 0, so that fails as well.
            EXPECT_LT(field.find("\r\n") + 2, field.size()) << name << " is not folded:\n"
                                                            << received;
            std::istringstream lines(field);
            // getline cuts at the LF and leaves the CR on the line, hence 79 for 78 visible
            // characters.
            for (std::string line; std::getline(lines, line);)
                EXPECT_LE(line.size(), 79u) << name << " has a line over 78 characters:\n" << field;
        }
        // Quoted-printable is chosen to keep the message 7-bit: the signature covers that form.
        if (!row.eightBitServer) {
            // The cast makes the comparison work where char is signed; there a UTF-8 byte would be
            // negative and never reach 0x80.
            EXPECT_TRUE(std::none_of(received.begin(), received.end(), [](char c) {
                return static_cast<unsigned char>(c) >= 0x80;
            })) << received;
        }
        const Lines signatures = SignatureFields(received);
        // Stops before front() is called on an empty list.
        ASSERT_FALSE(signatures.empty()) << received;
        EXPECT_TRUE(received.starts_with(signatures.front())) << "signatures go first";
        for (const std::string& signature : signatures) {
            EXPECT_EQ(TagOf(signature, "d"), "b.test") << signature;
            EXPECT_EQ(TagOf(signature, "c"), "relaxed/relaxed") << signature;
            // An l= tag would limit the signature to the first bytes of the body, so that text
            // added at the end would go unnoticed. An empty result means that there is no such
            // tag.
            EXPECT_EQ(TagOf(signature, "l"), "") << signature;
        }
        // From and Subject are changed in every row, the row's own fields in addition.
        Lines fields = {"From", "Subject"};
        fields.insert(fields.end(), row.fields.begin(), row.fields.end());
        ExpectVerifiedAndTamperEvident(received, RecordsAt("b.test"), row.signatures, fields);
    }

    test::TempDir dir_;
};

TEST_F(ProgramDkim, ReceivedMessagesVerifyAndChangesShow) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        // A new peer for each row, so the data lines read afterwards belong to this message alone.
        SmtpPeer peer(
            SmtpPeer::Replies{{"EHLO", row.eightBitServer ? kEightBitEhlo : kSevenBitEhlo}});
        const ChildResult r = test::RunProgram(Args(row, peer.HostAndPort()));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The failure is already recorded. Going on to the next row shows all failing rows in one
        // run, and the checks below would have no message to work on.
        if (r.exitCode != 0) continue;
        EXPECT_EQ(r.err, "");
        const Lines data = peer.DataLines();
        // Compared before the dots are undone, since these lines state what went over the wire,
        // such as "..hidden" for the text ".hidden".
        for (const std::string& line : row.wireLines)
            EXPECT_NE(std::find(data.begin(), data.end(), line), data.end()) << line;
        CheckReceived(row, Received(data));
    }
}

// The same rows stored by the real SMTP server of the test script.
TEST_F(ProgramDkim, RealServerStoresMessagesThatVerify) {
    RAVENPOST_SKIP_WITHOUT_E2E();
    const std::string port = test::Need("RAVENPOST_SMTP_PORT");
    const std::string spool = test::Need("RAVENPOST_SMTP_SPOOL");
    ASSERT_FALSE(port.empty() || spool.empty());
    // Copied, not referenced, because eightBitServer is changed further down.
    for (Row row : Rows()) {
        if (!row.realServer) continue;
        SCOPED_TRACE(row.name);
        // The token travels in an X-Run header added to the row's options, and the spool is then
        // searched for it.
        const std::string token = RunToken();
        const ChildResult r =
            test::RunProgram(Args(row, "127.0.0.1:" + port, {"--header", "X-Run: " + token}));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (r.exitCode != 0) continue;
        const std::vector<test::SpooledMessage> stored = test::SpooledWith(spool, token, 5000);
        // Has to come before stored[0] is read. More than one match would mean that the message
        // was delivered twice.
        ASSERT_EQ(stored.size(), 1u);
        // Without this, CheckReceived would insist on a 7-bit message and fail the row whose UTF-8
        // text now goes as 8bit.
        row.eightBitServer = true;  // it offers 8BITMIME
        CheckReceived(row, stored[0].content);
    }
}

// With CHUNKING the message goes in BDAT chunks, unstuffed; the signature covers those bytes.
TEST_F(ProgramDkim, BdatCarriesTheSignedMessage) {
    // The peer offers CHUNKING along with 8BITMIME, so the umlaut can go unencoded inside the
    // chunk. Two keys are used to see both signatures through this path.
    test::GroupPeer peer({"250-mx.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 CHUNKING\r\n", {}});
    const ChildResult r = test::RunProgram(
        {"--dkim-key", rsa().path, "--dkim-selector", "rsa", "--dkim-key", ed().path,
         "--dkim-selector", "ed", "Ann <a@b.test>", "c@d.test", "Chunks",
         "127.0.0.1:" + peer.portText(), ".dot first\nK\xC3\xA4se\n\n\n"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Lines commands = peer.Commands();
    // LAST marks the chunk that ends the message. Together with the absence of DATA below, it
    // shows that the message went by BDAT alone.
    EXPECT_NE(std::find_if(commands.begin(), commands.end(),
                           [](const std::string& c) {
                               return c.starts_with("BDAT ") && c.ends_with(" LAST");
                           }),
              commands.end())
        << testing::PrintToString(commands);
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "DATA"), commands.end());
    ASSERT_EQ(peer.Messages().size(), 1u);
    // Used as it is, without Received(): a chunk is measured in bytes, so no dot was doubled and
    // taking one off would damage the message.
    const std::string received = peer.Messages()[0];
    // The single dot must still be single. A doubled one here would mean that the text had been
    // stuffed as for DATA.
    EXPECT_NE(received.find("\r\n.dot first\r\n"), std::string::npos) << received;
    ExpectVerifiedAndTamperEvident(received, RecordsAt("b.test"), 2, {"From", "Subject", "To"});
}

TEST_F(ProgramDkim, KeyFaultsStopBeforeConnecting) {
    // Holds the faulty files and has to outlive the runs below.
    test::TempDir dir;
    std::vector<KeyFault> faults = KeyFaults(dir);
    // An account's key is held to the same checks.
    const std::string openAccount = dir.Write("open-account.pem", ReadFile(rsa().path), 0644);
    const std::string config =
        dir.Write("config", "[default]\ndkim-key = " + openAccount + "\ndkim-selector = s\n");
    faults.push_back({{"--config", config}, openAccount + " may be read by other users"});
    const std::string weakAccount = dir.Write(
        "weak-account", "[default]\ndkim-key = " + keys_->weak.path + "\ndkim-selector = s\n");
    faults.push_back({{"--config", weakAccount}, "is RSA of 768 bits"});
    // Two key lines and one selector line in the account have to give the same count message as
    // the same mistake on the command line.
    const std::string unpaired =
        dir.Write("unpaired", "[default]\ndkim-key = " + rsa().path + "\ndkim-key = " + ed().path +
                                  "\ndkim-selector = s\n");
    faults.push_back({{"--config", unpaired}, "2 key(s) and 1 selector(s)"});

    // A port that really accepts connections, so that an attempt would be seen and not just fail.
    test::LoopbackListener listener;
    for (const KeyFault& fault : faults) {
        SCOPED_TRACE(testing::PrintToString(fault.options));
        Lines args = fault.options;
        args.insert(args.end(),
                    {"a@b.test", "c@d.test", "s", "127.0.0.1:" + listener.portText(), "text"});
        const ChildResult r = test::RunProgram(args);
        EXPECT_EQ(r.exitCode, 78) << r.err;
        ExpectOneLine(r, fault.says);
        // Asked after the program has ended. The key must be checked before the connection, or a
        // server would see a session that leads to no message.
        EXPECT_FALSE(listener.Accept(0).valid()) << "it connected";
    }
}

// An account's keys sign; keys given on the command line take the place of all of them.
TEST_F(ProgramDkim, AccountKeysSignAndTheCommandLineReplacesThem) {
    struct Case {
        std::string account;  // dkim lines
        Lines options;
        Lines selectors;  // of the signatures, in order
        std::string domain;
    };
    // Without a selector line, unlike the strings of the same name in the sendmail test; each case
    // adds its own.
    const std::string edKey = "dkim-key = " + ed().path + "\n";
    const std::string rsaKey = "dkim-key = " + rsa().path + "\n";
    // Replacement is total: with both keys in the account, an ed key on the command line leaves
    // one signature and not two. The domain is replaced on its own, so the last case still signs
    // with the account's key but for cli.test.
    const std::vector<Case> cases = {
        {edKey + "dkim-selector = ed\n", {}, {"ed"}, "b.test"},
        {edKey + "dkim-selector = ed\n", RsaOptions(), {"rsa"}, "b.test"},
        {rsaKey + "dkim-selector = rsa\n" + edKey + "dkim-selector = ed\n", {}, {"rsa", "ed"},
         "b.test"},
        {rsaKey + "dkim-selector = rsa\n" + edKey + "dkim-selector = ed\n",
         {"--dkim-key", ed().path, "--dkim-selector", "ed"}, {"ed"}, "b.test"},
        {edKey + "dkim-selector = ed\ndkim-domain = account.test\n", {}, {"ed"}, "account.test"},
        {edKey + "dkim-selector = ed\ndkim-domain = account.test\n", {"--dkim-domain", "cli.test"},
         {"ed"}, "cli.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account + testing::PrintToString(c.options));
        // A fresh directory for each case, so no earlier configuration can be read by mistake.
        test::TempDir dir;
        const std::string config = dir.Write("config", "[default]\n" + c.account);
        SmtpPeer peer;
        Lines args = {"--config", config};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"a@b.test", "c@d.test", "Account", peer.HostAndPort(), "text\n"});
        const ChildResult r = test::RunProgram(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (r.exitCode != 0) continue;
        const std::string received = Received(peer.DataLines());
        const Lines signatures = SignatureFields(received);
        Lines selectors;
        for (const std::string& s : signatures) {
            selectors.push_back(TagOf(s, "s"));
            EXPECT_EQ(TagOf(s, "d"), c.domain) << s;
        }
        // Compares number and order at once: keys listed as rsa, ed have to give signatures in
        // that order from the top.
        EXPECT_EQ(selectors, c.selectors);
        // Only records at the expected domain are supplied, so a signature made for another domain
        // cannot verify.
        const test::DkimVerdict verdict = test::VerifyDkim(received, RecordsAt(c.domain));
        EXPECT_TRUE(verdict.pass) << Shown(verdict.results) << verdict.error;
    }
}

// d= is the domain of FROM unless --dkim-domain names another; --dkim-expire sets x=.
TEST_F(ProgramDkim, DomainAndExpiry) {
    struct Case {
        std::string from;
        Lines options;
        std::string domain;
        std::int64_t expire;  // x= minus t=; 0: no x=
    };
    // In the second case the domain comes from the address inside the angle brackets, with its
    // subdomain kept. Durations become seconds: 2h is 2 * 3600 = 7200 and 7d is 7 * 86400 =
    // 604800.
    const std::vector<Case> cases = {
        {"a@b.test", {}, "b.test", 0},
        {"Ann Example <ann@mail.example.org>", {}, "mail.example.org", 0},
        {"a@b.test", {"--dkim-domain", "other.test"}, "other.test", 0},
        {"a@b.test", {"--dkim-expire", "2h"}, "b.test", 7200},
        {"a@b.test", {"--dkim-expire", "7d", "--dkim-domain", "other.test"}, "other.test", 604800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " " + testing::PrintToString(c.options));
        SmtpPeer peer;
        Lines args = RsaOptions();
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {c.from, "c@d.test", "Domains", peer.HostAndPort(), "text\n"});
        const ChildResult r = test::RunProgram(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (r.exitCode != 0) continue;
        const std::string received = Received(peer.DataLines());
        const Lines signatures = SignatureFields(received);
        ASSERT_EQ(signatures.size(), 1u) << received;
        EXPECT_EQ(TagOf(signatures[0], "d"), c.domain);
        const std::string t = TagOf(signatures[0], "t");
        const std::string x = TagOf(signatures[0], "x");
        // std::stoll throws on an empty string, so a missing t= has to stop the test here.
        ASSERT_FALSE(t.empty());
        // x= is an absolute time, so it is compared with the signature's own t= and not with the
        // clock, which may have moved on. With no expiry the tag has to be absent.
        EXPECT_EQ(x, c.expire == 0 ? "" : std::to_string(std::stoll(t) + c.expire));
        const test::DkimVerdict verdict = test::VerifyDkim(received, RecordsAt(c.domain));
        EXPECT_TRUE(verdict.pass) << Shown(verdict.results) << verdict.error;
    }
}

// ---------------------------------------------------------------------------------------------
// The sendmail interface

class SendmailDkim : public DkimKeysTest {
protected:
    // Overriding hides the base version, so it is called by hand; without it the checks that the
    // keys exist would be skipped.
    void SetUp() override {
        DkimKeysTest::SetUp();
        ASSERT_TRUE(run_.ready());
    }

    // Writes the account used by the next run. The tests mostly ignore the result, but the option
    // form needs it as the value of --config. The from line makes example.org the domain wherever
    // a message brings no sender of its own.
    std::string Account(const std::string& host, const std::string& port,
                        const std::string& extra = "") const {
        return run_.Config("[default]\nhost = " + host + "\nport = " + port +
                           "\nfrom = Robot <robot@example.org>\n" + extra);
    }
    std::string Account(const SmtpPeer& peer, const std::string& extra = "") const {
        const std::string hostPort = peer.HostAndPort();
        // Splits at the last colon, so a host that contains colons itself stays in one piece.
        const std::size_t colon = hostPort.rfind(':');
        return Account(hostPort.substr(0, colon), hostPort.substr(colon + 1), extra);
    }

    // The input is a complete message with header lines, unlike the program's rows, which give
    // subject and text as arguments.
    struct Row {
        std::string name;
        Lines args;  // after --config
        std::string input;
        bool eightBitServer = false;
        Lines fields = {};     // signed fields to change besides From and Subject
        Lines holds = {};      // in the received message, exactly
        Lines lacks = {};      // not in it (ASCII case ignored)
        Lines wireLines = {};  // lines of the conversation, data dot-stuffed
        std::size_t signatures = 1;
    };

    std::vector<Row> Rows() const {
        auto with = [](Lines a, const Lines& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        // In the first row the Bcc addresses must appear as RCPT commands but nowhere in the
        // message. Trailing blanks are looked for exactly, because relaxed canonicalization
        // ignores them and the signature alone would not show their loss. The 8bit row keeps ann
        // in From: while the envelope sender is robot from the account.
        return {
            {.name = "LF line ends and a Bcc line", .args = with(RsaOptions(), {"-t"}),
             .input = "From: Ann <ann@example.org>\nTo: bob@example.net\n"
                      "Bcc: hidden@example.net,\n other@example.net\nSubject: quarterly numbers\n"
                      "Date: Tue, 5 Mar 2024 09:07:03 +0100\n\nline one\nline two\n",
             .fields = {"To", "Date"}, .holds = {"\r\nline one\r\nline two\r\n"},
             .lacks = {"bcc:", "hidden@", "other@"},
             .wireLines = {"RCPT TO:<hidden@example.net>", "RCPT TO:<other@example.net>"}},
            {.name = "CR LF line ends", .args = with(RsaOptions(), {"-t"}),
             .input = "From: ann@example.org\r\nTo: bob@example.net\r\nSubject: crlf\r\n\r\n"
                      "body\r\n",
             .fields = {"To"}, .holds = {"\r\nbody\r\n"}},
            {.name = "header values with trailing blanks and tabs",
             .args = with(RsaOptions(), {"bob@example.net"}),
             .input = "From: ann@example.org\nSubject: totals  \t\n"
                      "Reply-To: desk@example.org \t \nX-Note: a  b \t\n\ntext\n",
             .fields = {"Reply-To"},
             .holds = {"Subject: totals  \t\r\n", "Reply-To: desk@example.org \t \r\n",
                       "X-Note: a  b \t\r\n"}},
            {.name = "folded header lines", .args = with(RsaOptions(), {"-t"}),
             .input = "From: ann@example.org\n"
                      "To: a@example.net,\n\tb@example.net,\n  c@example.net\n"
                      "Subject: a long subject\n   continued here\n\ntext\n",
             .fields = {"To"},
             .holds = {"To: a@example.net,\r\n\tb@example.net,\r\n  c@example.net\r\n"}},
            {.name = "body ending in empty lines, lines starting with a dot",
             .args = with(RsaOptions(), {"bob@example.net"}),
             .input = "From: ann@example.org\nSubject: dots\n\n.hidden\n..two\nlast\n\n\n\n",
             .holds = {"\r\n.hidden\r\n..two\r\nlast\r\n\r\n\r\n\r\n"},
             .wireLines = {"..hidden", "...two"}},
            {.name = "UTF-8 as 8bit", .args = with(RsaOptions(), {"bob@example.net"}),
             .input = "From: ann@example.org\nSubject: K\xC3\xA4se\nMIME-Version: 1.0\n"
                      "Content-Type: text/plain; charset=utf-8\n"
                      "Content-Transfer-Encoding: 8bit\n\nGr\xC3\xBC\xC3\x9F" "e\n",
             .eightBitServer = true, .fields = {"Content-Type", "Content-Transfer-Encoding"},
             .holds = {"\r\nGr\xC3\xBC\xC3\x9F" "e\r\n"},
             .wireLines = {"MAIL FROM:<robot@example.org> BODY=8BITMIME"}},
            {.name = "From, Date and Message-ID added",
             .args = with(RsaOptions(), {"bob@example.net"}),
             .input = "To: bob@example.net\nSubject: bare\n\nbody\n",
             .fields = {"Date", "Message-ID", "To"},
             .holds = {"From: Robot <robot@example.org>\r\n"}},
            {.name = "RSA and Ed25519 together", .args = with(BothOptions(), {"bob@example.net"}),
             .input = "From: ann@example.org\nSubject: two\n\ntext\n", .signatures = 2},
        };
    }

    void CheckReceived(const Row& row, const std::string& received) {
        // Exact, case included: this interface is handed finished header lines, and these parts
        // have to arrive as they were written.
        for (const std::string& part : row.holds)
            EXPECT_NE(received.find(part), std::string::npos)
                << testing::PrintToString(part) << "\n"
                << received;
        // Case is ignored here so that a leftover "Bcc:" is found in whatever spelling.
        for (const std::string& part : row.lacks)
            EXPECT_FALSE(HoldsIgnoringCase(received, part)) << part << "\n" << received;
        // Each row either names a sender at example.org or has none and gets the account's, so the
        // domain is the same throughout.
        for (const std::string& signature : SignatureFields(received))
            EXPECT_EQ(TagOf(signature, "d"), "example.org") << signature;
        Lines fields = {"From", "Subject"};
        fields.insert(fields.end(), row.fields.begin(), row.fields.end());
        ExpectVerifiedAndTamperEvident(received, RecordsAt("example.org"), row.signatures, fields);
    }

    test::SendmailRun run_;
};

TEST_F(SendmailDkim, ReceivedMessagesVerifyAndChangesShow) {
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        SmtpPeer peer(
            SmtpPeer::Replies{{"EHLO", row.eightBitServer ? kEightBitEhlo : kSevenBitEhlo}});
        // Written again for each row because each peer brings its own address.
        Account(peer);
        const ChildResult r = run_.Run(row.args, row.input);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (r.exitCode != 0) continue;
        EXPECT_EQ(r.err, "");
        const Lines& transcript = peer.Transcript();
        for (const std::string& line : row.wireLines)
            EXPECT_NE(std::find(transcript.begin(), transcript.end(), line), transcript.end())
                << line;
        CheckReceived(row, Received(peer.DataLines()));
    }
}

TEST_F(SendmailDkim, RealServerStoresMessagesThatVerify) {
    RAVENPOST_SKIP_WITHOUT_E2E();
    const std::string port = test::Need("RAVENPOST_SMTP_PORT");
    const std::string spool = test::Need("RAVENPOST_SMTP_SPOOL");
    ASSERT_FALSE(port.empty() || spool.empty());
    // Once is enough here, as the server stays the same for all the rows.
    Account("127.0.0.1", port);
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        const std::string token = RunToken();
        // The token becomes the first header line, which works because each input starts with its
        // header. In the CR LF row this puts one line ending in LF before the others.
        const ChildResult r = run_.Run(row.args, "X-Run: " + token + "\n" + row.input);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (r.exitCode != 0) continue;
        const std::vector<test::SpooledMessage> stored = test::SpooledWith(spool, token, 5000);
        ASSERT_EQ(stored.size(), 1u);
        CheckReceived(row, stored[0].content);
    }
}

// "ravenpost --sendmail" is the same interface as the link named sendmail.
TEST_F(SendmailDkim, SendmailOptionFormSigns) {
    // Starts the program by its own name with --sendmail, so the account has to be named in the
    // arguments and the message comes from a file. The recipient is read from the To line because
    // of -t.
    SmtpPeer peer;
    const std::string config = Account(peer);
    const std::string input = run_.dir().Write(
        "option-form", "From: ann@example.org\nTo: bob@example.net\nSubject: option\n\ntext\n");
    const ChildResult r = test::RunChild({RAVENPOST_BINARY, "--sendmail", "--config", config,
                                          "--dkim-key", ed().path, "--dkim-selector", "ed", "-t"},
                                         30000, false, input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string received = Received(peer.DataLines());
    const Lines signatures = SignatureFields(received);
    ASSERT_EQ(signatures.size(), 1u) << received;
    // Shows that the Ed25519 key given as an option was really used for the signature.
    EXPECT_EQ(TagOf(signatures[0], "a"), "ed25519-sha256");
    ExpectVerifiedAndTamperEvident(received, RecordsAt("example.org"), 1,
                                   {"From", "Subject", "To"});
}

// Each shared fault is tried twice, as options with an account free of dkim lines and as account
// lines without options. Both have to give the same exit code and the same message.
TEST_F(SendmailDkim, KeyFaultsStopBeforeConnecting) {
    test::TempDir dir;
    test::LoopbackListener listener;
    struct Case {
        std::string account;  // dkim lines
        Lines args;
        std::string says;
    };
    std::vector<Case> cases;
    for (const KeyFault& fault : KeyFaults(dir)) {
        cases.push_back({"", fault.options, fault.says});
        // The same keys and selectors as account lines.
        std::string lines;
        // Takes the list two entries at a time and drops the dashes: "--dkim-selector", "s"
        // becomes "dkim-selector = s". The condition i + 1 < size keeps the value's index in
        // range.
        for (std::size_t i = 0; i + 1 < fault.options.size(); i += 2)
            lines += fault.options[i].substr(2) + " = " + fault.options[i + 1] + "\n";
        cases.push_back({lines, {}, fault.says});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account + testing::PrintToString(c.args));
        // Rewritten for each case, also for those with no dkim lines, so that the keys of the case
        // before do not remain in the account.
        Account("127.0.0.1", listener.portText(), c.account);
        Lines args = c.args;
        args.push_back("bob@example.net");
        const ChildResult r = run_.Run(args, "From: ann@example.org\nSubject: s\n\ntext\n");
        EXPECT_EQ(r.exitCode, 78) << r.err;
        ExpectOneLine(r, c.says);
        EXPECT_FALSE(listener.Accept(0).valid()) << "it connected";
    }
}

// A message already signed with the same domain and selector is refused before connecting;
// another selector signs it once more, in front.
TEST_F(SendmailDkim, AlreadySignedMessages) {
    // Output of the first part and input of the other two: a message that carries a valid
    // signature for example.org with selector rsa.
    std::string signedOnce;
    {
        SmtpPeer peer;
        Account(peer);
        const ChildResult r =
            run_.Run({"--dkim-key", rsa().path, "--dkim-selector", "rsa", "bob@example.net"},
                     "From: ann@example.org\nTo: bob@example.net\nSubject: forwarded\n\ntext\n");
        ASSERT_EQ(r.exitCode, 0) << r.err;
        signedOnce = Received(peer.DataLines());
        ASSERT_EQ(SignatureFields(signedOnce).size(), 1u);
    }

    struct Refused {
        Lines options;
        std::string says;
    };
    // Domain and selector decide, not the key: the ed key under selector rsa is refused as well,
    // and EXAMPLE.org counts as example.org. In the last case selector ed would be free, but the
    // whole run is refused and not half done.
    const std::vector<Refused> refused = {
        {{"--dkim-key", rsa().path, "--dkim-selector", "rsa"}, "example.org with selector rsa"},
        {{"--dkim-key", ed().path, "--dkim-selector", "rsa"}, "example.org with selector rsa"},
        {{"--dkim-key", rsa().path, "--dkim-selector", "rsa", "--dkim-domain", "EXAMPLE.org"},
         "with selector rsa"},
        // One of two signatures is already there: none is added.
        {{"--dkim-key", ed().path, "--dkim-selector", "ed", "--dkim-key", rsa().path,
          "--dkim-selector", "rsa"},
         "example.org with selector rsa"},
    };
    // The account can be written once, as the same listener serves all the refused cases.
    test::LoopbackListener listener;
    Account("127.0.0.1", listener.portText());
    for (const Refused& c : refused) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        Lines args = c.options;
        args.push_back("bob@example.net");
        const ChildResult r = run_.Run(args, signedOnce);
        // A different exit code from that of a faulty key: here the keys are fine and the message
        // is what cannot be accepted.
        EXPECT_EQ(r.exitCode, 65) << r.err;
        ExpectOneLine(r, c.says);
        EXPECT_FALSE(listener.Accept(0).valid()) << "it connected";
    }

    struct Signed {
        Lines options;
        Lines selectors;  // in the received message, in order
    };
    // The new signature is expected first and the old one after it, so the second case reads rsa
    // twice, once for relay.test and once for example.org.
    const std::vector<Signed> signs = {
        {{"--dkim-key", ed().path, "--dkim-selector", "ed"}, {"ed", "rsa"}},
        // The same selector under another domain is another signature.
        {{"--dkim-key", rsa().path, "--dkim-selector", "rsa", "--dkim-domain", "relay.test"},
         {"rsa", "rsa"}},
    };
    for (const Signed& c : signs) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        SmtpPeer peer;
        Account(peer);
        Lines args = c.options;
        args.push_back("bob@example.net");
        const ChildResult r = run_.Run(args, signedOnce);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (r.exitCode != 0) continue;
        const std::string received = Received(peer.DataLines());
        // The old message has to be there byte for byte at the end, which also proves that the new
        // signature was put in front. Altering it could break the first signature.
        EXPECT_TRUE(received.ends_with(signedOnce)) << "the message changed:\n" << received;
        const Lines signatures = SignatureFields(received);
        Lines selectors;
        for (const std::string& s : signatures) selectors.push_back(TagOf(s, "s"));
        EXPECT_EQ(selectors, c.selectors);
        // Both domains are needed, since the second case carries a signature for each. The names
        // differ, so merge takes over all of them.
        Records records = RecordsAt("example.org");
        records.merge(RecordsAt("relay.test"));
        // Both signatures have to verify and both have to break with each change, so the earlier
        // one is tested again after being forwarded.
        ExpectVerifiedAndTamperEvident(received, records, 2, {"From", "Subject", "To"});
    }
}

// The account's keys sign; keys on the command line take their place. d= is the domain of
// the From: line (not of the envelope sender) unless a domain is named.
TEST_F(SendmailDkim, AccountKeysDomainAndExpiry) {
    struct Case {
        std::string account;  // dkim lines
        Lines args;           // before the recipient
        std::string from;     // the message's From: line; empty: none
        Lines selectors;
        std::string domain;
        std::int64_t expire;  // x= minus t=; 0: no x=
    };
    // Key and selector together here, so a case can join both strings and keep the pairs in order.
    const std::string edKey = "dkim-key = " + ed().path + "\ndkim-selector = ed\n";
    const std::string rsaKey = "dkim-key = " + rsa().path + "\ndkim-selector = rsa\n";
    // The order of precedence shows in the domains: a named one first, then that of the From:
    // line. Without From:, -f gives envelope.example, and without both the account's sender gives
    // example.org. The option's 90m, 5400 seconds, replaces the account's 1d, 86400 seconds.
    const std::vector<Case> cases = {
        {edKey, {}, "ann@example.org", {"ed"}, "example.org", 0},
        {edKey + rsaKey, {}, "ann@example.org", {"ed", "rsa"}, "example.org", 0},
        {edKey + rsaKey, RsaOptions(), "ann@example.org", {"rsa"}, "example.org", 0},
        {edKey, {}, "Ann <ann@letters.example>", {"ed"}, "letters.example", 0},
        {edKey, {"-f", "bounce@envelope.example"}, "ann@letters.example", {"ed"},
         "letters.example", 0},
        {edKey, {"-f", "bounce@envelope.example"}, "", {"ed"}, "envelope.example", 0},
        {edKey, {}, "", {"ed"}, "example.org", 0},
        {edKey + "dkim-domain = account.test\n", {}, "ann@example.org", {"ed"}, "account.test", 0},
        {edKey + "dkim-domain = account.test\n", {"--dkim-domain", "cli.test"}, "ann@example.org",
         {"ed"}, "cli.test", 0},
        {edKey + "dkim-expire = 1d\n", {}, "ann@example.org", {"ed"}, "example.org", 86400},
        {edKey + "dkim-expire = 1d\n", {"--dkim-expire", "90m"}, "ann@example.org", {"ed"},
         "example.org", 5400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account + testing::PrintToString(c.args) + " From: " + c.from);
        SmtpPeer peer;
        Account(peer, c.account);
        Lines args = c.args;
        args.push_back("bob@example.net");
        // An empty from leaves the line out altogether instead of sending an empty From: field.
        const std::string input =
            (c.from.empty() ? "" : "From: " + c.from + "\n") + "Subject: account\n\ntext\n";
        const ChildResult r = run_.Run(args, input);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        if (r.exitCode != 0) continue;
        const std::string received = Received(peer.DataLines());
        Lines selectors;
        // Every signature is held to the same domain and expiry, so a setting that reached just
        // the first key would show.
        for (const std::string& s : SignatureFields(received)) {
            selectors.push_back(TagOf(s, "s"));
            EXPECT_EQ(TagOf(s, "d"), c.domain) << s;
            const std::string t = TagOf(s, "t");
            ASSERT_FALSE(t.empty()) << s;
            EXPECT_EQ(TagOf(s, "x"), c.expire == 0 ? "" : std::to_string(std::stoll(t) + c.expire))
                << s;
        }
        // Also catches a message without signatures, for which the loop above would have checked
        // nothing.
        EXPECT_EQ(selectors, c.selectors);
        const test::DkimVerdict verdict = test::VerifyDkim(received, RecordsAt(c.domain));
        EXPECT_TRUE(verdict.pass) << Shown(verdict.results) << verdict.error << "\n" << received;
    }
}

}  // namespace
}  // namespace ravenpost
