// A test's own channel peer reads everything the other end wrote before it
// closed, also when that end left packets of ours unread.
#include "tests/support/channel_peer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{

TEST(PeerRecv, ReadsThePacketsQueuedBehindAResetThenTheEnd)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    for (const char *p : {"hello", "bye", "last"})
        ASSERT_EQ(send(sv[0], p, strlen(p), 0), static_cast<ssize_t>(strlen(p)));
    // Unread by sv[0] when it closes: the close is then a reset.
    ASSERT_EQ(send(sv[1], "answer", 6, 0), 6);
    close(sv[0]);

    char buf[64];
    for (const char *p : {"hello", "bye", "last"}) {
        ssize_t n = peer_recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
        ASSERT_GT(n, 0) << "lost \"" << p << "\": errno " << errno;
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), p);
    }
    EXPECT_EQ(peer_recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT), 0) << "errno " << errno;
    close(sv[1]);
}

TEST(PeerRecv, ResetWithNothingQueuedIsTheEnd)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    ASSERT_EQ(send(sv[1], "answer", 6, 0), 6);
    close(sv[0]);
    char buf[64];
    EXPECT_EQ(peer_recv(sv[1], buf, sizeof(buf), 0), 0) << "errno " << errno;
    close(sv[1]);
}

} // namespace
