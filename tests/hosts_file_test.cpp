// Answering a name from the hosts file, and when the system reads that file first: only where
// the system's own look-up would give the same answer.
#include "net/hosts_file.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>


namespace ravenpost {
namespace {

// One text shared by the look-up tests below, and the expected answers hang on how many lines name
// a host: a second IPv4 line for localhost would turn its answer into "left to the system". The
// literals join into one string, so each needs its own line break, save the last, which is left
// without one on purpose.
constexpr char kHosts[] =
    "# a comment line\n"
    "127.0.0.1\tlocalhost\n"
    "::1 localhost ip6-localhost   # both families\n"
    "192.0.2.7 Mail.Example mail\r\n"
    "192.0.2.8 two.test\n"
    "192.0.2.9 two.test\n"
    "2001:db8::5 six.test\n"
    "192.0.2.10 dup.test\n"
    "192.0.2.10 dup.test\n"
    "fe80::1%2 scoped.test\n"
    "::ffff:192.0.2.14 mapped.test\n"
    "not-an-address odd.test\n"
    "192.0.2.11\n"
    "#192.0.2.12 commented.test\n"
    "192.0.2.13 after.test";

// An answer is expected only when it leaves no choice to the system: at most one distinct address
// per family. The two equal lines of dup.test count as one address, while the two different ones
// of two.test give no answer at all.
TEST(HostsFile, AnswersAsTheSystemWould) {
    struct Case {
        const char* host;
        TIpFamily family;
        // Nothing is not the same as an empty list: it means that the file does not settle the
        // name, and the caller has to ask further.
        std::optional<std::vector<std::string>> endpoints;  // nothing: left to the system
        const char* why;
    };
    using V = std::vector<std::string>;
    // The localhost rows show that the order goes by family and not by line: the IPv4 line comes
    // first in the file, yet the IPv6 endpoint leads the answer.
    const Case cases[] = {
        {"localhost", TIpFamily::Any, V{"[::1]:25", "127.0.0.1:25"}, "IPv6 first, as raced"},
        {"LOCALHOST", TIpFamily::Any, V{"[::1]:25", "127.0.0.1:25"}, "case is ignored"},
        {"localhost", TIpFamily::V4, V{"127.0.0.1:25"}, "-4"},
        {"localhost", TIpFamily::V6, V{"[::1]:25"}, "-6"},
        {"ip6-localhost", TIpFamily::Any, V{"[::1]:25"}, "an alias"},
        {"mail", TIpFamily::Any, V{"192.0.2.7:25"}, "an alias on a CR LF line"},
        {"mail.example", TIpFamily::Any, V{"192.0.2.7:25"}, "the first name"},
        {"dup.test", TIpFamily::Any, V{"192.0.2.10:25"}, "the same address twice"},
        {"after.test", TIpFamily::Any, V{"192.0.2.13:25"}, "the last line without a break"},
        {"six.test", TIpFamily::Any, V{"[2001:db8::5]:25"}, "IPv6 only"},
        {"six.test", TIpFamily::V4, std::nullopt, "no address of the family: asked further"},
        {"two.test", TIpFamily::Any, std::nullopt, "two of a family: the system sorts them"},
        {"scoped.test", TIpFamily::Any, std::nullopt, "a scope the system may not read"},
        {"mapped.test", TIpFamily::V4, std::nullopt, "IPv4-mapped: IPv4 to the system here"},
        {"odd.test", TIpFamily::Any, std::nullopt, "no address"},
        {"commented.test", TIpFamily::Any, std::nullopt, "commented out"},
        {"nowhere.test", TIpFamily::Any, std::nullopt, "not in the file"},
        {"localhost.", TIpFamily::Any, std::nullopt, "a final dot is another name"},
        {"local", TIpFamily::Any, std::nullopt, "part of a name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ": " + c.why);
        const std::optional<std::vector<TEndpoint>> answer =
            HostsFileAnswer(kHosts, c.host, 25, c.family);
        // Must stop the test on a mismatch: past this point an answer implies expected endpoints,
        // which are dereferenced below.
        ASSERT_EQ(answer.has_value(), c.endpoints.has_value());
        if (!answer) continue;
        std::vector<std::string> texts;
        // Compared as text, so the port handed in and the brackets around IPv6 are checked along
        // with the address.
        for (const TEndpoint& e : *answer) texts.push_back(e.Text());
        EXPECT_EQ(texts, *c.endpoints);
    }
    EXPECT_FALSE(HostsFileAnswer("", "localhost", 25, TIpFamily::Any).has_value());
}

// The machine's own name as the system's IPv4 look-up by name gives it: the first name of
// the first IPv4 line that names it.
TEST(HostsFile, OfficialNames) {
    // The name comes back in the file's spelling, whatever the case of the question. Unlike the
    // addresses above, two.test has an answer here, since its first IPv4 line is enough.
    struct Case {
        const char* host;
        std::optional<std::string> official;
    };
    const Case cases[] = {
        {"mail", "Mail.Example"},       // an alias
        {"MAIL.EXAMPLE", "Mail.Example"},
        {"localhost", "localhost"},     // its IPv4 line, not the IPv6 one after it
        {"ip6-localhost", std::nullopt},  // on an IPv6 line only: asked further
        {"six.test", std::nullopt},
        {"two.test", "two.test"},
        {"scoped.test", std::nullopt},  // an address read otherwise: left to the system
        {"mapped.test", std::nullopt},
        {"odd.test", std::nullopt},
        {"nowhere.test", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // Compares the optionals themselves, so an empty name in place of no answer fails too.
        EXPECT_EQ(HostsFileOfficialName(kHosts, c.host), c.official);
    }
}

// True is expected only when a single hosts line lists files as its first source and a hit there
// ends the look-up. Anything else, an empty text included, must give false, so that the system is
// asked.
TEST(HostsFile, WhenTheSystemReadsItFirst) {
    struct Case {
        const char* nsswitch;
        bool leads;
    };
    // Actions in brackets matter when they belong to files: [SUCCESS=continue] right after it lets
    // later sources have their say, whereas [NOTFOUND=return] after a later source changes nothing
    // for a name that was found. Two hosts lines count as unclear even though the first would do.
    const Case cases[] = {
        {"hosts: files dns\n", true},
        {"passwd: files\nhosts:          files dns\nnetworks: files\n", true},
        {"hosts:files\n", true},
        {"hosts : files mdns4_minimal [NOTFOUND=return] dns\n", true},
        {"  hosts: files # then nothing\n", true},
        {"hosts: dns files\n", false},
        {"hosts: resolve [!UNAVAIL=return] files\n", false},
        {"hosts: files [SUCCESS=continue] dns\n", false},
        {"hosts:\n", false},
        {"# hosts: files\n", false},
        {"passwd: files\n", false},
        {"", false},
        {"hosts: files\nhosts: dns\n", false},
        {"hostsx: files\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nsswitch);
        EXPECT_EQ(HostsFileLeads(c.nsswitch), c.leads);
    }
}

}  // namespace
}  // namespace ravenpost
