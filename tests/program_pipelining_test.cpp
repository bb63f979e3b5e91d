// The program's --no-pipelining and --no-chunking against a scripted server that offers both.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/group_peer.h"

namespace ravenpost {
namespace {

using Lines = std::vector<std::string>;

// Runs the program once per case and compares how its commands arrive in groups: those sent
// without waiting for a reply share one inner list, while those sent one at a time get a list
// each.
TEST(ProgramPipelining, OptionsTurnTheExtensionsOff) {
    struct Case {
        Lines options;
        std::vector<Lines> reads;  // after EHLO
    };
    const std::string mail = "MAIL FROM:<a@b.test>";
    // DATA ends its group because the text may not follow until the server has answered it; the
    // final dot can then travel with QUIT. BDAT needs no such go-ahead, yet here it still comes in
    // the read after the recipients.
    const std::vector<Case> cases = {
        {{}, {{mail, "RCPT TO:<c@d.test>", "RCPT TO:<e@d.test>"}, {"BDAT", "QUIT"}}},
        {{"--no-chunking"}, {{mail, "RCPT TO:<c@d.test>", "RCPT TO:<e@d.test>", "DATA"},
                             {".", "QUIT"}}},
        {{"--no-pipelining"},
         {{mail}, {"RCPT TO:<c@d.test>"}, {"RCPT TO:<e@d.test>"}, {"BDAT"}, {"QUIT"}}},
        {{"--no-pipelining", "--no-chunking"},
         {{mail}, {"RCPT TO:<c@d.test>"}, {"RCPT TO:<e@d.test>"}, {"DATA"}, {"."}, {"QUIT"}}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& o : c.options) shown += o + " ";
        SCOPED_TRACE(shown);
        test::GroupPeer peer({"250-mx.test\r\n250-PIPELINING\r\n250 CHUNKING\r\n", {}});
        Lines args = {RAVENPOST_BINARY};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--cc", "e@d.test", "a@b.test", "c@d.test", "Hello",
                                 "127.0.0.1:" + peer.portText(), "text"});
        const test::ChildResult r = test::RunChild(args, 30000, false);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<Lines> reads = peer.Reads();
        // Must stop the test here, since erasing the first element of an empty vector is
        // undefined.
        ASSERT_FALSE(reads.empty());
        reads.erase(reads.begin());  // EHLO
        for (Lines& read : reads)
            for (std::string& line : read)
                if (line.starts_with("BDAT ")) line = "BDAT";  // the size holds the date
        EXPECT_EQ(reads, c.reads);
        // Two recipients still make one message, as both RCPTs belong to the same transaction.
        EXPECT_EQ(peer.Messages().size(), 1u);
    }
}

// A refused recipient among several: the line names it with the server's reply, no message.
TEST(ProgramPipelining, RefusedRecipientIsNamed) {
    test::GroupPeer peer({"250-mx.test\r\n250 PIPELINING\r\n",
                          [](const std::string& line) -> std::optional<std::string> {
                              if (line == "RCPT TO:<e@d.test>") return "550 5.1.1 no such user\r\n";
                              if (line == "DATA") return "554 5.5.1 no valid recipients\r\n";
                              return std::nullopt;
                          }});
    const test::ChildResult r =
        test::RunChild({RAVENPOST_BINARY, "--cc", "e@d.test", "a@b.test", "c@d.test", "Hello",
                        "127.0.0.1:" + peer.portText(), "text"},
                       30000, false);
    // A 5xx refusal is permanent, hence 1 and not 75.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ravenpost: recipient e@d.test refused: 550 5.1.1 no such user\n");
    EXPECT_TRUE(peer.Messages().empty());
    EXPECT_EQ(peer.Reads().back(), (Lines{"RSET", "QUIT"}));
}

}  // namespace
}  // namespace ravenpost
