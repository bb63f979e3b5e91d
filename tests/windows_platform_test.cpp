// What the Windows platform files do beyond their shared contracts: ws2_32's own error
// numbers through the table, cmd.exe for shell commands and its job ended at the deadline,
// bytes read from files untranslated, the zone's offsets, an outbox message updated while its
// file is held open.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "app/config.h"
#include "net/tcp_block_socket.h"
#include "outbox/outbox.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/input_file.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "platform/socket_api.h"
#include "smtp/message_sources.h"

namespace ravenpost {
namespace {

TEST(WindowsSockets, StartUpAndTheSystemsErrorNumbers) {
    BindSocketApi();
    // A library loaded with the program may have started ws2_32 already (wine's secur32
    // does): its start-ups are taken back for the check and given back after it.
    int othersStartUps = 0;
    while (othersStartUps < 16 && socketApi.WSACleanup() == 0) ++othersStartUps;
    EXPECT_EQ(socketApi.WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(socketApi.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), INVALID_SOCKET)
        << "no socket before the start-up";
    EXPECT_EQ(socketApi.WSAGetLastError(), WSANOTINITIALISED);
    for (WSADATA data{}; othersStartUps > 0; --othersStartUps)
        ASSERT_EQ(socketApi.WSAStartup(0x0202, &data), 0);

    TTCPBlockSocket sock;  // starts the library
    EXPECT_EQ(sock.WsaInfo.wVersion, 0x0101);
    EXPECT_EQ(socketApi.closesocket(INVALID_SOCKET), SOCKET_ERROR);
    EXPECT_EQ(socketApi.WSAGetLastError(), WSAENOTSOCK);
}

TEST(WindowsSockets, RefusedConnectAndNameLookups) {
    TTCPBlockSocket listener;
    listener.OpenSocket();
    // A port that was bound and closed again refuses connections.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = (socketApi.htonl)(INADDR_LOOPBACK);
    ASSERT_EQ(socketApi.bind(listener.Handle, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    int length = sizeof a;
    ASSERT_EQ(socketApi.getsockname(listener.Handle, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const std::string port = std::to_string((socketApi.ntohs)(a.sin_port));
    listener.DropSocket();

    TTCPBlockSocket sock;
    sock.OpenSocket();
    sock.ConnectTo("127.0.0.1", port);
    EXPECT_EQ(sock.LastErrorCode, WSAECONNREFUSED);
    EXPECT_EQ(sock.ResolveFirst("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ((socketApi.ntohs)(sock.ResolveService("smtp")), 25);
    EXPECT_EQ((socketApi.ntohs)(sock.ResolveService("587")), 587);
}

TEST(WindowsSockets, TimedReadGivesTimedOut) {
    // A listener whose connection is never written to: the read waits its time and gives up.
    TTCPBlockSocket listener;
    listener.OpenSocket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = (socketApi.htonl)(INADDR_LOOPBACK);
    ASSERT_EQ(socketApi.bind(listener.Handle, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(socketApi.listen(listener.Handle, 1), 0);
    int length = sizeof a;
    ASSERT_EQ(socketApi.getsockname(listener.Handle, reinterpret_cast<sockaddr*>(&a), &length), 0);

    TTCPBlockSocket sock;
    sock.OpenSocket();
    sock.ConnectTo("127.0.0.1", std::to_string((socketApi.ntohs)(a.sin_port)));
    ASSERT_EQ(sock.LastErrorCode, 0);
    EXPECT_EQ(sock.ReadLine(100), "");
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
}

TEST(WindowsProcess, CommandsRunThroughCmd) {
    const TCommandResult r = RunShellCommand("echo secret& exit /b 3", 1024, 20000);
    EXPECT_TRUE(r.Started);
    EXPECT_TRUE(r.Finished);
    EXPECT_EQ(r.ExitStatus, 3);
    EXPECT_EQ(r.Output, "secret\r\n");

    const TCommandResult limited = RunShellCommand("echo 0123456789", 4, 20000);
    EXPECT_EQ(limited.Output, "0123");
}

TEST(WindowsProcess, DeadlineEndsTheCommand) {
    const std::uint32_t start = TickCount();
    // ping waits about a second between its echoes: far longer than the deadline.
    const TCommandResult r = RunShellCommand("ping -n 30 127.0.0.1 >NUL", 1024, 300);
    EXPECT_TRUE(r.Started);
    EXPECT_FALSE(r.Finished);
    EXPECT_EQ(r.ExitStatus, -1);
    EXPECT_LT(static_cast<std::int32_t>(TickCount() - start), 15000);
}

TEST(WindowsFiles, BytesAsTheyAreAndMissingFiles) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / "ravenpost-windows-files-test.txt";
    {
        std::ofstream out(path, std::ios::binary);
        out << "a\r\nb\nc\x1a" << std::string(1, '\0') << "d";
    }
    const TFileRead read = ReadWholeFile(path.string(), 1 << 20);
    EXPECT_TRUE(read.Found);
    EXPECT_TRUE(read.Read) << read.Error;
    EXPECT_EQ(read.Content, std::string("a\r\nb\nc\x1a", 7) + std::string(1, '\0') + "d");
    const TFileRead tooLong = ReadWholeFile(path.string(), 3);
    EXPECT_FALSE(tooLong.Read);
    EXPECT_EQ(tooLong.Error, "larger than 3 bytes");
    std::filesystem::remove(path);

    const TFileRead missing = ReadWholeFile(path.string(), 1 << 20);
    EXPECT_FALSE(missing.Found);
    EXPECT_FALSE(missing.Read);
    EXPECT_FALSE(missing.Error.empty());

    const TFileRead folder =
        ReadWholeFile(std::filesystem::temp_directory_path().string(), 1 << 20);
    EXPECT_TRUE(folder.Found);
    EXPECT_EQ(folder.Error, "is a directory");
}

TEST(WindowsFiles, FileNameOfPathTakesEverySeparator) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\mail\\report.pdf", "report.pdf"},
        {"C:report.pdf", "report.pdf"},
        {"dir/sub\\a.txt", "a.txt"},
        {"plain.txt", "plain.txt"},
        {"dir\\", ""},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(FileNameOfPath(path), name) << path;
}

// An attachment is streamed with no byte changed (no text mode); what cannot be read says why.
TEST(WindowsFiles, InputFileStreamsBytesAsTheyAre) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / "ravenpost-windows-input-test.bin";
    const std::string bytes = std::string("a\r\nb\nc\x1a", 7) + std::string(1, '\0') + "d";
    std::ofstream(path, std::ios::binary) << bytes;
    TInputFile file;
    ASSERT_TRUE(file.Open(path.string())) << file.Error();
    EXPECT_EQ(file.Size(), static_cast<std::int64_t>(bytes.size()));
    std::string got;
    char buffer[4];
    for (std::int64_t n; (n = file.Read(buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(got, bytes);
    file.Close();
    std::filesystem::remove(path);

    EXPECT_FALSE(file.Open(path.string()));
    EXPECT_EQ(file.Error(), "No such file or directory");
    EXPECT_FALSE(file.Open(std::filesystem::temp_directory_path().string()));
    EXPECT_EQ(file.Error(), "is a directory");
    EXPECT_EQ(file.Read(buffer, sizeof buffer), -1);
}

// Every open of an outbox file lets it be renamed over: an update replaces the file that its
// own lock holds open, and the lock (LockFileEx, past the end) still keeps others out.
TEST(WindowsOutbox, UpdateReplacesTheFileThatTheLockHoldsOpen) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "ravenpost-windows-outbox-test";
    std::filesystem::remove_all(folder);
    TOutbox outbox(folder.string());
    TOutbox other(folder.string());
    std::string error;
    ASSERT_TRUE(outbox.Open(error)) << error;
    const std::string bytes = std::string(100000, 'z') + "\r\n";
    TTextSource source(bytes);
    TOutboxEntry entry;
    entry.Envelope.Recipients = {"a@example.org"};
    ASSERT_TRUE(outbox.Add(entry, source, error)) << error;

    auto lock = outbox.Lock(entry.Id, false, error);
    ASSERT_NE(lock, nullptr) << error;
    EXPECT_EQ(other.Lock(entry.Id, false, error), nullptr);
    EXPECT_EQ(error, "");
    TOutboxEntry changed = lock->Entry();
    changed.Attempts = 1;
    ASSERT_TRUE(lock->Update(changed, error)) << error;
    EXPECT_EQ(other.Lock(entry.Id, false, error), nullptr);
    changed.Failed = true;
    ASSERT_TRUE(lock->Update(changed, error)) << error;
    EXPECT_EQ(other.Lock(entry.Id, true, error), nullptr);
    EXPECT_EQ(error, "");

    std::vector<std::string> problems;
    const auto listed = outbox.List(true, problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].Failed);
    EXPECT_EQ(listed[0].Attempts, 1);
    std::string read;
    while (lock->Message().Read(read, 65536) > 0) {
    }
    EXPECT_EQ(read, bytes);
    ASSERT_TRUE(lock->Remove(error)) << error;
    lock.reset();
    EXPECT_TRUE(outbox.List(true, problems).empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder / "failed"),
                            std::filesystem::directory_iterator()),
              0);
    std::filesystem::remove_all(folder);
}

// Without --config the accounts come from %APPDATA%\ravenpost\config, and only from there.
TEST(WindowsConfig, AccountsComeFromTheApplicationDataFolder) {
    const std::filesystem::path appData =
        std::filesystem::temp_directory_path() / "ravenpost-windows-appdata";
    std::filesystem::create_directories(appData / "ravenpost");
    std::ofstream(appData / "ravenpost" / "config", std::ios::binary)
        << "[work]\r\nhost = mail.example.test\r\n";
    // The C run-time's setter changes the process's environment too, which the program reads.
    const wchar_t* before = ::_wgetenv(L"APPDATA");
    const std::wstring saved = before != nullptr ? before : L"";
    ASSERT_EQ(::_wputenv_s(L"APPDATA", appData.wstring().c_str()), 0);

    const std::string expected = appData.string() + "\\ravenpost\\config";
    EXPECT_EQ(ConfigPlaces(), expected);
    TConfig config;
    std::string error;
    EXPECT_TRUE(LoadConfig("", config, error)) << error;
    EXPECT_EQ(config.File, expected);
    const TAccount* work = config.Find("work");
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->Host.value_or(""), "mail.example.test");

    std::filesystem::remove_all(appData);
    EXPECT_TRUE(LoadConfig("", config, error)) << error;
    EXPECT_EQ(config.File, "");
    ::_wputenv_s(L"APPDATA", saved.c_str());
}

TEST(WindowsTime, ZoneOffsetsAgreeWithTheClock) {
    TTimeZoneInformation now;
    const TimeZoneId id = GetTimeZoneInformation(now);
    TTimeZoneInformation at;
    EXPECT_EQ(GetTimeZoneInformationAt(std::time(nullptr), at), id);
    EXPECT_EQ(at.Bias, now.Bias);
    const TDateTime local = GetLocalTime();
    EXPECT_GE(local.Year, 2024);
    EXPECT_GE(local.Month, 1);
    EXPECT_LE(local.Month, 12);
}

}  // namespace
}  // namespace ravenpost
