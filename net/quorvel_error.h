// The socket layer's exception.
#pragma once

#include <cstdint>
#include <string>

#include "platform/exception.h"

namespace ravenpost {

class EQuorvelError : public Exception {
public:
    EQuorvelError(const std::string& message, std::int32_t code, std::string text)
        : Exception(message), SocketErrorCode(code), SocketErrorText(std::move(text)) {}
    const char* ClassName() const override { return "EQuorvelError"; }

    // The LastErrorCode that caused the exception; 0 when the socket library could not be bound.
    std::int32_t SocketErrorCode;
    // GetErrorDesc of that code; for the binding failure the same text as the message.
    std::string SocketErrorText;
};

}  // namespace ravenpost
