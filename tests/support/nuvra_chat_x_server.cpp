#include "nuvra_chat_x_server.h"

#include <QByteArray>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nuvra_chat::testing
{

namespace
{

// Generous: a server started beside a loaded test suite may take long.
constexpr int kStartDeadlineMs = 90'000;

} // namespace

PrivateXServer::~PrivateXServer()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
}

bool PrivateXServer::start(int width, int height)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty()) {
        m_error = QStringLiteral("Xvfb is not installed (scripts/bootstrap installs it)");
        return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("no pipe for the display number");
        return false;
    }
    const QByteArray path = program.toLocal8Bit();
    const QByteArray screen = QByteArray::number(width) + 'x' + QByteArray::number(height) + "x24";
    const QByteArray fd = QByteArray::number(fds[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        m_error = QStringLiteral("fork failed");
        return false;
    }
    if (pid == 0) {
        // A test that dies (a sanitizer's report ends it at once) takes its
        // server along: a server left behind keeps the test's output open,
        // and ctest waits on it for the whole time-out.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        // The write end stays open across exec: the server writes its
        // display number there once it takes connections.
        ::fcntl(fds[1], F_SETFD, 0);
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
        }
        ::execl(path.constData(), path.constData(), "-displayfd", fd.constData(), "-screen", "0", screen.constData(),
                "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    m_pid = pid;
    QByteArray number;
    for (;;) {
        pollfd wait{fds[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, kStartDeadlineMs);
        if (ready <= 0)
            break;
        char c = 0;
        const ssize_t got = ::read(fds[0], &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || c == '\n')
            break;
        number.append(c);
    }
    ::close(fds[0]);
    if (number.isEmpty()) {
        m_error = QStringLiteral("Xvfb did not report a display");
        return false;
    }
    m_display = QStringLiteral(":") + QString::fromLatin1(number);
    return true;
}

} // namespace nuvra_chat::testing
