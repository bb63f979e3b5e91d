// Our socket header leaves the system's byte-order macros alone: this file includes the system
// headers first, as a consumer's code may, and its own htons calls must still work (socket_api_test
// includes them the other way round). At -O2 glibc makes htons and its kin macros.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/socket_api.h"

#include <gtest/gtest.h>

namespace ravenpost {
namespace {

#if defined(__OPTIMIZE__) && defined(__GLIBC__)
#ifndef htons
#error "the system's htons macro is gone after our header"
#endif
#endif

TEST(HeaderMacros, SystemByteOrderCallsAndTableEntriesBothWork) {
    BindSocketApi();
    EXPECT_EQ(htons(0x1234), (socketApi.htons)(0x1234));
    EXPECT_EQ(ntohs(htons(0x1234)), 0x1234);
    EXPECT_EQ(htonl(0x01020304u), (socketApi.htonl)(0x01020304u));
    EXPECT_EQ((socketApi.ntohl)(htonl(0x01020304u)), 0x01020304u);
}

}  // namespace
}  // namespace ravenpost
