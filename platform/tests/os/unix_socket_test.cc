/*
 * Runs the Unix socket functions against real kernel sockets. Tests of addresses and credentials
 * listen on a path in a temporary directory, connect and accept; tests of messages, descriptors
 * and waiting start from an already connected pair. Results are checked from the far end: what was
 * received, which descriptors are open, or which status came back. Where one end could block the
 * other, a second process or thread plays the peer, or the wait is given a bound.
 */
#include "os/unix_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace hwsched::os {
namespace {

using std::chrono::milliseconds;

// A fresh directory, removed with what the test left in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = "/tmp/hwsched-os-XXXXXX";
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // setup ends the process.
        if (::mkdtemp(pattern.data()) == nullptr) abortWithMessage("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

    // A subdirectory so deep that the path of anything in it exceeds sun_path.
    std::string deepDirectory() const {
        // Four levels of a slash and 60 letters add 4 * 61 = 244 characters, well past the 108
        // bytes of sun_path on Linux. The result of mkdir is ignored, so a test can call this
        // twice and get the same path.
        std::string path = path_;
        for (int i = 0; i < 4; ++i) {
            path += "/" + std::string(60, 'a' + i);
            ::mkdir(path.c_str(), 0700);
        }
        return path;
    }

private:
    std::string path_;
};

// opendir holds a descriptor of its own while the directory is read, so the count is one too high.
// It is the same one each time, so two counts can still be compared.
size_t openDescriptorCount() {
    size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
    return count;
}

SocketPair connectedPair() {
    Result<SocketPair> pair = socketPair();
    if (!pair.ok()) abortWithMessage("socketpair failed");
    return pair.take();
}

binder_status_t sendBytes(int socket, const std::string& bytes, const int* fds = nullptr, size_t fdCount = 0) {
    // iov_base is not const because the same struct serves for reading; sending does not write
    // through it.
    iovec buffer{const_cast<char*>(bytes.data()), bytes.size()};
    return sendMessage(socket, &buffer, 1, fds, fdCount);
}

TEST(UnixSocket, ListensAndConnectsAtAPathLongerThanSunPath) {
    TempDir dir;
    const std::string path = dir.deepDirectory() + "/service.sock";
    // Guards the test itself: with a shorter path it would pass without reaching the long-path
    // case.
    ASSERT_GT(path.size(), 200u);

    Result<UniqueFd> listener = listenUnix(path);
    ASSERT_TRUE(listener.ok()) << listener.status();
    Result<UniqueFd> client = connectUnix(path);
    ASSERT_TRUE(client.ok()) << client.status();
    // The kernel completes the connect as soon as the connection is queued at the listener, so one
    // thread can connect first and accept afterwards.
    Result<UniqueFd> server = acceptUnix(listener->get());
    ASSERT_TRUE(server.ok()) << server.status();

    ASSERT_EQ(sendBytes(client->get(), "ping"), STATUS_OK);
    char buffer[8];
    Result<size_t> received = receiveMessage(server->get(), buffer, sizeof(buffer), nullptr);
    ASSERT_TRUE(received.ok());
    EXPECT_EQ(std::string(buffer, *received), "ping");
}

TEST(UnixSocket, SocketFileIsOwnerOnlyWhateverTheUmask) {
    TempDir dir;
    // With a mask of 0 nothing is stripped from the mode, so 0600 has to come from listenUnix
    // itself. The mask belongs to the process and is put back before any ASSERT can leave the
    // test.
    const mode_t previous = ::umask(0);
    Result<UniqueFd> shortPath = listenUnix(dir.path() + "/short.sock");
    Result<UniqueFd> longPath = listenUnix(dir.deepDirectory() + "/long.sock");
    ::umask(previous);
    ASSERT_TRUE(shortPath.ok() && longPath.ok());
    for (const std::string& path : {dir.path() + "/short.sock", dir.deepDirectory() + "/long.sock"}) {
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
}

TEST(UnixSocket, EverySocketIsCloseOnExec) {
    TempDir dir;
    Result<UniqueFd> listener = listenUnix(dir.path() + "/s");
    Result<UniqueFd> client = connectUnix(dir.path() + "/s");
    Result<UniqueFd> server = acceptUnix(listener->get());
    SocketPair pair = connectedPair();
    // Covers the listening, connecting and accepting ends and both halves of a pair, since each is
    // created in a different way.
    for (int fd : {listener->get(), client->get(), server->get(), pair.first.get(), pair.second.get()}) {
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
}

TEST(UnixSocket, BadAddressesFailWithTheirStatus) {
    TempDir dir;
    // Kept open for the whole test, so that listening on its path again finds the address in use.
    Result<UniqueFd> taken = listenUnix(dir.path() + "/taken");
    ASSERT_TRUE(taken.ok());
    {
        Result<UniqueFd> closed = listenUnix(dir.path() + "/closed");  // file stays, nobody listens
        ASSERT_TRUE(closed.ok());
    }
    const std::string deep = dir.deepDirectory();
    // The path with a NUL is built with its length, 8, because a string made from the literal
    // alone would stop at "/tmp/a". The listen flag picks which of the two functions gets the
    // path.
    struct Case {
        const char* what;
        std::string path;
        bool listen;
        binder_status_t expected;
    } cases[] = {
            {"empty path", "", true, STATUS_BAD_VALUE},
            {"path with a NUL", std::string("/tmp/a\0b", 8), false, STATUS_BAD_VALUE},
            {"last component too long", deep + "/" + std::string(100, 'x'), true, -ENAMETOOLONG},
            {"missing directory of a long path", deep + "/missing/s", true, -ENOENT},
            {"nothing at the path", dir.path() + "/absent", false, -ENOENT},
            {"nothing at a long path", deep + "/absent", false, -ENOENT},
            {"something already there", dir.path() + "/taken", true, -EADDRINUSE},
            {"nobody listening", dir.path() + "/closed", false, -ECONNREFUSED},
    };
    for (const Case& c : cases) {
        Result<UniqueFd> result = c.listen ? listenUnix(c.path) : connectUnix(c.path);
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.status(), c.expected) << c.what;
    }
    // O_PATH is enough for a descriptor that only marks the directory and is not read from.
    UniqueFd dirFd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The name must be a single real entry: empty, the directory itself, its parent and anything
    // with a slash are refused.
    for (const char* name : {"", ".", "..", "a/b"}) {
        EXPECT_EQ(listenUnixAt(dirFd.get(), name).status(), STATUS_BAD_VALUE) << name;
    }
}

TEST(UnixSocket, PeerCredentialsNameTheProcessAtTheOtherEnd) {
    TempDir dir;
    const std::string path = dir.path() + "/creds";
    Result<UniqueFd> listener = listenUnix(path);
    ASSERT_TRUE(listener.ok());

    // The listener exists before the fork, so the child's connect cannot come too early.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child reports what it sees of its server, then waits for EOF.
        Result<UniqueFd> socket = connectUnix(path);
        // The child leaves through _exit, which skips destructors; a normal return would run
        // TempDir's and delete the directory the parent is still using.
        if (!socket.ok()) ::_exit(1);
        Result<PeerCredentials> server = peerCredentials(socket->get());
        // From the child's side the peer is the process that listened, which is its parent.
        const bool sawParent = server.ok() && server->pid == ::getppid() && server->uid == ::geteuid();
        const char verdict = sawParent ? 'y' : 'n';
        if (::write(socket->get(), &verdict, 1) != 1) ::_exit(1);
        char byte;
        (void)!::read(socket->get(), &byte, 1);
        ::_exit(0);
    }
    Result<UniqueFd> server = acceptUnix(listener->get());
    ASSERT_TRUE(server.ok());
    Result<PeerCredentials> peer = peerCredentials(server->get());
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(peer->pid, child);
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->gid, ::getegid());

    // Bounded, so a child that hangs before it reports fails the test instead of stalling it.
    ASSERT_EQ(waitReadable(server->get(), milliseconds(10000)), STATUS_OK);
    char verdict = 0;
    ASSERT_EQ(::read(server->get(), &verdict, 1), 1);
    EXPECT_EQ(verdict, 'y');
    // Closing this end gives the child the end of file it is waiting for; without it waitpid would
    // block.
    server->reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(UnixSocket, GatheredBuffersArriveAsOneMessageInOrder) {
    SocketPair pair = connectedPair();
    // The empty string sits in the middle to show that a buffer of length zero neither ends the
    // message nor shifts what follows.
    std::string header = "HDR:", body = "body-bytes", empty, tail = ":END";
    iovec buffers[] = {{header.data(), header.size()},
                       {empty.data(), 0},
                       {body.data(), body.size()},
                       {tail.data(), tail.size()}};
    ASSERT_EQ(sendMessage(pair.first.get(), buffers, 4), STATUS_OK);
    char buffer[64];
    Result<size_t> received = receiveMessage(pair.second.get(), buffer, sizeof(buffer), nullptr);
    ASSERT_TRUE(received.ok());
    EXPECT_EQ(std::string(buffer, *received), "HDR:body-bytes:END");
}

TEST(UnixSocket, DescriptorsTravelWithTheMessageAndArriveCloseOnExec) {
    SocketPair pair = connectedPair();
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    // The same descriptor is listed twice and must arrive as two separate descriptors, each with
    // its own owner.
    const int sent[] = {writeEnd.get(), writeEnd.get()};
    ASSERT_EQ(sendBytes(pair.first.get(), "x", sent, 2), STATUS_OK);
    // With the local copy closed, the pipe can be written only through what was received.
    writeEnd.reset();

    std::vector<UniqueFd> fds;
    char byte;
    Result<size_t> received = receiveMessage(pair.second.get(), &byte, 1, &fds);
    ASSERT_TRUE(received.ok()) << received.status();
    ASSERT_EQ(fds.size(), 2u);
    for (const UniqueFd& fd : fds) {
        EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    }
    // Writing to a received descriptor and reading from the original pipe shows that it refers to
    // the same open pipe and is not just some valid number.
    ASSERT_EQ(::write(fds[1].get(), "z", 1), 1);
    char through = 0;
    ASSERT_EQ(::read(readEnd.get(), &through, 1), 1);
    EXPECT_EQ(through, 'z');
}

TEST(UnixSocket, TooManyDescriptorsAreRefusedBeforeAnythingIsSent) {
    SocketPair pair = connectedPair();
    // One descriptor repeated will do, as it is the count that goes over the limit, by one.
    std::vector<int> fds(kMaxFdsPerMessage + 1, pair.first.get());
    EXPECT_EQ(sendBytes(pair.first.get(), "x", fds.data(), fds.size()), STATUS_BAD_VALUE);
    // A single descriptor is within the limit, but there are no bytes for it to travel with.
    EXPECT_EQ(sendBytes(pair.first.get(), "", fds.data(), 1), STATUS_BAD_VALUE);
    // A wait of zero just looks: a timeout means that neither refused call left anything in the
    // socket.
    EXPECT_EQ(waitReadable(pair.second.get(), milliseconds(0)), STATUS_TIMED_OUT);
}

TEST(UnixSocket, ReceivedDescriptorsThatCannotBeAcceptedAreAllClosed) {
    // A peer need not use sendMessage: send more than the limit by hand.
    const auto rawSend = [](int socket, size_t fdCount) {
        std::vector<int> fds(fdCount, socket);
        // CMSG_SPACE includes the padding after the data and sizes the buffer; cmsg_len below
        // takes CMSG_LEN, which leaves the padding out.
        std::vector<char> control(CMSG_SPACE(sizeof(int) * fdCount));
        char byte = 'x';
        iovec buffer{&byte, 1};
        msghdr message{};
        message.msg_iov = &buffer;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fdCount);
        return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
    };
    struct Case {
        const char* what;
        size_t fdCount;
        bool acceptFds;
        binder_status_t expected;
    } cases[] = {
            {"more than the limit (truncated control data)", kMaxFdsPerMessage + 4, true, -EMSGSIZE},
            {"descriptors where none are taken", 2, false, STATUS_FDS_NOT_ALLOWED},
    };
    for (const Case& c : cases) {
        SocketPair pair = connectedPair();
        ASSERT_TRUE(rawSend(pair.first.get(), c.fdCount)) << c.what;
        // Counted after the send: descriptors in flight are not in this process's table, so any
        // rise after the receive is a descriptor that was delivered and not closed.
        const size_t before = openDescriptorCount();
        std::vector<UniqueFd> fds;
        char byte;
        Result<size_t> received = receiveMessage(pair.second.get(), &byte, 1, c.acceptFds ? &fds : nullptr);
        EXPECT_EQ(received.status(), c.expected) << c.what;
        // On failure the caller's vector stays empty, so the caller has nothing to clean up.
        EXPECT_TRUE(fds.empty()) << c.what;
        EXPECT_EQ(openDescriptorCount(), before) << c.what;
    }
}

TEST(UnixSocket, ClosedPeerReadsAsEndOfStreamAndFailsSendsWithoutSigpipe) {
    SocketPair pair = connectedPair();
    pair.second.reset();
    char byte;
    Result<size_t> received = receiveMessage(pair.first.get(), &byte, 1, nullptr);
    ASSERT_TRUE(received.ok());
    // A closed peer is a successful receive of 0 bytes and not an error, so callers must check the
    // size as well as the status.
    EXPECT_EQ(*received, 0u);
    // With SIGPIPE at its default this would kill the test process.
    EXPECT_EQ(sendBytes(pair.first.get(), "lost"), STATUS_DEAD_OBJECT);
}

TEST(UnixSocket, ShortSendsOnAFullSocketCarryTheWholeMessageInOrder) {
    SocketPair pair = connectedPair();
    // Non-blocking, so the kernel takes what fits and returns, and sendMessage has to carry on
    // from the middle of a buffer.
    ASSERT_EQ(::fcntl(pair.first.get(), F_SETFL, O_NONBLOCK), 0);
    const int small = 4096;
    ::setsockopt(pair.first.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

    std::vector<char> parts[3];
    size_t total = 0;
    for (size_t i = 0; i < 3; ++i) {
        // The sizes are 700001, 1400002 and 2100003 bytes, 4200006 in all, far more than the small
        // send buffer holds.
        parts[i].resize((i + 1) * 700001);
        // The value depends on the position and on the part: byte 2 of part 1 is 2 * 31 + 1 = 63,
        // while the same byte of part 0 is 62, so swapped parts do not compare equal.
        for (size_t j = 0; j < parts[i].size(); ++j) parts[i][j] = static_cast<char>((j * 31 + i) & 0xff);
        total += parts[i].size();
    }
    std::vector<char> got;
    // Has to drain while the main thread sends, or the socket would stay full until the send timed
    // out. got belongs to this thread until the join.
    std::thread reader([&] {
        std::vector<char> chunk(65536);
        while (got.size() < total) {
            Result<size_t> n = receiveMessage(pair.second.get(), chunk.data(), chunk.size(), nullptr);
            if (!n.ok() || *n == 0) return;
            got.insert(got.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    });
    iovec buffers[3];
    for (size_t i = 0; i < 3; ++i) buffers[i] = {parts[i].data(), parts[i].size()};
    const binder_status_t status = sendMessage(pair.first.get(), buffers, 3, nullptr, 0, milliseconds(30000));
    // Joined before the ASSERT, because leaving the test with a joinable thread would terminate
    // the process.
    reader.join();
    ASSERT_EQ(status, STATUS_OK);
    std::vector<char> expected;
    for (const auto& part : parts) expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_TRUE(got == expected);
}

TEST(UnixSocket, SendThatFindsNoRoomEndsAtItsTimeout) {
    SocketPair pair = connectedPair();
    ASSERT_EQ(::fcntl(pair.first.get(), F_SETFL, O_NONBLOCK), 0);
    // 8 << 20 is 8 MiB. Nobody reads the other end, so the send gets stuck once the socket buffer
    // is full.
    std::vector<char> big(8 << 20);
    iovec buffer{big.data(), big.size()};
    EXPECT_EQ(sendMessage(pair.first.get(), &buffer, 1, nullptr, 0, milliseconds(20)), STATUS_TIMED_OUT);
}

TEST(UnixSocket, WaitReadableEndsOnDataOnHangupOrAtItsBound) {
    SocketPair pair = connectedPair();
    EXPECT_EQ(waitReadable(pair.second.get(), milliseconds(0)), STATUS_TIMED_OUT);
    EXPECT_EQ(waitReadable(pair.second.get(), milliseconds(20)), STATUS_TIMED_OUT);
    ASSERT_EQ(sendBytes(pair.first.get(), "d"), STATUS_OK);
    EXPECT_EQ(waitReadable(pair.second.get(), kWaitForever), STATUS_OK);

    SocketPair hungUp = connectedPair();
    hungUp.first.reset();
    // A hangup counts as readable, so a waiter wakes up and learns of the end from its next
    // receive instead of waiting forever.
    EXPECT_EQ(waitReadable(hungUp.second.get(), kWaitForever), STATUS_OK);

    // Released first, so that the holder does not close the number again after the test has closed
    // it by hand.
    const int closed = hungUp.second.release();
    ::close(closed);
    EXPECT_EQ(waitReadable(closed, milliseconds(0)), -EBADF);
}

}  // namespace
}  // namespace hwsched::os
