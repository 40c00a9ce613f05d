#pragma once

// A full disk to play, for real: a small tmpfs mounted for the test (which
// needs root; a test skips without it) and a file that takes every byte of
// it left.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace nuvra_chat::testing
{

// A tmpfs of a few megabytes mounted for the test (root only).
class SmallDisk
{
public:
    SmallDisk(const QString &path, int megabytes) : m_path(path)
    {
        QDir().mkpath(path);
        const QByteArray options = "size=" + QByteArray::number(megabytes) + "m,mode=0700";
        m_mounted = ::mount("tmpfs", QFile::encodeName(path).constData(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                            options.constData()) == 0;
        m_error = m_mounted ? QString() : QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;

    bool isMounted() const { return m_mounted; }
    const QString &error() const { return m_error; }
    const QString &path() const { return m_path; }

private:
    QString m_path;
    bool m_mounted = false;
    QString m_error;
};

// A file that takes every free byte of its disk while the disk is full.
class DiskFiller
{
public:
    explicit DiskFiller(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600))
    {
    }
    ~DiskFiller() { ::close(m_fd); }
    DiskFiller(const DiskFiller &) = delete;
    DiskFiller &operator=(const DiskFiller &) = delete;

    bool isFull() const { return m_full; }

    void fill()
    {
        static const QByteArray zeros(64 * 1024, '\0');
        ::lseek(m_fd, 0, SEEK_END);
        // Down to single pages, so that nothing of the disk is left.
        for (std::size_t step = std::size_t(zeros.size()); step >= 4096;) {
            if (::write(m_fd, zeros.constData(), step) < 0)
                step /= 2;
        }
        m_full = true;
    }

    // Gives back this much of the disk (less when the file is smaller).
    void giveBack(qint64 bytes)
    {
        const off_t size = ::lseek(m_fd, 0, SEEK_END);
        [[maybe_unused]] const int ignored = ::ftruncate(m_fd, size > bytes ? size - bytes : 0);
    }

    void release()
    {
        [[maybe_unused]] const int ignored = ::ftruncate(m_fd, 0);
        m_full = false;
    }

private:
    int m_fd;
    bool m_full = false;
};

} // namespace nuvra_chat::testing
