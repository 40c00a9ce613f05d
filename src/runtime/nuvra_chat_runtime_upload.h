#pragma once

#include "model/nuvra_chat_chat_records.h"

#include <QIODevice>

#include <functional>
#include <optional>

namespace nuvra_chat::detail
{

// The body of an upload's file part: reads the file's chunk stream as the
// request takes it, reports progress once per chunk against the declared
// length, and fails when the stream ends early, runs long or its read fails.
class UploadChunkDevice : public QIODevice
{
    Q_OBJECT
public:
    UploadChunkDevice(NuvraChatUploadFile file, std::function<void(qint64, qint64)> onProgress,
                      QObject *parent = nullptr);

    bool isSequential() const override { return false; }
    qint64 size() const override { return m_file.length; }
    bool reset() override;
    bool seek(qint64 position) override;

    // Why the upload failed on this side; none while it has not.
    const std::optional<QString> &failure() const { return m_failure; }

signals:
    void failed();

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 fail(const QString &message);
    bool confirmStreamEnds();

    NuvraChatUploadFile m_file;
    std::function<void(qint64, qint64)> m_onProgress;
    NuvraChatByteChunkSource m_source;
    QByteArray m_chunk;       // the current chunk
    qsizetype m_chunkPos = 0; // bytes of it already passed on
    qint64 m_total = 0;       // bytes taken from the stream so far
    std::optional<QString> m_failure;
};

} // namespace nuvra_chat::detail
