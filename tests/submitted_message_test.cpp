#include "message/submitted_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/message_id_shape.h"

namespace ravenpost {
namespace {

struct ReadCase {
    const char* what;
    std::string input;
    bool dotEnds;
    std::string sent;
};

TEST(SubmittedMessage, SendsTheInputWithCrLfAndNothingElseChanged) {
    const ReadCase cases[] = {
        {"LF ends", "To: a@x.test\nSubject: hi\n\nbody\n", true,
         "To: a@x.test\r\nSubject: hi\r\n\r\nbody\r\n"},
        {"CR LF ends kept", "To: a@x.test\r\n\r\nbody\r\n", true, "To: a@x.test\r\n\r\nbody\r\n"},
        {"a lone CR ends a line", "To: a@x.test\n\nprogress 10%\rprogress 20%\n", true,
         "To: a@x.test\r\n\r\nprogress 10%\r\nprogress 20%\r\n"},
        {"last line without its end", "To: a@x.test\n\nlast", true,
         "To: a@x.test\r\n\r\nlast\r\n"},
        {"a lone dot ends the message", "To: a@x.test\n\none\n.\nnot sent\n", true,
         "To: a@x.test\r\n\r\none\r\n"},
        {"a lone dot with CR LF ends it too", "To: a@x.test\r\n\r\none\r\n.\r\nnot sent\r\n",
         true, "To: a@x.test\r\n\r\none\r\n"},
        {"with -i a lone dot is text", "To: a@x.test\n\none\n.\n..\ntwo\n", false,
         "To: a@x.test\r\n\r\none\r\n.\r\n..\r\ntwo\r\n"},
        {"dots that are not alone never end it", "To: a@x.test\n\n. \n.x\n..\n", true,
         "To: a@x.test\r\n\r\n. \r\n.x\r\n..\r\n"},
        {"folded header lines stay folded", "To: a@x.test,\n  b@x.test\nSubject: a\n\tb\n\nx\n",
         true, "To: a@x.test,\r\n  b@x.test\r\nSubject: a\r\n\tb\r\n\r\nx\r\n"},
        {"blank lines and trailing blanks in the body", "S: x\n\n\n  a  \n\n", true,
         "S: x\r\n\r\n\r\n  a  \r\n\r\n"},
        {"8-bit bytes pass as they are", "Subject: Gr\xC3\xBC\xC3\x9F" "e\n\nK\xC3\xA4se\n",
         true, "Subject: Gr\xC3\xBC\xC3\x9F" "e\r\n\r\nK\xC3\xA4se\r\n"},
        {"empty input", "", true, ""},
        {"header only", "Subject: x\n", true, "Subject: x\r\n"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TSubmittedMessage::Read(c.input, c.dotEnds).Compose(), c.sent);
    }
}

TEST(SubmittedMessage, FindsTheHeaderBlockWhereAHeaderFieldEnds) {
    // A line that is no field begins the body; an empty line then keeps the two apart.
    TSubmittedMessage m = TSubmittedMessage::Read("Subject: x\nnot a field\nmore\n", true);
    EXPECT_EQ(m.Compose(), "Subject: x\r\n\r\nnot a field\r\nmore\r\n");
    EXPECT_FALSE(m.HasField("not a field"));

    // No header block at all: the whole input is the body, as "echo text | sendmail" gives.
    m = TSubmittedMessage::Read("just text\nsecond: line\n", true);
    EXPECT_EQ(m.Compose(), "just text\r\nsecond: line\r\n");
    m.AddField("From: a@x.test");
    EXPECT_EQ(m.Compose(), "From: a@x.test\r\n\r\njust text\r\nsecond: line\r\n");

    // A first line that begins with a blank continues nothing.
    m = TSubmittedMessage::Read(" indented\n", true);
    m.AddField("Date: d");
    EXPECT_EQ(m.Compose(), "Date: d\r\n\r\n indented\r\n");

    for (const char* line : {"From: x", "X-A.b_c~!: y", "Empty:", "Bcc : x@y", "Bcc\t:x",
                             "Bcc \t :"})
        EXPECT_TRUE(IsHeaderFieldLine(line)) << line;
    for (const char* line : {"", ": x", " : x", "From x", "Two words: x", "From user Mon Jan 1",
                             "\tx: y", "Bcc  x: y"})
        EXPECT_FALSE(IsHeaderFieldLine(line)) << line;
}

// A reader that may not hold a header block of any size measures it while it reads: the
// extent of a start agrees with the block that Read finds in the whole input, and a start
// that ends in the middle of a line is never taken for the end of the block.
TEST(SubmittedMessage, HeaderExtentMeasuresTheBlockAsReadFindsIt) {
    const struct {
        std::string input;
        bool dotEnds;
        std::size_t size;
        bool ended;
    } cases[] = {
        {"A: 1\nB: 2\n\nbody\n", true, 10, true},
        {"A: 1\r\n folded\r\n\r\nbody", true, 15, true},
        {"A: 1\rB: 2\r\rbody", true, 10, true},   // lone CRs end lines
        {"A: 1\nnot a field\n", true, 5, true},
        {"just text\n", true, 0, true},
        {" indented\n", true, 0, true},
        {"A: 1\n.\nB: 2\n", true, 5, true},
        {"A: 1\nB: 2\n", true, 10, false},          // more fields may follow
        {"A: 1\nB: 2", true, 9, false},              // the last line is still open
        {"A: 1\r", true, 5, false},                  // its LF may follow
        {"Subject-of-some", true, 15, false},         // a colon may still come
        {"Subject of some", true, 0, true},           // no colon can make it a field now
        {"", true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const THeaderExtent extent = HeaderExtent(c.input, c.dotEnds);
        EXPECT_EQ(extent.Size, c.size);
        EXPECT_EQ(extent.Ended, c.ended);
        // Every start of the input that already shows the end gives the same extent.
        for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
            const THeaderExtent part = HeaderExtent(std::string_view(c.input).substr(0, cut), c.dotEnds);
            if (part.Ended) {
                EXPECT_EQ(part.Size, c.size) << cut;
            }
        }
    }
}

// A field added folded is kept as read fields are, one line per fold, so that reading it back
// by its name unfolds it.
TEST(SubmittedMessage, AFoldedFieldAddedReadsBackUnfolded) {
    TSubmittedMessage m = TSubmittedMessage::Read("Subject: s\n\nbody\n", true);
    m.AddField("From: =?utf-8?B?QQ==?=\r\n =?utf-8?B?Qg==?= <a@x.test>");
    EXPECT_EQ(m.FieldValues("From"),
              std::vector<std::string>{" =?utf-8?B?QQ==?= =?utf-8?B?Qg==?= <a@x.test>"});
    EXPECT_EQ(m.Compose(),
              "Subject: s\r\nFrom: =?utf-8?B?QQ==?=\r\n =?utf-8?B?Qg==?= <a@x.test>\r\n\r\nbody\r\n");
}

// Blanks before the colon are the obsolete form of a field, which mail programs still write;
// such a field is found, read and removed by its name like any other.
TEST(SubmittedMessage, FieldsWithBlanksBeforeTheColonAreFieldsByTheirName) {
    TSubmittedMessage m = TSubmittedMessage::Read(
        "To: a@x.test\n"
        "Bcc : hidden@x.test,\n\tsecret@x.test\n"
        "Subject\t: s\n"
        "BCC \t: other@x.test\n"
        "Bccx : not@x.test\n"
        "\n"
        "body\n",
        false);
    EXPECT_TRUE(m.HasField("bcc"));
    EXPECT_TRUE(m.HasField("Subject"));
    EXPECT_FALSE(m.HasField("From"));
    EXPECT_EQ(m.FieldValues("Bcc"),
              (std::vector<std::string>{" hidden@x.test,\tsecret@x.test", " other@x.test"}));
    EXPECT_EQ(m.FieldValues("subject"), std::vector<std::string>{" s"});
    m.RemoveFields("Bcc");
    EXPECT_FALSE(m.HasField("Bcc"));
    EXPECT_EQ(m.Compose(),
              "To: a@x.test\r\nSubject\t: s\r\nBccx : not@x.test\r\n\r\nbody\r\n");
}

TEST(SubmittedMessage, ReadsAndRemovesFieldsByNameWithTheirFolds) {
    TSubmittedMessage m = TSubmittedMessage::Read(
        "To: a@x.test,\n b@x.test\n"
        "BCC: hidden@x.test,\n\tsecret@x.test\n"
        "Subject: s\n"
        "bcc: other@x.test\n"
        "Cc: c@x.test\n"
        "\n"
        "Bcc: in the body stays\n",
        false);
    EXPECT_TRUE(m.HasField("bcc"));
    EXPECT_FALSE(m.HasField("From"));
    EXPECT_EQ(m.FieldValues("to"), std::vector<std::string>{" a@x.test, b@x.test"});
    EXPECT_EQ(m.FieldValues("Bcc"),
              (std::vector<std::string>{" hidden@x.test,\tsecret@x.test", " other@x.test"}));
    m.RemoveFields("Bcc");
    m.AddField("From: me@x.test");
    EXPECT_EQ(m.Compose(),
              "To: a@x.test,\r\n b@x.test\r\nSubject: s\r\nCc: c@x.test\r\nFrom: me@x.test\r\n"
              "\r\nBcc: in the body stays\r\n");
}

TEST(SubmittedMessage, TellsEightBitAndNulBytes) {
    EXPECT_FALSE(TSubmittedMessage::Read("S: x\n\nplain ~ text\x7f\n", true).EightBit());
    EXPECT_TRUE(TSubmittedMessage::Read("S: \xE2\x82\xAC\n\nx\n", true).EightBit());
    EXPECT_TRUE(TSubmittedMessage::Read("S: x\n\n\xFF\n", true).EightBit());
    EXPECT_EQ(TSubmittedMessage::Read("S: x\n\nok\n", true).NulLine(), 0);
    EXPECT_EQ(TSubmittedMessage::Read(std::string("S: x\r\n\r\nok\r\na\0b\n", 16), true).NulLine(),
              4);
}

TEST(SubmittedMessage, MessageIdsAreUniqueAndWellFormed) {
    const std::string a = NewMessageId("example.org"), b = NewMessageId("example.org");
    EXPECT_NE(a, b);
    EXPECT_TRUE(test::IsNewMessageId(a, "example.org")) << a;
    EXPECT_FALSE(test::IsNewMessageId("<abc.1@example.org>", "example.org"));
    EXPECT_TRUE(NewMessageId("").ends_with("@localhost>"));
}

}  // namespace
}  // namespace ravenpost
