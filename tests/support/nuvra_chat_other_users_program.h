#pragma once

// A program of another user of this machine, for the tests that show that
// nothing of the app's secrets reaches one that holds a loopback port.

#include "support/nuvra_chat_test_support.h"

#include <QByteArray>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace nuvra_chat::testing
{

// A program of another user ("nobody"): a child that becomes that user,
// listens on a loopback port (with SO_REUSEADDR, as a program taking a dead
// sidecar's or the backend's port would), answers whatever arrives with
// `answer`, as a program that passes for the service would, and tells the
// test each connection it took and each read that brought bytes. It takes
// one connection after another: once it has read a byte sent on a later
// connection, it has read whatever came before on every earlier one.
class OtherUsersProgram
{
public:
    // Only a test running as root can become another user.
    static bool possible() { return ::geteuid() == 0; }

    OtherUsersProgram(quint16 port, const QByteArray &answer)
    {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(m_report, O_CLOEXEC) != 0)
            return;
        m_child = ::fork();
        if (m_child == 0)
            serve(port, ready[1], m_report[1], answer); // never returns
        ::close(ready[1]);
        ::close(m_report[1]);
        ::fcntl(m_report[0], F_SETFL, O_NONBLOCK);
        pollfd waiting{ready[0], POLLIN, 0};
        m_listening =
            ::poll(&waiting, 1, defaultWaitMs) == 1 && ::read(ready[0], &m_port, sizeof m_port) == sizeof m_port;
        ::close(ready[0]);
    }
    ~OtherUsersProgram()
    {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
        ::close(m_report[0]);
    }

    bool isListening() const { return m_listening; }
    quint16 port() const { return m_port; }
    // What the program has told so far.
    int connections()
    {
        takeReports();
        return m_connections;
    }
    int readsWithBytes()
    {
        takeReports();
        return m_reads;
    }
    // Those on the connection it took `number`th (from 1).
    int readsWithBytesOn(int number)
    {
        takeReports();
        return number >= 1 && number <= int(m_readsPerConnection.size()) ? m_readsPerConnection[size_t(number - 1)] : 0;
    }

private:
    [[noreturn]] static void serve(quint16 port, int ready, int report, const QByteArray &answer)
    {
        // Only calls that are safe after a fork in a threaded process. The
        // parent's descriptors go first: a connection the parent resets
        // must not stay open here.
        const unsigned low = unsigned(std::min(ready, report));
        const unsigned high = unsigned(std::max(ready, report));
        ::close_range(3, low - 1, 0);
        ::close_range(low + 1, high - 1, 0);
        ::close_range(high + 1, ~0u, 0);
        constexpr uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int reuse = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            ::_exit(3);
        const quint16 bound = ntohs(address.sin_port);
        if (::write(ready, &bound, sizeof bound) != sizeof bound)
            ::_exit(4);
        for (;;) {
            const int connection = ::accept(fd, nullptr, nullptr);
            if (connection < 0)
                continue;
            (void)!::write(report, "c", 1);
            // Whatever arrives is answered at once, as a program that passes
            // for the sidecar would; the connection ends when the peer goes.
            char buffer[4096];
            for (;;) {
                pollfd readable{connection, POLLIN, 0};
                if (::poll(&readable, 1, defaultWaitMs) != 1)
                    break;
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                (void)!::write(report, "b", 1);
                (void)!::write(connection, answer.constData(), size_t(answer.size()));
            }
            ::close(connection);
        }
    }

    void takeReports()
    {
        char marks[256];
        ssize_t got = 0;
        while ((got = ::read(m_report[0], marks, sizeof marks)) > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                if (marks[i] == 'c') {
                    ++m_connections;
                    m_readsPerConnection.push_back(0);
                } else if (marks[i] == 'b') {
                    ++m_reads;
                    if (!m_readsPerConnection.empty())
                        ++m_readsPerConnection.back();
                }
            }
        }
    }

    int m_report[2] = {-1, -1};
    pid_t m_child = -1;
    bool m_listening = false;
    quint16 m_port = 0;
    int m_connections = 0;
    int m_reads = 0;
    std::vector<int> m_readsPerConnection;
};

} // namespace nuvra_chat::testing
