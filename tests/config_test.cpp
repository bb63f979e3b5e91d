/*
 * Checks the reading of account configuration text, the choice of an account for a sender, the
 * search for the configuration file, the sources of a password and the running of shell commands.
 * The parsing tests work on strings under a made-up path and home directory, so their expected
 * errors can be spelt out whole; the file tests write real files into a temporary directory and
 * point XDG_CONFIG_HOME at it. The password tests parse a one-account text and pass that account
 * to AccountPassword. The shell command tests call RunShellCommand directly and depend on real
 * processes, signals and a pseudo-terminal.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

const char kTwoAccounts[] =
    "# two accounts and a default\n"
    "[default]\n"
    "host = relay.example.net\n"
    "from = Cron <cron@example.net>\n"
    "\n"
    "[work]\n"
    "host = smtp.example.org\n"
    "port = 587\n"
    "from = Ann Example <*@example.org>\n"
    "tls = starttls\n"
    "user = ann\n"
    "password-command = pass show mail/work\n"
    "auth = plain\n"
    "timeout = 2.5\n"
    "connect-timeout = 10\n"
    "insecure = no\n"
    "allow-plain-auth = On\n"
    "helo = laptop.example.org\n"
    "proxy = socks5h://127.0.0.1:1080\n"
    "cafile = ~/ca.pem\n"
    "capath = ~/authorities\n"
    "\n"
    "[home]\n"
    "host = mail.example.com\n"
    "from = me@example.com\n"
    "tls = TLS\n"
    "password-file = /run/secret\n"
    "oauth2-token-file = /run/token\n"
    "dsn-notify = Failure,delay\n"
    "dsn-return = hdrs\n"
    "dsn-envid = home=1 x\n"
    "aliases = ~/aliases\n"
    "domain = mail.example.com\n";

// Parses text that must be valid. The fixed arguments show up in the results: /c/config opens each
// error message, and /home/ann replaces a leading ~. A failure is reported with EXPECT_TRUE
// because the ASSERT macros return without a value and cannot be used in a function that returns
// one.
TConfig Parse(const std::string& text, bool readableByOthers = false) {
    TConfig config;
    std::string error;
    EXPECT_TRUE(ParseConfig(text, "/c/config", readableByOthers, "/home/ann", config, error))
        << error;
    return config;
}

TEST(Config, ReadsAccountsWithEveryKey) {
    const TConfig config = Parse(kTwoAccounts);
    // Three, since [default] is kept as an account like the two named ones.
    ASSERT_EQ(config.Accounts.size(), 3u);
    const TAccount& work = *config.Find("work");
    // The line of the section header, counted from 1: the comment, [default], its two keys and the
    // blank line come first, so [work] is 6.
    EXPECT_EQ(work.Line, 6);
    EXPECT_EQ(work.Host, "smtp.example.org");
    EXPECT_EQ(work.Port, "587");
    // Has to stop the test when unset, as the next lines dereference From.
    ASSERT_TRUE(work.From);
    EXPECT_EQ(work.From->DisplayName, "Ann Example");
    EXPECT_EQ(work.From->Address, "*@example.org");
    // The * in the address is what makes it a pattern; the plain address of [home] leaves the flag
    // false.
    EXPECT_TRUE(work.FromIsPattern);
    EXPECT_EQ(work.Tls, TAccountTls::StartTls);
    EXPECT_EQ(work.User, "ann");
    EXPECT_EQ(work.PasswordCommand, "pass show mail/work");
    // Written as plain in the text and kept in upper case, as the dsn-notify and dsn-return values
    // are further down.
    EXPECT_EQ(work.Auth, "PLAIN");
    // Seconds with a fraction become whole milliseconds: 2.5 gives 2500.
    EXPECT_EQ(work.TimeoutMs, 2500);
    EXPECT_EQ(work.ConnectTimeoutMs, 10000);
    EXPECT_EQ(work.Insecure, false);
    EXPECT_EQ(work.AllowPlainAuth, true);
    EXPECT_EQ(work.Helo, "laptop.example.org");
    EXPECT_EQ(work.Proxy, "socks5h://127.0.0.1:1080");
    EXPECT_EQ(work.CaFile, "/home/ann/ca.pem");
    EXPECT_EQ(work.CaPath, "/home/ann/authorities");
    EXPECT_FALSE(work.Password);

    const TAccount& home = *config.Find("home");
    EXPECT_EQ(home.Tls, TAccountTls::Tls);
    EXPECT_FALSE(home.FromIsPattern);
    EXPECT_EQ(home.PasswordFile, "/run/secret");
    EXPECT_EQ(home.OAuth2TokenFile, "/run/token");
    // A missing port key leaves the field unset; no default for the chosen tls mode is filled in
    // at this stage.
    EXPECT_FALSE(home.Port);
    EXPECT_EQ(home.DsnNotify, "FAILURE,DELAY");
    EXPECT_EQ(home.DsnReturn, "HDRS");
    // Just the first = of a line separates key from value, so the second one and the blank remain
    // in the value as written.
    EXPECT_EQ(home.DsnEnvelopeId, "home=1 x");
    EXPECT_EQ(home.Aliases, "/home/ann/aliases");
    EXPECT_EQ(home.Domain, "mail.example.com");
    EXPECT_EQ(AccountDomain(home), "mail.example.com");
    // Without a domain key: that of the from, but never a pattern's.
    EXPECT_EQ(AccountDomain(*config.Find("default")), "example.net");
    // Neither a domain key nor a from to take one from: the answer is an empty string, not a
    // failure.
    EXPECT_EQ(AccountDomain(TAccount{}), "");
    // A copy of work, so FromIsPattern stays true. The wildcard now stands in the domain part as
    // well, where no single domain could be read from it.
    TAccount pattern = work;
    pattern.From->Address = "*@*.example.org";
    EXPECT_EQ(AccountDomain(pattern), "");
    EXPECT_FALSE(work.DsnNotify);
    EXPECT_EQ(config.Find("nobody"), nullptr);
}

TEST(Config, ChoosesByNameThenBySenderThenTheDefault) {
    const TConfig config = Parse(kTwoAccounts);
    struct Case {
        const char* name;
        const char* sender;
        const char* chosen;  // nullptr: none, with the error
        const char* error;
    } cases[] = {
        {"home", "", "home", ""},
        {"home", "x@example.org", "home", ""},  // a name wins over the sender
        {"", "bob@EXAMPLE.org", "work", ""},
        {"", "me@example.com", "home", ""},
        {"", "me@sub.example.com", "default", ""},
        {"", "", "default", ""},
        {"nobody", "", nullptr, "no account [nobody] in /c/config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.sender);
        // Fresh for each case, so the comparison below also proves that a successful choice leaves
        // the error empty.
        std::string error;
        const TAccount* a = ChooseAccount(config, c.name, c.sender, error);
        if (c.chosen == nullptr) {
            EXPECT_EQ(a, nullptr);
        } else {
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->Name, c.chosen);
        }
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    // No name, no sender and no [default] is not a mistake: the result is null with an empty
    // error. A caller therefore has to look at the error to tell this from an unknown name. The
    // parsed config is a temporary that ends with this statement, so the result is just compared
    // with null here.
    EXPECT_EQ(ChooseAccount(Parse("[other]\nhost = h\n"), "", "", error), nullptr);
    EXPECT_EQ(error, "");
    // A config that came from no file has no path to name, hence a wording different from the "in
    // /c/config" above.
    EXPECT_EQ(ChooseAccount(TConfig{}, "work", "", error), nullptr);
    EXPECT_EQ(error, "no account [work]: no configuration file was found");
}

TEST(Config, MatchesAddressPatterns) {
    // Letter case in the domain does not matter.
    EXPECT_TRUE(MatchesAddressPattern("*@example.org", "ann@Example.ORG"));
    EXPECT_TRUE(MatchesAddressPattern("ann@example.org", "ann@example.org"));
    // The ? takes the first n, and the * runs across a dot to cover x.y.
    EXPECT_TRUE(MatchesAddressPattern("a?n@*.org", "ann@x.y.org"));
    EXPECT_TRUE(MatchesAddressPattern("*", "anything"));
    // A pattern has to cover the address to its very end; matching a leading part is not enough.
    EXPECT_FALSE(MatchesAddressPattern("*@example.org", "ann@example.org.evil.test"));
    // The * cannot help here, because the text right after the @ must be example.org and it is
    // sub.example.org.
    EXPECT_FALSE(MatchesAddressPattern("*@example.org", "ann@sub.example.org"));
    EXPECT_FALSE(MatchesAddressPattern("ann@example.org", "nn@example.org"));
    // A ? stands for exactly one character: in "an" nothing is left between the a and the n.
    EXPECT_FALSE(MatchesAddressPattern("a?n@x.test", "an@x.test"));
}

// The connection keys: one address family, a source address, an IPv6 host or proxy. Each is
// checked as the command line checks it.
TEST(Config, ReadsTheConnectionKeys) {
    struct Case {
        std::string lines;
        TIpChoice family;
        std::string source, host;
    };
    // The proxy rows test acceptance alone: Parse fails the test on an error, and the proxy value
    // itself is not compared. The two IPv6 host rows expect the same result, so the brackets are
    // dropped when the host is stored.
    const std::vector<Case> cases = {
        {"", TIpChoice::Any, "", "h"},
        {"ip-version = 4\n", TIpChoice::V4, "", "h"},
        {"ip-version = 6\n", TIpChoice::V6, "", "h"},
        {"source-address = 192.0.2.7\n", TIpChoice::Any, "192.0.2.7", "h"},
        {"ip-version = 6\nsource-address = 2001:db8::7\n", TIpChoice::V6, "2001:db8::7", "h"},
        {"host = [2001:db8::25]\n", TIpChoice::Any, "", "2001:db8::25"},
        {"host = 2001:db8::25\n", TIpChoice::Any, "", "2001:db8::25"},
        {"proxy = socks5h://[2001:db8::1]\n", TIpChoice::Any, "", "h"},
        {"proxy = socks5://u@[::1]:1080/\n", TIpChoice::Any, "", "h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // Adds the plain host line just where the case has none of its own, so that the key is not
        // given twice.
        const bool hostGiven = c.lines.find("host =") != std::string::npos;
        const TConfig config = Parse("[a]\n" + std::string(hostGiven ? "" : "host = h\n") + c.lines);
        ASSERT_EQ(config.Accounts.size(), 1u);
        const TAccount& a = config.Accounts[0];
        EXPECT_EQ(a.IpVersion, c.family);
        EXPECT_EQ(a.SourceAddress, c.source);
        EXPECT_EQ(a.Host, c.host);
    }
}

// The flag goes straight to ParseConfig in place of real file permissions, so no file is needed.
// The error is the whole message, path and line number included.
struct BadFile {
    std::string text;
    bool readableByOthers;
    const char* error;
};

TEST(Config, RefusesMistakesWithTheFileAndLine) {
    const BadFile cases[] = {
        {"[a]\nhost = h\nport = 587\nprot = 25\n", false, "/c/config:4: unknown key \"prot\""},
        {"[a]\nhost = h\n  oops\n", false,
         "/c/config:3: expected \"[name]\", \"key = value\" or a # comment"},
        {"[a]\npassword = sesame\n", true,
         "/c/config:2: a password may only be kept in a file nobody else can read; run chmod "
         "600 /c/config, or use password-command or password-file"},
        {"[a]\nport = 0\n", false, "/c/config:2: port must be a number from 1 to 65535"},
        {"[a]\nport = 65536\n", false, "/c/config:2: port must be a number from 1 to 65535"},
        {"[a]\nport = smtp\n", false, "/c/config:2: port must be a number from 1 to 65535"},
        {"[a]\ntls = ssl\n", false, "/c/config:2: tls must be none, starttls or tls"},
        {"[a]\ninsecure = 1\n", false,
         "/c/config:2: insecure must be true or false (yes/no, on/off)"},
        {"[a]\ntimeout = 0\n", false,
         "/c/config:2: timeout must be a number of seconds above 0, at most 86400"},
        {"[a]\nconnect-timeout = 1.2345\n", false,
         "/c/config:2: connect-timeout must be a number of seconds above 0, at most 86400"},
        {"[a]\ntimeout = 90000\n", false,
         "/c/config:2: timeout must be a number of seconds above 0, at most 86400"},
        {"[a]\nfrom = Ann ann@x.test\n", false,
         "/c/config:2: from is not an address (expected one address; more follows at \"ann\")"},
        {"[a]\nfrom = root\n", false,
         "/c/config:2: from needs an address with a domain (user@example.org)"},
        {"[a]\nhost = two words\n", false,
         "/c/config:2: host cannot hold blanks or control characters"},
        {"[a]\nhost =\n", false, "/c/config:2: host needs a value"},
        {"[a]\nauth = NTLM\n", false,
         "/c/config:2: auth must be PLAIN, LOGIN, CRAM-MD5, XOAUTH2 or OAUTHBEARER"},
        {"[a]\ndsn-notify = never,success\n", false,
         "/c/config:2: dsn-notify must be never, or a comma list of success, failure and delay"},
        {"[a]\ndsn-return = body\n", false, "/c/config:2: dsn-return must be full or hdrs"},
        {"[a]\ndsn-envid = a\tb\n", false,
         "/c/config:2: dsn-envid must be printable ASCII of at most 100 characters as sent (a "
         "blank, + or = counts three)"},
        {"[a]\ndomain = root@example.org\n", false,
         "/c/config:2: domain must be a domain name such as example.org"},
        {"[a]\naliases =\n", false, "/c/config:2: aliases needs a value"},
        {"[a]\nproxy = http://p:3128\n", false,
         "/c/config:2: proxy must be socks5://[USER@]HOST[:PORT] or socks5h://..."},
        {"[a]\nip-version = any\n", false, "/c/config:2: ip-version must be 4 or 6"},
        {"[a]\nip-version = ipv6\n", false, "/c/config:2: ip-version must be 4 or 6"},
        {"[a]\nsource-address = laptop.example.org\n", false,
         "/c/config:2: source-address needs an IPv4 or IPv6 address such as 192.0.2.1 or "
         "2001:db8::1, not \"laptop.example.org\" (a name is not looked up)"},
        {"[a]\nsource-address = [::1]\n", false,
         "/c/config:2: source-address takes an IPv6 address without brackets, not \"[::1]\""},
        {"\n[a]\nip-version = 4\nsource-address = 2001:db8::7\n", false,
         "/c/config:2: account [a]: the source address 2001:db8::7 is IPv6, but IPv4 alone was "
         "asked for"},
        {"[a]\nhost = [::1\n", false,
         "/c/config:2: host is no host: \"[::1\" has no ] to end the address"},
        {"[a]\nhost = [::1]:25\n", false,
         "/c/config:2: host takes no port: give it with the port key"},
        {"[a]\nproxy = socks5h://[2001:db8::1\n", false,
         "/c/config:2: proxy has no HOST[:PORT] that can be used: \"[2001:db8::1\" has no ] "
         "to end the address"},
        {"[a]\nproxy = socks5://p:70000\n", false,
         "/c/config:2: proxy has no HOST[:PORT] that can be used: \"p:70000\" has a port out "
         "of range: give a number from 1 to 65535"},
        {"[a]\nproxy = socks5://[]\n", false,
         "/c/config:2: proxy has no HOST[:PORT] that can be used: \"[]\" names no host"},
        {"\n[a]\npassword = x\npassword-command = y\n", false,
         "/c/config:2: account [a] names more than one of password, password-file and "
         "password-command"},
    };
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.text);
        // New for each case, so nothing left by an earlier refusal can affect the next one.
        TConfig config;
        std::string error;
        EXPECT_FALSE(ParseConfig(c.text, "/c/config", c.readableByOthers, "", config, error));
        EXPECT_EQ(error, c.error);
    }
}

using test::ScopedEnv;
using test::TempDir;

TEST(ConfigFiles, LooksInXdgThenHomeThenEtc) {
    // The two arguments are the values of XDG_CONFIG_HOME and HOME, passed in so that the test
    // need not touch the environment. A usable first one replaces the .config directory under the
    // home; it does not add to it.
    EXPECT_EQ(ConfigCandidates("/x", "/h"),
              (std::vector<std::string>{"/x/ravenpost/config", "/etc/ravenpost.conf"}));
    EXPECT_EQ(ConfigCandidates(nullptr, "/h"),
              (std::vector<std::string>{"/h/.config/ravenpost/config", "/etc/ravenpost.conf"}));
    // The XDG rules call for an absolute path, so a relative one is ignored as if the variable
    // were unset.
    EXPECT_EQ(ConfigCandidates("relative", "/h"),
              (std::vector<std::string>{"/h/.config/ravenpost/config", "/etc/ravenpost.conf"}));
    // With neither directory usable, the system-wide file is still a candidate.
    EXPECT_EQ(ConfigCandidates("", nullptr), std::vector<std::string>{"/etc/ravenpost.conf"});
}

TEST(ConfigFiles, ReadsTheFileFoundAndTellsItsPermissions) {
    TempDir dir;
    // The password line makes the permissions count: with mode 0600 the file is accepted, and
    // further down the same content is refused.
    const std::string file =
        dir.Write("xdg/ravenpost/config", "[default]\nhost = h\npassword = p\n", 0600);
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() + "/xdg").c_str());
    TConfig config;
    std::string error;
    ASSERT_TRUE(LoadConfig("", config, error)) << error;
    EXPECT_EQ(config.File, file);
    EXPECT_EQ(config.Find("default")->Password, "p");

    // The same file readable by its group: the password is refused.
    ::chmod(file.c_str(), 0640);
    EXPECT_FALSE(LoadConfig("", config, error));
    EXPECT_TRUE(error.starts_with(file + ":3: a password may only be kept")) << error;

    // Named with --config: a missing file is an error, not a silent fallback.
    EXPECT_FALSE(LoadConfig(dir.path() + "/missing", config, error));
    EXPECT_EQ(error, "cannot read the configuration file " + dir.path() +
                         "/missing: No such file or directory");

    // Readable by everyone and still accepted, because it holds no password.
    const std::string other = dir.Write("other.conf", "[a]\nhost = x\n", 0644);
    ASSERT_TRUE(LoadConfig(other, config, error)) << error;
    EXPECT_EQ(config.File, other);
    EXPECT_NE(config.Find("a"), nullptr);

    // On Linux a directory can be opened for reading and fails at the first read, so this case is
    // checked for a message of its own.
    EXPECT_FALSE(LoadConfig(dir.path(), config, error));
    EXPECT_EQ(error, "cannot read the configuration file " + dir.path() + ": is a directory");
}

TEST(ConfigFiles, NoFileIsNoAccount) {
    TempDir dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir.path() + "/none").c_str());
    TConfig config;
    std::string error;
    // The file in /etc is the last candidate and no environment variable moves it, so on a machine
    // that has one this test cannot see the empty case.
    if (::access("/etc/ravenpost.conf", F_OK) == 0) GTEST_SKIP() << "/etc/ravenpost.conf exists";
    // Finding no file counts as success; the empty File and the empty account list are how a
    // caller can tell.
    ASSERT_TRUE(LoadConfig("", config, error)) << error;
    EXPECT_EQ(config.File, "");
    EXPECT_TRUE(config.Accounts.empty());
}

// The error field has three meanings: nullptr is a failure whose wording is not compared beyond
// its prefix, an empty string is success, and other text must follow the prefix exactly.
struct PasswordCase {
    const char* what;
    std::string key;  // the account's password line
    const char* password;
    const char* error;  // after "/c/config:1: account [a]: "
};

TEST(ConfigPasswords, ComeFromACommandAFileOrTheKey) {
    TempDir dir;
    // The carriage return has to go along with the newline, or it would become part of the
    // password.
    const std::string secret = dir.Write("secret", "from-file\r\nsecond line\n", 0600);
    // A file with nothing on its first line is a failure, not an empty password.
    const std::string empty = dir.Write("empty", "\n", 0600);
    // The first command has a # inside its value, which must not start a comment. The failing one
    // prints "leaked" before it exits with 3, and that output must not come back as the password.
    // With no password key at all the call succeeds and leaves the password empty.
    const PasswordCase cases[] = {
        {"command, first line", "password-command = printf 'c0mm and#1\\nsecond\\n'", "c0mm and#1",
         ""},
        {"command through the shell", "password-command = echo one | tr o O", "One", ""},
        {"command fails", "password-command = echo leaked; exit 3", "",
         "password-command failed with exit status 3"},
        {"command writes nothing", "password-command = true", "",
         "password-command wrote no password"},
        {"command killed", "password-command = kill -9 $$", "",
         "password-command failed (ended by a signal)"},
        {"file, first line", "password-file = " + secret, "from-file", ""},
        {"file empty", "password-file = " + empty, "", nullptr},
        {"file missing", "password-file = " + dir.path() + "/nope", "", nullptr},
        {"the key", "password = plain one", "plain one", ""},
        {"none", "host = h", "", ""},
    };
    for (const PasswordCase& c : cases) {
        SCOPED_TRACE(c.what);
        const TConfig config = Parse("[a]\n" + c.key + "\n");
        std::string password, error;
        const bool ok = AccountPassword(config.Accounts.at(0), 10000, password, error);
        // Compared for failures too, where the password has to be empty.
        EXPECT_EQ(password, c.password);
        if (c.error == nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(error.starts_with("/c/config:1: account [a]: ")) << error;
        } else {
            EXPECT_EQ(ok, *c.error == '\0');
            EXPECT_EQ(error, *c.error ? "/c/config:1: account [a]: " + std::string(c.error) : "");
        }
    }
}

using Clock = std::chrono::steady_clock;

// Whether the process has ended, waiting for it at most limit. A zombie counts as ended: where
// the system's first process reaps no orphans, a killed one stays a zombie.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Signal 0 delivers nothing and just asks whether the process exists. ESRCH alone means it
        // is gone; a refusal for lack of permission would mean that it still exists.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
        // The line reads like "4711 (sleep) Z 1 ...". The name in parentheses may itself hold
        // blanks or a ), so the state is looked for after the last one. An unreadable file leaves
        // the text empty, nothing is found, and the loop goes round again.
        const std::size_t name = stat.rfind(')');
        if (name != std::string::npos && stat.compare(name, 3, ") Z") == 0) return true;
        // Tested after the look at the process, so even a limit of zero gets one full check.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// At its deadline the command is ended with everything it started, which would otherwise
// run on, unseen, holding its end of the output pipe.
TEST(ConfigPasswords, ACommandPastItsDeadlineEndsWithWhatItStarted) {
    TempDir dir;
    const std::string pidFile = dir.path() + "/pid";
    // The shell starts a sleep in the background, notes its process id and waits for it, so both
    // are alive when the deadline comes. Ending the shell alone would leave the sleep running.
    const TConfig config =
        Parse("[a]\npassword-command = sleep 30 & echo $! > '" + pidFile + "'; wait\n");
    std::string password, error;
    const auto start = Clock::now();
    EXPECT_FALSE(AccountPassword(config.Accounts.at(0), 1000, password, error));
    // Well above the deadline of 1 s and well below the 30 s of the sleep, so a call that waited
    // for the sleep to end by itself fails here even on a slow machine.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(error, "/c/config:1: account [a]: password-command did not end within 1 s");

    pid_t sleeper = 0;
    std::ifstream(pidFile) >> sleeper;
    // Must hold before the id is used: kill with 0 would signal this test's own process group.
    ASSERT_GT(sleeper, 0);
    const bool ended = EndsWithin(sleeper, std::chrono::seconds(10));
    // Cleans up before the failure is reported, so that a surviving sleep does not outlast the
    // test.
    if (!ended) ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(ended) << "the command's child " << sleeper << " still runs";
}

// A command that runs in a group of its own still reads the terminal: it gets the terminal's
// foreground while it runs (in the background, reading it would stop it), and this process
// gets it back afterwards. A forked child with a pseudo-terminal of its own stands for a
// program started from a terminal.
TEST(ShellCommand, ReadsFromTheTerminalAndGivesItBack) {
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process itself;
    // the child is the one that needs it.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname may return a static buffer, so the name is copied, and this comes after grantpt and
    // unlockpt, which have to precede the opening of the slave side.
    const std::string slave = ::ptsname(master);
    // Carries the child's findings back, since a gtest failure recorded in the forked copy would
    // not reach this process. Close-on-exec keeps the shell command from holding the write end
    // open.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // A session of its own, whose first terminal opened becomes its controlling one.
        ::setsid();
        // Opened without O_NOCTTY on purpose, as this is what gives the new session its
        // controlling terminal and lets /dev/tty in the command below refer to it.
        const int tty = ::open(slave.c_str(), O_RDWR);
        const TCommandResult r =
            RunShellCommand("read line < /dev/tty && echo \"got $line\"", 100, 10000);
        // The middle word is taken after the command has returned: "back" means the terminal's
        // foreground group is the child's own group again.
        const std::string text = std::string(r.Finished ? "finished " : "killed ") +
                                 (::tcgetpgrp(tty) == ::getpgrp() ? "back " : "away ") +
                                 r.Output;
        // The child then leaves through _exit, which skips the exit handlers and the stdio buffers
        // copied from the test process at the fork.
        const ssize_t ignored = ::write(report[1], text.data(), text.size());
        (void)ignored;
        ::_exit(0);
    }
    // A failed fork gives -1, skips the child's block and is caught here. The parent then closes
    // its copy of the write end; otherwise the reading loop would not see the end of the data when
    // the child exits.
    ASSERT_GT(child, 0);
    ::close(report[1]);
    const std::string typed = "typed\n";
    // What is written to the master side arrives as typed input on the slave side. The newline
    // completes the line, without which the read in the command would go on waiting.
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

    std::string text;
    // Longer than the command's own 10 s, so a command that hangs can still be reported as
    // "killed" by the child.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{report[0], POLLIN, 0};
        // Out of time: the child is killed so that the waitpid after the loop returns instead of
        // blocking. Less than one millisecond left is rounded down to 0 and counts as out of time.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            ::kill(child, SIGKILL);
            break;
        }
        char buffer[256];
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the data, reached once the child has exited and no write end is open.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::waitpid(child, nullptr, 0);
    ::close(report[0]);
    ::close(master);
    EXPECT_EQ(text, "finished back got typed\n");
}

TEST(ShellCommand, IsBoundedByItsDeadlineAndItsOutputLimit) {
    // With exec the sleep takes the place of the shell, so a single process has to be ended at the
    // 200 ms deadline. Started and Finished are separate: a command cut short did start.
    const TCommandResult slow = RunShellCommand("exec sleep 30", 100, 200);
    EXPECT_TRUE(slow.Started);
    EXPECT_FALSE(slow.Finished);

    // The command writes far more than a pipe holds but must still end normally with status 0. So
    // output past the limit of 10 has to be read and dropped; a runner that just stopped reading
    // would leave head blocked, and closing the pipe early would end it by a signal.
    const TCommandResult big = RunShellCommand("head -c 1000000 /dev/zero", 10, -1);
    EXPECT_TRUE(big.Finished);
    EXPECT_EQ(big.ExitStatus, 0);
    // Built from a count, because a literal of zero bytes would be taken as an empty C string.
    EXPECT_EQ(big.Output, std::string(10, '\0'));

    // Standard input is empty, not the caller's.
    const TCommandResult input = RunShellCommand("wc -c", 100, 10000);
    // The newline printed by wc is kept: RunShellCommand returns the raw output, and taking the
    // first line is left to the password code.
    EXPECT_EQ(input.Output, "0\n");
}

}  // namespace
}  // namespace ravenpost
