// unix_connect_to against what can stand at a path: a listener of each
// socket type (what it sends arrives at the listener's side), nothing, a
// socket nobody serves, a regular file, a listener of the other type, a
// listener whose queue is full, paths at and past the address's limit. A
// failure names its step and errno, and leaves no descriptor open.
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "tests/support/named_cases.h"
#include "utils/unix_connect.h"
#include "utils/unix_listen.h"

namespace
{

// The descriptors this process has open.
int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

// A socket of `type` bound at `path`, listening unless it is a datagram one.
int bound_at(const std::string &path, int type)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path.copy(sa.sun_path, sizeof(sa.sun_path) - 1);
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
        return -1;
    if (type != SOCK_DGRAM && listen(fd, 4) != 0)
        return -1;
    return fd;
}

class UnixConnect : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/unix_connect.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/s";
    }
    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    int keep(int fd)
    {
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }

    std::string dir;
    std::string path;
    std::vector<int> fds;
};

// A listener of each type: the connected socket carries a message to it.
struct TypeCase {
    const char *label;
    int type;
};

class UnixConnectType : public UnixConnect, public ::testing::WithParamInterface<TypeCase>
{
};

TEST_P(UnixConnectType, ReachesTheListener)
{
    int type = GetParam().type;
    int listener = keep(bound_at(path, type));
    ASSERT_GE(listener, 0);
    UnixConnectStep step;
    int fd = keep(unix_connect_to(path.c_str(), type | SOCK_CLOEXEC, &step));
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(send(fd, "hello", 5, MSG_NOSIGNAL), 5);
    int peer = type == SOCK_DGRAM ? listener : keep(accept(listener, nullptr, nullptr));
    ASSERT_GE(peer, 0);
    char buf[16] = {};
    EXPECT_EQ(recv(peer, buf, sizeof(buf), 0), 5);
    EXPECT_STREQ(buf, "hello");
}

const TypeCase types[] = {
    {"stream", SOCK_STREAM},
    {"seqpacket", SOCK_SEQPACKET},
    {"datagram", SOCK_DGRAM},
};

INSTANTIATE_TEST_SUITE_P(Types, UnixConnectType, ::testing::ValuesIn(types), LabelName());

// What stands at the path, made by `plant`, and what the connect gives.
struct RefusalCase {
    const char *label;
    bool (*plant)(const std::string &path, std::vector<int> &keep);
    int type;
    UnixConnectStep step;
    int error;
};

class UnixConnectRefused : public UnixConnect, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(UnixConnectRefused, NamesTheStepAndLeavesNothingOpen)
{
    const RefusalCase &c = GetParam();
    ASSERT_TRUE(c.plant(path, fds));
    int before = open_fds();
    UnixConnectStep step =
        c.step == UNIX_CONNECT_SOCKET ? UNIX_CONNECT_CONNECT : UNIX_CONNECT_SOCKET;
    errno = 0;
    EXPECT_EQ(unix_connect_to(path.c_str(), c.type, &step), -1);
    EXPECT_EQ(errno, c.error) << strerror(errno);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(open_fds(), before);
}

bool plant_nothing(const std::string &, std::vector<int> &)
{
    return true;
}

bool plant_unserved(const std::string &path, std::vector<int> &)
{
    int fd = bound_at(path, SOCK_STREAM);
    close(fd);
    return fd >= 0; // the socket file stays, nobody behind it
}

bool plant_file(const std::string &path, std::vector<int> &)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    close(fd);
    return fd >= 0;
}

bool plant_stream_listener(const std::string &path, std::vector<int> &keep)
{
    int fd = bound_at(path, SOCK_STREAM);
    keep.push_back(fd);
    return fd >= 0;
}

// A listener with a queue of one that accepts nothing, the queue filled:
// a non-blocking connect is refused at once instead of waiting.
bool plant_full_queue(const std::string &path, std::vector<int> &keep)
{
    UnixListenStep failed;
    int listener = unix_listen_at(path.c_str(), 1, SOCK_CLOEXEC, UNIX_REPLACE_ANY, &failed);
    if (listener < 0)
        return false;
    keep.push_back(listener);
    for (int i = 0; i < 8; i++) {
        UnixConnectStep step;
        int fd = unix_connect_to(path.c_str(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, &step);
        if (fd < 0)
            return errno == EAGAIN;
        keep.push_back(fd);
    }
    return false;
}

const RefusalCase refusals[] = {
    {"nothing at the path", plant_nothing, SOCK_STREAM, UNIX_CONNECT_CONNECT, ENOENT},
    {"a socket nobody serves", plant_unserved, SOCK_STREAM, UNIX_CONNECT_CONNECT, ECONNREFUSED},
    {"a regular file", plant_file, SOCK_STREAM, UNIX_CONNECT_CONNECT, ECONNREFUSED},
    {"a listener of the other type", plant_stream_listener, SOCK_DGRAM, UNIX_CONNECT_CONNECT,
     EPROTOTYPE},
    {"a full queue", plant_full_queue, SOCK_STREAM | SOCK_NONBLOCK, UNIX_CONNECT_CONNECT, EAGAIN},
    {"no such socket type", plant_stream_listener, 0x7f, UNIX_CONNECT_SOCKET, EINVAL},
};

INSTANTIATE_TEST_SUITE_P(Refusals, UnixConnectRefused, ::testing::ValuesIn(refusals), LabelName());

// The longest path an address holds (its last byte the terminator), and
// one byte more, which no address holds.
TEST_F(UnixConnect, TakesTheLongestPathAndRefusesALongerOne)
{
    std::string longest =
        dir + "/" + std::string(sizeof(sockaddr_un::sun_path) - 2 - dir.size(), 'p');
    ASSERT_EQ(longest.size(), sizeof(sockaddr_un::sun_path) - 1);
    UnixListenStep failed;
    int listener =
        keep(unix_listen_at(longest.c_str(), 4, SOCK_CLOEXEC, UNIX_REPLACE_ANY, &failed));
    ASSERT_GE(listener, 0) << strerror(errno);
    UnixConnectStep step;
    int fd = keep(unix_connect_to(longest.c_str(), SOCK_STREAM | SOCK_CLOEXEC, &step));
    EXPECT_GE(fd, 0) << strerror(errno);
    EXPECT_GE(keep(accept(listener, nullptr, nullptr)), 0);
    std::string longer = longest + "q";
    int before = open_fds();
    errno = 0;
    EXPECT_EQ(unix_connect_to(longer.c_str(), SOCK_STREAM | SOCK_CLOEXEC, &step), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(step, UNIX_CONNECT_CONNECT);
    EXPECT_EQ(open_fds(), before);
    unlink(longest.c_str());
}

} // namespace
