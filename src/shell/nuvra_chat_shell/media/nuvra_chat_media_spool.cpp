/*
 * Keeps downloaded bytes in a nameless temporary file, encrypted with a random key that the object
 * holds in memory. The constructor makes key, nonce and descriptor, and they stay fixed until the
 * destructor wipes the key and closes the file, which also frees its disk space. Writes encrypt
 * and then store; reads load and then decrypt, both through applyKeyStream. The key stream depends
 * only on the offset and the I/O is positional, so ranges can be handled in any order without a
 * shared file position.
 */
#include "nuvra_chat_media_spool.h"

#include "core/nuvra_chat_exceptions.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"

#include <QDir>
#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvra_chat
{

namespace
{

constexpr qint64 kAesBlock = 16;

// Returns a descriptor the caller must close, or throws. The folder is narrowed to its owner on
// each call, even if it existed before.
int openUnlinkedFile(const QString &folder)
{
    if (!QDir().mkpath(folder) ||
        !QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        throw NuvraChatError(QStringLiteral("Could not make a private folder for the download"));
    const QByteArray path = QFile::encodeName(folder);
    int fd = ::open(path.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    // These codes mean that the file system or kernel does not support O_TMPFILE; other errors,
    // such as a full disk, skip the fallback and are reported below.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, unlinked at once.
        QByteArray name = path + "/spool-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.constData());
    }
    if (fd < 0)
        throw NuvraChatError(QStringLiteral("Could not make a file for the download: ") +
                             QString::fromLocal8Bit(std::strerror(errno)));
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    return fd;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};

// XORs the key stream of the bytes at `offset` into them. The counter block
// is the file's nonce and the number of the 16-byte block the offset falls
// in, so the stream of any offset is made without the bytes before it.
bool applyKeyStream(const std::array<unsigned char, 32> &key, const std::array<unsigned char, 8> &nonce, qint64 offset,
                    char *bytes, qint64 size)
{
    // One context per call: readers on several threads at once.
    const std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context)
        return false;
    std::array<unsigned char, 16> counter{};
    std::copy(nonce.begin(), nonce.end(), counter.begin());
    // The block number fills the last eight bytes, highest byte first, which is how CTR mode
    // counts on from block to block. Offset 1000 falls in block 62, which starts at 992.
    quint64 block = quint64(offset / kAesBlock);
    for (int i = 15; i >= 8; --i, block >>= 8)
        counter[size_t(i)] = static_cast<unsigned char>(block & 0xff);
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key.data(), counter.data()) != 1)
        return false;
    int written = 0;
    // The part of the first block that lies before the offset.
    if (const int skip = int(offset % kAesBlock); skip > 0) {
        // Encrypting throwaway bytes moves the stream forward to the offset: for 1000 that is 8
        // bytes. Without it the data would be combined with the wrong part of the block.
        std::array<unsigned char, kAesBlock> unused{};
        if (EVP_EncryptUpdate(context.get(), unused.data(), &written, unused.data(), skip) != 1)
            return false;
    }
    auto *data = reinterpret_cast<unsigned char *>(bytes);
    for (qint64 done = 0; done < size;) {
        // The OpenSSL call takes an int length, so larger buffers go in several steps; the context
        // carries the stream position from one to the next.
        const int step = int(std::min<qint64>(size - done, INT_MAX - kAesBlock));
        if (EVP_EncryptUpdate(context.get(), data + done, &written, data + done, step) != 1)
            return false;
        done += step;
    }
    return true;
}

} // namespace

MediaSpool::MediaSpool()
{
    if (RAND_bytes(m_key.data(), int(m_key.size())) != 1 || RAND_bytes(m_nonce.data(), int(m_nonce.size())) != 1)
        throw NuvraChatError(QStringLiteral("Could not make a key for the download"));
    // Opened last: a throwing constructor runs no destructor, so a failure to make the key must
    // not leave a descriptor open.
    m_fd = openUnlinkedFile(media_files::spoolFolder());
}

MediaSpool::~MediaSpool()
{
    // A plain memset just before the object dies could be optimised away; this call is not.
    OPENSSL_cleanse(m_key.data(), m_key.size());
    ::close(m_fd);
}

// Returns 0 or an errno value. The caller's buffer is encrypted in place and no longer holds the
// plain bytes afterwards, even on failure.
int MediaSpool::write(qint64 offset, char *bytes, qint64 size)
{
    if (!applyKeyStream(m_key, m_nonce, offset, bytes, size))
        return EIO;
    for (qint64 written = 0; written < size;) {
        const ssize_t n = ::pwrite(m_fd, bytes + written, size_t(size - written), offset + written);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes sets no errno and would loop forever, so it is reported as EIO.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        written += n;
    }
    return 0;
}

// May return fewer bytes than asked for, so callers must go by the result.
qint64 MediaSpool::read(qint64 offset, char *into, qint64 size) const
{
    ssize_t n = 0;
    do {
        n = ::pread(m_fd, into, size_t(size), offset);
    } while (n < 0 && errno == EINTR);
    // End of file counts as a failure and gives -1, not 0. Only the n bytes that arrived are
    // decrypted.
    if (n <= 0 || !applyKeyStream(m_key, m_nonce, offset, into, n))
        return -1;
    return n;
}

media_files::DiskSpace MediaSpool::diskSpace() const
{
    return media_files::diskSpace(m_fd);
}

} // namespace nuvra_chat
