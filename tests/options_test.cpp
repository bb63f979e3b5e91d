// The command line read into TOptions: every option in its forms, where options end, and the
// usage errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/options.h"

namespace ravenpost {
namespace {

// In positional order: sender, recipient, subject, host with an optional port, text.
const std::vector<std::string> kFive = {"a@b.test", "c@d.test", "subject", "mx.test:2525",
                                        "text"};

// Builds an argument vector as main would get it, with the program name first. The five arguments
// go after the given ones, so options stay in front of them. Tests that supply their own
// positional arguments, or want none, pass false.
TParseResult Parse(std::vector<std::string> args, bool withFive = true) {
    if (withFive) args.insert(args.end(), kFive.begin(), kFive.end());
    std::vector<const char*> argv = {"ravenpost"};
    // Pointers are taken only after args has its final size, as a later insertion could move the
    // strings. The strings are gone once this function returns, so the result must not point into
    // them.
    for (const std::string& a : args) argv.push_back(a.c_str());
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Each option in each of its forms, then the five arguments: the option lands in its field.
TEST(Options, EveryOptionInEveryFormLandsInItsField) {
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const TOptions&)> holds;
    };
    // An option's value may be the next argument or follow an equals sign, and only the first one
    // splits, so --user=me=you gives "me=you". Short options can be run together: in -vkume, v and
    // k are flags and u takes the rest, "me". Of several TLS choices the last one wins. Mechanism
    // names and DSN keywords are stored in upper case. The rows without arguments pin the
    // defaults.
    const std::vector<Case> cases = {
        {{"-v"}, [](const TOptions& o) { return o.Verbose; }},
        {{"--verbose"}, [](const TOptions& o) { return o.Verbose; }},
        {{"--tls"}, [](const TOptions& o) { return o.Tls == TTlsChoice::Implicit; }},
        {{"--starttls"}, [](const TOptions& o) { return o.Tls == TTlsChoice::StartTls; }},
        {{"--no-tls"}, [](const TOptions& o) { return o.Tls == TTlsChoice::None; }},
        {{"--tls", "--no-tls"}, [](const TOptions& o) { return o.Tls == TTlsChoice::None; }},
        {{}, [](const TOptions& o) { return o.Tls == TTlsChoice::Default; }},
        {{"--cafile", "ca.pem"}, [](const TOptions& o) { return o.CAFile == "ca.pem"; }},
        {{"--cafile=ca.pem"}, [](const TOptions& o) { return o.CAFile == "ca.pem"; }},
        {{"--capath", "certs"}, [](const TOptions& o) { return o.CAPath == "certs"; }},
        {{"--cert", "c.pem", "--key=k.pem"},
         [](const TOptions& o) { return o.CertFile == "c.pem" && o.KeyFile == "k.pem"; }},
        {{"-k"}, [](const TOptions& o) { return o.Insecure; }},
        {{"--insecure"}, [](const TOptions& o) { return o.Insecure; }},
        {{"-u", "me"}, [](const TOptions& o) { return o.User == "me"; }},
        {{"-ume"}, [](const TOptions& o) { return o.User == "me"; }},
        {{"--user", "me"}, [](const TOptions& o) { return o.User == "me"; }},
        {{"--user=me=you"}, [](const TOptions& o) { return o.User == "me=you"; }},
        {{"--password-file", "pw"}, [](const TOptions& o) { return o.PasswordFile == "pw"; }},
        {{"--oauth2-token-file=t"}, [](const TOptions& o) { return o.OAuth2TokenFile == "t"; }},
        {{"--auth", "cram-md5"}, [](const TOptions& o) { return o.AuthMechanism == "CRAM-MD5"; }},
        {{"--auth=XOAUTH2"}, [](const TOptions& o) { return o.AuthMechanism == "XOAUTH2"; }},
        {{"--allow-plain-auth"}, [](const TOptions& o) { return o.AllowPlainAuth; }},
        {{"--no-pipelining"}, [](const TOptions& o) { return o.NoPipelining && !o.NoChunking; }},
        {{"--no-chunking"}, [](const TOptions& o) { return o.NoChunking && !o.NoPipelining; }},
        {{"--helo", "client.test"}, [](const TOptions& o) { return o.HeloName == "client.test"; }},
        {{"--proxy", "socks5://p:1080"},
         [](const TOptions& o) { return o.Proxy == "socks5://p:1080"; }},
        {{"--timeout", "2"}, [](const TOptions& o) { return o.TimeoutMs == 2000; }},
        {{"--timeout=0.25"}, [](const TOptions& o) { return o.TimeoutMs == 250; }},
        {{}, [](const TOptions& o) { return o.TimeoutMs == -1 && o.ConnectTimeoutMs == 30000; }},
        {{"--connect-timeout", "1.5"}, [](const TOptions& o) { return o.ConnectTimeoutMs == 1500; }},
        {{"--cc", "x@y", "--cc=z@y"},
         [](const TOptions& o) { return o.Cc == std::vector<std::string>{"x@y", "z@y"}; }},
        {{"--bcc", "x@y"}, [](const TOptions& o) { return o.Bcc == std::vector<std::string>{"x@y"}; }},
        {{"-vk"}, [](const TOptions& o) { return o.Verbose && o.Insecure; }},
        {{"-vku", "me"}, [](const TOptions& o) { return o.Verbose && o.Insecure && o.User == "me"; }},
        {{"-vkume"}, [](const TOptions& o) { return o.Verbose && o.Insecure && o.User == "me"; }},
        {{},
         [](const TOptions& o) {
             // With no option given, neither an address family nor a local address is asked for.
             return o.IpChoice == TIpChoice::Any && o.SourceAddress.empty();
         }},
        {{"-4"}, [](const TOptions& o) { return o.IpChoice == TIpChoice::V4; }},
        {{"--ipv4"}, [](const TOptions& o) { return o.IpChoice == TIpChoice::V4; }},
        {{"-6"}, [](const TOptions& o) { return o.IpChoice == TIpChoice::V6; }},
        {{"--ipv6", "-6"}, [](const TOptions& o) { return o.IpChoice == TIpChoice::V6; }},
        {{"-v6"}, [](const TOptions& o) { return o.Verbose && o.IpChoice == TIpChoice::V6; }},
        {{"--source-address", "192.0.2.7"},
         [](const TOptions& o) { return o.SourceAddress == "192.0.2.7"; }},
        {{"--source-address=2001:db8::7", "-6"},
         [](const TOptions& o) { return o.SourceAddress == "2001:db8::7"; }},
        {{"-4", "--source-address", "192.0.2.7"},
         [](const TOptions& o) { return o.SourceAddress == "192.0.2.7"; }},
        {{"--dsn-notify", "failure,Delay"},
         [](const TOptions& o) { return o.Dsn.Notify == "FAILURE,DELAY"; }},
        {{"--dsn-return=hdrs", "--dsn-envid=q 1"},
         [](const TOptions& o) { return o.Dsn.Return == "HDRS" && o.Dsn.EnvelopeId == "q 1"; }},
    };
    for (const Case& c : cases) {
        // Used as the trace text, since the rows have no names; it is empty for the rows that test
        // defaults.
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const TParseResult r = Parse(c.args);
        ASSERT_EQ(r.Outcome, TParseOutcome::Run) << r.Error;
        EXPECT_TRUE(c.holds(r.Options));
        // The first and the last positional argument together show that an option took exactly its
        // own value: one too many or too few would shift them.
        EXPECT_EQ(r.Options.From, "a@b.test");
        EXPECT_EQ(r.Options.Text, "text");
    }
}

// With a body file four positional arguments are enough, and the fourth is still the host. Giving
// the text as a fifth one as well is a usage error, not a silent choice between the two.
TEST(Options, BodyFileTakesThePlaceOfText) {
    const TParseResult r =
        Parse({"--body-file", "body.txt", "a@b.test", "c@d.test", "s", "mx.test"}, false);
    ASSERT_EQ(r.Outcome, TParseOutcome::Run) << r.Error;
    EXPECT_EQ(r.Options.BodyFile, "body.txt");
    EXPECT_EQ(r.Options.Host, "mx.test");
    EXPECT_EQ(Parse({"--body-file=b"}).Outcome, TParseOutcome::UsageError);  // and TEXT too
}

// The positional arguments as they are: a dash in front of a later one, a lone "-", "--".
TEST(Options, OptionsEndAtTheFirstArgumentOrAtDoubleDash) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> five;
    };
    // Options end at the first positional argument, so in the first row -v and --user become
    // recipient and subject. Arguments after the fifth are ignored, even an unknown option like
    // --bogus. A first -- is dropped and a second one is plain data, here the sender. A lone dash
    // counts as a positional argument, not as an option.
    const std::vector<Case> cases = {
        {{"a", "-v", "--user", "s", "h", "-"}, {"a", "-v", "--user", "s", "h"}},
        {{"a", "b", "s", "h", "-", "-v", "--bogus"}, {"a", "b", "s", "h", "-"}},
        {{"--", "-a", "b", "s", "h", "t"}, {"-a", "b", "s", "h", "t"}},
        {{"-v", "--", "--", "b", "s", "h", "t"}, {"--", "b", "s", "h", "t"}},
        {{"-", "b", "s", "h", "t"}, {"-", "b", "s", "h", "t"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const TParseResult r = Parse(c.args, false);
        ASSERT_EQ(r.Outcome, TParseOutcome::Run) << r.Error;
        const TOptions& o = r.Options;
        // Gathers the fields in positional order, so one comparison shows any shift between them.
        EXPECT_EQ((std::vector<std::string>{o.From, o.To, o.Subject, o.Host, o.Text}), c.five);
    }
}

// Help and version win even without positional arguments, and -V does so with all five present. An
// empty line, or four arguments without a body file, gives TooFew, which is kept apart from
// UsageError.
TEST(Options, HelpAndVersionNeedNoArguments) {
    EXPECT_EQ(Parse({"--help"}, false).Outcome, TParseOutcome::Help);
    EXPECT_EQ(Parse({"-h"}, false).Outcome, TParseOutcome::Help);
    EXPECT_EQ(Parse({"-v", "-h"}, false).Outcome, TParseOutcome::Help);
    EXPECT_EQ(Parse({"--version"}, false).Outcome, TParseOutcome::Version);
    EXPECT_EQ(Parse({"-V"}, false).Outcome, TParseOutcome::Version);
    EXPECT_EQ(Parse({"-V"}).Outcome, TParseOutcome::Version);
    EXPECT_EQ(Parse({}, false).Outcome, TParseOutcome::TooFew);
    EXPECT_EQ(Parse({"-v", "a", "b", "c", "d"}, false).Outcome, TParseOutcome::TooFew);
}

TEST(Options, UsageErrorsSayWhatIsWrong) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // The message names the option as the user can find it: without the value in --bogus=1, and as
    // -x when it stood inside -vx. An empty value has its own message, different from a missing
    // one. Unlike the TLS choices, -4 and -6 exclude each other, in either order and in either
    // spelling.
    const std::vector<Case> cases = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--bogus=1"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"-vx"}, "unknown option -x"},
        {{"--verbose=yes"}, "--verbose takes no value"},
        {{"--timeout", "soon"}, "--timeout needs a number of seconds above 0, not \"soon\""},
        {{"--timeout", "0"}, "--timeout needs a number of seconds above 0, not \"0\""},
        {{"--timeout=-1"}, "--timeout needs a number of seconds above 0, not \"-1\""},
        {{"--connect-timeout", "1e3"},
         "--connect-timeout needs a number of seconds above 0, not \"1e3\""},
        {{"--auth", "GSSAPI"},
         "--auth knows PLAIN, LOGIN, CRAM-MD5, XOAUTH2 and OAUTHBEARER, not \"GSSAPI\""},
        {{"--user="}, "--user needs a value that is not empty"},
        {{"--helo", "a.test\r\nMAIL FROM:<x@y>"},
         "--helo cannot hold a line break or other control character"},
        {{"--helo=a.test\n"}, "--helo cannot hold a line break or other control character"},
        {{"--key", "k.pem"}, "--key needs --cert"},
        {{"--dsn-notify", "never,delay"},
         "--dsn-notify needs never, or a comma list of success, failure and delay, not "
         "\"never,delay\""},
        {{"--dsn-return=all"}, "--dsn-return needs full or hdrs, not \"all\""},
        {{"-4", "-6"}, "give -4 (--ipv4) or -6 (--ipv6), not both"},
        {{"--ipv6", "-v4"}, "give -4 (--ipv4) or -6 (--ipv6), not both"},
        {{"--source-address", "laptop.example.org"},
         "--source-address needs an IPv4 or IPv6 address such as 192.0.2.1 or 2001:db8::1, "
         "not \"laptop.example.org\" (a name is not looked up)"},
        {{"--source-address=192.0.2"},
         "--source-address needs an IPv4 or IPv6 address such as 192.0.2.1 or 2001:db8::1, "
         "not \"192.0.2\" (a name is not looked up)"},
        {{"--source-address", "[::1]"},
         "--source-address takes an IPv6 address without brackets, not \"[::1]\""},
        {{"-4", "--source-address", "::1"},
         "the source address ::1 is IPv6, but IPv4 alone was asked for"},
        {{"--source-address", "127.0.0.1", "-6"},
         "the source address 127.0.0.1 is IPv4, but IPv6 alone was asked for"},
        {{"--dsn-envid", "caf\xC3\xA9"},
         "--dsn-envid needs printable ASCII of at most 100 characters as sent (a blank, + or = "
         "counts three)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        // All five arguments follow, so the option under test is the only thing that can be wrong.
        const TParseResult r = Parse(c.args);
        EXPECT_EQ(r.Outcome, TParseOutcome::UsageError);
        EXPECT_EQ(r.Error, c.error);
    }
    // A value missing at the end of the line.
    for (const std::string option : {"--user", "-u", "--cc", "--timeout", "--proxy"}) {
        // Nothing may follow the option here: with the five arguments added, the first of them
        // would be taken as its value.
        const TParseResult r = Parse({option}, false);
        EXPECT_EQ(r.Outcome, TParseOutcome::UsageError) << option;
        // Compares just the start, with the option spelled as it was typed, so -u is not reported
        // as --user.
        EXPECT_TRUE(r.Error.starts_with(option + " needs a value")) << r.Error;
    }
}

TEST(Options, SecondsAreDecimalWithAtMostMilliseconds) {
    struct Case {
        const char* text;
        bool ok;
        std::int32_t ms;
    };
    // The upper limit is one day: 86400 seconds are 86400000 ms, which fits into 32 bits, and one
    // millisecond more is refused. A fourth decimal is refused, not rounded. Digits may be left
    // out before the point but not after it, and signs and blanks are not accepted. The last value
    // would be far beyond 32 bits in milliseconds, so it must fail and not wrap around.
    const Case cases[] = {
        {"1", true, 1000},    {"0.001", true, 1},   {".5", true, 500},     {"86400", true, 86400000},
        {"86400.001", false, 0}, {"0.0001", false, 0}, {"", false, 0},      {".", false, 0},
        {"1.", false, 0},     {"+1", false, 0},     {" 1", false, 0},      {"99999999999", false, 0},
    };
    for (const Case& c : cases) {
        // No row expects -7, so a call that reports success without storing a result is noticed.
        std::int32_t ms = -7;
        EXPECT_EQ(ParseSeconds(c.text, ms), c.ok) << c.text;
        // After a failure the number is not looked at, so a caller should use it only when the
        // function returned true.
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
}

// Every row shows in the help, and no help line is wider than an 80-column terminal.
TEST(Options, HelpNamesEveryOptionWithinEightyColumns) {
    const std::string help = HelpText();
    // The table holds long names without their dashes, so they are added for the search. A new row
    // in the table is covered without a change here.
    for (const TOptionRow& row : kOptionTable)
        EXPECT_NE(help.find(std::string("--") + row.Long), std::string::npos) << row.Long;
    std::size_t start = 0;
    // Walks the help one line at a time; the width leaves out the line break, so 79 characters
    // still pass.
    while (start < help.size()) {
        const std::size_t end = help.find('\n', start);
        // Must be an ASSERT: if the last line had no break, end would be npos, end + 1 would wrap
        // to 0, and the loop would start over without end.
        ASSERT_NE(end, std::string::npos) << "the help ends in a line break";
        EXPECT_LE(end - start, 79u) << help.substr(start, end - start);
        start = end + 1;
    }
}

}  // namespace
}  // namespace ravenpost
