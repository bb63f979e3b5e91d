/*
 * Checks how the lines of an SMTP reply are joined into one text for a person, shared between
 * copies and read as a list of EHLO capabilities. The joining tests run tables of replies, first
 * for what is dropped or kept, then for lengths around the limit. The later tests compare pointers
 * as well as text, since the point there is that bytes are shared: a reply's copies and the
 * capabilities taken from it must stay intact when the reply itself is changed.
 */
#include "smtp/reply_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravenpost {
namespace {

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// One line for a person

TEST(JoinedReply, CodeAndStatusOnceThenEveryText) {
    struct Case {
        const char* name;
        Lines lines;
        std::string joined;
    };
    // The first line's code and status lead the result, and later lines lose theirs only where
    // they repeat. So 451 4.3.0 followed by 451 4.7.1 drops the second 451 but keeps 4.7.1, while
    // a 554 after a 250 stays.
    const std::vector<Case> cases = {
        {"none", {}, ""},
        {"one line", {"550 5.1.1 no such user"}, "550 5.1.1 no such user"},
        {"one line without a status", {"250 ok"}, "250 ok"},
        {"several with the same code",
         {"550-5.1.1 The email account that you tried to reach does not exist. Please try",
          "550-5.1.1 double-checking the recipient's email address for typos or",
          "550 5.1.1 unnecessary spaces. https://support.example/?p=NoSuchUser"},
         "550 5.1.1 The email account that you tried to reach does not exist. Please try "
         "double-checking the recipient's email address for typos or unnecessary spaces. "
         "https://support.example/?p=NoSuchUser"},
        {"several without statuses",
         {"250-mx.test", "250-PIPELINING", "250 SIZE 100"},
         "250 mx.test PIPELINING SIZE 100"},
        {"the enhanced status differs",
         {"451-4.3.0 queue full", "451 4.7.1 try later"},
         "451 4.3.0 queue full 4.7.1 try later"},
        {"the code differs", {"250-queued", "554 rejected"}, "250 queued 554 rejected"},
        {"a line without a code stays whole", {"250-first", "second"}, "250 first second"},
        {"a first line without a code", {"hello there", "250 ok"}, "hello there 250 ok"},
        {"lines with a code alone add nothing", {"250-", "250-mx.test", "250"}, "250 mx.test"},
        {"blanks around the texts",
         {"550-5.1.1   spaced  ", "550 5.1.1 \tend"},
         "550 5.1.1 spaced end"},
        {"a status needs its blank", {"550 5.1.1x y"}, "550 5.1.1x y"},
        {"a number is no status", {"550 5.1234.1 y"}, "550 5.1234.1 y"},
        {"a status alone", {"421-4.4.2", "421 4.4.2 closing"}, "421 4.4.2 closing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JoinedReply(c.lines), c.joined);
    }
}

TEST(JoinedReply, ALongReplyIsCutWithAnEllipsisAtACharacterBoundary) {
    struct Case {
        const char* name;
        Lines lines;
        std::size_t kept;  // bytes before the ellipsis; 0: not cut
    };
    const std::string euro = "\xE2\x82\xAC";
    // Ten of these join to 300,013 bytes: the code, then a blank and 30,000 bytes for each line.
    const std::string line(30000, 'x');
    // The cut would fall into the middle of a three-byte character: it goes back to its start.
    const std::string nearCut =
        "250 " + std::string(kMaxJoinedReply - 3 - 4 - 1, 'y') + euro + "zz";
    // A cut reply keeps kMaxJoinedReply - 3 bytes, so that the three dots still fit within the
    // limit. In the last case "250 " and the y's fill kMaxJoinedReply - 4 bytes; a cut one byte
    // later would keep only the first byte of the euro sign, so that byte goes too.
    const std::vector<Case> cases = {
        {"exactly at the limit", {"250 " + std::string(kMaxJoinedReply - 4, 'x')}, 0},
        {"one byte over", {"250 " + std::string(kMaxJoinedReply - 3, 'x')}, kMaxJoinedReply - 3},
        {"many lines", Lines(10, "250-" + line), kMaxJoinedReply - 3},
        {"inside a character", {nearCut}, kMaxJoinedReply - 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string joined = JoinedReply(c.lines);
        EXPECT_LE(joined.size(), kMaxJoinedReply);
        if (c.kept == 0) {
            // The uncut case fills the limit to the last byte, which would catch a cut made one
            // byte too early.
            EXPECT_EQ(joined.size(), kMaxJoinedReply);
            EXPECT_FALSE(joined.ends_with("..."));
            continue;
        }
        EXPECT_EQ(joined.size(), c.kept + 3);
        EXPECT_TRUE(joined.ends_with("...")) << joined.substr(joined.size() - 10);
        // The cut takes from the end only, so the code survives even in the longest reply.
        EXPECT_TRUE(joined.starts_with("250 "));
    }
}

// ---------------------------------------------------------------------------------------------
// Held once

TEST(ReplyLines, CopiesShareTheLinesUntilOneChanges) {
    TReplyLines reply = {"250-mx.test", "250 PIPELINING"};
    const TReplyLines copy = reply;
    EXPECT_EQ(copy[1].data(), reply[1].data());  // one copy of the bytes
    // Adding to one holder must give it a list of its own; otherwise the line would show up in the
    // copy too.
    reply.push_back("250 more");
    EXPECT_EQ(copy, (Lines{"250-mx.test", "250 PIPELINING"}));
    EXPECT_EQ(reply, (Lines{"250-mx.test", "250 PIPELINING", "250 more"}));
    reply.clear();
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(copy.size(), 2u);
    // A cleared reply can be filled again, and the copy still has its two old lines.
    reply.push_back("221 bye");
    EXPECT_EQ(copy, (Lines{"250-mx.test", "250 PIPELINING"}));
    EXPECT_EQ(reply.front(), "221 bye");
    EXPECT_EQ(reply.back(), "221 bye");
}

TEST(Capabilities, AreTheEhloLinesAfterTheFirstWithoutTheirCode) {
    struct Case {
        const char* name;
        Lines reply;
        Lines entries;
    };
    // The first line names the server and is no capability. Each later line loses four characters,
    // the code and its separator; "250-" and the three-character "250" both give an empty entry,
    // which still counts.
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"the name only", {"250 mx.test"}, {}},
        {"extensions",
         {"250-mx.test", "250-SIZE 100", "250 AUTH PLAIN"},
         {"SIZE 100", "AUTH PLAIN"}},
        {"short lines", {"250-mx.test", "250-", "250"}, {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TReplyLines reply = c.reply;
        const TCapabilities capabilities = TCapabilities::OfEhloReply(reply);
        EXPECT_EQ(capabilities, c.entries);
        EXPECT_EQ(capabilities.size(), c.entries.size());
        Lines walked;
        for (const std::string_view entry : capabilities) walked.emplace_back(entry);
        EXPECT_EQ(walked, c.entries);
    }
    // The entries point into the reply's own lines, which outlive a change of the reply.
    TReplyLines reply = {"250-mx.test", "250-SIZE 100", "250 PIPELINING"};
    const TCapabilities capabilities = TCapabilities::OfEhloReply(reply);
    // The offset 4 skips "250-", so the entry starts inside the reply's own bytes and nothing was
    // copied.
    EXPECT_EQ(capabilities[0].data(), reply[1].data() + 4);
    reply.clear();
    reply.push_back("221 bye");
    // The reply now holds other lines, so the capabilities must themselves keep the old ones alive
    // for their entries to stay readable.
    EXPECT_EQ(capabilities, (Lines{"SIZE 100", "PIPELINING"}));
    // A list of the caller's own is taken as it is.
    const TCapabilities own = {"SIZE 10", "8BITMIME"};
    EXPECT_EQ(own, (Lines{"SIZE 10", "8BITMIME"}));
    EXPECT_EQ(own, TCapabilities(Lines{"SIZE 10", "8BITMIME"}));
    // A list that matches only at its start is not equal; the length counts as well.
    EXPECT_FALSE(own == (Lines{"SIZE 10"}));
}

}  // namespace
}  // namespace ravenpost
