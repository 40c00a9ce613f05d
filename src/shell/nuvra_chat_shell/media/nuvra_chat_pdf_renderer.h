#pragma once

#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_render_protocol.h"

#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

class QProcess;
class QTimer;

namespace nuvra_chat
{

// One PDF document opened in the app's renderer, a helper process
// (nuvra_chat_pdf_renderer, beside the app's executable) that parses and
// draws it, so that a document however costly never holds the window nor
// the app's memory. The helper gets the document's bytes through its
// standard input, never an address or a token. It may use
// memoryLimitBytes() of address space beyond the document's bytes, and
// timeLimit() of processor time for each page (and for the opening; one
// that works not at all for that long is ended too): one past a limit is
// ended (the page or the opening fails with a sentence saying so), and the
// next page asked for gets a fresh helper with the document again. The
// helper dies with the app and with this object, at once and without a
// wait.
class PdfRenderer : public QObject
{
    Q_OBJECT
public:
    // `document` is a finished download; its holder keeps it (the spool
    // file) beyond this renderer.
    explicit PdfRenderer(MediaStreamBytes document, QObject *parent = nullptr);
    ~PdfRenderer() override;

    // Starts the helper with the document; opened() or openFailed() follows.
    void open();
    // Draws a part of a page; rendered() or renderFailed() follows. One at
    // a time: ask only while not busy().
    void render(const pdf_render::RenderRequest &request);
    // Busy for good once ended.
    bool busy() const;
    // Ends the helper now, whatever it is doing, and starts none again.
    void end();
    // The helper's process id while one runs, else 0.
    qint64 processId() const;

    static std::chrono::milliseconds timeLimit();
    // The processor time the opening and each page may take: timeLimit(),
    // unless a test asked for less.
    static std::chrono::milliseconds workLimit();
    static qint64 memoryLimitBytes();

signals:
    void opened(QList<QSizeF> pagePointSizes);
    void openFailed(QString reason);
    void rendered(pdf_render::RenderRequest request, QImage image);
    void renderFailed(pdf_render::RenderRequest request, QString reason);

private:
    enum class Phase { none, sending, opening, ready, rendering };
    enum class Failure { tooSlow, ended, couldNotStart, unreadable, noPages };
    void launch();
    void sendDocument();
    void sendRequest();
    void readAnswers();
    bool takeAnswerHeader();
    bool finishAnswer();
    void onTimeLimit();
    void startWork();
    void checkWork();
    std::chrono::milliseconds helperProcessorTime() const;
    void onProcessEnded();
    void fail(Failure failure);
    void stopProcess();

    MediaStreamBytes m_document;
    QProcess *m_process = nullptr;
    // While the document goes out: another time limit for each slice taken.
    QTimer *m_limit = nullptr;
    // While the helper opens or draws: its work, looked at as it goes.
    QTimer *m_watch = nullptr;
    std::chrono::milliseconds m_workAtStart{0};
    std::chrono::milliseconds m_workSeen{0};
    QElapsedTimer m_sinceWork;
    Phase m_phase = Phase::none;
    // The first opening is told through opened()/openFailed(); a fresh
    // helper's opens for the page that waits.
    bool m_tellOpening = false;
    bool m_ended = false;
    qint64 m_sent = 0;
    std::optional<pdf_render::RenderRequest> m_request;
    std::optional<pdf_render::AnswerHeader> m_answer;
    QByteArray m_payload;
    QImage m_image;
    qint64 m_payloadBytes = 0;
    qint64 m_payloadTaken = 0;
};

// Where the app finds its renderer: beside its own executable. Tests and
// benchmarks, which run elsewhere, name the one built.
QString pdfRendererProgram();
void setPdfRendererProgramForTesting(const QString &path);
// Extra arguments for the renderer: its test options (a page that never ends).
void setPdfRendererArgumentsForTesting(const QStringList &arguments);
// Less processor time for the opening and each page (zero: timeLimit()).
// The renderer runs below the window's priority: on a machine kept busy
// by others it may get a hundredth of a processor, and a page that must
// run into the limit would take many minutes to. The limit of a renderer
// that works not at all stays timeLimit().
void setPdfRendererWorkLimitForTesting(std::chrono::milliseconds limit);
// Ends every renderer's helper at once (the app quits).
void killAllPdfRenderers();

} // namespace nuvra_chat
