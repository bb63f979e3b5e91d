/*
 * Formats an escaped exception as one line of class and message, shows it through MessageBoxExA
 * and returns the exit code without ending the process.
 */
#include "platform/unhandled.h"

#include <string>
#include <typeinfo>

#include "platform/exception.h"
#include "platform/message_box.h"

namespace ravenpost {

namespace {

int Report(const std::string& className, const std::string& message) {
    const std::string text = "Exception " + className + ": " + message;
    MessageBoxExA(nullptr, text.c_str(), "Application Error", MB_OK | MB_ICONERROR, 0);
    return kUnhandledExitCode;
}

}  // namespace

int ReportUnhandledException(const std::exception& error) {
    // A null result from the cast means the exception does not derive from Exception.
    if (const auto* own = dynamic_cast<const Exception*>(&error))
        return Report(own->ClassName(), own->Message());
    // The reference is polymorphic, so typeid gives the thrown type, spelled as the compiler
    // chooses.
    return Report(typeid(error).name(), error.what());
}

int ReportUnknownException() {
    return Report("(unknown)", "an exception of a type that is no std::exception");
}

}  // namespace ravenpost
