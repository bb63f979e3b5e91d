#include "net/host_resolver.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "net/hosts_file.h"

namespace ravenpost {

namespace {

using Clock = std::chrono::steady_clock;

// RFC 8305 section 3: how long an answer for one family waits for the other's.
constexpr auto kResolutionDelay = std::chrono::milliseconds(50);

struct TFamilyAnswer {
    bool Done = false;
    std::int32_t Error = 0;
    std::vector<TEndpoint> Endpoints;
};

// What the caller and the look-up threads share. A thread holds it by shared_ptr, so a look-up
// that outlives the call (a hanging name server) still writes into live memory.
struct TLookupState {
    std::mutex Mutex;
    std::condition_variable Changed;
    TFamilyAnswer V6, V4, Both;
};

TFamilyAnswer LookUp(const std::string& host, int family, decltype(SocketApi::getaddrinfo) find,
                     decltype(SocketApi::freeaddrinfo) release, std::uint16_t port) {
    TFamilyAnswer answer;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    answer.Error = find(host.c_str(), nullptr, &hints, &found);
    if (answer.Error == 0) {
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
            std::optional<TEndpoint> endpoint =
                FromSocketAddress(a->ai_addr, static_cast<int>(a->ai_addrlen));
            // The family asked for only: a system may add mapped or other answers.
            if (!endpoint || (family != AF_UNSPEC && SocketFamily(*endpoint) != family)) continue;
            endpoint->Port = port;
            if (std::find(answer.Endpoints.begin(), answer.Endpoints.end(), *endpoint) ==
                answer.Endpoints.end())
                answer.Endpoints.push_back(*endpoint);
        }
        if (found != nullptr) release(found);
        if (answer.Endpoints.empty()) answer.Error = WSANO_DATA;
    } else if (answer.Error < WSAHOST_NOT_FOUND || answer.Error > WSANO_DATA) {
        answer.Error = WSANO_RECOVERY;  // a system failure rather than an answer about the name
    }
    answer.Done = true;
    return answer;
}

// RFC 8305 section 4: alternate the families, IPv6 first.
std::vector<TEndpoint> Interleave(const std::vector<TEndpoint>& v6,
                                  const std::vector<TEndpoint>& v4) {
    std::vector<TEndpoint> order;
    for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
        if (i < v6.size()) order.push_back(v6[i]);
        if (i < v4.size()) order.push_back(v4[i]);
    }
    return order;
}

// The same for one list of both families, each in the order the system gave.
std::vector<TEndpoint> InterleaveFamilies(const std::vector<TEndpoint>& all) {
    std::vector<TEndpoint> v6, v4;
    for (const TEndpoint& e : all) (e.Family == TIpFamily::V6 ? v6 : v4).push_back(e);
    return Interleave(v6, v4);
}

std::optional<std::vector<TEndpoint>> FromHostsFile(const std::string& host, std::uint16_t port,
                                                    TIpFamily family) {
    const std::optional<std::string> hosts = LeadingHostsText();
    if (!hosts) return std::nullopt;
    return HostsFileAnswer(*hosts, host, port, family);
}

}  // namespace

TResolveResult ResolveHost(const std::string& host, std::uint16_t port, TIpFamily family,
                           std::int32_t timeoutMs) {
    TResolveResult result;
    if (std::optional<TEndpoint> literal = ParseIpLiteral(host, port)) {
        if (FamilyAllows(family, *literal))
            result.Endpoints.push_back(*literal);
        else
            result.Error = WSANO_DATA;
        return result;
    }
    // A name with a zero byte in it cannot be given to the system whole.
    if (host.empty() || host.find('\0') != std::string::npos) {
        result.Error = WSAHOST_NOT_FOUND;
        return result;
    }
    // Answered at once from the hosts file when the system would answer from it too: no
    // thread to start, no time to wait.
    if (std::optional<std::vector<TEndpoint>> known = FromHostsFile(host, port, family)) {
        result.Endpoints = std::move(*known);
        return result;
    }
    BindSocketApi();
    const auto find = socketApi.getaddrinfo;
    const auto release = socketApi.freeaddrinfo;
    auto state = std::make_shared<TLookupState>();
    const bool wantV6 = family != TIpFamily::V4;
    const bool wantV4 = family != TIpFamily::V6;
    auto start = [&](int family) {
        std::thread([state, host, family, find, release, port] {
            TFamilyAnswer answer = LookUp(host, family, find, release, port);
            std::lock_guard<std::mutex> lock(state->Mutex);
            (family == AF_INET6 ? state->V6 : family == AF_INET ? state->V4 : state->Both) =
                std::move(answer);
            state->Changed.notify_all();
        }).detach();
    };
    const auto begin = Clock::now();
    const bool limited = timeoutMs >= 0;
    const auto deadline = begin + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::unique_lock<std::mutex> lock(state->Mutex);
    if (wantV6 && wantV4) {
        // The system asks for both families at once and answers a name of the hosts file
        // without asking a name server for the family it lacks. Only when that answer is late
        // (a name server that drops one family's queries) does each family get a look-up of
        // its own, so that the one that answers is not held up (RFC 8305 section 3).
        lock.unlock();
        start(AF_UNSPEC);
        lock.lock();
        const auto until = limited ? std::min(deadline, begin + kResolutionDelay)
                                   : begin + kResolutionDelay;
        state->Changed.wait_until(lock, until, [&] { return state->Both.Done; });
        if (state->Both.Done) {
            result.Endpoints = InterleaveFamilies(state->Both.Endpoints);
            result.Error = result.Endpoints.empty() ? state->Both.Error : 0;
            return result;
        }
        lock.unlock();
    } else {
        lock.unlock();
    }
    if (wantV6) start(AF_INET6);
    if (wantV4) start(AF_INET);
    lock.lock();
    std::optional<Clock::time_point> firstAnswer;  // when one family first had addresses
    for (;;) {
        // The look-up of both families may still come first.
        if (state->Both.Done && !state->Both.Endpoints.empty()) {
            result.Endpoints = InterleaveFamilies(state->Both.Endpoints);
            return result;
        }
        const bool v6Done = !wantV6 || state->V6.Done;
        const bool v4Done = !wantV4 || state->V4.Done;
        if (v6Done && v4Done) break;
        const bool someFound = !state->V6.Endpoints.empty() || !state->V4.Endpoints.empty();
        if (someFound && !firstAnswer) firstAnswer = Clock::now();
        std::optional<Clock::time_point> until;
        if (limited) until = deadline;
        if (firstAnswer)
            until = until ? std::min(*until, *firstAnswer + kResolutionDelay)
                          : *firstAnswer + kResolutionDelay;
        if (!until) {
            state->Changed.wait(lock);
        } else if (state->Changed.wait_until(lock, *until) == std::cv_status::timeout &&
                   Clock::now() >= *until) {
            break;
        }
    }
    const TFamilyAnswer v6 = wantV6 ? state->V6 : TFamilyAnswer{};
    const TFamilyAnswer v4 = wantV4 ? state->V4 : TFamilyAnswer{};
    lock.unlock();

    result.Endpoints = Interleave(v6.Endpoints, v4.Endpoints);
    if (!result.Endpoints.empty()) return result;
    // Nothing found: a reason about the name itself first, then a look-up that ran out of
    // time, then "no address of the family".
    bool pending = false;
    result.Error = WSANO_DATA;
    for (const auto& [wanted, answer] : {std::pair{wantV6, &v6}, std::pair{wantV4, &v4}}) {
        if (!wanted) continue;
        if (!answer->Done) {
            pending = true;
        } else if (answer->Error != WSANO_DATA && result.Error == WSANO_DATA) {
            result.Error = answer->Error;
        }
    }
    if (result.Error == WSANO_DATA && pending) result.Error = WSAETIMEDOUT;
    return result;
}

}  // namespace ravenpost
