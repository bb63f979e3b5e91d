// The outbox on disk: what its files hold, that a failed write leaves nothing behind, that a
// damaged file is a problem and never an entry, and that locks keep two senders apart.
#include "outbox/outbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/file_system.h"
#include "tests/support/counting_sync.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_files.h"

namespace ravenpost {
namespace {

namespace fs = std::filesystem;

// The bytes of a string exactly as they are, whatever their line ends.
class TBytes : public TMessageSource {
  public:
    // A source with an error text delivers only the first half of its bytes, while one without
    // reads to the end.
    explicit TBytes(std::string bytes, std::string error = {})
        : bytes_(std::move(bytes)), error_(std::move(error)) {}
    // The full length is reported even by a source that will fail, so a reader gets fewer bytes
    // than it was promised.
    std::int64_t Size() override { return static_cast<std::int64_t>(bytes_.size()); }
    std::size_t Read(std::string& out, std::size_t max) override {
        // A failed source stops half-way.
        const std::size_t end = error_.empty() ? bytes_.size() : bytes_.size() / 2;
        // at_ never passes end, so the subtraction cannot wrap. At the end n is 0, which is how a
        // reader learns that nothing more comes.
        const std::size_t n = std::min(max, end - at_);
        out.append(bytes_, at_, n);
        at_ += n;
        return n;
    }
    // The error shows once the half-way point is reached: with 1000 bytes, after 500 have been
    // read. With no error text both branches give an empty string.
    std::string Error() const override { return at_ == bytes_.size() / 2 ? error_ : ""; }

  private:
    std::string bytes_;
    std::string error_;
    std::size_t at_ = 0;
};

std::string ReadAll(TMessageSource& source, std::size_t chunk) {
    std::string all;
    // Read returns 0 both at the end and on a failure, so callers have to look at Error()
    // afterwards to tell the two apart.
    while (source.Read(all, chunk) > 0) {
    }
    return all;
}

std::string FileText(const std::string& path) {
    // Binary mode keeps line ends as they are. A missing file gives an empty string, the same as
    // an empty one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete when the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    // A directory iterator gives names in no particular order, so they are sorted to compare with
    // a fixed list.
    for (const auto& item : fs::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Puts the file system table back as it was when the guard was made.
class FileApiRestore {
  public:
    // The whole table is copied by value, so a test may replace any number of its functions and
    // the destructor undoes them all, even when a failed ASSERT leaves the scope early.
    FileApiRestore() : saved_(fileSystemApi) {}
    ~FileApiRestore() { fileSystemApi = saved_; }
    FileApiRestore(const FileApiRestore&) = delete;
    FileApiRestore& operator=(const FileApiRestore&) = delete;

  private:
    FileSystemApi saved_;
};

// Taking the text from strerror keeps the expected messages equal to what the platform itself
// says.
std::string Enospc() { return std::strerror(ENOSPC); }

// Stands in for the table's write function: it writes nothing and fails as a full disk would. The
// text it sets is what the tests expect after the folder name in the outbox's error.
bool FullDisk(FileHandle, const char*, std::size_t, TFileError& error) {
    error.Text = Enospc();
    return false;
}

// The values strain the header format on purpose: spaces, colons, percent signs, quotes, control
// characters and UTF-8 must all survive being written as text lines. Id, Size and Failed keep
// their defaults here.
TOutboxEntry SampleEntry() {
    TOutboxEntry e;
    e.ConfigFile = "/home/a b/ravenpost.conf";
    e.Account = "work: main %20";
    e.Envelope.From = "sender@example.org";
    // The literals are split because a hex escape takes in every hex digit that follows it:
    // without the break, the c of "cher" would become part of \xbc.
    e.Envelope.Recipients = {"one@example.org",
                             "odd\x01\"name\"\x7f"
                             "%@example.org",
                             "\xc3\xa9t\xc3\xa9@b\xc3\xbc"
                             "cher.example"};
    e.Envelope.EightBitMime = true;
    e.Envelope.SmtpUtf8 = true;
    e.Envelope.Dsn.Notify = "success,failure";
    e.Envelope.Dsn.Return = "hdrs";
    e.Envelope.Dsn.EnvelopeId = "QQ314159 %";
    e.Utf8Header = true;
    e.IsNotice = true;
    e.QueuedAt = 1797570062;  // 2026-12-18 05:01:02 UTC
    e.Attempts = 3;
    // 240 seconds after QueuedAt, which is the delay RetryDelaySeconds gives for three attempts.
    e.NextTry = 1797570302;
    // The %41 has to come back as these three characters and not as a decoded letter, so the
    // percent sign itself must be escaped when it is written.
    e.LastReason = "451-4.3.0 first line\r\nsecond line\ttab\n%41 \x7f end";
    // The zero byte is appended as a string with a length, since a plain literal would end at it
    // and lose the rest.
    e.LastReason += std::string(1, '\0') + "after zero";
    return e;
}

// Each field has its own check, so a failure names the field that differs. Id, Size and Failed are
// compared too, so the expected entry must carry the values the outbox gave it.
void ExpectSameFields(const TOutboxEntry& a, const TOutboxEntry& b) {
    EXPECT_EQ(a.Id, b.Id);
    EXPECT_EQ(a.ConfigFile, b.ConfigFile);
    EXPECT_EQ(a.Account, b.Account);
    EXPECT_EQ(a.Envelope.From, b.Envelope.From);
    EXPECT_EQ(a.Envelope.Recipients, b.Envelope.Recipients);
    EXPECT_EQ(a.Envelope.EightBitMime, b.Envelope.EightBitMime);
    EXPECT_EQ(a.Envelope.SmtpUtf8, b.Envelope.SmtpUtf8);
    EXPECT_EQ(a.Envelope.Dsn.Notify, b.Envelope.Dsn.Notify);
    EXPECT_EQ(a.Envelope.Dsn.Return, b.Envelope.Dsn.Return);
    EXPECT_EQ(a.Envelope.Dsn.EnvelopeId, b.Envelope.Dsn.EnvelopeId);
    EXPECT_EQ(a.Utf8Header, b.Utf8Header);
    EXPECT_EQ(a.IsNotice, b.IsNotice);
    EXPECT_EQ(a.QueuedAt, b.QueuedAt);
    EXPECT_EQ(a.Attempts, b.Attempts);
    EXPECT_EQ(a.NextTry, b.NextTry);
    EXPECT_EQ(a.LastReason, b.LastReason);
    EXPECT_EQ(a.Size, b.Size);
    EXPECT_EQ(a.Failed, b.Failed);
}

class OutboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // With an empty path the outbox would land in /state/outbox at the root. A fatal failure
        // here also keeps the test body from running.
        ASSERT_FALSE(dir.path().empty());
        std::string error;
        ASSERT_TRUE(outbox.Open(error)) << error;
    }

    // Adds a message with the sample fields; its entry.
    TOutboxEntry Add(const std::string& bytes, TOutboxEntry entry = SampleEntry()) {
        TBytes source(bytes);
        std::string error;
        // Add fills in its entry argument, setting Id and Size and, when it was 0, QueuedAt. That
        // is why the local copy is returned and not the caller's original. ASSERT cannot be used
        // in a function that returns a value.
        EXPECT_TRUE(outbox.Add(entry, source, error)) << error;
        return entry;
    }

    std::vector<TOutboxEntry> List(bool includeFailed = true) {
        // Cleared first, so that problems holds only what the latest listing found.
        problems.clear();
        return outbox.List(includeFailed, problems);
    }

    std::string Path(const std::string& name) const { return folder + "/" + name; }

    // The order of these members matters: folder is built from dir and outbox from folder, and
    // members are initialised in the order they are declared.
    test::TempDir dir;
    std::string folder = dir.path() + "/state/outbox";
    TOutbox outbox{folder};
    std::vector<std::string> problems;
};

TEST_F(OutboxTest, EveryFieldComesBackFromListAndLock) {
    const TOutboxEntry added = Add("Subject: x\r\n\r\nbody\r\n");
    // 10 bytes of subject line, 2 for its line end, 2 for the blank line, 4 of body and 2 for the
    // last line end make 20. The header lines of the outbox file are not counted.
    EXPECT_EQ(added.Size, 20);
    // The id starts with the queue time in UTC, as date and time of day; the part after the second
    // dash is left open.
    EXPECT_EQ(added.Id.rfind("20261218-050102-", 0), 0u) << added.Id;

    const auto listed = List();
    EXPECT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(listed.size(), 1u);
    ExpectSameFields(listed[0], added);

    std::string error;
    // The second argument chooses where to look: false for waiting messages, true for those that
    // failed for good.
    const auto lock = outbox.Lock(added.Id, false, error);
    ASSERT_NE(lock, nullptr) << error;
    ExpectSameFields(lock->Entry(), added);

    // The flags that are off, and empty values, come back as they were too.
    TOutboxEntry plain;
    plain.Envelope.Recipients = {"x@example.org"};
    // 62 seconds before the sample's queue time, so this entry is listed first although it was
    // added second. That is why both[0] is compared below.
    plain.QueuedAt = 1797570000;
    const TOutboxEntry second = Add("", plain);
    const auto both = List();
    ASSERT_EQ(both.size(), 2u);
    ExpectSameFields(both[0], second);
}

TEST_F(OutboxTest, FileIsTheHeaderLinesWithEscapedValuesThenTheBytes) {
    TOutboxEntry entry;
    entry.Account = "a";
    entry.Envelope.Recipients = {"x@y", "z@w"};
    entry.QueuedAt = 1797570062;
    entry.NextTry = 1797570062;
    entry.LastReason = "550 no\r\n100% sure";
    // Eight bytes, matching the size line below. The line with a single dot is stored as it is,
    // without the doubling that SMTP does on the wire.
    const std::string bytes = "A\r\n\r\n.\r\n";
    const TOutboxEntry added = Add(bytes, entry);
    // Flags that are off and empty DSN values have no line, while an empty config or from still
    // does. CR, LF and the percent sign become %0D, %0A and %25, so a value cannot break out of
    // its line. The blank line ends the header and the message follows unescaped.
    EXPECT_EQ(FileText(Path(added.Id)),
              "ravenpost-outbox 1\n"
              "account: a\n"
              "config: \n"
              "from: \n"
              "to: x@y\n"
              "to: z@w\n"
              "queued: 1797570062\n"
              "attempts: 0\n"
              "next-try: 1797570062\n"
              "last-reason: 550 no%0D%0A100%25 sure\n"
              "size: 8\n"
              "\n" +
                  bytes);
}

TEST_F(OutboxTest, MessageBytesComeBackExactlyInAnyChunks) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    const std::string cases[] = {
        "", std::string("\0\0\r\n\0", 5), "lone LF\nlone CR\rCR LF\r\n.\r\n\n\n",
        test::RandomBytes(rng, 300 * 1024 + 17),  // over the read-ahead and the write blocks
    };
    for (const std::string& bytes : cases) {
        const TOutboxEntry added = Add(bytes);
        std::string error;
        const auto lock = outbox.Lock(added.Id, false, error);
        ASSERT_NE(lock, nullptr) << error;
        TMessageSource& message = lock->Message();
        EXPECT_EQ(message.Size(), static_cast<std::int64_t>(bytes.size()));
        // The sizes run from a single byte to 1 MiB, which is more than the largest case of 307217
        // bytes and so asks for the whole message at once.
        for (const std::size_t chunk :
             {std::size_t{1}, std::size_t{7}, std::size_t{65536}, std::size_t{1} << 20}) {
            // The same lock serves all the chunk sizes, and the round before has read the message
            // to its end.
            ASSERT_TRUE(message.Rewind());
            EXPECT_EQ(ReadAll(message, chunk), bytes) << "chunk " << chunk;
            EXPECT_EQ(message.Error(), "");
        }
    }
}

TEST_F(OutboxTest, IdsSortByQueueTimeAndListIsOldestFirst) {
    TOutboxEntry entry = SampleEntry();
    std::vector<std::string> ids;
    // Out of order on purpose, with the first and third alike: the list must give the second, then
    // those two, then the fourth.
    for (const std::int64_t queued : {1797570062, 1797560000, 1797570062, 1797580000}) {
        entry.QueuedAt = queued;
        ids.push_back(Add("x\r\n", entry).Id);
    }
    EXPECT_NE(ids[0], ids[2]);  // the same second
    const auto listed = List();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].Id, ids[1]);
    EXPECT_EQ(listed[3].Id, ids[3]);
    // Two entries share a queue time, so the test does not say which of them comes first, only
    // that ids rise strictly through the list.
    for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_LT(listed[i - 1].Id, listed[i].Id);

    // Without a queue time the message is queued now.
    TOutboxEntry now = SampleEntry();
    now.QueuedAt = 0;
    EXPECT_NEAR(Add("x\r\n", now).QueuedAt, std::time(nullptr), 5);
}

TEST_F(OutboxTest, FilesAndFoldersAreTheOwnersOnly) {
    // Whatever the process's mask lets through.
    const mode_t mask = ::umask(0);
    // The fixture's own outbox was created under the old mask, so the modes have to be checked on
    // a new one.
    TOutbox other(dir.path() + "/other/outbox");
    std::string error;
    // Results are kept and asserted only after the mask is back, because a failing ASSERT returns
    // at once and would leave the whole process with mask 0.
    const bool opened = other.Open(error);
    TBytes source("x\r\n");
    TOutboxEntry entry = SampleEntry();
    const bool added = opened && other.Add(entry, source, error);
    ::umask(mask);
    ASSERT_TRUE(added) << error;
    for (const std::string sub : {"", "/tmp", "/failed"}) {
        EXPECT_EQ(fs::status(other.Folder() + sub).permissions(), fs::perms::owner_all) << sub;
    }
    EXPECT_EQ(fs::status(other.Folder() + "/" + entry.Id).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(OutboxTest, OpenSaysWhichFolderItCannotCreate) {
    // A plain file where a parent folder is needed makes the creation fail for any user, root
    // included.
    const std::string file = dir.Write("plain", "text");
    TOutbox broken(file + "/outbox");
    std::string error;
    EXPECT_FALSE(broken.Open(error));
    EXPECT_EQ(error, "cannot create the outbox folder " + file + "/outbox: Not a directory");
}

// Each step of Add that can fail on a real disk.
struct AddFault {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. The expected
    // text is held separately in reason.
    void (*inject)(FileSystemApi& api);
    std::string reason;
};

TEST_F(OutboxTest, AddThatFailsLeavesNothingBehind) {
    const AddFault faults[] = {
        {"create",
         [](FileSystemApi& api) {
             api.createExclusive = [](const std::string&, TFileError& e) {
                 e.Text = std::strerror(EACCES);
                 return kNoFile;
             };
         },
         std::strerror(EACCES)},
        {"write", [](FileSystemApi& api) { api.write = &FullDisk; }, Enospc()},
        {"fsync",
         [](FileSystemApi& api) {
             api.syncFile = [](FileHandle, TFileError& e) {
                 e.Text = std::strerror(EIO);
                 return false;
             };
         },
         std::strerror(EIO)},
        {"rename",
         [](FileSystemApi& api) {
             api.rename = [](const std::string&, const std::string&, TFileError& e) {
                 e.Text = std::strerror(EXDEV);
                 return false;
             };
         },
         std::strerror(EXDEV)},
        {"folder fsync",
         [](FileSystemApi& api) {
             // The rename still works in this case, so the message may already have its final name
             // when the flush fails. The folder is expected to be empty of messages all the same.
             api.syncFolder = [](const std::string&, TFileError& e) {
                 e.Text = std::strerror(EIO);
                 return false;
             };
         },
         std::strerror(EIO)},
    };
    for (const AddFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        std::string error;
        TOutboxEntry entry = SampleEntry();
        // Made anew for each fault, since a source that was partly read by a failed Add would not
        // start from its first byte.
        TBytes source(std::string(600 * 1024, 'm'));
        {
            // The inner block puts the table back before the checks, so the faults do not pile up
            // from one round to the next.
            const FileApiRestore restore;
            fault.inject(fileSystemApi);
            EXPECT_FALSE(outbox.Add(entry, source, error));
        }
        EXPECT_EQ(error, "cannot write to the outbox " + folder + ": " + fault.reason);
        EXPECT_EQ(Names(folder), (std::vector<std::string>{"failed", "tmp"}));
        EXPECT_TRUE(Names(folder + "/tmp").empty());
        // The id stays empty on failure, so a caller does not hold an id for which no message
        // exists.
        EXPECT_EQ(entry.Id, "");
    }
    // The outbox works again once the disk does.
    Add("x\r\n");
    // One entry also shows that none of the five failed attempts left a message that List would
    // find.
    EXPECT_EQ(List().size(), 1u);
}

TEST_F(OutboxTest, AddRefusesWhatItCannotQueueWhole) {
    std::string error;
    TOutboxEntry entry = SampleEntry();
    // Gives 500 of its 1000 bytes and then reports the error. A reader that took the early end for
    // the real one would queue half a message.
    TBytes failing(std::string(1000, 'm'), "the attachment went away");
    EXPECT_FALSE(outbox.Add(entry, failing, error));
    EXPECT_EQ(error, "the message cannot be read: the attachment went away");

    TOutboxEntry nobody = SampleEntry();
    nobody.Envelope.Recipients.clear();
    TBytes source("x\r\n");
    EXPECT_FALSE(outbox.Add(nobody, source, error));
    EXPECT_EQ(error, "a message without recipients cannot go in the outbox");

    // Shows that the message that broke off half-way left no temporary file either.
    EXPECT_TRUE(Names(folder + "/tmp").empty());
    EXPECT_TRUE(List().empty());
}

TEST_F(OutboxTest, DamagedFilesAreProblemsNotEntries) {
    const TOutboxEntry good = Add("hello\r\n");
    // A good header up to the size line. Each case below adds its own size and blank line, or
    // leaves them out, so that one thing is wrong at a time.
    const std::string header =
        "ravenpost-outbox 1\naccount: a\nconfig: \nfrom: \nto: x@y\n"
        "queued: 1\nattempts: 0\nnext-try: 1\n";
    struct Damaged {
        const char* id;
        std::string text;
        std::string why;
    };
    // The numbers in the reasons are differences: size 10 with 5 bytes present lacks 5, and size 2
    // with 6 present has 4 too many. substr(19) drops the first line, which is 19 bytes with its
    // line end, to put another format number in its place.
    const Damaged files[] = {
        {"20261218-050102-00000000a1", header + "size: 10\n\nshort", "cut short: 5 bytes"},
        {"20261218-050102-00000000a2", header + "size: 2\n\nlonger", "4 bytes more"},
        {"20261218-050102-00000000a3", "ravenpost-outbox 2\n" + header.substr(19) + "size: 0\n\n",
         "not an outbox file"},
        {"20261218-050102-00000000a4", "", "not an outbox file"},
        {"20261218-050102-00000000a5", header + "size: 0\ncolour: red\n\n", "not understood"},
        {"20261218-050102-00000000a6", header + "size: 0\nlast-reason: %4\n\n", "garbled"},
        {"20261218-050102-00000000a7", header + "size: 0\nlast-reason: a\rb\n\n", "garbled"},
        {"20261218-050102-00000000a8", header + "size: -1\n\n", "not a number"},
        {"20261218-050102-00000000a9", header + "size: 0\nsize: 0\n\n", "twice"},
        {"20261218-050102-00000000aa", header + "size: 0\n8bitmime: no\n\n", "not yes"},
        {"20261218-050102-00000000ab", header, "does not end"},
        {"20261218-050102-00000000ac", header.substr(0, header.find("to:")) + "size: 0\n\n",
         "lacks a field"},
    };
    for (const Damaged& file : files) WriteFile(Path(file.id), file.text);
    // Not outbox names at all: passed over in silence, as is tmp/.
    WriteFile(Path("notes.txt"), "x");
    // This file is well formed and would be listed as an entry if it lay in the outbox folder
    // itself.
    WriteFile(Path("tmp/20261218-050102-00000000ff"), header + "size: 0\n\n");

    const auto listed = List();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].Id, good.Id);
    // Fatal, because the loop below uses the same index for both lists. An exact count also shows
    // that nothing was reported for notes.txt or the file in tmp.
    ASSERT_EQ(problems.size(), std::size(files));
    // Problems begin with the file's path and the ids in the table rise, so sorting brings each
    // problem to the index of its file.
    std::sort(problems.begin(), problems.end());
    for (std::size_t i = 0; i < std::size(files); ++i) {
        EXPECT_EQ(problems[i].rfind(Path(files[i].id) + ": ", 0), 0u) << problems[i];
        EXPECT_NE(problems[i].find(files[i].why), std::string::npos) << problems[i];

        // Nor can a damaged file be locked to be sent.
        std::string error;
        EXPECT_EQ(outbox.Lock(files[i].id, false, error), nullptr);
        EXPECT_EQ(error, problems[i]);
    }
}

TEST_F(OutboxTest, MessageCutShortAfterTheLockReadsShortWithAnError) {
    const std::string bytes(200 * 1024, 'q');
    const TOutboxEntry added = Add(bytes);
    std::string error;
    const auto lock = outbox.Lock(added.Id, false, error);
    ASSERT_NE(lock, nullptr) << error;
    // Resizing changes the file in place, so the lock's open file shrinks as well. The bytes go
    // from the end, which leaves the header whole and 203800 of 204800 message bytes.
    fs::resize_file(Path(added.Id), fs::file_size(Path(added.Id)) - 1000);
    for (const std::size_t chunk : {std::size_t{100}, std::size_t{1} << 20}) {
        // The shortage has to be reported again on a second reading, not just the first time it is
        // met.
        ASSERT_TRUE(lock->Message().Rewind());
        EXPECT_EQ(ReadAll(lock->Message(), chunk).size(), bytes.size() - 1000);
        EXPECT_EQ(lock->Message().Error(),
                  "the outbox file " + Path(added.Id) +
                      " is cut short: 1000 bytes of the message are missing");
    }
}

TEST_F(OutboxTest, OneLockPerMessage) {
    const TOutboxEntry added = Add("x\r\n");
    TOutbox second(folder);
    std::string error;
    auto first = outbox.Lock(added.Id, false, error);
    ASSERT_NE(first, nullptr) << error;
    // Another open of the file, through this outbox object or another: locked, no error.
    for (TOutbox* box : {&outbox, &second}) {
        // Set to something so that the test sees Lock clear it. A null lock with an empty error
        // means that someone else holds the message; any other failure comes with a text.
        error = "unset";
        EXPECT_EQ(box->Lock(added.Id, false, error), nullptr);
        EXPECT_EQ(error, "");
    }
    // A waiting message is not found among the failed ones.
    EXPECT_EQ(second.Lock(added.Id, true, error), nullptr);
    EXPECT_EQ(error, "no message " + added.Id + " in the outbox " + folder + " (failed)");

    // Destroying the lock object releases the message, and the other outbox object can then take
    // it.
    first.reset();
    auto again = second.Lock(added.Id, false, error);
    ASSERT_NE(again, nullptr) << error;
    ASSERT_TRUE(again->Remove(error)) << error;
    EXPECT_TRUE(List().empty());
    // Let go of the lock first, so that the failure that follows comes from the missing file and
    // not from a lock still held.
    again.reset();
    EXPECT_EQ(outbox.Lock(added.Id, false, error), nullptr);
    EXPECT_EQ(error, "no message " + added.Id + " in the outbox " + folder);
    EXPECT_EQ(outbox.Lock("../../etc/passwd", false, error), nullptr);
    EXPECT_NE(error, "");
}

// Set to make the next open of a file replace it (as another process's update would) between
// the open and the lock.
bool replaceNextOpen = false;

FileHandle OpenThenReplace(const std::string& path, TFileError& error) {
    // Calls the default table and not fileSystemApi, whose openRead is this very function during
    // the test. The file is opened before the swap, so the handle belongs to the old file while
    // the name already leads to the new one.
    const FileHandle file = DefaultFileSystemApi().openRead(path, error);
    if (replaceNextOpen) {
        // Cleared at once, so that only one open meets a replacement and a second try finds the
        // file unchanged.
        replaceNextOpen = false;
        // A copy and a rename give the name a different file with the same contents, which is why
        // the entry is still expected to match.
        fs::copy_file(path, path + ".new");
        fs::rename(path + ".new", path);
    }
    return file;
}

TEST_F(OutboxTest, LockOfAFileReplacedMeanwhileTakesTheNewFile) {
    const TOutboxEntry added = Add("x\r\n");
    std::string error;
    std::unique_ptr<TOutboxLock> lock;
    {
        const FileApiRestore restore;
        fileSystemApi.openRead = &OpenThenReplace;
        replaceNextOpen = true;
        lock = outbox.Lock(added.Id, false, error);
    }
    // Proves that the replacement did take place; otherwise the test would pass without trying
    // anything.
    EXPECT_FALSE(replaceNextOpen);
    ASSERT_NE(lock, nullptr) << error;
    ExpectSameFields(lock->Entry(), added);
    // What is locked is the file now at the name.
    EXPECT_EQ(outbox.Lock(added.Id, false, error), nullptr);
    // The empty error means locked, not missing. Had the first lock stayed on the old file, the
    // one now at the name would have been free to take.
    EXPECT_EQ(error, "");
}

TEST_F(OutboxTest, LockEndsWithAProcessThatIsKilled) {
    const TOutboxEntry added = Add("x\r\n");
    // The child reports over ready once it has tried for the lock. Nothing is ever written to
    // hold: it only keeps the child waiting.
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        TOutbox box(folder);
        std::string error;
        const auto lock = box.Lock(added.Id, false, error);
        const char answer = lock != nullptr ? 'L' : 'N';
        // The child leaves through _exit, so it does not run the test program's own clean-up a
        // second time.
        if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
        char never;
        // Blocks as long as the parent has its end of the pipe open. Should the parent die first,
        // read returns 0 and the child ends instead of staying behind.
        while (::read(hold[0], &never, 1) != 0) {
        }  // until killed
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char answer = 0;
    // Waiting for the byte makes sure the child has its lock before the parent tries. If the child
    // dies without an answer, read returns 0 and the test stops here.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'L');
    std::string error;
    EXPECT_EQ(outbox.Lock(added.Id, false, error), nullptr);
    ::kill(child, SIGKILL);
    int status = 0;
    // Only after waitpid is the child surely gone and its files closed, so the lock must not be
    // tried for before this.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    ::close(ready[0]);
    ::close(hold[1]);
    EXPECT_NE(outbox.Lock(added.Id, false, error), nullptr) << error;
}

TEST_F(OutboxTest, UpdateRewritesTheHeaderKeepsTheBytesAndTheLock) {
    std::mt19937 rng(11);
    const std::string bytes = test::RandomBytes(rng, 700 * 1024);
    const TOutboxEntry added = Add(bytes);
    TOutbox other(folder);
    std::string error;
    const auto lock = outbox.Lock(added.Id, false, error);
    ASSERT_NE(lock, nullptr) << error;

    TOutboxEntry changed = lock->Entry();
    changed.Attempts = 4;
    // 480 seconds is the retry delay for four attempts.
    changed.NextTry = added.NextTry + 480;
    changed.LastReason = "421 try later\r\n";
    changed.Size = 1;  // not the message's to change
    ASSERT_TRUE(lock->Update(changed, error)) << error;
    // Update is expected to ignore the 1 and keep the real size, so the expected entry gets it
    // back before the comparison.
    changed.Size = added.Size;
    ExpectSameFields(lock->Entry(), changed);
    auto listed = List(false);
    ASSERT_EQ(listed.size(), 1u);
    ExpectSameFields(listed[0], changed);
    EXPECT_TRUE(Names(folder + "/tmp").empty());
    ASSERT_TRUE(lock->Message().Rewind());
    EXPECT_EQ(ReadAll(lock->Message(), 65536), bytes);
    // Rewriting the header must not open a gap: another outbox object still finds the message
    // locked.
    EXPECT_EQ(other.Lock(added.Id, false, error), nullptr);
    EXPECT_EQ(error, "");

    // Failed for good: into failed/, still locked, the bytes the same.
    changed.Failed = true;
    changed.LastReason = "550 5.1.1 no such user";
    ASSERT_TRUE(lock->Update(changed, error)) << error;
    // Only the two subfolders are left, so the message was moved and not copied.
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"failed", "tmp"}));
    EXPECT_EQ(Names(folder + "/failed"), std::vector<std::string>{added.Id});
    EXPECT_EQ(fs::status(folder + "/failed/" + added.Id).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(List(false).empty());
    listed = List(true);
    ASSERT_EQ(listed.size(), 1u);
    ExpectSameFields(listed[0], changed);
    // Asks among the failed messages, where the file now is. Null with an empty error shows the
    // lock went along with it.
    EXPECT_EQ(other.Lock(added.Id, true, error), nullptr);
    EXPECT_EQ(error, "");
    ASSERT_TRUE(lock->Message().Rewind());
    EXPECT_EQ(ReadAll(lock->Message(), 4096), bytes);

    // Removed through the lock it kept.
    ASSERT_TRUE(lock->Remove(error)) << error;
    EXPECT_TRUE(List(true).empty());
}

TEST_F(OutboxTest, UpdateThatFailsLeavesTheEntryAsItWas) {
    const TOutboxEntry added = Add("x\r\n");
    std::string error;
    const auto lock = outbox.Lock(added.Id, false, error);
    ASSERT_NE(lock, nullptr) << error;
    TOutboxEntry changed = lock->Entry();
    changed.Attempts = 9;
    // Asks for a move to failed/ as well, so the failed write must stop that too and not only the
    // new header.
    changed.Failed = true;
    {
        const FileApiRestore restore;
        fileSystemApi.write = &FullDisk;
        EXPECT_FALSE(lock->Update(changed, error));
    }
    EXPECT_EQ(error, "cannot write to the outbox " + folder + ": " + Enospc());
    // The lock's own entry must not take on the changes either, or it would no longer agree with
    // the file.
    ExpectSameFields(lock->Entry(), added);
    const auto listed = List();
    ASSERT_EQ(listed.size(), 1u);
    ExpectSameFields(listed[0], added);
    EXPECT_TRUE(Names(folder + "/tmp").empty());
    EXPECT_TRUE(Names(folder + "/failed").empty());
    ASSERT_TRUE(lock->Message().Rewind());
    EXPECT_EQ(ReadAll(lock->Message(), 100), "x\r\n");
}

using test::CountingSyncFolder;
using test::failFolderSyncs;
using test::folderSyncs;

TEST_F(OutboxTest, RemoveUnsyncedLeavesTheFolderFlushToSyncFolder) {
    const TOutboxEntry first = Add("one\r\n");
    const TOutboxEntry second = Add("two\r\n");
    const FileApiRestore restore;
    fileSystemApi.syncFolder = &CountingSyncFolder;
    // The record and the switch are globals shared with other tests, so both are set to a known
    // state before use.
    folderSyncs.clear();
    failFolderSyncs = false;
    std::string error;
    {
        const auto lock = outbox.Lock(first.Id, false, error);
        ASSERT_NE(lock, nullptr) << error;
        ASSERT_TRUE(lock->RemoveUnsynced(error)) << error;
        EXPECT_TRUE(lock->RemoveUnsynced(error)) << error;  // gone is gone
        EXPECT_TRUE(folderSyncs.empty());
        // Gone at once for every reader, though not yet on disk.
        EXPECT_EQ(outbox.Lock(first.Id, false, error), nullptr);
        EXPECT_EQ(error, "no message " + first.Id + " in the outbox " + folder);
        // Asked for durably after all: the folder is flushed, once.
        failFolderSyncs = true;
        EXPECT_FALSE(lock->Remove(error));
        EXPECT_EQ(error, "cannot write to the outbox " + folder + ": " + std::strerror(EIO));
        failFolderSyncs = false;
        EXPECT_TRUE(lock->Remove(error)) << error;
        EXPECT_TRUE(lock->Remove(error)) << error;
    }
    // Three calls of Remove account for two flushes, and the two calls of RemoveUnsynced for none.
    // A Remove that failed can be repeated, but one that succeeded has nothing left to flush.
    EXPECT_EQ(folderSyncs, (std::vector<std::string>{folder, folder}));
    folderSyncs.clear();
    {
        const auto lock = outbox.Lock(second.Id, false, error);
        ASSERT_NE(lock, nullptr) << error;
        ASSERT_TRUE(lock->RemoveUnsynced(error)) << error;
    }
    EXPECT_TRUE(List().empty());
    // Letting go of the lock does not flush either, so the removal is sure to be on disk only
    // after SyncFolder.
    EXPECT_TRUE(folderSyncs.empty());
    EXPECT_TRUE(outbox.SyncFolder(error)) << error;
    EXPECT_EQ(folderSyncs, std::vector<std::string>{folder});
    failFolderSyncs = true;
    EXPECT_FALSE(outbox.SyncFolder(error));
    EXPECT_EQ(error, "cannot write to the outbox " + folder + ": " + std::strerror(EIO));
    // The guard puts back the file system table but not this switch, so it has to be reset by
    // hand.
    failFolderSyncs = false;
}

TEST_F(OutboxTest, CleanTemporaryRemovesOnlyOldFiles) {
    const std::string old = dir.Write("state/outbox/tmp/20261218-050102-0000000001", "half");
    const std::string fresh = dir.Write("state/outbox/tmp/20261218-050102-0000000002", "half");
    // Both files carry the same time in their names, so it is the modification time that sets them
    // apart: two hours ago against just now.
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(2));
    outbox.CleanTemporary();
    EXPECT_EQ(Names(folder + "/tmp"), std::vector<std::string>{"20261218-050102-0000000002"});
}

TEST(RetryDelaySecondsTest, DoublesFromAMinuteUpToAnHour) {
    // The delay is 60 seconds doubled for each attempt after the first: the sixth gives 1920, and
    // the seventh would give 3840 but is held at 3600. Zero and negative counts give no delay, and
    // very large ones must stay at the limit without overflowing.
    const std::pair<std::int32_t, std::int64_t> table[] = {
        {INT32_MIN, 0}, {-1, 0},   {0, 0},    {1, 60},   {2, 120},   {3, 240},    {4, 480},
        {5, 960},       {6, 1920}, {7, 3600}, {8, 3600}, {40, 3600}, {100, 3600}, {INT32_MAX, 3600},
    };
    for (const auto& [attempts, seconds] : table)
        EXPECT_EQ(RetryDelaySeconds(attempts), seconds) << attempts;
}

}  // namespace
}  // namespace ravenpost
