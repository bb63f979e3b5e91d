// The base of the system's exceptions, with a class name for the report of an exception
// that nobody catches.
#pragma once

#include <exception>
#include <string>

namespace ravenpost {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const { return message_; }
    virtual const char* ClassName() const { return "Exception"; }

private:
    std::string message_;
};

}  // namespace ravenpost
