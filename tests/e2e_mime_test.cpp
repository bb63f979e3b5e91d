// Messages the program sends through a real SMTP server (aiosmtpd, from scripts/servers.sh),
// taken from its spool and decoded by Python's email package: subjects in many scripts,
// display names, texts that need quoted-printable or dot-stuffing, and attachments, each
// given back byte for byte. The server offers 8BITMIME and SIZE, not SMTPUTF8.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/canonical_text.h"
#include "tests/support/child_process.h"
#include "tests/support/e2e.h"
#include "tests/support/python_decoder.h"
#include "tests/support/random_bytes.h"
#include "tests/support/spool.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

using namespace std::string_literals;
using test::ChildResult;

// The name is the decoded text, as a reader should see it, and an empty name stands for a bare
// address.
struct Mailbox {
    std::string name, address;
};

// An attachment as it is given to the program and as the decoder must return it. The two names
// differ where the options contain a name of their own.
struct Attached {
    std::string fileName;  // on disk
    std::string bytes;
    std::string options;   // after the path in --attach: ";type=...;name=..."
    std::string shownName;
    // The default lets a case leave the type out, and then the type is not compared.
    std::string shownType = {};  // checked when given
};

struct Case {
    std::string what;
    Mailbox from;
    std::vector<Mailbox> to;
    std::string subject;
    std::string text;
    std::vector<Attached> files;
};

// As written on the command line: "Name <address>", quoted where the name needs it.
std::string Written(const Mailbox& m) {
    // Without a name there are no angle brackets, so the bare address form is tested too.
    if (m.name.empty()) return m.address;
    // A comma in an unquoted name would split the recipient list: Rémi, B. has to be written as
    // "Rémi, B." in quotes before its address. Other names go unquoted, including those outside
    // ASCII.
    if (m.name.find_first_of(",\"") == std::string::npos) return m.name + " <" + m.address + ">";
    std::string quoted = "\"";
    for (const char c : m.name) quoted += (c == '"' ? "\\\"" : std::string(1, c));
    return quoted + "\" <" + m.address + ">";
}

using test::Canonical;

// The cast matters where char is signed: byte E9 would be negative there and never compare as 80
// hex or more.
bool HasEightBit(const std::string& bytes) {
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return true;
    return false;
}

using test::SplitCrLf;

// A subject in each of many scripts, with a display name in the same script.
struct Script {
    const char* name;
    const char* subject;
    const char* person;
};
// The last row has joined emoji, a flag made of two code points, and letters followed by separate
// combining marks. The test compares bytes, so anything that normalised e plus its accent into a
// single letter would fail.
const Script kScripts[] = {
    {"Latin", "Grüße aus Łódź, Ærøskøbing, São Paulo & Hà Nội — €5", "Zoë Ångström-Núñez"},
    {"Greek", "Καλημέρα κόσμε, ταχίστη αλώπηξ", "Σωκράτης Παπαδόπουλος"},
    {"Cyrillic", "Привет, мир! Съешь же ещё этих мягких французских булок", "Пётр Ильич"},
    {"Armenian", "Բարեւ աշխարհ", "Արամ Խաչատրյան"},
    {"Georgian", "გამარჯობა მსოფლიო", "ნინო ბერიძე"},
    {"Hebrew", "שלום עולם, מה שלומך?", "דוד לוי"},
    {"Arabic", "مرحبا بالعالم، كيف حالك؟", "محمد الأحمد"},
    {"Devanagari", "नमस्ते दुनिया, आप कैसे हैं?", "अनीता शर्मा"},
    {"Bengali", "ওহে বিশ্ব", "রবীন্দ্রনাথ"},
    {"Tamil", "வணக்கம் உலகம்", "கமலா"},
    {"Thai", "สวัสดีชาวโลก ภาษาไทย", "สมชาย ใจดี"},
    {"Ethiopic", "ሰላም ለዓለም", "አበበ ቢቂላ"},
    {"Chinese", "你好，世界！中文邮件测试", "王小明"},
    {"Japanese", "こんにちは世界、カタカナとひらがな", "山田太郎"},
    {"Korean", "안녕하세요 세계", "김철수"},
    {"emoji and marks", "👩‍💻 ready ✅ 🇳🇴 e\xcc\x81 n\xcc\x83", "🐦 Bird"},
};

// Eight pieces of one to four bytes repeat, 18 bytes a round, which gives 1126 bytes for the 500
// characters. The mixed widths make a fold at a fixed byte count likely to fall inside a
// character, which the decoded subject would show.
std::string FiveHundredCharacters() {
    std::string s;
    const char* pieces[] = {"a", "é", "日", "😀", " ", "ж", "ש", "ก"};
    for (int i = 0; i < 500; ++i) s += pieces[i % 8];
    return s;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const Script& s : kScripts) {
        // One recipient has a display name and the other none, so every script also checks a list
        // that mixes both forms.
        cases.push_back({std::string("subject in ") + s.name,
                         {s.person, "sender@ravenpost.test"},
                         {{s.person, "first@example.test"}, {"", "second@example.test"}},
                         s.subject,
                         std::string(s.subject) + "\n",
                         {}});
    }
    cases.push_back({"a subject of 500 characters",
                     {"Ann Example", "ann@ravenpost.test"},
                     {{"Rémi, B.", "remi@example.test"}},
                     FiveHundredCharacters(),
                     "short\n",
                     {}});

    // The equals signs need escaping in quoted-printable, and "=?x?=" resembles an encoded word
    // but must come back as plain text.
    std::string longAscii;
    while (longAscii.size() < 5000) longAscii += "0123456789 = =?x?= ";
    // The piece is 19 octets long, so the loop stops at 5016; cutting to 4997 leaves 263 whole
    // pieces, and the three blanks added next bring the line to exactly 5000.
    longAscii.resize(4997);
    longAscii += "  \t";  // blanks at the end of a line must survive quoted-printable
    // This line is not cut to a length, since that could split a three-byte character. It ends at
    // 5016 octets, 228 pieces of 22.
    std::string longUtf8;
    while (longUtf8.size() < 5000) longUtf8 += "日本語の長い行 ";
    cases.push_back({"body lines of 5000 octets",
                     {"", "long@ravenpost.test"},
                     {{"", "to@example.test"}},
                     "long lines",
                     "before\n" + longAscii + "\n" + longUtf8 + "\nafter",
                     {}});
    // A line with a single dot would end the SMTP data early unless it is stuffed. Dots stand on
    // the first line, in the middle and on the last line, which has no line end of its own.
    cases.push_back({"lone dot lines",
                     {"", "dots@ravenpost.test"},
                     {{"", "to@example.test"}},
                     "dots",
                     ".\nabove a lone dot\n.\n..\n.x\n. \nthe end\n.",
                     {}});
    // The bytes E9, E8 and EF are not followed by UTF-8 continuation bytes, so the text cannot be
    // labelled UTF-8. The line ends are CR LF, a lone CR and LF; they are compared in canonical
    // form.
    cases.push_back({"text that is not UTF-8, mixed line ends",
                     {"", "latin1@ravenpost.test"},
                     {{"", "to@example.test"}},
                     "latin-1",
                     "caf\xe9 cr\xe8me\r\nna\xefve\rend\n",
                     {}});

    // A fixed seed gives the same bytes on every run. The generator is shared with the case after
    // this one, so changing the sizes or their order changes that attachment as well.
    std::mt19937 rng(8859);
    Case files{"binary attachments of 0, 1, 2, 3 and 1,000,000 bytes",
               {"Files Desk", "files@ravenpost.test"},
               {{"", "to@example.test"}},
               "files",
               "See the files.\n.\nA lone dot above.\n",
               {}};
    // Base64 works on groups of three bytes: sizes 1, 2 and 3 end with two, one and no padding
    // characters, and 0 gives an attachment with no data.
    for (const std::size_t size : {0u, 1u, 2u, 3u, 1000000u}) {
        const std::string name = "data-" + std::to_string(size) + ".bin";
        files.files.push_back({name, test::RandomBytes(rng, size), "", name});
    }
    cases.push_back(std::move(files));
    // The second file shows that a name and type given in the options replace those taken from the
    // file. The third needs the s suffix, because its data begins with a zero byte that a plain
    // literal would end at.
    cases.push_back({"file names with blanks and letters outside ASCII",
                     {"Jürgen Müller", "jm@ravenpost.test"},
                     {{"Zoë", "zoe@example.test"}},
                     "Unterlagen für Zoë",
                     "Anbei die Dateien.\n",
                     {{"Résumé für Jörg – 日本 (final).txt", "text in a file with an awkward name\n", "",
                       "Résumé für Jörg – 日本 (final).txt"},
                      {"plain.bin", test::RandomBytes(rng, 4097),
                       ";type=application/pdf;name=Ann's notes — Ωμέγα.pdf",
                       "Ann's notes — Ωμέγα.pdf", "application/pdf"},
                      {"two  spaces .dat", "\x00\r\n.\r\n"s, "", "two  spaces .dat"}}});
    return cases;
}

class EndToEndMime : public ::testing::Test {
protected:
    void SetUp() override {
        RAVENPOST_SKIP_WITHOUT_E2E();
        host_ = "127.0.0.1:" + test::Need("RAVENPOST_SMTP_PORT");
        spool_ = test::Need("RAVENPOST_SMTP_SPOOL");
    }

    std::string host_, spool_;
    test::TempDir dir_;
};

TEST_F(EndToEndMime, WhatTheProgramSendsDecodesBackByteForByte) {
    // Kept across all the cases, so that a Message-ID used twice in the run is noticed.
    std::set<std::string> messageIds;
    const std::vector<Case> cases = Cases();
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        // The token goes into a header and is later searched for in the spool, which may also hold
        // messages from other tests or earlier runs.
        const std::string token = test::UniqueToken("mime-e2e-" + std::to_string(n));
        std::string to;
        for (const Mailbox& m : c.to) to += (to.empty() ? "" : ", ") + Written(m);
        std::vector<std::string> args = {RAVENPOST_BINARY, "--header", "X-Test-Run: " + token,
                                         "--body-file",
                                         dir_.Write("text-" + std::to_string(n), c.text)};
        for (const Attached& a : c.files) {
            args.push_back("--attach");
            // Each case writes into a folder of its own number, so equal file names cannot
            // overwrite each other. The folder must not appear in the attachment's name.
            args.push_back(dir_.Write(std::to_string(n) + "/" + a.fileName, a.bytes) + a.options);
        }
        // There is no text argument after the server, as the text comes from --body-file.
        for (const std::string& a : {Written(c.from), to, c.subject, host_}) args.push_back(a);
        const ChildResult r = test::RunChild(args);
        ASSERT_TRUE(r.exited);
        ASSERT_EQ(r.exitCode, 0) << r.err;

        const std::vector<test::SpooledMessage> stored = test::SpooledWith(spool_, token, 5000);
        ASSERT_EQ(stored.size(), 1u);
        const test::SpooledMessage& m = stored[0];
        // The envelope: bare addresses; SIZE the exact size; 8-bit bytes only with 8BITMIME.
        EXPECT_EQ(m.mailFrom, c.from.address);
        std::vector<std::string> rcpt;
        for (const Mailbox& box : c.to) rcpt.push_back(box.address);
        EXPECT_EQ(m.rcptTos, rcpt);
        const auto has = [&](const std::string& option) {
            return std::find(m.mailOptions.begin(), m.mailOptions.end(), option) !=
                   m.mailOptions.end();
        };
        EXPECT_TRUE(has("SIZE=" + std::to_string(m.content.size())));
        // Checked in both directions: 8-bit content must be declared, and content that is pure
        // ASCII must not be.
        EXPECT_EQ(has("BODY=8BITMIME"), HasEightBit(m.content));

        const std::string head = m.content.substr(0, m.content.find("\r\n\r\n"));
        // The header has to be folded to 78 characters a line, even for the 500-character subject.
        // The whole message is held to 998, the limit without CR LF, so the 5000-octet body lines
        // only pass if they are encoded.
        for (const std::string& line : SplitCrLf(head)) EXPECT_LE(line.size(), 78u) << line;
        for (const std::string& line : SplitCrLf(m.content)) ASSERT_LE(line.size(), 998u);

        const test::Decoded d = test::DecodeWithPython(m.content);
        ASSERT_TRUE(d.ran) << d.error;
        // Python's parser tolerates many errors and records them as defects, so a correct result
        // alone would not prove the message well formed.
        EXPECT_EQ(d["defects"], "");
        EXPECT_EQ(d["subject"], c.subject);
        EXPECT_EQ(d["from.0.name"], c.from.name);
        EXPECT_EQ(d["from.0.address"], c.from.address);
        for (std::size_t i = 0; i < c.to.size(); ++i) {
            EXPECT_EQ(d["to." + std::to_string(i) + ".name"], c.to[i].name);
            EXPECT_EQ(d["to." + std::to_string(i) + ".address"], c.to[i].address);
        }
        // Line ends in text may change on the way, so the original is brought to canonical form
        // first. Attachments below are compared without that, byte for byte.
        EXPECT_EQ(d["text"], Canonical(c.text));
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const std::string at = "att." + std::to_string(i);
            ASSERT_TRUE(d.Has(at + ".data")) << at;
            EXPECT_EQ(d[at + ".data"], c.files[i].bytes) << at;
            EXPECT_EQ(d[at + ".name"], c.files[i].shownName) << at;
            if (!c.files[i].shownType.empty()) {
                EXPECT_EQ(d[at + ".type"], c.files[i].shownType);
            }
        }
        // One index past the last file must be empty, which catches an extra attachment; in a case
        // without files this is att.0.
        EXPECT_FALSE(d.Has("att." + std::to_string(c.files.size()) + ".data"));
        EXPECT_TRUE(messageIds.insert(d["message-id"]).second) << d["message-id"];
    }
}

}  // namespace
}  // namespace ravenpost
