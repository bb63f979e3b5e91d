// A listener on [::1] at a port of the caller's choosing that accepts nothing and whose
// queue of waiting connections is full, so that a connect to it waits without an answer: a
// silent IPv6 address beside an answering IPv4 one at the same port. POSIX only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace ravenpost::test {

class SilentIpv6 {
public:
    // full() is false when the port is taken or the queue would not fill.
    explicit SilentIpv6(std::uint16_t port) {
        fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = ::in6addr_loopback;
        a.sin6_port = htons(port);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<::sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 0) != 0)
            return;
        for (int i = 0; i < 16 && !full_; ++i) {
            const int c = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            fillers_.push_back(c);
            if (::connect(c, reinterpret_cast<::sockaddr*>(&a), sizeof a) == 0) continue;
            ::pollfd p{c, POLLOUT, 0};
            full_ = ::poll(&p, 1, 200) == 0;  // this one waits: the queue is full
        }
    }
    ~SilentIpv6() {
        for (const int c : fillers_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    bool full() const { return full_; }

private:
    int fd_ = -1;
    bool full_ = false;
    std::vector<int> fillers_;
};

}  // namespace ravenpost::test
