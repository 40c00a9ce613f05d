#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QPointer>

#include <utility>
#include <vector>

namespace nuvra_chat
{

// A multipart/form-data body (an upload to the sidecar): fields held in
// memory and parts read from a device as the request sends them, in the
// order appended. A sequential device: a request reads it front to back,
// once; a read fails (-1) when a part's device fails or ends early.
class NuvraChatMultipartForm : public QIODevice
{
    Q_OBJECT
public:
    using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

    explicit NuvraChatMultipartForm(QObject *parent = nullptr);

    void append(Headers headers, QByteArray body);
    // The device (opened for reading, with a known size) becomes the form's.
    void append(Headers headers, QIODevice *device);

    // "multipart/form-data; boundary=..."
    QByteArray contentType() const;
    QByteArray boundary() const { return m_boundary; }
    // The length of the whole body.
    qint64 size() const override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    struct Part {
        QByteArray head; // the boundary line and the part's headers
        QByteArray body;
        QPointer<QIODevice> device;
        bool fromDevice = false;
        qint64 deviceSize = 0;
    };
    // The pieces of the body in order: a part's head, its body, the line
    // break after it; the closing boundary last.
    qint64 pieceSize(qsizetype piece) const;

    QByteArray m_boundary;
    std::vector<Part> m_parts;
    QByteArray m_closing;
    qsizetype m_piece = 0; // the piece being read (three per part)
    qint64 m_inPiece = 0;  // bytes of it already read
    qint64 m_read = 0;
};

} // namespace nuvra_chat
