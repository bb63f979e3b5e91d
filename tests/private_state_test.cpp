// Every test process gets a state folder of its own, so that no test (nor a program it runs)
// puts messages into the outbox of the user who runs the tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class PrivateState : public testing::Environment {
public:
    PrivateState() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ravenpost-state-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            folder_ = pattern;
            ::setenv("XDG_STATE_HOME", folder_.c_str(), 1);
        }
    }
    void TearDown() override {
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::string folder_;
};

// Set up before main runs, so that it is in place before any test starts.
[[maybe_unused]] testing::Environment* const kPrivateState =
    testing::AddGlobalTestEnvironment(new PrivateState);

}  // namespace
