// Which addresses a redirect may name as the server's direct address: private, loopback and
// link-local ones, each range checked at its edges, and never a name.

#include "connector/CorvanConnector.h"

#include <gtest/gtest.h>

namespace {

struct AddressCase {
    const char* host;
    // The expected verdict of isLocalAddress for this host, exactly as the text is written.
    bool local;
};

TEST(LanAddress, OnlyPrivateLoopbackAndLinkLocalAddressesCount) {
    const AddressCase cases[] = {
        {"10.0.0.1", true},
        {"10.255.255.255", true},
        {"9.255.255.255", false},
        {"11.0.0.1", false},
        {"172.16.0.1", true},
        {"172.31.255.254", true},
        {"172.15.255.255", false},
        {"172.32.0.1", false},
        {"192.168.1.5", true},
        {"192.169.0.1", false},
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"169.254.10.10", true},
        {"169.253.0.1", false},
        {"100.64.0.1", false},
        {"93.184.216.34", false},
        {"8.8.8.8", false},
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"::1", true},
        {"fc00::1", true},
        {"fdab:cdef::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"fbff::1", false},
        {"2001:db8::1", false},
        {"::ffff:10.0.0.1", false},
        {"::", false},
        {"localhost", false},
        {"files.corvan.test", false},
        {"10.0.0.1.evil.test", false},
        {"", false},
    };
    // EXPECT lets the loop go on after a mismatch, and the brackets keep the empty host visible in
    // the message.
    for (const auto& k : cases)
        EXPECT_EQ(Corvan::CorvanConnector::isLocalAddress(k.host), k.local) << "[" << k.host << "]";
}

} // namespace
