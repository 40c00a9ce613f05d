#pragma once

#include "nuvra_chat_listening_sockets.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>

namespace nuvra_chat::runner
{

// Fills the buffer from a secure random source; false when the source fails.
using SecureRandomSource = std::function<bool(std::span<std::byte>)>;

// The kernel's random source (getrandom).
bool kernelRandomBytes(std::span<std::byte> buffer);

// 32 random bytes as 43 characters of unpadded base64url that never begin
// with "-" (it is passed as a command-line argument). When `source` fails
// the bytes come from /dev/urandom; with no secure source at all the process
// ends rather than hand out a guessable token.
QString generateRuntimeToken(const SecureRandomSource &source);

// The HTTP status of a GET of `baseURL` + `path` on loopback, or none on any
// error or when nothing answered within the time limit. The "Authorization"
// header is sent only with a non-empty token.
std::optional<int> requestStatus(const QString &baseURL, const QString &path, const std::optional<QString> &token,
                                 std::chrono::milliseconds timeLimit);

struct SpawnResult {
    pid_t pid = -1;
    QString error; // empty on success
};

// Starts `program` with `arguments` in a process group of its own. It
// inherits only standard input and, when `logPath` opens, standard output and
// standard error appended to that file (else the runner's own).
SpawnResult spawnDetached(const QString &program, const QStringList &arguments, const QString &logPath);

} // namespace nuvra_chat::runner
