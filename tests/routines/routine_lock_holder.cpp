// Holds the routine pass lock like another process's pass: takes it, says
// "locked" and keeps it until its input closes.

#include <QCoreApplication>
#include <QFile>
#include <QLockFile>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QLockFile lock(QString::fromLocal8Bit(argv[1]));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0))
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
