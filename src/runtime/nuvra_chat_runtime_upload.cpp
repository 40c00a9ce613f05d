/*
 * Serves an upload body on demand from a source that yields chunks, holding one chunk at a time.
 * readData() opens the source when first needed, copies out of the current chunk and fetches the
 * next when it is used up. The bytes must match the declared length: a source that ends early,
 * runs over or throws goes through fail(), after which reads return -1. Rewinding to the start
 * discards the source, so the next read opens a new one.
 */
#include "nuvra_chat_runtime_upload.h"

#include "core/nuvra_chat_exceptions.h"

namespace nuvra_chat::detail
{

UploadChunkDevice::UploadChunkDevice(NuvraChatUploadFile file, std::function<void(qint64, qint64)> onProgress,
                                     QObject *parent)
    : QIODevice(parent), m_file(std::move(file)), m_onProgress(std::move(onProgress))
{
    // Unbuffered: every chunk goes on as the request asks for bytes.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool UploadChunkDevice::reset()
{
    return seek(0);
}

bool UploadChunkDevice::seek(qint64 position)
{
    // The stream only goes forward: a rewind to the start (the network layer
    // resending the body) opens it anew; no other seek is possible.
    if (position == pos())
        return QIODevice::seek(position);
    if (position != 0)
        return false;
    // An empty m_source makes the next readData() call openRead() again. m_failure is kept, so a
    // failed body stays failed after a rewind.
    m_source = {};
    m_chunk.clear();
    m_chunkPos = 0;
    m_total = 0;
    return QIODevice::seek(0);
}

qint64 UploadChunkDevice::fail(const QString &message)
{
    // Only the first failure is kept, and failed() is emitted once.
    if (!m_failure) {
        m_failure = message;
        emit failed();
    }
    return -1;
}

bool UploadChunkDevice::confirmStreamEnds()
{
    // The request stops asking once it has the declared length, so a stream
    // with more bytes is caught here, before its last chunk goes out.
    try {
        while (const std::optional<QByteArray> extra = m_source()) {
            // Empty chunks are not surplus; the loop goes on until the source reports its end.
            if (!extra->isEmpty()) {
                fail(QStringLiteral("The file is longer than its declared %1 bytes").arg(m_file.length));
                return false;
            }
        }
    } catch (const std::exception &error) {
        fail(QStringLiteral("The file to upload could not be read: %1").arg(userFacingMessage(error)));
        return false;
    }
    return true;
}

qint64 UploadChunkDevice::readData(char *data, qint64 maxSize)
{
    if (m_failure)
        return -1;
    qint64 written = 0;
    while (written < maxSize) {
        if (m_chunkPos >= m_chunk.size()) {
            if (m_total >= m_file.length)
                break;
            try {
                if (!m_source) {
                    if (!m_file.openRead)
                        return fail(QStringLiteral("The file to upload cannot be read"));
                    m_source = m_file.openRead();
                }
                // A source still empty after openRead() counts as one that ended at once.
                std::optional<QByteArray> next = m_source ? m_source() : std::nullopt;
                if (!next)
                    return fail(
                        QStringLiteral("The file ended after %1 of its %2 bytes").arg(m_total).arg(m_file.length));
                m_chunk = std::move(*next);
            } catch (const std::exception &error) {
                return fail(QStringLiteral("The file to upload could not be read: %1").arg(userFacingMessage(error)));
            }
            m_chunkPos = 0;
            m_total += m_chunk.size();
            if (m_total > m_file.length)
                return fail(QStringLiteral("The file is longer than its declared %1 bytes").arg(m_file.length));
            // With a length of 10, chunks of 6 and 4 reach 10 here, and the end is confirmed
            // before the 4 are copied. A second chunk of 5 would make 11 and fail above.
            if (m_total == m_file.length && !confirmStreamEnds())
                return -1;
            // Progress counts bytes fetched from the source, not bytes sent, and starts over after
            // a rewind.
            if (m_onProgress)
                m_onProgress(m_total, m_file.length);
            if (m_chunk.isEmpty())
                continue;
        }
        // For a maxSize of 8 and chunks of 6 and 4, this takes 6, then 2; m_chunkPos stays at 2
        // for the next call.
        const qint64 take = std::min<qint64>(maxSize - written, m_chunk.size() - m_chunkPos);
        std::memcpy(data + written, m_chunk.constData() + m_chunkPos, size_t(take));
        m_chunkPos += take;
        written += take;
    }
    return written;
}

} // namespace nuvra_chat::detail
