// The program's --attach and --header: what arrives, decoded by Python's email package, and
// what is refused before connecting.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/options.h"
#include "tests/support/child_process.h"
#include "tests/support/peer.h"
#include "tests/support/python_decoder.h"
#include "tests/support/smtp_peer.h"

namespace ravenpost {
namespace {

using test::ChildResult;
using test::SmtpPeer;

using test::RunProgram;

// The message as the peer received it: the data lines with the dot-stuffing undone.
std::string Received(SmtpPeer& peer) {
    // The sender doubles a dot at the start of a line, so exactly one is taken off: "..two"
    // becomes ".two". Each line gets its CR LF back because the data lines come without it, and
    // the decoder needs a whole message.
    std::string message;
    for (const std::string& line : peer.DataLines())
        message += (line.starts_with(".") ? line.substr(1) : line) + "\r\n";
    return message;
}

class ProgramAttach : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // pointer to a literal. dir_ is set only once the directory exists.
    void SetUp() override {
        char pattern[] = "/tmp/ravenpost-attach-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Runs after a failed test too. The error_code overload reports trouble through its argument,
    // so a failed cleanup does not throw out of the fixture.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    // Binary mode keeps CR, LF and NUL bytes as given. The stream is a temporary, closed at the
    // end of its statement, so the file is complete before the path is handed to the program.
    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string dir_;
};

// Attaches one file with type and name given and one with neither, and writes --header both as two
// arguments and with "=". The file name "data;1.bin" also shows that a semicolon can belong to the
// path.
TEST_F(ProgramAttach, FilesAndHeaderLinesArrive) {
    // The length is given because the first byte is NUL, where a plain literal would end at once.
    // The eight bytes include CR LF and dots, which a transfer that treated the file as text could
    // change.
    const std::string binary("\x00\xff\x01.\r\n.\xfe", 8);
    const std::string first = File("data;1.bin", binary);
    const std::string second = File("notes.txt", "plain notes\n");
    SmtpPeer peer;
    const ChildResult r = RunProgram(
        {"--attach", first + ";type=application/x-test;name=shown name.bin", "--attach", second,
         "--header", "Reply-To: Desk <desk@b.test>", "--header=X-Ticket: 42", "a@b.test",
         "c@d.test", "Files", peer.HostAndPort(), "See attached.\n"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const test::Decoded d = test::DecodeWithPython(Received(peer));
    ASSERT_TRUE(d.ran) << d.error;
    EXPECT_EQ(d["defects"], "");
    EXPECT_EQ(d["text"], "See attached.\r\n");
    // name= takes the place of the file's own name, while the second attachment keeps the last
    // part of its path, without the directory.
    EXPECT_EQ(d["att.0.name"], "shown name.bin");
    EXPECT_EQ(d["att.0.type"], "application/x-test");
    EXPECT_EQ(d["att.0.data"], binary);
    EXPECT_EQ(d["att.1.name"], "notes.txt");
    EXPECT_EQ(d["att.1.data"], "plain notes\n");
    EXPECT_EQ(d["reply-to.0.name"], "Desk");
    EXPECT_NE(d["header-names"].find("X-Ticket"), std::string::npos) << d["header-names"];
}

// Refused before any connection, with the reason, as a usage error.
TEST_F(ProgramAttach, WhatCannotBeSentIsRefusedBeforeConnecting) {
    struct Case {
        std::vector<std::string> options;
        std::string error;
    };
    // This file exists and is readable, so the rows that use it can fail only on their options.
    const std::string ok = File("ok.txt", "fine");
    // The row with a line break would otherwise add a Bcc line to the header; its error names just
    // the part before the colon, "X-A".
    const std::vector<Case> cases = {
        {{"--attach", "/nonexistent/report.pdf"},
         "ravenpost: attachment /nonexistent/report.pdf: No such file or directory\n"},
        {{"--attach", "/tmp"}, "ravenpost: attachment /tmp: is a directory\n"},
        {{"--attach", ok + ";type=pdf"},
         "ravenpost: the media type 'pdf' of attachment " + ok + " is not of the form "
         "type/subtype\n"},
        {{"--header", "Bad Name: x"},
         "ravenpost: the header 'Bad Name: x' does not start with a header name\n"},
        {{"--header", "Subject: again"},
         "ravenpost: the header 'Subject' is written by the message itself\n"},
        {{"--header", "X-A: b\nBcc: e@f.test"}, "ravenpost: the header line 'X-A' holds a line break\n"},
        {{"--header", "no colon"}, "ravenpost: --header needs \"Name: value\", not \"no colon\"\n"},
        {{"--attach", ok + ";type=x/y;size=3"},
         "ravenpost: --attach: after the file only type= and name= may follow, not \"size=3\"\n"},
    };
    // One listener serves all the cases. It is asked after the program has ended, so a connection
    // made during the run would already be waiting.
    test::LoopbackListener listener;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> args = c.options;
        for (const char* a : {"a@b.test", "c@d.test", "s"}) args.push_back(a);
        args.push_back("127.0.0.1:" + listener.portText());
        args.push_back("text");
        const ChildResult r = RunProgram(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
        EXPECT_FALSE(listener.Accept(0).valid());
    }
}

// Calls the parser directly, so none of the named files has to exist. type= and name= are accepted
// in either order, and in "semi;colon.txt;name=n" the path runs up to ";name=", keeping its own
// semicolon.
TEST(ProgramAttachOption, SplitsTheFileFromTypeAndName) {
    struct Case {
        std::string value, path, type, name;
    };
    const std::vector<Case> cases = {
        {"a.pdf", "a.pdf", "", ""},
        {"a.pdf;type=text/plain", "a.pdf", "text/plain", ""},
        {"a.pdf;name=b.pdf;type=x/y", "a.pdf", "x/y", "b.pdf"},
        {"odd;name.txt", "odd;name.txt", "", ""},  // no type= or name=: part of the file name
        {"semi;colon.txt;name=n", "semi;colon.txt", "", "n"},
    };
    for (const Case& c : cases) {
        // Eight entries: the program name, the option, its value and five positional arguments.
        // The value's pointer stays good because the case outlives the parse.
        const char* argv[] = {"ravenpost", "--attach", c.value.c_str(), "a", "b", "c", "d", "e"};
        const TParseResult parsed = ParseCommandLine(8, argv);
        ASSERT_EQ(parsed.Outcome, TParseOutcome::Run) << parsed.Error;
        // Stops here on any other count, since the lines below index the first attachment.
        ASSERT_EQ(parsed.Options.Attachments.size(), 1u);
        EXPECT_EQ(parsed.Options.Attachments[0].Path, c.path);
        EXPECT_EQ(parsed.Options.Attachments[0].MediaType, c.type);
        EXPECT_EQ(parsed.Options.Attachments[0].FileName, c.name);
    }
}

}  // namespace
}  // namespace ravenpost
