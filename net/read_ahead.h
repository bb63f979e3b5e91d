// The bytes a socket has received and not yet handed out.
//
// Behaves as a byte string that readers take from the front. Taking from the front only moves
// a start position, so handing out many short lines from one received chunk does not copy
// the rest of the chunk again for every line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravenpost {

class ReadAheadBuffer {
public:
    ReadAheadBuffer() = default;
    ReadAheadBuffer(std::string bytes) : data_(std::move(bytes)) {}  // NOLINT: reads as a string

    ReadAheadBuffer& operator=(std::string bytes) {
        data_ = std::move(bytes);
        start_ = 0;
        return *this;
    }
    ReadAheadBuffer& operator=(std::string_view bytes) { return *this = std::string(bytes); }
    ReadAheadBuffer& operator=(const char* bytes) { return *this = std::string(bytes); }

    std::string_view view() const { return std::string_view(data_).substr(start_); }
    std::string str() const { return std::string(view()); }
    std::size_t size() const { return data_.size() - start_; }
    bool empty() const { return size() == 0; }
    void clear() {
        data_.clear();
        start_ = 0;
    }
    // Drops the first n bytes (all of them when n is larger).
    void consume(std::size_t n) {
        start_ += n < size() ? n : size();
        if (start_ == data_.size()) clear();
    }
    // Moves everything out and leaves the buffer empty.
    std::string take() {
        std::string out = start_ == 0 ? std::move(data_) : str();
        clear();
        return out;
    }
    // Replaces what is held with a copy of the bytes, reusing the storage already held.
    void assign(const char* bytes, std::size_t n) {
        // clear and append rather than assign: g++ 12 at -O3 takes assign's overlap check for
        // a possible overlapping copy and raises a false -Wrestrict.
        data_.clear();
        data_.append(bytes, n);
        start_ = 0;
    }

    friend bool operator==(const ReadAheadBuffer& a, std::string_view b) { return a.view() == b; }

private:
    std::string data_;
    std::size_t start_ = 0;
};

}  // namespace ravenpost
