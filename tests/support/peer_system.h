// The system calls under the tests' loopback peers (tests/support/peer.h), on the system's
// own socket calls rather than the code under test. One form per system, chosen by CMake
// (tests/support/posix, tests/support/windows); this header includes no system header, so
// that the tests can include it beside platform/socket_api.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ravenpost::test::peer_system {

using Handle = std::intptr_t;
inline constexpr Handle kNone = -1;

// A TCP socket on 127.0.0.1 and a port the system picks (stored in port), listening with
// the backlog; kNone when that failed.
Handle Listen(int backlog, std::uint16_t& port);
// The same on ::1; kNone also when the machine has no IPv6 loopback.
Handle Listen6(int backlog, std::uint16_t& port);
// Makes the socket's receive buffer about bytes large; on a listener, before a connection
// comes, its connections then take in that little before their senders must wait.
void SetReceiveBuffer(Handle handle, int bytes);
// The next connection, with Nagle's delay off; kNone on failure.
Handle Accept(Handle listener);
// Starts a non-blocking connect to 127.0.0.1:port: 1 connected, 0 under way, -1 failed
// (handle is then kNone or a socket to close).
int StartConnect(std::uint16_t port, Handle& handle);
// Waits at most timeoutMs for the socket to be readable (or writable): >0 it is, 0 time-out,
// <0 error. An interruption waits again.
int WaitReadable(Handle handle, int timeoutMs);
int WaitWritable(Handle handle, int timeoutMs);
// One send or receive; the count, 0 at the end (receive), -1 on error. An interruption is
// retried and a broken connection raises no signal.
long Send(Handle handle, const char* bytes, std::size_t length);
long Receive(Handle handle, char* bytes, std::size_t length);
// The bytes queued for reading on any socket (the code under test's too); -1 on error.
long Queued(Handle handle);
void ShutdownWrite(Handle handle);
void ShutdownBoth(Handle handle);
void Close(Handle handle);

}  // namespace ravenpost::test::peer_system
