// Delivery notices: the report read back by an independent reader (Python's email package,
// tests/support/decode_report.py), hostile server replies that must not add fields or parts,
// the original header part, the status codes, and which header blocks are notices.
#include "message/delivery_notice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "message/dkim_signer.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"
#include "tests/support/source_root.h"

namespace ravenpost {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Undoes the reader's escapes: backslash n, r and t become LF, CR and tab, and any other escaped
// character stands for itself. ReadReport calls it only after cutting the output at line breaks
// and tabs, so an escaped one inside a value is never taken for a separator. A lone backslash at
// the very end has nothing to escape and is kept.
std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        // The increment consumes the escaped character too. Without it the second backslash of a
        // pair would start a new escape, and two backslashes followed by n would give a line break
        // instead of one backslash and an n.
        const char c = text[++i];
        out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
}

// What the reader found, item by item.
struct Report {
    // Asserted before the defect checks: a reader that failed prints no defect items, and an empty
    // defect list would then look like a good report.
    bool ran = false;
    std::string error;
    std::vector<std::vector<std::string>> items;  // kind, then its values

    // Keeps the reader's order and drops only the kind. An item with a kind and no values still
    // counts, as an empty list. front() has something to return because ReadReport puts at least
    // one piece into each item.
    std::vector<std::vector<std::string>> Of(const std::string& kind) const {
        std::vector<std::vector<std::string>> found;
        for (const auto& item : items)
            if (item.front() == kind) found.emplace_back(item.begin() + 1, item.end());
        return found;
    }
    // The first value of the first such item. A missing item and one without values both give the
    // empty string, so a test that must tell them apart has to look at Of or Names.
    std::string One(const std::string& kind) const {
        const auto found = Of(kind);
        return found.empty() || found.front().empty() ? std::string() : found.front().front();
    }
    // at() makes a line with fewer than two values end the test with an exception instead of
    // reading past the item's end.
    Fields Pairs(const std::string& kind) const {
        Fields fields;
        for (const auto& values : Of(kind)) fields.emplace_back(values.at(0), values.at(1));
        return fields;
    }
    std::vector<std::string> Names(const std::string& kind) const {
        std::vector<std::string> names;
        for (const auto& values : Of(kind)) names.push_back(values.at(0));
        return names;
    }
    // The delivery-status part's blocks: the message's fields first, then one per recipient.
    std::vector<Fields> Blocks() const {
        // Each dsn item holds a block number, a field name and a value; the numbers count from 0,
        // where the message's own fields are.
        std::vector<Fields> blocks;
        for (const auto& values : Of("dsn")) {
            const std::size_t block = std::stoul(values.at(0));
            // Grows to the number just read: if block 2 came first, the list would get three
            // entries, with 0 and 1 empty until their fields arrive. A block without any fields
            // therefore still shows up when a later one has some.
            if (blocks.size() <= block) blocks.resize(block + 1);
            blocks[block].emplace_back(values.at(1), values.at(2));
        }
        return blocks;
    }
};

// Takes the first field whose name matches exactly, including case. The "(none)" result keeps a
// missing field apart from one with an empty value. A second field of the same name goes unseen
// here, which is why the tests for added fields compare whole name lists.
std::string ValueOf(const Fields& fields, const std::string& name) {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return "(none)";
}

// Keeps order and duplicates, so comparing the result with a fixed list fails on an added,
// missing, repeated or moved field.
std::vector<std::string> NamesOf(const Fields& fields) {
    std::vector<std::string> names;
    for (const auto& field : fields) names.push_back(field.first);
    return names;
}

// Writes the message to a file, runs the Python script on it and parses what it prints: one item
// per line, the kind and its values parted by tabs. The output is parsed even when the run failed,
// so callers need ran and error to know whether the items mean anything.
Report ReadReport(const std::string& message) {
    Report report;
    const test::TempDir dir;
    const std::string file = dir.Write("notice.eml", message);
    const std::string script = test::SourceRoot() + "/tests/support/decode_report.py";
    const test::ChildResult child = test::RunChild({"/usr/bin/python3", script, file});
    report.ran = child.exited && child.exitCode == 0;
    report.error = child.err;
    std::size_t start = 0;
    while (start < child.out.size()) {
        std::size_t end = child.out.find('\n', start);
        // A last line without a line break is still an item; start then moves past the end and the
        // loop stops.
        if (end == std::string::npos) end = child.out.size();
        std::vector<std::string> item;
        const std::string line = child.out.substr(start, end - start);
        std::size_t at = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', at);
            // With no further tab, tab is npos and the length wraps to a huge number, which substr
            // cuts down to the rest of the line. A line that ends in a tab gives an empty last
            // value, so "present but empty" survives the trip.
            item.push_back(Unescape(line.substr(at, tab - at)));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        report.items.push_back(item);
        start = end + 1;
    }
    return report;
}

// Every line ends in CR LF, holds no other CR or LF, stays within 998 octets and is 7-bit.
std::string LineProblem(const std::string& message) {
    // Returns the first problem found, with lines counted from 1, or an empty string when there is
    // none, as for an empty message.
    std::size_t start = 0, number = 1;
    while (start < message.size()) {
        const std::size_t end = message.find("\r\n", start);
        if (end == std::string::npos) return "no CR LF at the end";
        // The line reaches up to the first CR LF, so a CR or LF still inside it stands alone. In
        // "a", LF, "b", CR LF the line is "a", LF, "b" and is reported.
        const std::string line = message.substr(start, end - start);
        if (line.find_first_of("\r\n") != std::string::npos)
            return "bare line break in line " + std::to_string(number);
        // The size leaves out the CR LF, so a full line of 998 takes 1000 octets on the wire.
        if (line.size() > 998) return "line " + std::to_string(number) + " is too long";
        // Plain char may be signed, and then a byte such as 0xC3 would be negative and never reach
        // 0x80 without the cast.
        for (const char c : line)
            if (static_cast<unsigned char>(c) >= 0x80)
                return "8-bit in line " + std::to_string(number);
        start = end + 2;
        ++number;
    }
    return "";
}

// Ends with the last field's CR LF and has no blank line after it. The tests compare the header
// part with it byte for byte, and one adds the blank line and a body itself.
const char kOriginalHeader[] =
    "From: Ann <ann@example.org>\r\n"
    "To: bob@example.org, carol@example.net\r\n"
    "Subject: Quarterly figures\r\n"
    "Message-ID: <q3.42@example.org>\r\n";

TDeliveryNotice TwoFailures() {
    TDeliveryNotice notice;
    notice.ReportingMta = "laptop.example.org";
    notice.From = "MAILER-DAEMON@example.org";
    notice.To = "ann@example.org";
    notice.EnvelopeId = "q3-batch-7";
    notice.ArrivalDate = "Tue, 5 Mar 2024 09:07:03 +0100";
    notice.Reason = "The server refused the message for good.";
    TRecipientFailure refused;
    refused.Recipient = "bob@example.org";
    refused.OriginalRecipient = "rfc822;Bob@Example.org";
    refused.ReplyCode = 550;
    refused.ReplyText = "550 5.1.1 no such user";
    refused.RemoteMta = "mail.example.org";
    TRecipientFailure expired;
    expired.Recipient = "carol@example.net";
    expired.Status = "4.4.7";
    notice.Recipients = {refused, expired};
    return notice;
}

// The date and Message-ID are fixed, so tests can compare them literally and no result depends on
// the clock.
std::string Compose(const TDeliveryNotice& notice, std::string_view header = kOriginalHeader) {
    return ComposeDeliveryNotice(notice, header, "Wed, 6 Mar 2024 10:00:00 +0100",
                                 "<dsn.1@laptop.example.org>");
}

// ---------------------------------------------------------------------------------------------
// The report as a reader sees it

TEST(DeliveryNotice, ReadsBackAsDeliveryReportWithOneBlockPerRecipient) {
    // The raw bytes are checked before the reader sees them, since a mail parser can put up with
    // line ends that the report must not have.
    const std::string bytes = Compose(TwoFailures());
    EXPECT_EQ(LineProblem(bytes), "");
    const Report r = ReadReport(bytes);
    ASSERT_TRUE(r.ran) << r.error;
    EXPECT_TRUE(r.Of("defect").empty()) << r.One("defect");
    EXPECT_EQ(r.One("type"), "multipart/report");
    EXPECT_EQ(ValueOf(r.Pairs("param"), "report-type"), "delivery-status");
    EXPECT_EQ(r.Names("part"), (std::vector<std::string>{"text/plain", "message/delivery-status",
                                                         "text/rfc822-headers"}));

    const Fields top = r.Pairs("top");
    EXPECT_EQ(ValueOf(top, "From"), "MAILER-DAEMON@example.org");
    EXPECT_EQ(ValueOf(top, "To"), "ann@example.org");
    EXPECT_EQ(ValueOf(top, "Subject"), "Undelivered Mail Returned to Sender");
    EXPECT_EQ(ValueOf(top, "Date"), "Wed, 6 Mar 2024 10:00:00 +0100");
    EXPECT_EQ(ValueOf(top, "Message-ID"), "<dsn.1@laptop.example.org>");
    EXPECT_EQ(ValueOf(top, "Auto-Submitted"), "auto-replied");
    EXPECT_EQ(ValueOf(top, "MIME-Version"), "1.0");

    const std::vector<Fields> blocks = r.Blocks();
    // One block for the message and one for each of the two recipients.
    ASSERT_EQ(blocks.size(), 3u);
    // Whole field lists are compared here and below, so the order and the absence of other fields
    // are tested along with the values.
    EXPECT_EQ(blocks[0], (Fields{{"Reporting-MTA", "dns; laptop.example.org"},
                                 {"Original-Envelope-Id", "q3-batch-7"},
                                 {"Arrival-Date", "Tue, 5 Mar 2024 09:07:03 +0100"}}));
    EXPECT_EQ(blocks[1], (Fields{{"Final-Recipient", "rfc822; bob@example.org"},
                                 {"Original-Recipient", "rfc822; Bob@Example.org"},
                                 {"Action", "failed"},
                                 {"Status", "5.1.1"},
                                 {"Remote-MTA", "dns; mail.example.org"},
                                 {"Diagnostic-Code", "smtp; 550 5.1.1 no such user"}}));
    // No server reply: no Remote-MTA, no Diagnostic-Code, the status given.
    EXPECT_EQ(blocks[2], (Fields{{"Final-Recipient", "rfc822; carol@example.net"},
                                 {"Action", "failed"},
                                 {"Status", "4.4.7"}}));

    EXPECT_EQ(r.One("headers"), kOriginalHeader);
    EXPECT_EQ(ValueOf(r.Pairs("original"), "Subject"), "Quarterly figures");
    // Each phrase is looked for as one run, so the text part must not break a line inside it.
    const std::string text = r.One("text");
    EXPECT_NE(text.find("<bob@example.org>"), std::string::npos) << text;
    EXPECT_NE(text.find("mail.example.org said: 550 5.1.1 no such user"), std::string::npos);
    EXPECT_NE(text.find("<carol@example.net>"), std::string::npos) << text;
    EXPECT_NE(text.find("The server refused the message for good."), std::string::npos);

    // A notice is recognised as one, so that it never causes another.
    EXPECT_TRUE(IsDeliveryNotice(HeaderBlockOf(bytes)));
}

TEST(DeliveryNotice, OptionalFieldsAndDefaultsAndAddressTypes) {
    // Only To and one recipient are filled in. The sender and the reporting host must fall back to
    // localhost, while the envelope id, arrival date and remote host have no default and must
    // leave no field behind.
    TDeliveryNotice notice;
    notice.To = "ann@example.org";
    TRecipientFailure failure;
    // The bytes C3 B6 are U+00F6, so the 7-bit report has to write the letter as \x{00F6} and give
    // the address type utf-8 instead of rfc822.
    failure.Recipient = "j\xC3\xB6rg@example.org";  // UTF-8 local part
    failure.OriginalRecipient = "j\xC3\xB6rg@example.org";
    failure.ReplyCode = 554;
    // The diagnostic must get the 554 put in front, whereas a reply text that already starts with
    // its code is not given it twice. With no status in the text, the code's first digit gives
    // 5.0.0.
    failure.ReplyText = "transaction failed";  // neither code nor enhanced status in the text
    notice.Recipients = {failure};
    const std::string bytes = Compose(notice);
    EXPECT_EQ(LineProblem(bytes), "");
    const Report r = ReadReport(bytes);
    ASSERT_TRUE(r.ran) << r.error;
    EXPECT_TRUE(r.Of("defect").empty()) << r.One("defect");
    EXPECT_EQ(ValueOf(r.Pairs("top"), "From"), "MAILER-DAEMON@localhost");
    const std::vector<Fields> blocks = r.Blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], (Fields{{"Reporting-MTA", "dns; localhost"}}));
    EXPECT_EQ(blocks[1], (Fields{{"Final-Recipient", "utf-8; j\\x{00F6}rg@example.org"},
                                 {"Original-Recipient", "utf-8; j\\x{00F6}rg@example.org"},
                                 {"Action", "failed"},
                                 {"Status", "5.0.0"},
                                 {"Diagnostic-Code", "smtp; 554 transaction failed"}}));
}

// ---------------------------------------------------------------------------------------------
// Hostile text from a server (and values that came from one): no field, block or part added

TEST(DeliveryNotice, HostileRepliesCannotAddFieldsOrParts) {
    struct Case {
        const char* what;
        std::string reply;
        std::string diagnostic;  // the Diagnostic-Code value read back; empty: not compared
    };
    const std::string longRun(2000, 'a');
    const Case cases[] = {
        {"CR LF injection",
         "550 5.1.1 bad\r\nX-Injected: yes\r\n\r\nFinal-Recipient: rfc822; evil@x.test\r\n\r\n"
         "--=_rp_\r\nContent-Type: text/html",
         "smtp; 550 5.1.1 bad X-Injected: yes Final-Recipient: rfc822; evil@x.test --=_rp_ "
         "Content-Type: text/html"},
        {"bare LF and CR", "550 a\nX-Injected: yes\rMore: no",
         "smtp; 550 a X-Injected: yes More: no"},
        {"multi-line reply", "550-5.7.1 first line\r\n550 5.7.1 second line",
         "smtp; 550-5.7.1 first line 550 5.7.1 second line"},
        {"2000-byte run", "550 5.1.1 " + longRun, ""},
        {"8-bit and controls",
         "550 5.1.1 Benutzer j\xC3\xB6rg \xFF unbekannt\x01\x7F\t" + std::string(1, '\0') + "end",
         "smtp; 550 5.1.1 Benutzer j??rg ? unbekannt?? ?end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TDeliveryNotice notice = TwoFailures();
        // Keeps only the recipient with a server reply, hence two blocks below.
        notice.Recipients.resize(1);
        notice.Recipients[0].ReplyText = c.reply;
        // Values that may have come from a server or a queue file get the same text.
        notice.Recipients[0].RemoteMta = "mx.test\r\nX-Remote: 1";
        notice.Reason = c.reply;
        notice.EnvelopeId = "id\r\nX-Envid: 1";
        notice.To = "ann@example.org\r\nBcc: eve@x.test";
        const std::string bytes = Compose(notice);
        EXPECT_EQ(LineProblem(bytes), "");
        const Report r = ReadReport(bytes);
        ASSERT_TRUE(r.ran) << r.error;
        EXPECT_TRUE(r.Of("defect").empty()) << r.One("defect");
        // The full list of names is the test: the Bcc hidden in To, or an X-Injected field, would
        // appear as one more entry.
        EXPECT_EQ(r.Names("top"),
                  (std::vector<std::string>{"From", "To", "Subject", "Date", "Message-ID",
                                            "Auto-Submitted", "MIME-Version", "Content-Type"}));
        // The first case's reply holds a boundary-like line and a Content-Type; if it took effect,
        // a further part would be listed.
        EXPECT_EQ(r.Names("part"),
                  (std::vector<std::string>{"text/plain", "message/delivery-status",
                                            "text/rfc822-headers"}));
        const std::vector<Fields> blocks = r.Blocks();
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_EQ(
            NamesOf(blocks[0]),
            (std::vector<std::string>{"Reporting-MTA", "Original-Envelope-Id", "Arrival-Date"}));
        EXPECT_EQ(NamesOf(blocks[1]),
                  (std::vector<std::string>{"Final-Recipient", "Original-Recipient", "Action",
                                            "Status", "Remote-MTA", "Diagnostic-Code"}));
        // The injected text is kept but stays inside the one value, its line break turned into a
        // space.
        EXPECT_EQ(ValueOf(blocks[1], "Remote-MTA"), "dns; mx.test X-Remote: 1");
        EXPECT_EQ(r.One("headers"), kOriginalHeader);
        const std::string diagnostic = ValueOf(blocks[1], "Diagnostic-Code");
        if (!c.diagnostic.empty()) {
            EXPECT_EQ(diagnostic, c.diagnostic);
        }
        // Cut to fit the lines, the long run keeps every byte.
        if (c.reply.size() > 2000) {
            // Nothing else in this value contains the letter a, so the count is exactly the length
            // of the run, wherever it was cut.
            EXPECT_EQ(std::count(diagnostic.begin(), diagnostic.end(), 'a'), 2000);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The original header part

TEST(DeliveryNotice, HeaderPartHoldsTheOriginalHeaderOnly) {
    // With its name this line is 1508 characters, yet the raw message may hold no line over 998
    // and the field must read back whole. The part therefore has to carry it in an encoded form.
    const std::string longField = "X-Long: " + std::string(1500, 'b') + "\r\n";
    // The literals with 8-bit text are split before the "e" because a hex escape takes in every
    // hex digit that follows, and \x9Fe would be read as one number.
    const struct {
        const char* what;
        std::string given;
        std::string expected;  // the part's content, decoded
    } cases[] = {
        {"whole message: the text stays out",
         std::string(kOriginalHeader) + "\r\nThe secret figures.\r\n", kOriginalHeader},
        {"LF line ends", "Subject: a\nTo: b@x.test\n\nbody\n", "Subject: a\r\nTo: b@x.test\r\n"},
        {"8-bit field",
         "Subject: Gr\xC3\xBC\xC3\x9F"
         "e\r\n",
         "Subject: Gr\xC3\xBC\xC3\x9F"
         "e\r\n"},
        {"line over 998 octets", longField, longField},
        {"a line that is the boundary's prefix", "X-A: 1\r\n--=_rp_\r\n", "X-A: 1\r\n--=_rp_\r\n"},
        {"no header", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = Compose(TwoFailures(), c.given);
        EXPECT_EQ(LineProblem(bytes), "");
        EXPECT_EQ(bytes.find("secret"), std::string::npos);
        const Report r = ReadReport(bytes);
        ASSERT_TRUE(r.ran) << r.error;
        EXPECT_TRUE(r.Of("defect").empty()) << r.One("defect");
        // Also checked for the case with no header, where the third part must exist but be empty;
        // One alone gives the same empty string for a missing part.
        EXPECT_EQ(r.Names("part").size(), 3u);
        EXPECT_EQ(r.One("headers"), c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Status codes

TEST(DeliveryStatus, ComesFromTheReplyOrItsCode) {
    // A status in the text counts only if it has three parts of fitting length and its class
    // agrees with the code. Otherwise the code's first digit is used with .0.0, so 421 gives
    // 4.0.0. Code 0, meaning no reply, gives 5.0.0.
    const struct {
        std::int32_t code;
        const char* text;
        const char* status;
    } cases[] = {
        {550, "550 5.1.1 no such user", "5.1.1"},
        {550, "550-5.7.26 unauthenticated\r\n550 5.7.26 see there", "5.7.26"},
        {552, "5.3.4 message too big", "5.3.4"},  // the text without its code
        {451, "451 4.3.0 try later", "4.3.0"},
        {550, "550 4.1.1 wrong class", "5.0.0"},  // the code's class wins
        {550, "550 5.1 short", "5.0.0"},
        {550, "550 5.1234.1 long", "5.0.0"},
        {550, "550 no status", "5.0.0"},
        {421, "421 closing", "4.0.0"},
        {554, "", "5.0.0"},
        {0, "", "5.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DeliveryStatusOf(c.code, c.text), c.status);
    }
    // A status given that is no status is replaced by the reply's.
    TDeliveryNotice notice = TwoFailures();
    // Begins like a status but has more after it, so the value as a whole is none; the recipient's
    // reply supplies 5.1.1.
    notice.Recipients[0].Status = "5.1.1\r\nX-Injected: 1";
    const std::vector<Fields> blocks = ReadReport(Compose(notice)).Blocks();
    // Stops the test before blocks[1] is read, also when the reader failed and there are no blocks
    // at all.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(ValueOf(blocks[1], "Status"), "5.1.1");
}

// ---------------------------------------------------------------------------------------------
// Which header blocks are notices

TEST(IsDeliveryNotice, ReportsAndAutomaticMessages) {
    // Names and values match in any case, across folded lines and past comments in parentheses. A
    // semicolon inside quotes does not end a parameter, and a quoted boundary that merely contains
    // the report-type text does not count. Any Auto-Submitted value but "no" makes a notice, while
    // X-Auto-Submitted is a different field.
    const std::pair<const char*, bool> cases[] = {
        {"Subject: hi\r\nContent-Type: text/plain\r\n", false},
        {"Content-Type: multipart/report; report-type=delivery-status; boundary=x\r\n", true},
        {"content-type: Multipart/Report; Report-Type=\"Delivery-Status\"\r\n", true},
        {"Content-Type: multipart/report;\r\n\tboundary=\"a;b\";\r\n "
         "report-type=delivery-status\r\n",
         true},
        {"Content-Type: multipart/report (a report); report-type=delivery-status (dsn)\r\n", true},
        {"Content-Type: multipart/report; report-type=disposition-notification\r\n", false},
        {"Content-Type: multipart/mixed; report-type=delivery-status\r\n", false},
        {"Content-Type: multipart/report; boundary=\"report-type=delivery-status\"\r\n", false},
        {"Auto-Submitted: auto-replied\r\n", true},
        {"Auto-Submitted: auto-generated\r\n", true},
        {"AUTO-SUBMITTED: Auto-Notified; owner-email=x@y.test\r\n", true},
        {"Auto-Submitted: no\r\n", false},
        {"Auto-Submitted: No (a person wrote this)\r\n", false},
        {"Subject: hi\nAuto-Submitted: auto-replied\n", true},  // LF line ends
        {"X-Auto-Submitted: auto-replied\r\n", false},
        {"", false},
    };
    for (const auto& [header, notice] : cases) {
        SCOPED_TRACE(header);
        EXPECT_EQ(IsDeliveryNotice(header), notice);
    }
}

}  // namespace
}  // namespace ravenpost
