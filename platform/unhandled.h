// The report of an exception that nobody caught, as the platform gives it: the exception's
// class and message on standard error. The caller ends the process with the code returned.
#pragma once

#include <exception>

namespace ravenpost {

// The exit code of a program that an exception ended.
inline constexpr int kUnhandledExitCode = 1;

// Writes "Application Error" and a line naming the exception's class (ClassName() for the
// system's own exceptions, the run-time type otherwise) and its message; returns
// kUnhandledExitCode.
int ReportUnhandledException(const std::exception& error);
// The same for an exception that is no std::exception.
int ReportUnknownException();

}  // namespace ravenpost
