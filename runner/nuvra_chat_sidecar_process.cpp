#include "nuvra_chat_sidecar_process.h"

#include "nuvra_chat_listening_sockets.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>
#include <QtGlobal>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <unistd.h>

#include <system_error>
#include <vector>

extern char **environ;

namespace nuvra_chat::runner
{

namespace
{

constexpr std::size_t tokenBytes = 32;

bool urandomBytes(std::span<std::byte> buffer)
{
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += std::size_t(n);
    }
    ::close(fd);
    return filled == buffer.size();
}

// A header value may hold no control characters: a token carrying a line end
// would otherwise add headers of its own to the request.
bool isHeaderSafe(const QString &value)
{
    for (const QChar c : value) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions &) = delete;
    FileActions &operator=(const FileActions &) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes &) = delete;
    SpawnAttributes &operator=(const SpawnAttributes &) = delete;
};

} // namespace

bool kernelRandomBytes(std::span<std::byte> buffer)
{
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        filled += std::size_t(n);
    }
    return true;
}

QString generateRuntimeToken(const SecureRandomSource &source)
{
    QByteArray bytes(qsizetype(tokenBytes), Qt::Uninitialized);
    const std::span<std::byte> buffer(reinterpret_cast<std::byte *>(bytes.data()), tokenBytes);
    if (!(source && source(buffer)) && !urandomBytes(buffer))
        qFatal("Nuvra Chat runtime start failed: no secure random source");
    // The token is passed as the argument after "--api-token"; one that
    // begins with "-" (the first six bits 62) reads as the next flag to some
    // parsers. Clearing the top bit makes that first character "e" instead.
    if ((std::to_integer<unsigned>(buffer[0]) >> 2) == 62)
        buffer[0] &= std::byte{0x7f};
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<int> requestStatus(const QString &baseURL, const QString &path, const std::optional<QString> &token,
                                 std::chrono::milliseconds timeLimit)
{
    const QUrl url(baseURL + path, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || url.scheme() != QLatin1String("http"))
        return std::nullopt;
    const bool withToken = token && !token->isEmpty();
    if (withToken && !isHeaderSafe(*token))
        return std::nullopt;

    const QDeadlineTimer deadline(timeLimit);
    QTcpSocket socket;
    // Loopback only: a proxy taken from the environment must never see the token.
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(url.host(), quint16(url.port(80)));
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return std::nullopt;
    // The token goes only over a connection whose other end is this user's
    // (a look at the port before connecting could not tell who took the
    // connection), and never off this machine.
    if (withToken) {
        const ConnectionEnds ends{socket.localAddress(), socket.localPort(), socket.peerAddress(), socket.peerPort()};
        const PortOwner owner = ends.peer.isLoopback() ? connectionPeerOwner(ends) : PortOwner::None;
        if (owner != PortOwner::Self && owner != PortOwner::Unknown)
            return std::nullopt;
    }

    QByteArray request = "GET " + url.path(QUrl::FullyEncoded).toUtf8() +
                         " HTTP/1.1\r\nHost: " + url.authority(QUrl::FullyEncoded).toUtf8() + "\r\n";
    if (withToken)
        request += "Authorization: Bearer " + token->toUtf8() + "\r\n";
    request += "Connection: close\r\n\r\n";
    socket.write(request);

    // Only the status line matters.
    QByteArray received;
    while (!received.contains("\r\n") && received.size() < 4096) {
        if (deadline.hasExpired())
            return std::nullopt;
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(deadline.remainingTime())))
            break;
        received += socket.readAll();
    }
    socket.abort();
    static const QRegularExpression statusLine(QStringLiteral(R"(^HTTP/\d\.\d (\d{3})(?: |\r))"));
    const auto match = statusLine.match(QString::fromLatin1(received));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toInt();
}

SpawnResult spawnDetached(const QString &program, const QStringList &arguments, const QString &logPath)
{
    const QByteArray programBytes = program.toLocal8Bit();
    std::vector<QByteArray> argumentBytes{programBytes};
    for (const QString &argument : arguments)
        argumentBytes.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &bytes : argumentBytes)
        argv.push_back(bytes.data());
    argv.push_back(nullptr);

    FileActions files;
    const int logFd = ::open(logPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd >= 0) {
        posix_spawn_file_actions_adddup2(&files.actions, logFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&files.actions, logFd, STDERR_FILENO);
    }
    // Sockets, database files and pipes of the runner stay with the runner,
    // whether or not they were opened close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);

    SpawnAttributes attributes;
    sigset_t noSignals;
    sigemptyset(&noSignals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attributes.attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    // Its own process group: a Ctrl-C meant for the runner reaches the
    // sidecar only through the runner's quit.
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
    posix_spawnattr_setflags(&attributes.attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    const int status =
        posix_spawn(&pid, programBytes.constData(), &files.actions, &attributes.attributes, argv.data(), environ);
    if (logFd >= 0)
        ::close(logFd);
    if (status != 0)
        return SpawnResult{-1, QString::fromStdString(std::error_code(status, std::generic_category()).message())};
    return SpawnResult{pid, {}};
}

} // namespace nuvra_chat::runner
