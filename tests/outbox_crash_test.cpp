// A message the program accepted is never lost: the program killed (SIGKILL) at random moments
// while it puts messages in the outbox and sends them, and a disk that cannot take a message,
// which must be refused without harm to the messages already waiting. Against tests/e2e/
// smtpd.py started by each test on a port and with a spool of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "outbox/outbox.h"
#include "smtp/message_sources.h"
#include "tests/support/e2e.h"
#include "tests/support/own_smtpd.h"
#include "tests/support/spool.h"
#include "tests/support/temp_files.h"

extern char** environ;

namespace ravenpost {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr int kSendmailRuns = 300;   // killed or not, each with a message of its own
constexpr int kFlushMessages = 200;  // in the outbox while flushes are killed
constexpr int kFlushKills = 100;

struct TRun {
    bool exited = false;  // ended by itself, before any kill
    int exitCode = -1;
    bool killed = false;  // ended by the test's SIGKILL
    std::string err;      // standard error
    microseconds took{0};
};

std::string Crlf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A body of some size, with lines a careless sender would mangle (dot-stuffing); its lines end
// in LF as a program hands them over.
std::string BodyOf(const std::string& token, int lines = 30) {
    std::string body = ".a line that starts with a dot\n..and one with two\n";
    for (int i = 0; i < lines; ++i)
        body += "line " + std::to_string(i) + " of " + token + ", as it was written\n";
    return body + "the end\n";
}

std::string TextOf(const std::string& token, int lines = 30) {
    return "Subject: " + token + "\n\n" + BodyOf(token, lines);
}

// The token in a message's Subject line; empty without one.
std::string TokenIn(const std::string& bytes) {
    const std::size_t at = bytes.find("Subject: ");
    if (at == std::string::npos) return {};
    const std::size_t end = bytes.find("\r\n", at);
    return end == std::string::npos ? std::string() : bytes.substr(at + 9, end - at - 9);
}

std::string BodyIn(const std::string& bytes) {
    const std::size_t at = bytes.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : bytes.substr(at + 4);
}

class OutboxCrash : public ::testing::Test {
  protected:
    void SetUp() override {
        RAVENPOST_SKIP_WITHOUT_E2E();
        ASSERT_FALSE(dir_.path().empty());
        sendmail_ = dir_.path() + "/sendmail";
        ASSERT_EQ(::symlink(RAVENPOST_BINARY, sendmail_.c_str()), 0);
        config_ = dir_.path() + "/config";
        outbox_ = dir_.path() + "/outbox";
        spool_ = dir_.path() + "/spool";
        port_ = test::FreePort();
        token_ = test::UniqueToken("crash");
        // The default outbox of this machine's user stays out of the runs.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "XDG_STATE_HOME=", 15) != 0) env_.push_back(*e);
        env_.push_back("XDG_STATE_HOME=" + dir_.path() + "/state");
        const unsigned seed = std::random_device{}();
        random_.seed(seed);
        RecordProperty("seed", std::to_string(seed));
    }

    void WriteConfig(const std::string& extra) const {
        dir_.Write("config", "[default]\nhost = 127.0.0.1\nport = " + port_ +
                                 "\nfrom = Robot <robot@example.org>\noutbox = " + outbox_ + "\n" +
                                 extra);
    }

    std::vector<std::string> Sendmail(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {sendmail_, "--config", config_};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Runs argv with input on standard input; with killAfter it is sent SIGKILL once that
    // much time has passed, unless it ended before.
    TRun Start(const std::vector<std::string>& argv, const std::string& input,
               std::optional<microseconds> killAfter = std::nullopt) const {
        const std::string inputPath = dir_.Write("input", input);
        const std::string errPath = dir_.path() + "/err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::vector<char*> args, env;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : env_) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        TRun run;
        pid_t pid = -1;
        const Clock::time_point started = Clock::now();
        const int spawned =
            ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
            return run;
        }
        // The process's descriptor turns readable when it ends: the kill lands at its time,
        // and a process that ended before is never killed (nor its id, not yet reaped).
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
        const microseconds wait = killAfter.value_or(std::chrono::seconds(30));
        timespec timeout{static_cast<time_t>(wait.count() / 1000000),
                         static_cast<long>(wait.count() % 1000000) * 1000};
        pollfd fd{pidfd, POLLIN, 0};
        int ready = -1;
        while (pidfd >= 0 && (ready = ::ppoll(&fd, 1, &timeout, nullptr)) < 0 && errno == EINTR) {
        }
        if (ready == 0) ::kill(pid, SIGKILL);
        if (pidfd >= 0) ::close(pidfd);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.took = std::chrono::duration_cast<microseconds>(Clock::now() - started);
        run.exited = WIFEXITED(status);
        run.exitCode = run.exited ? WEXITSTATUS(status) : -1;
        run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && killAfter.has_value();
        std::ifstream in(errPath, std::ios::binary);
        std::stringstream err;
        err << in.rdbuf();
        run.err = err.str();
        EXPECT_TRUE(run.exited || run.killed)
            << argv[0] << " ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return run;
    }

    // The outbox's entries, waiting and failed; no file in it may be a problem.
    std::vector<TOutboxEntry> Kept() const {
        std::vector<std::string> problems;
        const std::vector<TOutboxEntry> entries = TOutbox(outbox_).List(true, problems);
        EXPECT_EQ(problems, std::vector<std::string>{});
        return entries;
    }

    std::string KeptBytes(const std::string& id) const {
        TOutbox outbox(outbox_);
        std::string error;
        std::unique_ptr<TOutboxLock> lock = outbox.Lock(id, false, error);
        if (!lock) {
            ADD_FAILURE() << "cannot lock " << id << ": " << error;
            return {};
        }
        std::string bytes;
        while (lock->Message().Read(bytes, 65536) > 0) {
        }
        EXPECT_EQ(lock->Message().Error(), "");
        return bytes;
    }

    // The message bytes waiting in the outbox by the token they carry.
    std::map<std::string, std::string> Waiting() const {
        std::map<std::string, std::string> waiting;
        for (const TOutboxEntry& e : Kept()) {
            EXPECT_FALSE(e.Failed) << e.Id << ": " << e.LastReason;
            const std::string bytes = KeptBytes(e.Id);
            waiting[TokenIn(bytes)] = bytes;
        }
        return waiting;
    }

    // Makes everything due and sends it, a few rounds at most; whether the outbox emptied.
    bool FlushToTheEnd() const {
        for (int round = 0; round < 3; ++round) {
            const TRun retried =
                Start({RAVENPOST_BINARY, "--config", config_, "--outbox-retry", "all"}, "");
            EXPECT_EQ(retried.exitCode, 0) << retried.err;
            const TRun flushed = Start(Sendmail({"-q"}), "");
            EXPECT_EQ(flushed.exitCode, 0) << flushed.err;
            if (Kept().empty()) return true;
        }
        return false;
    }

    // Every copy of each message the server got, by its token.
    std::map<std::string, std::vector<std::string>> Arrived() const {
        std::map<std::string, std::vector<std::string>> arrived;
        for (test::SpooledMessage& m : test::SpooledWith(spool_, token_, 0))
            arrived[TokenIn(m.content)].push_back(std::move(m.content));
        return arrived;
    }

    std::size_t FilesIn(const std::string& folder) const {
        std::error_code ignored;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(folder, ignored);
             it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }

    // A delay for a kill, from none to the longest given.
    microseconds Delay(microseconds longest) {
        return microseconds(std::uniform_int_distribution<long>(0, longest.count())(random_));
    }

    test::TempDir dir_;
    std::string sendmail_, config_, outbox_, spool_, port_, token_;
    std::vector<std::string> env_;
    std::mt19937 random_;
};

// Each run of the sendmail interface writes its message to the outbox first and then sends
// it; the kills land anywhere from its start to its end.
TEST_F(OutboxCrash, KilledWhileQueueingAndSendingLosesNoAcceptedMessage) {
    test::OwnServer server(port_, spool_);
    ASSERT_TRUE(server.ready());
    WriteConfig("queue = always\n");
    const auto tokenOf = [&](int i) { return token_ + "-" + std::to_string(i) + "."; };

    std::vector<std::string> accepted;
    // How long a whole run takes, here and now.
    std::vector<microseconds> times;
    for (int i = 0; i < 3; ++i) {
        const TRun run = Start(Sendmail({"you@example.net"}), TextOf(tokenOf(i)));
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        accepted.push_back(tokenOf(i));
        times.push_back(run.took);
    }
    std::sort(times.begin(), times.end());
    const microseconds longest = times[1] * 2;

    int kills = 0;
    for (int i = 3; i < 3 + kSendmailRuns; ++i) {
        const TRun run = Start(Sendmail({"you@example.net"}), TextOf(tokenOf(i)), Delay(longest));
        if (run.killed) {
            ++kills;
            continue;
        }
        EXPECT_EQ(run.exitCode, 0) << "run " << i << ": " << run.err;
        if (run.exitCode == 0) accepted.push_back(tokenOf(i));
    }
    // What the killed runs left behind must arrive byte for byte.
    const std::map<std::string, std::string> waiting = Waiting();
    const std::size_t leftInTmp = FilesIn(outbox_ + "/tmp");
    ASSERT_TRUE(FlushToTheEnd());

    const std::map<std::string, std::vector<std::string>> arrived = Arrived();
    for (const std::string& token : accepted)
        EXPECT_TRUE(arrived.contains(token)) << token << " was accepted and never arrived";
    for (const auto& [token, bytes] : waiting) {
        ASSERT_TRUE(arrived.contains(token)) << token << " left the outbox and never arrived";
        EXPECT_EQ(arrived.at(token)[0], bytes) << token;
    }
    std::size_t duplicated = 0, extraCopies = 0;
    for (const auto& [token, copies] : arrived) {
        EXPECT_TRUE(token.starts_with(token_ + "-")) << "a message without its Subject arrived";
        for (const std::string& copy : copies) {
            EXPECT_EQ(BodyIn(copy), Crlf(BodyOf(token))) << token;
            EXPECT_EQ(copy, copies[0]) << token << ": two copies differ";
        }
        if (copies.size() > 1) {
            ++duplicated;
            extraCopies += copies.size() - 1;
        }
    }
    // Only a kill between the server's 250 and the removal sends a message twice.
    EXPECT_LE(extraCopies, static_cast<std::size_t>(kills));
    EXPECT_GT(kills, 0);
    RecordProperty("kills", kills);
    RecordProperty("duplicates", static_cast<int>(extraCopies));
    std::cout << "[ crashes  ] " << 3 + kSendmailRuns << " runs, kills after 0 to "
              << longest.count() << " us: " << kills << " killed, " << accepted.size()
              << " accepted, " << waiting.size() << " left waiting, " << leftInTmp
              << " left in tmp/, " << arrived.size() << " arrived, " << duplicated
              << " twice or more (" << extraCopies << " extra copies)\n";
}

// Flushes killed while they send what waits in the outbox.
TEST_F(OutboxCrash, KilledWhileFlushingLosesNoMessage) {
    test::OwnServer server(port_, spool_);
    ASSERT_TRUE(server.ready());
    WriteConfig("");
    TOutbox outbox(outbox_);
    std::string error;
    ASSERT_TRUE(outbox.Open(error)) << error;

    std::map<std::string, std::string> messages;  // token -> bytes
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (int i = 0; i < kFlushMessages; ++i) {
        const std::string token = token_ + "-" + std::to_string(i) + ".";
        TOutboxEntry entry;
        entry.ConfigFile = config_;
        entry.Account = "default";
        entry.Envelope.From = "robot@example.org";
        entry.Envelope.Recipients = {"you@example.net"};
        entry.QueuedAt = entry.NextTry = now;
        const std::string bytes = Crlf("From: Robot <robot@example.org>\n" + TextOf(token));
        TTextSource message(bytes);
        ASSERT_TRUE(outbox.Add(entry, message, error)) << error;
        messages[token] = bytes;
    }

    // The kills should land while messages go, about one per run: the longest delay grows
    // while runs send nothing and shrinks when they send several or finish.
    microseconds longest(5000);
    int kills = 0, runs = 0, killsWhileSending = 0;
    std::size_t waitingNow = FilesIn(outbox_) - 2;  // beside tmp/ and failed/
    while (kills < kFlushKills && runs < 4 * kFlushKills) {
        ++runs;
        const TRun run = Start(Sendmail({"-q"}), "", Delay(longest));
        EXPECT_TRUE(run.killed || run.exitCode == 0) << run.err;
        const std::size_t waitingBefore = std::exchange(waitingNow, FilesIn(outbox_) - 2);
        const std::size_t sent = waitingBefore - waitingNow;
        if (run.killed) {
            ++kills;
            if (sent > 0) ++killsWhileSending;
        }
        if (!run.killed || sent > 2)
            longest = longest * 3 / 4;
        else if (sent == 0)
            longest += longest / 8;
    }
    EXPECT_GE(kills, kFlushKills);
    const std::size_t leftWaiting = Kept().size();
    ASSERT_TRUE(FlushToTheEnd());

    const std::map<std::string, std::vector<std::string>> arrived = Arrived();
    std::size_t duplicated = 0, extraCopies = 0;
    for (const auto& [token, bytes] : messages) {
        const auto copies = arrived.find(token);
        if (copies == arrived.end()) {
            ADD_FAILURE() << token << " never arrived";
            continue;
        }
        for (const std::string& copy : copies->second) EXPECT_EQ(copy, bytes) << token;
        if (copies->second.size() > 1) {
            ++duplicated;
            extraCopies += copies->second.size() - 1;
        }
    }
    EXPECT_EQ(arrived.size(), messages.size());
    EXPECT_LE(extraCopies, static_cast<std::size_t>(kills));
    RecordProperty("kills", kills);
    RecordProperty("duplicates", static_cast<int>(extraCopies));
    std::cout << "[ crashes  ] " << runs << " flushes, kills after 0 to " << longest.count()
              << " us at the end: " << kills << " killed (" << killsWhileSending
              << " after sending some), " << leftWaiting << " left waiting, " << duplicated
              << " twice or more (" << extraCopies << " extra copies)\n";
}

// A file system of 64 KiB (tmpfs) at folder, in a mount namespace of this process's own, for
// as long as the object lives; the processes started meanwhile see it. Needs root.
class ScopedTmpfs {
  public:
    explicit ScopedTmpfs(const std::string& folder) {
        original_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        // Private first, so that the mount never shows outside.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = folder;
    }
    ~ScopedTmpfs() {
        if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
        if (entered_) ::setns(original_, CLONE_NEWNS);
        if (original_ >= 0) ::close(original_);
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    bool ok() const { return !mounted_.empty(); }
    const std::string& why() const { return why_; }

  private:
    int original_ = -1;
    bool entered_ = false;
    std::string mounted_;
    std::string why_;
};

// The runs of OutboxLimited have a file size limit that makes writes beyond it fail with EFBIG
// (SIGXFSZ ignored): 64 blocks of the shell's, 32 KiB or 64 KiB.
class OutboxLimited : public OutboxCrash {
  protected:
    std::vector<std::string> Limited(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "trap '' XFSZ; ulimit -f 64; exec \"$0\" \"$@\""};
        for (const std::string& a : Sendmail(args)) argv.push_back(a);
        return argv;
    }
};

struct TFullDisk {
    const char* name;
    const char* queue;  // the account's queue line
    bool tmpfs;         // a full file system rather than a file size limit
    const char* reason;
};

class OutboxFullDisk : public OutboxLimited, public ::testing::WithParamInterface<TFullDisk> {};

// A disk that cannot take a message: the message is refused for now (75), and what waited
// before stays whole and goes once a server is there.
TEST_P(OutboxFullDisk, AMessageTheDiskCannotTakeIsRefusedAndTheOthersStayWhole) {
    const TFullDisk& c = GetParam();
    std::unique_ptr<ScopedTmpfs> disk;
    if (c.tmpfs) {
        if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs needs root";
        std::filesystem::create_directories(outbox_);
        disk = std::make_unique<ScopedTmpfs>(outbox_);
        if (!disk->ok()) GTEST_SKIP() << disk->why();
    }
    const auto run = [&](const std::vector<std::string>& args) {
        return c.tmpfs ? Sendmail(args) : Limited(args);
    };
    WriteConfig(c.queue);  // nothing listens on its port yet
    for (int i = 0; i < 3; ++i) {
        const TRun small =
            Start(run({"you@example.net"}), TextOf(token_ + "-small-" + std::to_string(i) + "."));
        EXPECT_EQ(small.exitCode, 0) << small.err;
        EXPECT_TRUE(small.err.starts_with("ravenpost: the message waits in the outbox as "))
            << small.err;
    }
    std::map<std::string, std::string> before;  // id -> bytes
    for (const TOutboxEntry& e : Kept()) before[e.Id] = KeptBytes(e.Id);
    ASSERT_EQ(before.size(), 3u);

    const TRun big = Start(run({"you@example.net"}), TextOf(token_ + "-big.", 5000));
    EXPECT_TRUE(big.exited);
    EXPECT_EQ(big.exitCode, 75) << big.err;
    EXPECT_EQ(std::count(big.err.begin(), big.err.end(), '\n'), 1) << big.err;
    EXPECT_TRUE(big.err.starts_with("ravenpost: ")) << big.err;
    EXPECT_NE(big.err.find("cannot write to the outbox " + outbox_ + ": " + c.reason),
              std::string::npos)
        << big.err;
    RecordProperty("refusal", big.err);

    std::map<std::string, std::string> after;
    for (const TOutboxEntry& e : Kept()) after[e.Id] = KeptBytes(e.Id);
    EXPECT_EQ(after, before);
    EXPECT_EQ(FilesIn(outbox_ + "/tmp"), 0u) << "the failed write left a file behind";

    test::OwnServer server(port_, spool_);
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(FlushToTheEnd());
    for (const auto& [id, bytes] : before) {
        const std::vector<test::SpooledMessage> stored =
            test::SpooledWith(spool_, TokenIn(bytes), 0);
        ASSERT_EQ(stored.size(), 1u) << id;
        EXPECT_EQ(stored[0].content, bytes) << id;
    }
    EXPECT_EQ(test::SpooledWith(spool_, token_ + "-big.", 0).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Disks, OutboxFullDisk,
                         ::testing::Values(TFullDisk{"SizeLimit", "", false, "File too large"},
                                           TFullDisk{"SizeLimitQueueAlways", "queue = always\n",
                                                     false, "File too large"},
                                           TFullDisk{"Tmpfs", "", true, "No space left on device"},
                                           TFullDisk{"TmpfsQueueAlways", "queue = always\n", true,
                                                     "No space left on device"}),
                         [](const ::testing::TestParamInfo<TFullDisk>& info) {
                             return std::string(info.param.name);
                         });

// A try that failed must be recorded by rewriting the message's file; when the disk cannot
// take the copy, the message stays as it was.
TEST_F(OutboxLimited, AFailedTryThatCannotBeRecordedLeavesTheMessageAsItWas) {
    WriteConfig("");  // nothing listens on its port yet
    const TRun queued = Start(Sendmail({"you@example.net"}), TextOf(token_ + "-big.", 3000));
    EXPECT_EQ(queued.exitCode, 0) << queued.err;
    const TRun retried =
        Start({RAVENPOST_BINARY, "--config", config_, "--outbox-retry", "all"}, "");
    EXPECT_EQ(retried.exitCode, 0) << retried.err;
    std::vector<TOutboxEntry> entries = Kept();
    ASSERT_EQ(entries.size(), 1u);
    const TOutboxEntry before = entries[0];
    ASSERT_GT(before.Size, 64 * 1024);
    const std::string bytes = KeptBytes(before.Id);

    // The server is down, and the file cannot be rewritten to say so: the run says it.
    const TRun flushed = Start(Limited({"-q"}), "");
    EXPECT_TRUE(flushed.exited);
    EXPECT_EQ(flushed.exitCode, 75);
    EXPECT_EQ(std::count(flushed.err.begin(), flushed.err.end(), '\n'), 1) << flushed.err;
    EXPECT_TRUE(flushed.err.starts_with("ravenpost: " + before.Id + " ")) << flushed.err;
    EXPECT_NE(flushed.err.find("cannot write to the outbox " + outbox_ + ": File too large"),
              std::string::npos)
        << flushed.err;
    entries = Kept();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Id, before.Id);
    EXPECT_EQ(entries[0].Attempts, before.Attempts);
    EXPECT_EQ(entries[0].NextTry, before.NextTry);
    EXPECT_EQ(KeptBytes(before.Id), bytes);
    EXPECT_EQ(FilesIn(outbox_ + "/tmp"), 0u) << "the failed write left a file behind";

    test::OwnServer server(port_, spool_);
    ASSERT_TRUE(server.ready());
    ASSERT_TRUE(FlushToTheEnd());
    const std::vector<test::SpooledMessage> stored = test::SpooledWith(spool_, token_ + "-big.", 0);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, bytes);
}

}  // namespace
}  // namespace ravenpost
