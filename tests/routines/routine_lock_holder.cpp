// Holds the routine pass lock like another process's pass: takes it, says
// "locked" and keeps it until its input closes.

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    // The same advisory lock the routine passes take; held until this exits.
    const int fd = ::open(argv[1], O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return 3;
    std::puts("locked");
    std::fflush(stdout);
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return 4;
    while (!input.atEnd() || input.waitForReadyRead(-1)) {
        if (input.read(64).isEmpty())
            break;
    }
    return 0;
}
