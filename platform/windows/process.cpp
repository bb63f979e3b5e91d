// Running a command line through cmd.exe on Windows. The command and everything it starts
// run in a job, so that the deadline ends all of them and the output pipe closes.
#include "platform/process.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/windows/system_text.h"

namespace ravenpost {

namespace {

// Closes the handle when the owner goes.
class THandle {
public:
    explicit THandle(HANDLE handle = nullptr) : handle_(handle) {}
    ~THandle() { Reset(); }
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    HANDLE Get() const { return handle_; }
    HANDLE* Out() { return &handle_; }
    void Reset() {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_;
};

std::wstring ShellPath() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(L"ComSpec", path, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(path, n) : std::wstring(L"cmd.exe");
}

}  // namespace

TCommandResult RunShellCommand(const std::string& command, std::size_t outputLimit,
                               std::int32_t deadlineMs) {
    TCommandResult result;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    THandle readEnd, writeEnd;
    if (!::CreatePipe(readEnd.Out(), writeEnd.Out(), &inheritable, 0)) {
        result.Error = "pipe: " + SystemErrorText(::GetLastError());
        return result;
    }
    ::SetHandleInformation(readEnd.Get(), HANDLE_FLAG_INHERIT, 0);
    THandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, OPEN_EXISTING, 0, nullptr));
    THandle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.Get() != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits,
                                  sizeof limits);
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.Get();
    startup.hStdOutput = writeEnd.Get();
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    // /d: no AutoRun commands; /s /c "...": the rest of the line is the command as written.
    std::wstring line = L"\"" + ShellPath() + L"\" /d /s /c \"" + WideText(command) + L"\"";
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                          CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr,
                                          &startup, &process);
    writeEnd.Reset();  // the child holds its own copy; ours would keep the pipe open forever
    if (!started) {
        result.Error = "cannot start the command shell: " + SystemErrorText(::GetLastError());
        return result;
    }
    THandle processHandle(process.hProcess), thread(process.hThread);
    if (job.Get() != nullptr) ::AssignProcessToJobObject(job.Get(), processHandle.Get());
    ::ResumeThread(thread.Get());
    result.Started = true;

    // A pipe has no wait with a deadline: a thread reads it to its end while this one waits.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::string output;
    std::thread reader([&] {
        char buffer[4096];
        DWORD n = 0;
        while (::ReadFile(readEnd.Get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
            const std::size_t room = outputLimit - output.size();
            output.append(buffer, n < room ? n : room);
        }
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        ended.notify_one();
    });
    bool killed = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (deadlineMs < 0) {
            ended.wait(lock, [&] { return done; });
        } else if (!ended.wait_for(lock, std::chrono::milliseconds(deadlineMs),
                                   [&] { return done; })) {
            killed = true;
        }
    }
    if (killed) {
        // Ending every process of the job closes their ends of the pipe, which ends the read.
        if (job.Get() == nullptr || !::TerminateJobObject(job.Get(), 1))
            ::TerminateProcess(processHandle.Get(), 1);
    }
    reader.join();
    result.Output = std::move(output);
    ::WaitForSingleObject(processHandle.Get(), INFINITE);
    result.Finished = !killed;
    DWORD status = 0;
    if (!killed && ::GetExitCodeProcess(processHandle.Get(), &status))
        result.ExitStatus = static_cast<std::int32_t>(status);
    return result;
}

}  // namespace ravenpost
