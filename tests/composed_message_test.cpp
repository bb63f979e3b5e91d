// Composed messages, decoded by an independent decoder (Python's email package) and checked
// byte for byte: headers, encodings of the text, encoded words, attachments streamed from
// disk, and the exact size announced before the first byte.
#include "message/composed_message.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "message/address_list.h"
#include "message/media_type.h"
#include "message/send_mail.h"
#include "tests/support/canonical_text.h"
#include "tests/support/python_decoder.h"
#include "tests/support/random_bytes.h"
#include "util/encoded_word.h"
#include "util/utf8.h"

namespace ravenpost {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// A directory of files for one test, removed after it.
class TempDir {
public:
    // mkdtemp writes the final name over the six X characters, so the pattern has to be a writable
    // array and not a pointer to a literal. When no directory can be made path_ stays empty, and
    // the destructor then removes nothing.
    TempDir() {
        char pattern[] = "/tmp/ravenpost-mime-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The overload with an error code reports a failed removal through its argument. The other
        // one would throw, and an exception leaving a destructor ends the whole test program.
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    // Writes the file and gives back its full path. The stream is a temporary that is destroyed at
    // the end of its statement, so the bytes are flushed and the file closed before the path is
    // returned. A second call with the same name replaces the old content, which the tests that
    // write "text" and "changing" in a loop depend on.
    std::string Write(const std::string& name, const std::string& bytes) const {
        const std::string path = path_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Settings with a fixed date and HELO name, so that those parts of the output can be compared with
// literals. The boundary and the message id are not set here: a test that compares two whole
// messages has to fix both itself.
TComposeSettings Settings(bool eightBit = true, bool utf8 = false) {
    TComposeSettings s;
    s.EightBitMime = eightBit;
    s.SmtpUtf8 = utf8;
    s.HelloName = "client.test";
    s.Date = TDateTime{2024, 3, 5, 9, 7, 3, 0};
    return s;
}

// Every byte of the source, asked for in pieces of the given size.
std::string ReadAll(TMessageSource& source, std::size_t piece = 65536) {
    // Read appends to the string and returns how many bytes it added. Zero means the end of the
    // message or a failure, so a caller that cares has to look at Error() afterwards.
    std::string out;
    while (source.Read(out, piece) > 0) {
    }
    return out;
}

// Composes and reads a message that is expected to succeed, checking the announced size and the
// error state on the way. A refusal is recorded with ADD_FAILURE and gives an empty string,
// because the ASSERT macros return without a value and cannot be used in a function that returns
// one.
std::string Composed(const TMailMessage& message, const TComposeSettings& settings = Settings()) {
    std::string why;
    const auto composed = TComposedMessage::Compose(message, settings, why);
    if (!composed) {
        ADD_FAILURE() << why;
        return {};
    }
    // Taken before the first Read, since the size has to be known before any byte is produced.
    const std::int64_t size = composed->Size();
    std::string bytes = ReadAll(*composed);
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), size);
    EXPECT_EQ(composed->Error(), "");
    return bytes;
}

using test::SplitCrLf;

// The first empty line ends the header. Adding 2 keeps the CR LF that closes the last header line
// and leaves out the empty line itself, so the input must be a message that holds one.
Lines HeaderLines(const std::string& bytes) {
    return SplitCrLf(bytes.substr(0, bytes.find("\r\n\r\n") + 2));
}

using test::Canonical;

// The smallest message the tests start from, valid as it stands apart from what a test changes.
// With only these fields set the header begins from, to, date, subject, and the tests that index
// header lines count on that order.
TMailMessage Simple(const std::string& text) {
    TMailMessage m;
    m.From = "ann@example.org";
    m.To = {"bob@example.net"};
    m.Subject = "Greetings";
    m.Text = text;
    return m;
}

TEST(ComposedMessage, PlainTextKeepsTheFirstLinesThenAddsMessageIdCcAndExtras) {
    TMailMessage m = Simple("one\n.two\n");
    m.From = "Ann Example <ann@example.org>";
    m.To = {"bob@example.net", "\"Carl, C.\" <carl@example.net>"};
    m.Cc = {"dora@example.net"};
    m.Bcc = {"eve@example.net"};
    m.ExtraHeaders = {"Reply-To: help@example.org", "X-Tag:value"};
    const std::string bytes = Composed(m);
    const Lines lines = SplitCrLf(bytes);
    // Nine header lines, one empty line and two lines of text. The line end after ".two" closes
    // that line and does not count as a thirteenth, empty one.
    ASSERT_EQ(lines.size(), 12u) << bytes;
    EXPECT_EQ(lines[0], "from: Ann Example <ann@example.org>");
    EXPECT_EQ(lines[1], "to: bob@example.net, \"Carl, C.\" <carl@example.net>");
    EXPECT_TRUE(lines[2].starts_with("date: Tue, 5 Mar 2024 09:07:03 ")) << lines[2];
    EXPECT_EQ(lines[3], "subject: Greetings");
    EXPECT_EQ(lines[4], std::string("x-mailer: ") + kMailerBanner);
    // The part before the @ differs from one composition to the next, so only the start and the
    // sender's domain can be compared.
    EXPECT_TRUE(lines[5].starts_with("message-id: <") && lines[5].ends_with("@example.org>"))
        << lines[5];
    EXPECT_EQ(lines[6], "cc: dora@example.net");
    EXPECT_EQ(lines[7], "Reply-To: help@example.org");
    // The extra header was given as "X-Tag:value"; a blank is put after the colon, while the name
    // keeps its capitals, unlike the lower-case names the composer writes itself.
    EXPECT_EQ(lines[8], "X-Tag: value");
    EXPECT_EQ(lines[9], "");
    EXPECT_EQ(lines[10], "one");
    EXPECT_EQ(lines[11], ".two");  // dot-stuffing is the session's business
    // The search covers the header and the body. The envelope check further down is the other half
    // of the rule: the same address must still be among the recipients.
    EXPECT_EQ(bytes.find("eve@"), std::string::npos) << "a Bcc recipient must stay unseen";

    std::string why;
    const auto composed = TComposedMessage::Compose(m, Settings(), why);
    ASSERT_TRUE(composed);
    EXPECT_EQ(composed->EnvelopeFrom(), "ann@example.org");
    // Bare addresses without display names, in the order To, Cc, Bcc. The comma inside the quoted
    // name "Carl, C." must not split that entry in two.
    EXPECT_EQ(composed->EnvelopeRecipients(),
              (Lines{"bob@example.net", "carl@example.net", "dora@example.net", "eve@example.net"}));
    // Settings() offers 8BITMIME, but the text and the header are plain ASCII, so the message does
    // not ask for it.
    EXPECT_FALSE(composed->EightBit());
}

// How the text travels, from what it holds and whether the server offers 8BITMIME.
TEST(ComposedMessage, ChoosesTheTransferEncodingFromTheTextAndTheServer) {
    struct Case {
        const char* what;
        std::string text;
        bool offered;
        const char* encoding;  // "" for no MIME lines at all
        const char* charset;
    };
    const std::string longAscii(5000, 'a');
    std::string longUtf8;
    // 2500 characters of two octets each make one line of 5000 octets. The limit of 998 counts
    // octets, not characters.
    for (int i = 0; i < 2500; ++i) longUtf8 += "\xc3\xa9";
    // A line may hold 998 octets without its CR LF, so exactly 998 still goes plain, while 5000
    // forces quoted-printable even where 8BITMIME is offered. A NUL forces it too; the s suffix
    // keeps that byte in the string, which would otherwise end there. Literals such as "\x9f" "e"
    // are split because a hex escape takes every hex digit that follows, and e is one.
    const std::vector<Case> cases = {
        {"plain ASCII", "hello\nworld\n", true, "", "us-ascii"},
        {"lone dot line", "before\n.\nafter", false, "", "us-ascii"},
        {"line of 998 octets", std::string(998, 'x'), false, "", "us-ascii"},
        {"UTF-8, 8BITMIME offered", "gr\xc3\xbc\xc3\x9f" "e\n", true, "8bit", "utf-8"},
        {"UTF-8, not offered", "gr\xc3\xbc\xc3\x9f" "e\n", false, "quoted-printable", "utf-8"},
        {"ASCII line of 5000 octets", "x\n" + longAscii + "\ny", true, "quoted-printable",
         "utf-8"},
        {"UTF-8 line of 5000 octets", longUtf8, true, "quoted-printable", "utf-8"},
        {"not UTF-8", "caf\xe9\n", true, "8bit", "unknown-8bit"},
        {"not UTF-8, not offered", "caf\xe9\n", false, "quoted-printable", "unknown-8bit"},
        {"NUL byte", "a\0b\n"s, true, "quoted-printable", "utf-8"},
        {"mixed line ends", "a\r\nb\rc\nd", true, "", "us-ascii"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        const auto composed = TComposedMessage::Compose(Simple(c.text), Settings(c.offered), why);
        ASSERT_TRUE(composed) << why;
        const std::string bytes = ReadAll(*composed);
        const Lines head = HeaderLines(bytes);
        // For plain ASCII the message must carry no MIME lines, and the decoder is then expected
        // to report an empty charset. The charset written in those rows of the table is therefore
        // not compared.
        const bool mime = std::string(c.encoding) != "";
        EXPECT_EQ(std::count(head.begin(), head.end(), "mime-version: 1.0"), mime ? 1 : 0);
        if (mime) {
            EXPECT_EQ(std::count(head.begin(), head.end(),
                                 std::string("content-transfer-encoding: ") + c.encoding),
                      1);
        }
        // Quoted-printable turns the text into ASCII, so of the encodings in the table only 8bit
        // may set the flag, even when the original text held bytes above 127.
        EXPECT_EQ(composed->EightBit(), std::string(c.encoding) == "8bit");
        for (const std::string& line : SplitCrLf(bytes)) ASSERT_LE(line.size(), 998u);

        const test::Decoded decoded = test::DecodeWithPython(bytes);
        ASSERT_TRUE(decoded.ran) << decoded.error;
        EXPECT_EQ(decoded["defects"], "");
        // The text comes back with CR LF line ends whatever it was given with, so the expected
        // side is brought to the same form. This holds for the mixed case too, where CR LF, a lone
        // CR and a lone LF each count as one line end.
        EXPECT_EQ(decoded["text"], Canonical(c.text));
        EXPECT_EQ(decoded["text.charset"], mime ? c.charset : "");
    }
}

TEST(ComposedMessage, SubjectsAndDisplayNamesOutsideAsciiDecodeBack) {
    // The last subject is plain ASCII but could not come back intact if it were sent as it is:
    // blanks at its ends and the tab could be lost in folding or trimming, and "=?looks?encoded?="
    // could be taken for an encoded word. The decoder has to return it unchanged.
    const Lines subjects = {
        "Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen \xe2\x80\x94 \xe2\x82\xac 5",
        "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc"
        "\xce\xad\xcf\x81\xce\xb1 \xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8"
        "\xd8\xa7 \xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87 \xe0\xb8"
        "\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5",
        "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c \xe3\x81\x93\xe3\x82\x93\xe3"
        "\x81\xab\xe3\x81\xa1\xe3\x81\xaf \xec\x95\x88\xeb\x85\x95\xed\x95\x98\xec\x84\xb8\xec\x9a"
        "\x94 \xf0\x9f\x98\x80\xf0\x9f\x90\xa6",
        [] {  // 500 characters, one to four bytes each
            std::string s;
            const char* pieces[] = {"a", "\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", " "};
            // Five pieces take 1 + 2 + 3 + 4 + 1 = 11 bytes, so the 500 characters make 1100 bytes
            // and need many encoded words. An encoded word must hold whole characters, and the mix
            // of lengths puts the cuts at changing places within the pattern.
            for (int i = 0; i < 500; ++i) s += pieces[i % 5];
            return s;
        }(),
        "  spaced   out\tand =?looks?encoded?= ",
    };
    for (const std::string& subject : subjects) {
        TMailMessage m = Simple("body\n");
        m.Subject = subject;
        // The quotes belong to the address syntax and not to the name: the decoded name below has
        // none. They also keep the comma from ending the mailbox.
        m.From = "\"J\xc3\xbcrgen M\xc3\xbcller, Dr.\" <jm@example.org>";
        m.To = {"Zo\xc3\xab <zoe@example.net>", "plain@example.net"};
        m.Cc = {"\xe5\xb1\xb1\xe7\x94\xb0\xe5\xa4\xaa\xe9\x83\x8e <yamada@example.jp>"};
        const std::string bytes = Composed(m);
        for (const std::string& line : HeaderLines(bytes)) {
            // 78 is the length a folded line should keep to, far below the hard limit of 998.
            // Without SMTPUTF8 the header must also be pure ASCII, so everything else has to be
            // inside encoded words.
            EXPECT_LE(line.size(), 78u) << line;
            EXPECT_TRUE(IsAscii(line)) << line;
        }
        const test::Decoded d = test::DecodeWithPython(bytes);
        ASSERT_TRUE(d.ran) << d.error;
        EXPECT_EQ(d["defects"], "");
        EXPECT_EQ(d["subject"], subject);
        EXPECT_EQ(d["from.0.name"], "J\xc3\xbcrgen M\xc3\xbcller, Dr.");
        EXPECT_EQ(d["from.0.address"], "jm@example.org");
        EXPECT_EQ(d["to.0.name"], "Zo\xc3\xab");
        EXPECT_EQ(d["to.0.address"], "zoe@example.net");
        EXPECT_EQ(d["to.1.address"], "plain@example.net");
        EXPECT_EQ(d["cc.0.name"], "\xe5\xb1\xb1\xe7\x94\xb0\xe5\xa4\xaa\xe9\x83\x8e");
    }
}

// An entry may be a whole list, as the program's TO is; a list outside ASCII is written
// mailbox by mailbox.
TEST(ComposedMessage, AddressListsAsEntries) {
    TMailMessage m = Simple("x\n");
    // Two entries hold four mailboxes, and the comma inside "Rémi, B." is not a separator. The
    // entry that is plain ASCII keeps its spelling, while the other is rewritten with encoded
    // words.
    m.To = {"a@x.test, Bob <b@y.test>", "Zo\xc3\xab <z@y.test>, \"R\xc3\xa9mi, B.\" <r@y.test>"};
    // A group gives its members to the envelope; its name "team" and the closing semicolon are not
    // recipients.
    m.Bcc = {"team: c@x.test, d@x.test;"};
    std::string why;
    const auto composed = TComposedMessage::Compose(m, Settings(), why);
    ASSERT_TRUE(composed) << why;
    EXPECT_EQ(composed->EnvelopeRecipients(),
              (Lines{"a@x.test", "b@y.test", "z@y.test", "r@y.test", "c@x.test", "d@x.test"}));
    const std::string bytes = ReadAll(*composed);
    // The 33 characters are the ASCII entry as it was given, a comma, and the start of the first
    // encoded word. Stopping after "=?u" leaves open which encoding the composer picks for the
    // name.
    EXPECT_EQ(HeaderLines(bytes)[1].substr(0, 33), "to: a@x.test, Bob <b@y.test>, =?u");
    const test::Decoded d = test::DecodeWithPython(bytes);
    ASSERT_TRUE(d.ran) << d.error;
    EXPECT_EQ(d["defects"], "");
    EXPECT_EQ(d["to.1.name"], "Bob");
    EXPECT_EQ(d["to.2.name"], "Zo\xc3\xab");
    EXPECT_EQ(d["to.3.name"], "R\xc3\xa9mi, B.");
    EXPECT_EQ(d["to.3.address"], "r@y.test");
}

TEST(ComposedMessage, AttachmentsOfEverySmallSizeAndAMegabyteDecodeByteForByte) {
    TempDir dir;
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(2231);
    TMailMessage m = Simple("See the files.\n.\nA lone dot above.\n");
    std::vector<std::string> contents;
    // Base64 works on groups of three bytes, so sizes 0 to 3 cover the empty file, both forms of
    // padding and one full group. The megabyte adds many lines and more than one block of the
    // file.
    for (const std::size_t size : {0u, 1u, 2u, 3u, 1000000u}) {
        contents.push_back(test::RandomBytes(rng, size));
        // With the type and the shown name left empty, the name comes from the last part of the
        // path and the type from that name, as the checks on att.0 and att.5 show.
        m.Attachments.push_back(
            {dir.Write("bin" + std::to_string(size) + ".dat", contents.back()), "", ""});
    }
    const std::string odd = "r\xc3\xa9sum\xc3\xa9 f\xc3\xbcr J\xc3\xb6rg (final) \xe6\x97\xa5\xe6\x9c\xac.txt";
    contents.push_back("text in a file with an awkward name\n");
    m.Attachments.push_back({dir.Write(odd, contents.back()), "", ""});
    contents.push_back("%PDF-1.4 not really");
    // The file is called just "x", so the type and the name found by the decoder can only come
    // from the two values given here.
    m.Attachments.push_back({dir.Write("x", contents.back()), "application/pdf", "shown name.pdf"});

    // Without 8BITMIME nothing may exceed ASCII line rules, and the loop below holds text, part
    // headers and encoded data alike to 78 characters.
    const std::string bytes = Composed(m, Settings(false));
    for (const std::string& line : SplitCrLf(bytes)) ASSERT_LE(line.size(), 78u) << line;
    const test::Decoded d = test::DecodeWithPython(bytes);
    ASSERT_TRUE(d.ran) << d.error;
    EXPECT_EQ(d["defects"], "");
    EXPECT_EQ(d["text"], Canonical(m.Text));
    EXPECT_EQ(d["text.type"], "text/plain");
    // Five binary files, the one with the awkward name and the PDF are numbered 0 to 6, so the
    // last index present means that none was dropped.
    ASSERT_EQ(d.items.count("att.6.data"), 1u);
    for (std::size_t i = 0; i < contents.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d["att." + std::to_string(i) + ".data"], contents[i]);
    }
    EXPECT_EQ(d["att.0.name"], "bin0.dat");
    EXPECT_EQ(d["att.5.name"], odd);
    // The expected type is looked up and not written out, so the test holds whatever type that
    // function gives for the name.
    EXPECT_EQ(d["att.5.type"], MediaTypeForName(odd));
    EXPECT_EQ(d["att.6.name"], "shown name.pdf");
    EXPECT_EQ(d["att.6.type"], "application/pdf");
    EXPECT_EQ(d["att.0.type"], MediaTypeForName("bin0.dat"));
}

TEST(ComposedMessage, EightBitTextBesideAttachmentsMarksTheWholeMessage) {
    TempDir dir;
    TMailMessage m = Simple("gr\xc3\xbc\xc3\x9f" "e\n");
    m.Attachments.push_back({dir.Write("a.bin", "\x01\x02"), "", ""});
    std::string why;
    const auto composed = TComposedMessage::Compose(m, Settings(true), why);
    ASSERT_TRUE(composed) << why;
    EXPECT_TRUE(composed->EightBit());
    const std::string bytes = ReadAll(*composed);
    const Lines head = HeaderLines(bytes);
    // HeaderLines stops at the first empty line, so this counts the outer header only and not that
    // of the text part. A multipart message has to declare 8bit itself when one of its parts uses
    // it.
    EXPECT_EQ(std::count(head.begin(), head.end(), "content-transfer-encoding: 8bit"), 1);
    const test::Decoded d = test::DecodeWithPython(bytes);
    ASSERT_TRUE(d.ran) << d.error;
    EXPECT_EQ(d["text"], "gr\xc3\xbc\xc3\x9f" "e\r\n");
    EXPECT_EQ(d["att.0.data"], "\x01\x02");
}

// The size goes into SIZE= before the first byte: it must be the bytes that follow, however
// they are asked for, and no read may give more than it was asked for. The text's line ends
// are made CR LF while it is read, so a CR LF may fall on the edge of a read, and a line
// longer than what is made ready at a time is cut into pieces.
TEST(ComposedMessage, SizeIsExactForAnyReadPattern) {
    TempDir dir;
    std::mt19937 rng(1870);
    const std::string attachment = dir.Write("big.bin", test::RandomBytes(rng, 600000));
    const std::string empty = dir.Write("empty", "");
    // More text than is made ready at a time, every kind of line end, a last line without
    // one; and a line too long to go as it is (quoted-printable).
    std::string lines;
    // 998 is the longest line that can go unencoded, so these 450 lines reach the limit without
    // leaving the plain path. Only their line ends change: 449700 bytes become 450000 once each
    // end is CR LF, a growth the announced size has to include.
    for (const char* end : {"\r\n", "\n", "\r"})
        for (int i = 0; i < 150; ++i) lines += std::string(998, 'y') + end;
    // A text file is read in blocks (of 256 KiB and of 57 x 4096 bytes): a CR LF, a lone CR
    // and UTF-8 characters on the edges of blocks.
    std::string edges(600000, 'y');
    // A line end at offsets 399, 799 and so on keeps lines short enough to go as they are, so the
    // text reaches the conversion of line ends and not quoted-printable.
    for (std::size_t at = 399; at < edges.size(); at += 400) edges[at] = '\n';
    for (const std::size_t block : {233472u, 262144u}) {
        // The CR is the last byte of the first block and the LF the first byte of the next; for
        // the smaller block these are offsets 233471 and 233472. The pair must come out as one
        // line end, not two. Each replacement has the length of what it replaces, so the later
        // offsets stay right.
        edges.replace(block - 1, 2, "\r\n");
        // Here the CR at the end of the second block stands alone, which is known only once the y
        // that opens the third block has been seen. It must become a full CR LF.
        edges.replace(2 * block - 1, 2, "\ry");
        edges.replace(block + 1000 - 1, 3, "\xe2\x82\xac");
        edges.replace(block + 2000 - 2, 3, "\xe2\x82\xac");
        edges.replace(block + 3000 - 1, 2, "\xc3\xa9");
    }
    struct Case {
        std::string text;
        bool asItIs;  // not encoded: the text part is the text with its line ends made CR LF
    };
    const std::vector<Case> cases = {
        {"text\n", true},
        {"a\r\nb\rc\nd\n\n\r\r\n" + lines + "no end", true},
        {lines + "\r", true},
        {edges, true},
        {"\r\n" + std::string(300000, 'z'), false},
        {"", true},
    };
    for (const bool attached : {false, true}) {
        for (const auto& [text, asItIs] : cases) {
            // The same bytes from a text in memory and from a text file.
            std::string reference;
            // The text in memory is composed first and sets the reference; the text file then has
            // to give the same bytes for every size of read.
            for (const bool fromFile : {false, true}) {
                SCOPED_TRACE(testing::Message() << "attachments " << attached << ", text of "
                                                << text.size() << " bytes, from a file "
                                                << fromFile);
                TMailMessage m = Simple(fromFile ? "" : text);
                if (fromFile) m.TextFile = dir.Write("text", text);
                if (attached) m.Attachments = {{attachment, "", ""}, {empty, "", ""}};
                // Reads of one byte cut every CR LF in half, 2, 3 and 77 shift the cuts through
                // the text, and the large ones take in many lines at once.
                for (const std::size_t piece : {1u, 2u, 3u, 77u, 4096u, 1u << 20}) {
                    TComposeSettings s = Settings();
                    // Both values are otherwise made anew for each message, and no two of the
                    // compared outputs would then be equal.
                    s.Boundary = "fixed-boundary";
                    s.MessageId = "fixed@example.org";
                    std::string why;
                    const auto composed = TComposedMessage::Compose(m, s, why);
                    ASSERT_TRUE(composed) << why;
                    const std::int64_t size = composed->Size();
                    std::string bytes;
                    for (std::size_t got; (got = composed->Read(bytes, piece)) > 0;)
                        ASSERT_LE(got, piece);
                    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), size) << piece;
                    std::string more;
                    // At the end Read must go on giving nothing, so a caller may ask again without
                    // getting repeated or extra bytes.
                    EXPECT_EQ(composed->Read(more, 10), 0u);
                    if (reference.empty()) reference = bytes;
                    // EXPECT_TRUE on the comparison keeps a mismatch from printing two messages of
                    // several hundred thousand bytes.
                    EXPECT_TRUE(bytes == reference) << piece;
                }
            }
            // With attachments the body also holds boundaries and part headers, and an encoded
            // text differs from its source, so only the remaining cases can be compared directly.
            // Checking the reference is enough, because every other output was compared with it.
            if (!attached && asItIs) {
                EXPECT_TRUE(reference.substr(reference.find("\r\n\r\n") + 4) ==
                            Canonical(text));
            }
        }
    }
}

// An attachment, and a text file (read once before sending and again while sending).
TEST(ComposedMessage, AFileThatChangesSizeStopsTheMessageWithTheReason) {
    TempDir dir;
    std::mt19937 rng(5321);
    const std::string binary = test::RandomBytes(rng, 1000000);
    std::string text;
    while (text.size() < 1000000) text += std::string(77, 'x') + "\n";
    for (const bool isText : {false, true}) {
        const std::string& data = isText ? text : binary;
        struct Case {
            const char* what;
            // Counted in bytes of the composed message, header included, and not in bytes of the
            // file.
            std::size_t readFirst;  // bytes read before the change
            std::string replacement;
            const char* reason;
        };
        // Each replacement begins with the old bytes, so the size is the only thing that changes.
        // At 400000 bytes of output the file of a million bytes is still partly unread, while a
        // cut to 1000 bytes puts its end behind the place already reached.
        const std::vector<Case> cases = {
            {"grown before sending", 0, data + "more", "changed size before it was sent"},
            {"cut while sending", 400000, data.substr(0, 1000), "shrank while it was being sent"},
            {"grown while sending", 400000, data + "more", "grew while it was being sent"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (isText ? ", text file" : ", attachment"));
            // Writes the full original again, undoing the change the previous case made to the
            // same path.
            const std::string path = dir.Write("changing", data);
            TMailMessage m = Simple("text\n");
            if (isText)
                m.TextFile = path;
            else
                m.Attachments.push_back({path, "", ""});
            std::string why;
            const auto composed = TComposedMessage::Compose(m, Settings(), why);
            ASSERT_TRUE(composed) << why;
            std::string out;
            // Stops at the first read that reaches readFirst. For zero nothing is read at all, so
            // the change falls between Compose, which has already fixed the size, and the first
            // Read.
            while (out.size() < c.readFirst && composed->Read(out, 4096) > 0) {
            }
            ASSERT_EQ(composed->Error(), "");
            // Rewritten in place, so that a file already open sees the change.
            {
                std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
                f.write(c.replacement.data(), static_cast<std::streamsize>(c.replacement.size()));
            }
            // Writing in place leaves the old tail behind a shorter replacement, so the file has
            // to be cut as well. The block above has ended by now, which closes the stream and
            // puts its bytes in the file first.
            if (c.replacement.size() < data.size())
                std::filesystem::resize_file(path, c.replacement.size());
            while (composed->Read(out, 65536) > 0) {
            }
            EXPECT_NE(composed->Error().find(c.reason), std::string::npos) << composed->Error();
            EXPECT_NE(composed->Error().find(path), std::string::npos) << composed->Error();
            // The error stops the sender; a text file that grew may have given all it announced.
            EXPECT_LE(static_cast<std::int64_t>(out.size()), composed->Size());
            // Once an error is set Read keeps giving nothing; it does not resume or fill up the
            // rest.
            EXPECT_EQ(composed->Read(out, 65536), 0u);
        }
    }
}

TEST(ComposedMessage, MessageIdsAreUniqueAndTakeTheSendersDomainElseTheHelloName) {
    TMailMessage m = Simple("x\n");
    std::string why;
    const auto first = TComposedMessage::Compose(m, Settings(), why);
    const auto second = TComposedMessage::Compose(m, Settings(), why);
    ASSERT_TRUE(first && second);
    // The message and the settings are the same both times, so the difference comes from the
    // composer alone.
    EXPECT_NE(first->MessageId(), second->MessageId());
    EXPECT_TRUE(first->MessageId().ends_with("@example.org")) << first->MessageId();

    // An address literal has no domain name to offer, so the id takes the HELO name from
    // Settings() instead.
    m.From = "ann@[192.0.2.1]";
    const auto literal = TComposedMessage::Compose(m, Settings(), why);
    ASSERT_TRUE(literal);
    EXPECT_TRUE(literal->MessageId().ends_with("@client.test")) << literal->MessageId();

    // One given as an extra header takes the place of a new one.
    m.ExtraHeaders = {"Message-ID: <given@example.org>"};
    const auto given = TComposedMessage::Compose(m, Settings(), why);
    ASSERT_TRUE(given);
    // MessageId() gives the value without the angle brackets that the header line carries.
    EXPECT_EQ(given->MessageId(), "given@example.org");
    const std::string bytes = ReadAll(*given);
    // The composer writes its own header names in lower case and keeps the caller's spelling for
    // extra ones, so finding the lower-case name would mean that a second id had been added.
    EXPECT_EQ(bytes.find("message-id:"), std::string::npos);
    const test::Decoded d = test::DecodeWithPython(bytes);
    ASSERT_TRUE(d.ran) << d.error;
    EXPECT_EQ(d["message-id"], "<given@example.org>");
}

// Extra header lines: an address field is written as To is, so a display name outside ASCII
// becomes encoded words and the address stays readable; any other value keeps its bytes and is
// folded at its own blanks.
TEST(ComposedMessage, ExtraHeaderLinesKeepTheirAddressesAndFitLines) {
    // 150 words joined by single blanks make 1089 characters, more than even the hard limit of a
    // line. The value must therefore be folded, and unfolding must give back exactly one blank at
    // each place.
    std::string longValue;
    for (int i = 0; i < 150; ++i)
        longValue += (i ? " " : "") + std::string("word") + std::to_string(i);
    TMailMessage m = Simple("x\n");
    m.ExtraHeaders = {
        "Reply-To: J\xc3\xbcrgen M\xc3\xbcller <j@example.org>, Desk <desk@example.org>",
        "X-Long: " + longValue, "X-Encoded: =?utf-8?q?caf=C3=A9?=",
        "X-Note: Gr\xc3\xbc\xc3\x9f" "e"};
    const std::string bytes = Composed(m);
    const Lines head = HeaderLines(bytes);
    for (const std::string& line : head) {
        EXPECT_LE(line.size(), 78u) << line;
        EXPECT_TRUE(IsAscii(line)) << line;
    }
    // The value is already an encoded word in plain ASCII and has to pass untouched. Encoding it
    // again would make the reader see the code instead of the word.
    EXPECT_NE(bytes.find("\r\nX-Encoded: =?utf-8?q?caf=C3=A9?=\r\n"), std::string::npos)
        << bytes;
    const test::Decoded d = test::DecodeWithPython(bytes);
    ASSERT_TRUE(d.ran) << d.error;
    EXPECT_EQ(d["defects"], "");
    EXPECT_EQ(d["reply-to.0.name"], "J\xc3\xbcrgen M\xc3\xbcller");
    EXPECT_EQ(d["reply-to.0.address"], "j@example.org");
    EXPECT_EQ(d["reply-to.1.address"], "desk@example.org");
    EXPECT_EQ(d["header.x-long"], longValue);
    EXPECT_EQ(d["header.x-encoded"], "caf\xc3\xa9");
    EXPECT_EQ(d["header.x-note"], "Gr\xc3\xbc\xc3\x9f" "e");

    // An address outside ASCII in such a field needs SMTPUTF8 as one in To does.
    m.ExtraHeaders = {"Reply-To: j\xc3\xb6rg@example.org"};
    std::string why;
    EXPECT_FALSE(TComposedMessage::Compose(m, Settings(true, false), why));
    EXPECT_NE(why.find("SMTPUTF8"), std::string::npos) << why;
    EXPECT_TRUE(TComposedMessage::Compose(m, Settings(true, true), why)) << why;
}

// A name is never folded, so a long one leaves little room beside it: a value outside ASCII
// (encoded words) then starts on the next line, and a name that cannot share a line with its
// colon and a blank is refused. No line of the message passes 998 octets either way.
TEST(ComposedMessage, ALongExtraHeaderNameKeepsEveryLineWithin998Octets) {
    // Each repetition takes 8 octets, 480 in all, so the value cannot fit beside a name of 980
    // octets and needs lines of its own.
    std::string longValue;
    for (int i = 0; i < 60; ++i) longValue += "Gr\xc3\xbc\xc3\x9f" "e ";
    struct Case {
        std::size_t nameLength;
        std::string value;
        bool refused;
    };
    // The name, its colon and a blank have to fit in 998 octets, so 996 is the longest name
    // allowed (996 + 2 = 998) and 997 is refused. With 980 only 16 octets are left on the first
    // line.
    const std::vector<Case> cases = {
        {900, "Gr\xc3\xbc\xc3\x9f" "e", false},
        {980, "Gr\xc3\xbc\xc3\x9f" "e", false},
        {996, "Gr\xc3\xbc\xc3\x9f" "e", false},
        {980, longValue, false},
        {996, "", false},
        {997, "Gr\xc3\xbc\xc3\x9f" "e", true},
        {1080, "\xa3gng long lo", true},  // the fuzz run's input: a value not even UTF-8
    };
    for (const bool utf8 : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.nameLength) + " " + c.value + (utf8 ? " utf8" : ""));
            const std::string name = "X-" + std::string(c.nameLength - 2, 'n');
            TMailMessage m = Simple("x\n");
            m.ExtraHeaders = {name + ": " + c.value};
            if (c.refused) {
                // Only the start of the name is shown, so the reason stays readable however long
                // the name is. In the last case the value is not valid UTF-8 either, but the name
                // is what gets reported.
                EXPECT_EQ(CheckMessage(m), "the header name 'X-nnnnnnnnnnnnnnnnnn...' is too "
                                           "long for a line (996 octets at most)");
                std::string why;
                EXPECT_FALSE(TComposedMessage::Compose(m, Settings(true, utf8), why));
                continue;
            }
            const std::string bytes = Composed(m, Settings(true, utf8));
            for (const std::string& line : SplitCrLf(bytes)) EXPECT_LE(line.size(), 998u);
            // Finding the whole name between a line break and its colon shows that it was not
            // folded.
            const std::size_t at = bytes.find("\r\n" + name + ":");
            ASSERT_NE(at, std::string::npos) << bytes;
            const std::size_t start = at + 2 + name.size() + 1;
            std::size_t end = start;
            // Walks over each CR LF that is followed by a blank or a tab, since that is a fold
            // inside the field. The first one followed by anything else ends the field.
            while ((end = bytes.find("\r\n", end)) != std::string::npos &&
                   (bytes[end + 2] == ' ' || bytes[end + 2] == '\t'))
                end += 2;
            const std::string field = bytes.substr(start, end - start);
            // Undoes the composer's steps in reverse: the folds are removed, then the outer
            // blanks, then the encoded words. The long value ends in a blank, so the expected side
            // is trimmed as well.
            EXPECT_EQ(DecodeEncodedWords(TrimBlanks(UnfoldHeaderValue(field))),
                      TrimBlanks(c.value));
        }
    }
}

TEST(ComposedMessage, Utf8AddressesNeedTheSessionsSmtpUtf8) {
    TMailMessage m = Simple("x\n");
    m.From = "J\xc3\xb6rg <j\xc3\xb6rg@b\xc3\xbc" "cher.example>";
    m.Subject = "\xc3\x9c" "ber";
    std::string why;
    // The name and the subject could go as encoded words, but an address has no such form, so
    // without SMTPUTF8 the message has to be refused.
    EXPECT_FALSE(TComposedMessage::Compose(m, Settings(true, false), why));
    EXPECT_NE(why.find("SMTPUTF8"), std::string::npos) << why;

    const auto composed = TComposedMessage::Compose(m, Settings(true, true), why);
    ASSERT_TRUE(composed) << why;
    // The body is plain ASCII here; it is the header, written as raw UTF-8, that makes the message
    // need eight bits.
    EXPECT_TRUE(composed->EightBit());
    EXPECT_EQ(composed->EnvelopeFrom(), "j\xc3\xb6rg@b\xc3\xbc" "cher.example");
    const std::string bytes = ReadAll(*composed);
    const Lines head = HeaderLines(bytes);
    EXPECT_EQ(head[0], "from: J\xc3\xb6rg <j\xc3\xb6rg@b\xc3\xbc" "cher.example>");
    EXPECT_EQ(head[3], "subject: \xc3\x9c" "ber");
    // The sender's domain is outside ASCII, so the message id falls back to the HELO name as it
    // does for an address literal.
    EXPECT_TRUE(head[5].ends_with("@client.test>")) << head[5];
    const test::Decoded d = test::DecodeWithPython(bytes);
    ASSERT_TRUE(d.ran) << d.error;
    EXPECT_EQ(d["subject"], "\xc3\x9c" "ber");
    EXPECT_EQ(d["from.0.name"], "J\xc3\xb6rg");
    EXPECT_EQ(d["from.0.address"], "j\xc3\xb6rg@b\xc3\xbc" "cher.example");
}

// Every piece of text a caller hands the composer, with a line break (or NUL) in it: it is
// refused, or it goes in a form that adds no header line (an attachment's name taken from a
// file name is encoded).
TEST(ComposedMessage, NoTextOfTheCallersAddsAHeaderLine) {
    TempDir dir;
    const std::string readable = dir.Write("ok.txt", "fine");
    // Covers CR LF, a lone CR, a lone LF, an empty line that would end the header, and a NUL. The
    // last string is built with its length, 21, because a plain literal would end at the NUL and
    // lose the rest.
    const std::string attempts[] = {"a\r\nBcc: x@evil.example", "a\rBcc: x@evil.example",
                                    "a\nBcc: x@evil.example", "x\r\n\r\nfake body",
                                    std::string("a\0Bcc: x@evil.example", 21)};
    using Change = std::function<void(TMailMessage&, TComposeSettings&, const std::string&)>;
    // Each entry puts the text into one field and leaves the rest of the message valid, so a
    // refusal or an extra line can be traced to that field.
    const std::pair<const char*, Change> fields[] = {
        {"from's name", [](TMailMessage& m, TComposeSettings&, const std::string& a) {
             m.From = "\"" + a + "\" <ann@example.org>"; }},
        {"to", [](TMailMessage& m, TComposeSettings&, const std::string& a) {
             m.To = {"Bob " + a + " <bob@example.net>"}; }},
        {"cc", [](TMailMessage& m, TComposeSettings&, const std::string& a) { m.Cc = {a}; }},
        {"bcc", [](TMailMessage& m, TComposeSettings&, const std::string& a) {
             m.Bcc = {"\"" + a + "\"@example.net"}; }},
        {"subject", [](TMailMessage& m, TComposeSettings&, const std::string& a) { m.Subject = a; }},
        {"extra value", [](TMailMessage& m, TComposeSettings&, const std::string& a) {
             m.ExtraHeaders = {"X-Note: " + a}; }},
        {"extra name", [](TMailMessage& m, TComposeSettings&, const std::string& a) {
             m.ExtraHeaders = {a + ": v"}; }},
        {"reply-to", [](TMailMessage& m, TComposeSettings&, const std::string& a) {
             m.ExtraHeaders = {"Reply-To: \"" + a + "\" <desk@example.org>"}; }},
        {"attachment name", [&](TMailMessage& m, TComposeSettings&, const std::string& a) {
             m.Attachments = {{readable, "", a}}; }},
        {"attachment type", [&](TMailMessage& m, TComposeSettings&, const std::string& a) {
             m.Attachments = {{readable, "text/" + a, ""}}; }},
        {"attachment file", [&](TMailMessage& m, TComposeSettings&, const std::string& a) {
             // A path cannot hold a NUL, so for that attempt the ordinary file is attached. For
             // the others a file of that very name is created, as a line break is allowed in one.
             m.Attachments = {{a.find('\0') == std::string::npos ? dir.Write(a, "x") : readable,
                               "", ""}}; }},
        {"message-id", [](TMailMessage&, TComposeSettings& s, const std::string& a) {
             s.MessageId = a + "@example.org"; }},
        {"boundary", [&](TMailMessage& m, TComposeSettings& s, const std::string& a) {
             m.Attachments = {{readable, "", ""}};
             s.Boundary = a; }},
    };
    for (const auto& [what, change] : fields) {
        for (const std::string& attempt : attempts) {
            SCOPED_TRACE(std::string(what) + " " + testing::PrintToString(attempt));
            TMailMessage m = Simple("text\n");
            TComposeSettings settings = Settings();
            change(m, settings, attempt);
            std::string why;
            const auto composed = TComposedMessage::Compose(m, settings, why);
            // Refusing is a correct outcome, but it must come with a reason the caller can show.
            if (!composed) {
                EXPECT_NE(why, "");
                continue;
            }
            // The session sends a lone CR or LF as a line break of its own.
            std::string bytes = ReadAll(*composed);
            // With every CR turned into LF a CR LF leaves an empty line between two real ones,
            // which does no harm to the checks on how lines start.
            std::replace(bytes.begin(), bytes.end(), '\r', '\n');
            std::size_t start = 0;
            for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                const std::string line = bytes.substr(start, end - start);
                EXPECT_FALSE(line.starts_with("Bcc: x@evil")) << line;
                EXPECT_FALSE(line.starts_with("fake body")) << line;
            }
        }
    }
}

TEST(CheckMessage, NamesWhatIsWrongBeforeAnythingIsSent) {
    TempDir dir;
    const std::string readable = dir.Write("ok.txt", "fine");
    const std::string locked = dir.Write("locked.txt", "secret");
    // Taking all permissions from the file does not hinder the cleanup, which needs rights on the
    // directory only.
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    // Root can open the file in spite of its permissions, and the check for "Permission denied" at
    // the end would then fail, so it is skipped.
    const bool rootReadsAll = std::ifstream(locked).good();
    struct Case {
        std::function<void(TMailMessage&)> change;
        std::string why;
    };
    const std::vector<Case> cases = {
        {[](TMailMessage&) {}, ""},
        {[](TMailMessage& m) { m.From = "Ann <ann@x"; },
         "sender 'Ann <ann@x': expected '>' before the end"},
        {[](TMailMessage& m) { m.To = {"a@b.test", "x@"}; },
         "recipient 'x@': expected a domain after '@' at the end"},
        // What is shown stays one line.
        {[](TMailMessage& m) { m.Bcc = {"b@y>\r\nRCPT TO:<x"}; },
         "recipient 'b@y>??RCPT TO:<x': holds a line break"},
        {[](TMailMessage& m) { m.To.clear(); }, "no recipient is given"},
        {[](TMailMessage& m) { m.Subject = "hi\r\nbcc: e@f.test"; }, "the subject holds a line break"},
        {[](TMailMessage& m) { m.ExtraHeaders = {"X-A: b\r\nBcc: e@f.test"}; },
         "the header line 'X-A' holds a line break"},
        {[](TMailMessage& m) { m.ExtraHeaders = {"X-\nA: b"}; },
         "the header line 'X-?A' holds a line break"},
        {[](TMailMessage& m) { m.ExtraHeaders = {"X-A b"}; }, "the header 'X-A b' is not 'Name: value'"},
        {[](TMailMessage& m) { m.ExtraHeaders = {"Bad Name: v"}; },
         "the header 'Bad Name: v' does not start with a header name"},
        {[](TMailMessage& m) { m.ExtraHeaders = {": v"}; },
         "the header ': v' does not start with a header name"},
        {[](TMailMessage& m) { m.ExtraHeaders = {"Subject: again"}; },
         "the header 'Subject' is written by the message itself"},
        {[](TMailMessage& m) { m.ExtraHeaders = {"BCC: e@f.test"}; },
         "the header 'BCC' is written by the message itself"},
        {[](TMailMessage& m) { m.ExtraHeaders = {"Reply-To: Desk <desk@>"}; },
         "Reply-To 'Desk <desk@>': expected a domain after '@' at \">\""},
        {[](TMailMessage& m) { m.ExtraHeaders = {"X-Key: " + std::string(992, 'k')}; },
         "the header 'X-Key' has a run without blanks too long for a line (998 octets at "
         "most)"},
        {[](TMailMessage& m) { m.ExtraHeaders = {"X-Key: " + std::string(991, 'k') + " k"}; },
         ""},
        {[&](TMailMessage& m) { m.Attachments = {{dir.path() + "/missing.pdf", "", ""}}; },
         "attachment " + dir.path() + "/missing.pdf: No such file or directory"},
        {[&](TMailMessage& m) { m.Attachments = {{dir.path(), "", ""}}; },
         "attachment " + dir.path() + ": is a directory"},
        {[&](TMailMessage& m) { m.Attachments = {{readable, "pdf", ""}}; },
         "the media type 'pdf' of attachment " + readable + " is not of the form type/subtype"},
        {[&](TMailMessage& m) { m.Attachments = {{readable, "", "a\nb"}}; },
         "the name shown for attachment " + readable + " holds a line break"},
        {[&](TMailMessage& m) { m.Attachments = {{readable, "text/plain", "fine.txt"}}; }, ""},
    };
    for (const Case& c : cases) {
        TMailMessage m = Simple("x");
        c.change(m);
        EXPECT_EQ(CheckMessage(m), c.why);
    }
    if (!rootReadsAll) {
        TMailMessage m = Simple("x");
        m.Attachments = {{locked, "", ""}};
        EXPECT_EQ(CheckMessage(m), "attachment " + locked + ": Permission denied");
    }
}

TEST(MediaType, ComesFromTheTableByExtension) {
    TempDir dir;
    // The table mixes what such files hold: comments, tabs and runs of blanks, several extensions
    // for one type, an extension listed twice, a line without extensions, a CR LF and a last line
    // without an end.
    const auto table = LoadMediaTypes(dir.Write("mime.types",
                                                    "# comment\n"
                                                    "application/pdf\t\tpdf\n"
                                                    "image/jpeg  jpeg jpg jpe  # trailing\n"
                                                    "text/plain txt\n"
                                                    "text/x-other txt\n"
                                                    "broken-line\n"
                                                    "audio/ogg\togg oga\r\n"
                                                    "video/mp4 mp4"));  // no line end
    // The extension is matched without regard to case.
    EXPECT_EQ(MediaTypeForName("report.PDF", table), "application/pdf");
    EXPECT_EQ(MediaTypeForName("/some/dir.d/photo.jpg", table), "image/jpeg");
    EXPECT_EQ(MediaTypeForName("notes.txt", table), "text/plain");  // the first one wins
    // "oga" stands last on the line that ends in CR LF, so this fails if the CR is kept as part of
    // the extension.
    EXPECT_EQ(MediaTypeForName("song.oga", table), "audio/ogg");
    EXPECT_EQ(MediaTypeForName("clip.mp4", table), "video/mp4");
    EXPECT_EQ(MediaTypeForName("archive.unknown", table), kOctetStream);
    // These three have no extension: there is no dot at all, the only dot begins the name, or the
    // dot belongs to a directory. Each gets the general type.
    EXPECT_EQ(MediaTypeForName("Makefile", table), kOctetStream);
    EXPECT_EQ(MediaTypeForName(".pdf", table), kOctetStream);
    EXPECT_EQ(MediaTypeForName("dir.pdf/file", table), kOctetStream);
    // A file that does not exist gives an empty table and no error.
    EXPECT_TRUE(LoadMediaTypes(dir.path() + "/none").empty());
}

}  // namespace
}  // namespace ravenpost
