// DKIM signatures checked by an independent verifier (Debian's dkimpy, given the keys' records
// in place of DNS): each kind of message is signed, must pass, and must fail once a body byte
// or a signed header value changes, so no case can pass on a signature that checks nothing.
// Then expiry, keys that must be refused, settings, the search for an existing signature, and
// the signed source over messages that are read twice.
#include "message/dkim_signer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "message/composed_message.h"
#include "message/dkim_key.h"
#include "message/mail_message.h"
#include "smtp/message_sources.h"
#include "tests/support/child_process.h"
#include "tests/support/dkim_verifier.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

using namespace std::string_literals;
using test::DkimTestKey;
using test::DkimVerdict;
using test::MakeDkimKey;
using test::RunChild;
using test::TempDir;
using test::VerifyDkim;
using Records = std::map<std::string, std::string>;

// SigningTime is pinned to this so that messages signed at different moments can be compared byte
// for byte: a t= tag taken from the clock could change between two signings and make equal input
// look unequal.
constexpr std::int64_t kFixedTime = 1709629623;  // 2024-03-05, well before any test run

// The header block most cases share; it ends in CR LF, the empty line is not in it.
const std::string kHead =
    "From: Ann Example <ann@example.org>\r\n"
    "To: bob@example.net\r\n"
    "Subject: Greetings\r\n"
    "Date: Tue, 5 Mar 2024 09:07:03 +0000\r\n"
    "Message-ID: <20240305.1@example.org>\r\n";

// Keeps the length, so a position found in the lowered copy is valid in the original. The cast to
// unsigned char is needed because tolower is undefined for negative values, and the UTF-8 cases
// put bytes above 0x7f here.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The DKIM-Signature fields of a block of them, each with its CR LF.
std::vector<std::string> SplitSignatures(const std::string& fields) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < fields.size()) {
        // A new signature is recognised by its name at the start of a line; a folded line starts
        // with a blank and so does not match. The + 2 leaves the CR LF with the field before it.
        // For "DKIM-Signature: a" followed by a second field, the match is at 17, the first piece
        // is 19 bytes long, and the next search starts at the D.
        std::size_t next = fields.find("\r\nDKIM-Signature:", at);
        next = next == std::string::npos ? fields.size() : next + 2;
        out.push_back(fields.substr(at, next - at));
        at = next;
    }
    return out;
}

// The tags of a DKIM-Signature field by name, blanks and folds removed.
std::map<std::string, std::string> Tags(const std::string& field) {
    std::map<std::string, std::string> tags;
    std::string item;
    // The added ';' closes the last tag, which would otherwise be left in item. If the field
    // already ends in ';', the extra one closes an empty item, which is dropped below because it
    // has no '='.
    const std::string list = field.substr(field.find(':') + 1) + ";";
    for (char c : list) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c != ';') {
            item += c;
            continue;
        }
        // The split is at the first '=', so base64 padding stays in the value: "bh=abc=" is stored
        // as bh with "abc=". A name that comes twice keeps its last value.
        if (const std::size_t eq = item.find('='); eq != std::string::npos)
            tags[item.substr(0, eq)] = item.substr(eq + 1);
        item.clear();
    }
    return tags;
}

// The DKIM-Signature fields for message, given to the signer in pieces of chunk bytes
// (0: all at once).
std::string SignFields(const std::string& message, const std::vector<TDkimSettings>& settings,
                       std::size_t chunk = 0) {
    TDkimMessageSigner signer(settings);
    const std::string_view bytes(message);
    // Each call uses a new signer, gives it the bytes in order and calls Finish once after the
    // last piece. substr shortens the last piece by itself: 10 bytes in chunks of 7 arrive as 7
    // and 3.
    if (chunk == 0)
        signer.Update(bytes);
    else
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            signer.Update(bytes.substr(at, chunk));
    std::string error;
    std::string fields = signer.Finish(error);
    EXPECT_NE(fields, "") << error;
    return fields;
}

// The message with the first byte of its body that is not a blank or line end changed; with
// a letter put in front of a body that has none.
std::string WithBodyChanged(std::string message) {
    // The first empty line ends the header. A message without one is a bare header block ending in
    // CR LF, so "\r\nx\r\n" adds the empty line and a one-letter body.
    const std::size_t end = message.find("\r\n\r\n");
    if (end == std::string::npos) return message + "\r\nx\r\n";
    // Relaxed canonicalization folds runs of blanks into one and ignores blanks at line ends and
    // empty lines at the end of the body, so a change among those could leave the body hash as it
    // was. A visible byte always counts.
    const std::size_t at = message.find_first_not_of(" \t\r\n", end + 4);
    if (at == std::string::npos) return message.insert(end + 4, "x");
    // The choice of two letters makes sure the byte really changes, even where it was an 'x'
    // already.
    message[at] = message[at] == 'x' ? 'y' : 'x';
    return message;
}

// The message with the first letter of the first field named name (lower case) changed.
std::string WithFieldChanged(std::string message, const std::string& name) {
    const std::string lower = Lower(message);
    // The "\n" in front keeps a name from matching inside a line, such as "to:" within
    // "Reply-To:". The position found is 0 or that of the LF, both before the name, so the next
    // ':' is the one that ends this field's name.
    std::size_t at = lower.starts_with(name + ":") ? 0 : lower.find("\n" + name + ":");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no field " << name;
        return message;
    }
    // Skips blanks and folds after the colon, since relaxed header canonicalization drops them and
    // a change there might not count.
    at = message.find_first_not_of(" \t\r\n", message.find(':', at) + 1);
    message[at] = message[at] == 'x' ? 'y' : 'x';
    return message;
}

// Every verdict is pass (or every one fails), one for each of count signatures.
void ExpectVerdicts(const std::string& message, const Records& records, bool pass,
                    std::size_t count, const std::string& what) {
    const DkimVerdict verdict = VerifyDkim(message, records);
    // The count is checked first and ends the function on a mismatch: with no results at all the
    // loop below would run zero times and the check would pass without having verified anything.
    ASSERT_EQ(verdict.results.size(), count) << what << "\n" << verdict.error << message;
    for (const std::string& result : verdict.results) {
        if (pass) {
            EXPECT_EQ(result, "pass") << what << "\n" << verdict.error << message;
        } else {
            // A failing verdict has to begin with "fail"; text after that word is accepted, while
            // any other kind of verdict is not taken for a failed signature.
            EXPECT_TRUE(result.starts_with("fail")) << what << ": " << result << "\n" << message;
        }
    }
}

// Keys made once for the whole run: RSA generation takes a while.
struct SharedKeys {
    TempDir dir;
    // rsa and ed are the keys that sign. The record of other is published in place of the one for
    // rsa to show that a signature fails against the wrong key.
    DkimTestKey rsa, ed, other;
    std::shared_ptr<const TDkimKey> rsaKey, edKey, otherKey;
    std::string error;

    // Each key is loaded only if the one before it was, so error keeps the text of the first
    // failure and the later pointers stay null. SetUp tests the three pointers and prints that
    // text.
    SharedKeys() {
        rsa = MakeDkimKey(dir, "rsa", "rsa", 2048);
        ed = MakeDkimKey(dir, "ed", "ed25519");
        other = MakeDkimKey(dir, "other", "rsa", 1024);
        rsaKey = TDkimKey::Load(rsa.path, error);
        if (rsaKey) edKey = TDkimKey::Load(ed.path, error);
        if (edKey) otherKey = TDkimKey::Load(other.path, error);
    }
};

class DkimKeysFixture : public ::testing::Test {
protected:
    // Makes the keys before the first test of a suite, so their cost does not fall on one test.
    // Later suites find them already made.
    static void SetUpTestSuite() { Keys(); }
    void SetUp() override {
        // A failed ASSERT here keeps the test body from running, so tests can use the keys and the
        // two records without checking them again.
        ASSERT_TRUE(Keys().rsaKey && Keys().edKey && Keys().otherKey) << Keys().error;
        ASSERT_NE(Keys().rsa.record, "");
        ASSERT_NE(Keys().ed.record, "");
    }

    static const SharedKeys& Keys() {
        // Built on the first call and kept until the process ends, so every suite derived from
        // this fixture shares one set of keys.
        static const SharedKeys keys;
        return keys;
    }

    // The base settings; tests change single members of their own copy. Selector and Domain have
    // to agree with the record names in Published().
    static TDkimSettings Rsa() {
        TDkimSettings s;
        s.Key = Keys().rsaKey;
        s.Selector = "rsa2048";
        s.Domain = "example.org";
        s.SigningTime = kFixedTime;
        return s;
    }
    static TDkimSettings Ed() {
        // Starts from the RSA settings so that domain and signing time stay equal and the two
        // signatures differ only in key and selector.
        TDkimSettings s = Rsa();
        s.Key = Keys().edKey;
        s.Selector = "ed";
        return s;
    }
    // A verifier looks for the key under selector._domainkey.domain, so these names are made of
    // the Selector and Domain set in Rsa() and Ed(). If one side is changed alone, no key is found
    // and messages expected to pass will fail.
    static Records Published() {
        return {{"rsa2048._domainkey.example.org", Keys().rsa.record},
                {"ed._domainkey.example.org", Keys().ed.record}};
    }

    // Signs message with an RSA-2048 and an Ed25519 key (two signatures in front). Both must
    // pass, no l= may appear, the fields must be the same however the bytes are split, and both
    // must fail once a body byte or the first field named changed (lower case) is changed.
    static void ExpectSignsAndVerifies(const std::string& message,
                                       const std::string& changed = "subject") {
        const std::vector<TDkimSettings> both = {Rsa(), Ed()};
        const std::string fields = SignFields(message, both);
        const std::vector<std::string> signatures = SplitSignatures(fields);
        ASSERT_EQ(signatures.size(), 2u) << fields;
        // The closing CR LF matters because the fields are put directly in front of the message.
        // An l= tag would limit the hash to the first part of the body and let text be added
        // behind it unnoticed.
        for (const std::string& field : signatures) {
            EXPECT_TRUE(field.ends_with("\r\n")) << field;
            EXPECT_EQ(Tags(field).count("l"), 0u) << field;
        }
        // Comparing whole fields works because rsa-sha256 and Ed25519 signatures are deterministic
        // and the signing time is fixed. Pieces of 1 byte separate every CR from its LF; pieces of
        // 7 make the cuts fall at changing places in the lines.
        for (std::size_t chunk : {1, 7})
            EXPECT_EQ(SignFields(message, both, chunk), fields) << "in pieces of " << chunk;
        ExpectAnySplitInTwoSignsAlike(message);

        // The changes below are made after signing, so the signatures stay as they were and no
        // longer fit the message.
        const std::string signedMessage = fields + message;
        ExpectVerdicts(signedMessage, Published(), true, 2, "as signed");
        ExpectVerdicts(WithBodyChanged(signedMessage), Published(), false, 2, "body changed");
        ExpectVerdicts(WithFieldChanged(signedMessage, changed), Published(), false, 2,
                       changed + " changed");
    }

    // The streaming canonicalization keeps state across pieces: every place where the bytes
    // may be cut in two must give the same signature (Ed25519: it is fast, and as exact).
    static void ExpectAnySplitInTwoSignsAlike(const std::string& message) {
        // Each cut signs the whole message again, so the work grows with the square of the length.
        // Longer messages are left to the pieces of 1 and 7 bytes.
        if (message.size() > 5000) return;
        const std::string whole = SignFields(message, {Ed()});
        const std::string_view bytes(message);
        // Runs from 1 to size - 1, so neither part is empty. Among the cuts are those between CR
        // and LF, inside a run of blanks and between the empty lines at the end.
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            TDkimMessageSigner signer({Ed()});
            signer.Update(bytes.substr(0, cut));
            signer.Update(bytes.substr(cut));
            std::string error;
            const std::string fields = signer.Finish(error);
            if (fields != whole) {
                ADD_FAILURE() << "cut after byte " << cut << " gives\n"
                              << fields << "not\n" << whole;
                // Stops at the first cut that differs; one fault in the kept state could otherwise
                // report thousands of failures.
                return;
            }
        }
    }
};

class DkimSigning : public DkimKeysFixture {};

TEST_F(DkimSigning, MessagesPassTheVerifierAndFailOnceChanged) {
    struct Case {
        const char* name;
        std::string message;
        std::string changed = "subject";  // the signed field whose value is changed
    };
    std::string longBody;
    // The seed is fixed and the numbers are used through % instead of a library distribution,
    // whose results may vary between implementations. mt19937 itself is fully specified, so a
    // failing body can be made again anywhere.
    std::mt19937 rng(7);
    for (int line = 0; line < 60; ++line) {
        const char* pieces[] = {"word", " ", "  ", "\t", " \t ", "x", "."};
        // Takes 0 to 11 pieces a line, and four of the seven pieces are blanks, so empty lines,
        // blank-only lines and trailing blanks turn up among the words. The 7 has to stay equal to
        // the number of pieces.
        for (int i = static_cast<int>(rng() % 12); i > 0; --i) longBody += pieces[rng() % 7];
        longBody += "\r\n";
    }
    // DKIM takes repeated fields from the bottom up, so with two To fields the first in the text
    // is reached only by a second "to" in h=; changing that one shows both are covered. The
    // literals are split after \x9f because a hex escape would otherwise take the following 'e' as
    // one more digit. "empty body" has the empty line after the header, while the last case lacks
    // even that.
    const std::vector<Case> cases = {
        {"plain ASCII", kHead + "\r\nHello Bob,\r\n\r\nsee you on Friday.\r\nAnn\r\n"},
        {"header values with trailing blanks, tabs and inner runs of blanks",
         "From:  Ann Example\t <ann@example.org>  \r\n"
         "To:\tbob@example.net \t\r\n"
         "Subject:   Many \t  blanks\t\tinside   \t \r\n"
         "Date: Tue, 5 Mar 2024 09:07:03 +0000\r\n"
         "\r\nbody\r\n"},
        {"long folded header lines",
         "From: Ann Example <ann@example.org>\r\n"
         "To: Bob Example <bob@example.net>,\r\n"
         "  Carl Example <carl@example.net>,\r\n"
         "\tDora Example <dora@example.net>, eve@example.net\r\n"
         "Subject: A subject that goes on and on, far past the width of one line,\r\n"
         " over a second line\r\n"
         "\t \tand a third, with blanks at the fold  \r\n"
         "  and a fourth\r\n"
         "Date: Tue, 5 Mar 2024 09:07:03 +0000\r\n"
         "\r\nbody\r\n"},
        {"body ending in several empty lines", kHead + "\r\ntext\r\n\r\n\r\n\r\n\r\n"},
        {"body with blank-only lines and trailing blanks",
         kHead + "\r\none  \r\n \t \r\n\t\r\ntwo\t\r\n   \r\nthree \t\r\n  \r\n"},
        {"empty body", kHead + "\r\n"},
        {"body without a final CR LF", kHead + "\r\none\r\ntwo"},
        {"lines starting with a full stop", kHead + "\r\n.hidden\r\n.\r\n..two\r\n.\r\nend\r\n"},
        {"From after To, two Received, two Comments and two To (first To changed)",
         "Received: from a.example by b.example; Tue, 5 Mar 2024 09:07:05 +0000\r\n"
         "Received: from c.example by a.example; Tue, 5 Mar 2024 09:07:04 +0000\r\n"
         "To: bob@example.net\r\n"
         "Comments: one\r\n"
         "Subject: odd order\r\n"
         "From: ann@example.org\r\n"
         "Comments: two\r\n"
         "To: carl@example.net\r\n"
         "\r\nbody\r\n",
         "to"},
        {"From after To (From changed)",
         "To: bob@example.net\r\nSubject: odd order\r\nFrom: ann@example.org\r\n\r\nbody\r\n",
         "from"},
        {"UTF-8 in the header and the body",
         "From: =?utf-8?q?J=C3=BCrgen?= <j@example.org>\r\n"
         "To: bob@example.net\r\n"
         "Subject: Gr\xc3\xbc\xc3\x9f" "e \xe2\x80\x94 \xf0\x9f\x98\x80\r\n"
         "\r\nGr\xc3\xbc\xc3\x9f" "e  \xc3\xa9\t\r\n\xff\xfe \r\n"},
        {"sixty lines of words, blanks and tabs", kHead + "\r\n" + longBody},
        {"a header block without a body", kHead},
    };
    // A case that changes another field than Subject names it in lower case, and the message has
    // to contain it, or WithFieldChanged reports a failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSignsAndVerifies(c.message, c.changed);
    }
}

// From is signed once more than it appears, so a From added anywhere breaks the signature;
// a Received line put on top, as relays do, does not.
TEST_F(DkimSigning, AnAddedFromFailsAnAddedReceivedPasses) {
    const std::string body = "\r\nbody\r\n";
    const std::string fields = SignFields(kHead + body, {Rsa(), Ed()});
    const std::string evil = "From: Mallory <mallory@example.com>\r\n";
    const std::string received = "Received: from relay.example by mx.example; Tue, 5 Mar 2024\r\n";
    struct Case {
        const char* name;
        std::string message;
        bool pass;
    };
    // The message has one From, so h= names it twice and the second entry stands for a field that
    // was absent. An added From fills that entry wherever it stands, and the header hash changes.
    // Received must not be listed like that: the message has none when it is signed, so an entry
    // for it would make the relay's line break the signature.
    const std::vector<Case> cases = {
        {"From added on top", evil + fields + kHead + body, false},
        {"From added after the signatures", fields + evil + kHead + body, false},
        {"From added at the end of the header", fields + kHead + evil + body, false},
        {"Received added on top", received + fields + kHead + body, true},
    };
    for (const Case& c : cases) ExpectVerdicts(c.message, Published(), c.pass, 2, c.name);
}

TEST_F(DkimSigning, ExpiryIsSigningTimePlusExpireAfter) {
    // The verifier judges x= by the present time, so the cases that involve expiry are placed
    // relative to the clock and not to kFixedTime.
    const std::int64_t now = std::time(nullptr);
    struct Case {
        const char* name;
        std::int64_t signingTime;
        std::int64_t expireAfter;
        bool pass;
    };
    // An hour leaves a slow run plenty of time to finish before the signature expires. The second
    // case gives x = now - 864000 + 60, far in the past, and must fail though nothing in the
    // message was changed. The third is old too but has no x=, so age alone does no harm.
    const std::vector<Case> cases = {
        {"signed now, expires in an hour", now, 3600, true},
        {"signed ten days ago, expired after a minute", now - 10 * 86400, 60, false},
        {"signed long ago, no expiry", kFixedTime, 0, true},
    };
    const std::string message = kHead + "\r\nbody\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDkimSettings settings = Rsa();
        settings.SigningTime = c.signingTime;
        settings.ExpireAfter = c.expireAfter;
        const std::string fields = SignFields(message, {settings});
        const auto tags = Tags(fields);
        EXPECT_EQ(tags.count("l"), 0u) << fields;
        ASSERT_EQ(tags.count("t"), 1u) << fields;
        EXPECT_EQ(tags.at("t"), std::to_string(c.signingTime));
        // An ExpireAfter of 0 means no expiry, and the tag has to be left out: x= equal to t=
        // would be a signature that has already expired.
        if (c.expireAfter == 0) {
            EXPECT_EQ(tags.count("x"), 0u) << fields;
        } else {
            // The test for x comes first because at() throws on a missing tag; this way a missing
            // one shows up as an ordinary mismatch with an empty string.
            EXPECT_EQ(tags.count("x") ? tags.at("x") : "",
                      std::to_string(c.signingTime + c.expireAfter));
        }
        ExpectVerdicts(fields + message, Published(), c.pass, 1, c.name);
    }

    // No signing time given: the time of signing.
    TDkimSettings settings = Rsa();
    // A SigningTime of 0 stands for the clock. The minute allowed below covers the time between
    // signing and comparing. If t= were missing, stoll would throw on the empty string and the
    // test would fail as well.
    settings.SigningTime = 0;
    const std::string fields = SignFields(message, {settings});
    const std::int64_t t = std::stoll(Tags(fields)["t"]);
    EXPECT_LE(std::abs(t - std::time(nullptr)), 60) << fields;
}

TEST_F(DkimSigning, APublishedKeyOtherThanTheSigningOneFails) {
    const std::string message = kHead + "\r\nbody\r\n";
    // The record stands under the name the signature asks for, so the verifier does find a key and
    // the failure comes from the key itself, not from a failed lookup.
    const std::string rsaSigned = SignFields(message, {Rsa()}) + message;
    ExpectVerdicts(rsaSigned, {{"rsa2048._domainkey.example.org", Keys().other.record}}, false,
                   1, "another RSA key published");
    // Here even the kind of key is wrong: the selector of the Ed25519 signature leads to an RSA
    // record.
    const std::string edSigned = SignFields(message, {Ed()}) + message;
    ExpectVerdicts(edSigned, {{"ed._domainkey.example.org", Keys().rsa.record}}, false, 1,
                   "an RSA key published for an Ed25519 signature");
}

TEST(DkimKeyLoad, RefusesWhatCannotSignAndSaysWhy) {
    TempDir dir;
    const DkimTestKey rsa512 = MakeDkimKey(dir, "rsa512", "rsa", 512);
    const DkimTestKey rsa768 = MakeDkimKey(dir, "rsa768", "rsa", 768);
    const DkimTestKey rsa1024 = MakeDkimKey(dir, "rsa1024", "rsa", 1024);
    const DkimTestKey ed = MakeDkimKey(dir, "ed", "ed25519");
    const DkimTestKey ec = MakeDkimKey(dir, "ec", "EC");
    // An empty path means that no key file was made. Load would then refuse a missing file and not
    // the kind of key the case is about.
    ASSERT_NE(rsa512.path, "");
    ASSERT_NE(rsa1024.path, "");
    ASSERT_NE(ec.path, "");
    // Runs openssl with the output path added at the end and returns that path. The mode is set to
    // 0600 because Load refuses files that group or others may read; without it a case could be
    // refused for its mode before its content was looked at.
    auto openssl = [&](std::vector<std::string> args, const std::string& name) {
        const std::string path = dir.path() + "/" + name;
        args.insert(args.begin(), "/usr/bin/openssl");
        args.push_back("-out");
        args.push_back(path);
        const test::ChildResult child = RunChild(args);
        EXPECT_TRUE(child.exited && child.exitCode == 0) << name << ": " << child.err;
        ::chmod(path.c_str(), 0600);
        return path;
    };
    const std::string publicPem = openssl({"pkey", "-in", rsa1024.path, "-pubout"}, "public.pem");
    // An encrypted key comes in two forms, PKCS#8 and traditional PEM, which mark the encryption
    // differently in the file. Both have to lead to an error that speaks of the passphrase.
    const std::string encrypted =
        openssl({"genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-aes256",
                 "-pass", "pass:x"},
                "encrypted.pem");
    const std::string encryptedOld = openssl(
        {"rsa", "-in", rsa1024.path, "-traditional", "-aes256", "-passout", "pass:x"},
        "encrypted-old.pem");
    const std::string traditional =
        openssl({"rsa", "-in", rsa1024.path, "-traditional"}, "traditional.pem");
    // The text of a key that loads is written again under other modes below. As the same text is
    // accepted with mode 0400, the refusals for 0644, 0640 and 0604 can only come from the mode.
    std::ifstream in(rsa1024.path, std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();

    struct Refused {
        const char* name;
        std::string path;
        std::vector<std::string> says;
    };
    // Each entry in says has to occur in the error. For a short RSA key that is both the size
    // found and the least size allowed, for example "768 bits" and "1024". Mode 0604 is there
    // because a check of the group bits alone would let it through.
    const std::vector<Refused> refused = {
        {"missing file", dir.path() + "/missing.pem", {"cannot read"}},
        {"readable by all (0644)", dir.Write("open.pem", pem.str(), 0644), {"chmod 600"}},
        {"readable by the group (0640)", dir.Write("group.pem", pem.str(), 0640), {"chmod 600"}},
        {"readable by others only (0604)", dir.Write("others.pem", pem.str(), 0604),
         {"chmod 600"}},
        {"RSA-512", rsa512.path, {"512 bits", "1024"}},
        {"RSA-768", rsa768.path, {"768 bits", "1024"}},
        {"EC P-256", ec.path, {"EC", "RSA or Ed25519"}},
        {"public key", publicPem, {"private key"}},
        {"passphrase, PKCS#8", encrypted, {"passphrase"}},
        {"passphrase, traditional PEM", encryptedOld, {"passphrase"}},
        {"garbage", dir.Write("garbage.pem", "this is not a key\n"), {"private key"}},
        {"empty file", dir.Write("empty.pem", ""), {"private key"}},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_EQ(TDkimKey::Load(c.path, error), nullptr);
        // The error has to name the file and stay on one line, so that it can be shown or logged
        // as it is.
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        for (const std::string& words : c.says)
            EXPECT_NE(error.find(words), std::string::npos) << error;
        EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;
    }

    struct Accepted {
        const char* name;
        std::string path;
        TDkimAlgorithm algorithm;
        int bits;
    };
    // The counterpart of the refusals: 1024 bits is the smallest RSA size tried that is accepted,
    // the older PEM form works when it is not encrypted, and the owner needs no write permission.
    const std::vector<Accepted> accepted = {
        {"RSA-1024", rsa1024.path, TDkimAlgorithm::RsaSha256, 1024},
        {"RSA-1024, traditional PEM", traditional, TDkimAlgorithm::RsaSha256, 1024},
        {"RSA-1024, owner may only read (0400)", dir.Write("readonly.pem", pem.str(), 0400),
         TDkimAlgorithm::RsaSha256, 1024},
        {"Ed25519", ed.path, TDkimAlgorithm::Ed25519Sha256, 253},
    };
    for (const Accepted& c : accepted) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto key = TDkimKey::Load(c.path, error);
        // Ends the test on a null key, because the next lines use the pointer.
        ASSERT_NE(key, nullptr) << error;
        EXPECT_EQ(key->Algorithm(), c.algorithm);
        if (c.algorithm == TDkimAlgorithm::RsaSha256) {
            EXPECT_EQ(key->Bits(), c.bits);
        }
    }
}

class DkimSettingsCheck : public DkimKeysFixture {};

TEST_F(DkimSettingsCheck, RefusesSelectorsAndDomainsThatCannotStandInTheField) {
    struct Case {
        const char* name;
        std::string selector;
        std::string domain;
    };
    // The values go into the tag list as they are, so each of these would change its meaning.
    // "s1;d=evil.example" would bring in a second d= tag, and a CR LF would end the line and start
    // a header field of its own. A leading dot or two dots in a row make an empty DNS label, under
    // which no record can be published.
    const std::vector<Case> bad = {
        {"empty selector", "", "example.org"},
        {"selector with ';'", "s1;d=evil.example", "example.org"},
        {"selector with '='", "s=1", "example.org"},
        {"selector with a space", "s 1", "example.org"},
        {"selector with CR LF", "s1\r\nX-Evil: 1", "example.org"},
        {"selector outside ASCII", "s\xc3\xa9l", "example.org"},
        {"selector with a leading dot", ".s1", "example.org"},
        {"selector with two dots in a row", "a..b", "example.org"},
        {"empty domain", "s1", ""},
        {"domain with ';'", "s1", "example.org;s=x"},
        {"domain with '='", "s1", "exa=mple.org"},
        {"domain with a space", "s1", "example .org"},
        {"domain with CR LF", "s1", "example.org\r\nX-Evil: 1"},
        {"domain outside ASCII", "s1", "b\xc3\xbc" "cher.example"},
        {"domain with a leading dot", "s1", ".example.org"},
        {"domain with two dots in a row", "s1", "a..b"},
    };
    const std::string message = kHead + "\r\nbody\r\n";
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        TDkimSettings settings = Rsa();
        settings.Selector = c.selector;
        settings.Domain = c.domain;
        const std::string error = DkimSettingsError(settings);
        EXPECT_NE(error, "");
        // One line for a person, even when the value held a line break.
        EXPECT_EQ(error.find_first_of("\r\n"), std::string::npos) << error;
        // The signer refuses them too, with no field.
        TDkimMessageSigner signer({settings});
        // The constructor and Update do not report bad settings; the refusal shows at Finish, as
        // an empty result with a reason. A caller therefore has to check what Finish returns
        // before sending.
        signer.Update(message);
        std::string why;
        EXPECT_EQ(signer.Finish(why), "");
        EXPECT_NE(why, "");
    }

    TDkimSettings noKey = Rsa();
    noKey.Key = nullptr;
    EXPECT_NE(DkimSettingsError(noKey), "");
    // A negative value would put the expiry before the signing time: with -1, t=1709629623 would
    // go with x=1709629622.
    TDkimSettings negative = Rsa();
    negative.ExpireAfter = -1;
    EXPECT_NE(DkimSettingsError(negative), "");

    const std::vector<Case> good = {
        {"subdomain", "s2024-01", "mail.example.org"},
        {"dotted selector, upper case domain", "mail.s1", "EXAMPLE.Org"},
        {"international domain in its ASCII form", "s1", "xn--bcher-kva.example"},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.name);
        TDkimSettings settings = Rsa();
        settings.Selector = c.selector;
        settings.Domain = c.domain;
        EXPECT_EQ(DkimSettingsError(settings), "");
        const std::string fields = SignFields(message, {settings});
        // The signer writes domain and selector just as given, so "EXAMPLE.Org" keeps its letter
        // case in d=. The record below is published under the same spelling.
        EXPECT_EQ(Tags(fields)["d"], c.domain);
        EXPECT_EQ(Tags(fields)["s"], c.selector);
        ExpectVerdicts(fields + message,
                       {{c.selector + "._domainkey." + c.domain, Keys().rsa.record}}, true, 1,
                       c.name);
    }
}

class DkimHeaderSearch : public DkimKeysFixture {};

TEST_F(DkimHeaderSearch, FindsASignatureByDomainAndSelector) {
    // Names this long make the signer fold its tag list.
    TDkimSettings settings = Rsa();
    // The mixed case is also used by the search below, which must find this domain when asked for
    // it in lower case.
    settings.Domain = "Mail.A-Rather-Long-Subdomain-Name-For-Folding.Example.ORG";
    settings.Selector = "selector-with-a-long-name-2024-01";
    const std::string fields = SignFields(kHead + "\r\nbody\r\n", {settings});
    // Makes sure the field really was folded over at least three lines; otherwise the cases built
    // on it would not test a search across folds.
    ASSERT_GE(std::count(fields.begin(), fields.end(), '\n'), 3) << fields;
    const std::string signedHeader =
        "Received: from a.example by b.example\r\n" + fields + kHead;
    // Here the fold falls between "d=" and its value, and blanks stand around the '=' of s and
    // before a ';'. The search has to drop them to get "example.org" and "s1".
    const std::string folded =
        "Subject: x\r\n"
        "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;\r\n"
        "\td=\r\n\t example.org ;\r\n s = s1 ; h=from;\r\n bh=abc; b=def\r\n"
        "From: ann@example.org\r\n";

    struct Case {
        const char* name;
        std::string header;
        std::string domain;
        std::string selector;
        bool found;
    };
    const std::string longDomain = "mail.a-rather-long-subdomain-name-for-folding.example.org";
    // Domain and selector are compared without regard to letter case but as whole values: "s1"
    // must not match "s10", nor the parent domain a subdomain. The tags count only inside a
    // DKIM-Signature field, whose name may be in any case. A line that begins with a blank belongs
    // to the field above it, so the name on the folded X-Copy line starts no signature.
    const std::vector<Case> cases = {
        {"signed, domain in lower case", signedHeader, longDomain, settings.Selector, true},
        {"signed, domain as given", signedHeader, settings.Domain, settings.Selector, true},
        {"signed, another selector", signedHeader, longDomain, "selector-with-a-long-name", false},
        {"signed, the parent domain", signedHeader, "example.org", settings.Selector, false},
        {"folded by hand", folded, "EXAMPLE.org", "s1", true},
        {"folded by hand, another selector", folded, "example.org", "s2", false},
        {"selector in other letter case", folded, "example.org", "S1", true},
        {"folded by hand, another domain", folded, "example.net", "s1", false},
        {"field name in lower case", "dkim-signature: v=1; d=example.org; s=s1\r\n",
         "example.org", "s1", true},
        {"selector that only starts alike", "DKIM-Signature: v=1; d=example.org; s=s10\r\n",
         "example.org", "s1", false},
        {"tags in another field", "X-Copy: v=1; d=example.org; s=s1\r\n", "example.org", "s1",
         false},
        {"tags on a folded line of another field",
         "X-Copy: v=1;\r\n DKIM-Signature: d=example.org; s=s1\r\n", "example.org", "s1", false},
        {"no header", "", "example.org", "s1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HasDkimSignature(c.header, c.domain, c.selector), c.found);
    }
}

// A source Rewind cannot start over.
class TOneReading : public TMessageSource {
public:
    explicit TOneReading(std::string text) : text_(std::move(text)) {}
    std::int64_t Size() override { return static_cast<std::int64_t>(text_.size()); }
    // Follows the contract ReadToEnd checks: bytes are appended to out, at most max of them, and 0
    // is returned at the end. at_ never passes the size, so the subtraction cannot wrap.
    std::size_t Read(std::string& out, std::size_t max) override {
        const std::size_t n = std::min(max, text_.size() - at_);
        out.append(text_, at_, n);
        at_ += n;
        return n;
    }

private:
    std::string text_;
    std::size_t at_ = 0;
};

struct Reading {
    std::string bytes;
    bool afterError = false;  // bytes were given after Error() was set
};

// Reads until a call gives 0 bytes, which happens at the end and also after a failure, so callers
// look at Error() to tell the two apart. Each call has to append exactly as many bytes as it
// returns, and no more than piece.
Reading ReadToEnd(TMessageSource& source, std::size_t piece) {
    Reading r;
    for (;;) {
        // Taken before the read, so a call that gives bytes and sets the error itself is not
        // counted. Reading goes on after an error so that bytes given later are noticed.
        const bool failed = !source.Error().empty();
        const std::size_t before = r.bytes.size();
        const std::size_t got = source.Read(r.bytes, piece);
        EXPECT_EQ(r.bytes.size() - before, got);
        EXPECT_LE(got, piece);
        if (failed && got > 0) r.afterError = true;
        if (got == 0) break;
    }
    return r;
}

class DkimSignedSource : public DkimKeysFixture {
protected:
    // Date, Message-ID and boundary are set here so that they do not vary from run to run.
    static TComposeSettings Compose() {
        TComposeSettings s;
        s.HelloName = "client.example.org";
        s.Date = TDateTime{2024, 3, 5, 9, 7, 3, 0};
        s.MessageId = "20240305.2@example.org";
        s.Boundary = "b-1";
        return s;
    }
    static TMailMessage WithAttachment(const std::string& path) {
        TMailMessage m;
        m.From = "Ann Example <ann@example.org>";
        m.To = {"bob@example.net"};
        m.Subject = "The report";
        m.Text = "The report is attached.\n";
        m.Attachments = {{path, "application/octet-stream", "report.bin"}};
        return m;
    }
    // The same seed gives the same bytes, and another seed gives other bytes of the same length;
    // the test of changed attachments relies on both.
    static std::string Bytes(std::size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        std::string data(n, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        return data;
    }
};

TEST_F(DkimSignedSource, PutsTheSignaturesInFrontOfATextSource) {
    const std::string text = "From: ann@example.org\nTo: bob@example.net\nSubject: Hi\n\n"
                             "line one  \n\nline three\n\n\n";
    // The same message as the server gets it, each LF turned into CR LF. The signatures have to be
    // made over this form, so the source's fields are compared with those SignFields makes for it.
    const std::string wire = "From: ann@example.org\r\nTo: bob@example.net\r\nSubject: Hi\r\n\r\n"
                             "line one  \r\n\r\nline three\r\n\r\n\r\n";
    TTextSource inner(text);
    TDkimSignedSource source(inner, {Rsa(), Ed()});
    std::string error;
    ASSERT_TRUE(source.Sign(error)) << error;
    EXPECT_EQ(source.Signatures(), SignFields(wire, {Rsa(), Ed()}));
    // Pieces of 1 and 3 bytes cross the seam between signatures and message in small steps, while
    // 65536 is more than the whole message. Each pass starts with Rewind and must give the
    // signatures again in front of the text.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 16}) {
        SCOPED_TRACE(piece);
        ASSERT_TRUE(source.Rewind());
        const Reading r = ReadToEnd(source, piece);
        EXPECT_EQ(r.bytes, source.Signatures() + wire);
        EXPECT_EQ(source.Size(), static_cast<std::int64_t>(r.bytes.size()));
        EXPECT_EQ(source.Error(), "");
    }
    ExpectVerdicts(source.Signatures() + wire, Published(), true, 2, "text source");

    // The fields go first but are known only after the whole message has been read. Sign therefore
    // needs a source that can start over, and has to refuse one that cannot, or nothing would be
    // left to send after the signatures.
    TOneReading once(wire);
    TDkimSignedSource unrewindable(once, {Rsa()});
    EXPECT_FALSE(unrewindable.Sign(error));
    EXPECT_NE(error, "");
}

TEST_F(DkimSignedSource, SignsAComposedMessageWithAnAttachment) {
    TempDir dir;
    const std::string path = dir.Write("report.bin", Bytes(20000, 1));
    std::string why;
    const auto composed = TComposedMessage::Compose(WithAttachment(path), Compose(), why);
    ASSERT_TRUE(composed) << why;
    TDkimSignedSource source(*composed, {Rsa(), Ed()});
    ASSERT_TRUE(source.Sign(why)) << why;
    // No Rewind is needed here: after a successful Sign the source stands at its beginning, ready
    // for sending.
    const Reading r = ReadToEnd(source, 4096);
    EXPECT_EQ(source.Error(), "");
    EXPECT_EQ(source.Size(), static_cast<std::int64_t>(r.bytes.size()));
    ASSERT_TRUE(r.bytes.starts_with(source.Signatures()));
    ExpectVerdicts(r.bytes, Published(), true, 2, "composed");
    ExpectVerdicts(WithBodyChanged(r.bytes), Published(), false, 2, "composed, body changed");
}

// A file written between signing and sending must not reach the server whole: the source
// fails before its last byte.
TEST_F(DkimSignedSource, FailsBeforeTheEndWhenAnAttachmentChangesAfterSigning) {
    struct Case {
        const char* name;
        std::string rewritten;
    };
    const std::string original = Bytes(20000, 1);
    std::string lastByte = original;
    // Flips a single bit in the last byte. Size and all earlier content stay the same, so the
    // change can be noticed only once the attachment has been read to its end.
    lastByte.back() = static_cast<char>(lastByte.back() ^ 1);
    const std::vector<Case> cases = {
        {"same size, other content", Bytes(20000, 2)},
        {"same size, last byte changed", lastByte},
        {"grown", original + "more"},
        {"shrunk", original.substr(0, 19000)},
    };
    for (const Case& c : cases) {
        // A piece of 65536 bytes is larger than the attachment, so the source must notice the
        // change before it hands over what may be the final piece. With pieces of 1 byte, the last
        // byte alone has to be held back until the content is known to be unchanged.
        for (std::size_t piece : {std::size_t{1} << 16, std::size_t{1000}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            // A new directory and message for each run, so that a rewritten file does not carry
            // over into the next one.
            TempDir dir;
            const std::string path = dir.Write("report.bin", original);
            std::string why;
            const auto composed = TComposedMessage::Compose(WithAttachment(path), Compose(), why);
            ASSERT_TRUE(composed) << why;
            TDkimSignedSource source(*composed, {Rsa()});
            ASSERT_TRUE(source.Sign(why)) << why;
            // Taken after signing and before the file is rewritten: this is the length a complete
            // message would have, and the bytes given must stay below it.
            const std::int64_t size = source.Size();
            // The order is the point of the test: the file still has its first content during Sign
            // and is replaced before the first Read.
            dir.Write("report.bin", c.rewritten);
            const Reading r = ReadToEnd(source, piece);
            EXPECT_NE(source.Error(), "");
            EXPECT_LT(static_cast<std::int64_t>(r.bytes.size()), size);
            EXPECT_FALSE(r.afterError) << "bytes were given after the failure";
        }
    }
}

// Bodies whose relaxed canonicalization is easy to get wrong, above all when streamed. Every
// message source ends each line in CR LF, so a lone LF or blanks after the last CR LF never
// reach the signer.
class DkimRelaxedBody : public DkimKeysFixture {};

TEST_F(DkimRelaxedBody, TrickyBodiesPassTheVerifier) {
    struct Case {
        const char* name;
        std::string body;
    };
    // Blank lines have to be held back until it is known whether text follows. "a\r\n \r\n\t\r\n"
    // becomes "a\r\n", but in the case with more text the three lines between a and b stay as
    // empty lines and only those after b are dropped. " a  b \t\r\n" becomes " a b\r\n": a leading
    // run shrinks to one space, a trailing one goes. The s suffix on the NUL case keeps the
    // literal from ending at the NUL.
    const std::vector<Case> cases = {
        {"blanks before, inside and after words", " a  b \t\r\n"},
        {"two empty lines only", "\r\n\r\n"},
        {"blank-only lines after text", "a\r\n \r\n\t\r\n"},
        {"blank lines before more text", "a \r\n\r\n \t\r\n\r\nb\r\n\r\n"},
        {"leading tabs", "\t\tlead\r\n"},
        {"bare CR inside a line", "a\rb\r\n"},
        {"CR before CR LF", "a\r\r\n"},
        {"blank between CR and CR LF", "a\r \r\n"},
        {"a lone CR at the very end", "a\r"},
        {"NUL byte", "a\0b\r\n"s},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // These messages are short, so each is also signed with every possible cut in two, which
        // puts a cut inside each of the awkward sequences above.
        ExpectSignsAndVerifies(kHead + "\r\n" + c.body);
    }
}

}  // namespace
}  // namespace ravenpost
