#include "nuvra_chat_pdf_renderer.h"

#include "shell/nuvra_chat_shell/chrome/nuvra_chat_shell_log.h"
#include "theme/nuvra_chat_app_singleton.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <set>

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace nuvra_chat
{

namespace
{

using namespace pdf_render;

constexpr std::chrono::seconds kPdfRenderTimeLimit{10};
constexpr std::chrono::milliseconds kPdfWorkCheckInterval{100};
constexpr int kPdfRendererNiceness = 10;
constexpr qint64 kPdfRenderMemoryLimit = 1024LL * 1024 * 1024;
// The document goes to the helper a slice at a time, as its input drains:
// no more than this waits in the app's memory on its way.
constexpr qint64 kPdfSendSliceBytes = 256 * 1024;
constexpr qint64 kPdfSendAheadBytes = 1024 * 1024;

QString &pdfRendererProgramOverride()
{
    static QString path;
    return path;
}

QStringList &pdfRendererExtraArguments()
{
    static QStringList arguments;
    return arguments;
}

std::chrono::milliseconds &pdfRenderWorkLimitOverride()
{
    static std::chrono::milliseconds limit{0};
    return limit;
}

// The renderers alive now (GUI thread only), for the quit.
std::set<PdfRenderer *> &livePdfRenderers()
{
    static std::set<PdfRenderer *> renderers;
    return renderers;
}

// Ended helpers wait here until the system has reaped them: a QProcess
// destroyed while its process still runs waits for it on the spot, with a
// warning. When the app quits, the event loop that would have told of
// their end is over: they are waited for here (killed, they end at once).
class PdfRendererReaper : public QObject
{
public:
    ~PdfRendererReaper() override
    {
        for (QProcess *process : findChildren<QProcess *>(Qt::FindDirectChildrenOnly)) {
            process->disconnect();
            if (process->state() == QProcess::NotRunning)
                continue;
            process->kill();
            process->waitForFinished(kPdfReapWaitMs);
        }
    }

private:
    static constexpr int kPdfReapWaitMs = 5000;
};

QObject &pdfRendererReaper()
{
    return applicationSingleton<PdfRendererReaper>([] { return new PdfRendererReaper(); });
}

QString pdfTimeLimitSeconds()
{
    return QString::number(std::chrono::duration<double>(PdfRenderer::timeLimit()).count(), 'g', 3);
}

} // namespace

PdfRenderer::PdfRenderer(MediaStreamBytes document, QObject *parent)
    : QObject(parent), m_document(std::move(document))
{
    m_limit = new QTimer(this);
    m_limit->setSingleShot(true);
    m_limit->setInterval(timeLimit());
    connect(m_limit, &QTimer::timeout, this, &PdfRenderer::onTimeLimit);
    m_watch = new QTimer(this);
    m_watch->setInterval(kPdfWorkCheckInterval);
    connect(m_watch, &QTimer::timeout, this, &PdfRenderer::checkWork);
    if (livePdfRenderers().empty() && QCoreApplication::instance()) {
        static bool hooked = false;
        if (!std::exchange(hooked, true))
            connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { killAllPdfRenderers(); });
    }
    livePdfRenderers().insert(this);
}

PdfRenderer::~PdfRenderer()
{
    livePdfRenderers().erase(this);
    stopProcess();
}

std::chrono::milliseconds PdfRenderer::timeLimit()
{
    return kPdfRenderTimeLimit;
}

std::chrono::milliseconds PdfRenderer::workLimit()
{
    const std::chrono::milliseconds asked = pdfRenderWorkLimitOverride();
    return asked.count() > 0 ? std::min(asked, timeLimit()) : timeLimit();
}

qint64 PdfRenderer::memoryLimitBytes()
{
    return kPdfRenderMemoryLimit;
}

void PdfRenderer::open()
{
    if (m_ended)
        return;
    m_tellOpening = true;
    launch();
}

bool PdfRenderer::busy() const
{
    return m_ended || m_phase == Phase::sending || m_phase == Phase::opening || m_phase == Phase::rendering;
}

qint64 PdfRenderer::processId() const
{
    return m_process ? m_process->processId() : 0;
}

void PdfRenderer::end()
{
    m_ended = true;
    m_tellOpening = false;
    m_request.reset();
    stopProcess();
}

void PdfRenderer::render(const RenderRequest &request)
{
    Q_ASSERT(!busy());
    if (m_ended)
        return;
    m_request = request;
    if (m_phase == Phase::ready)
        sendRequest();
    else
        launch();
}

void PdfRenderer::launch()
{
    stopProcess();
    m_process = new QProcess(this);
    // Nothing of the app's environment (a backend key, a session's
    // addresses) is any business of the helper.
    QProcessEnvironment environment;
    const QByteArray libraryPath = qgetenv("LD_LIBRARY_PATH");
    if (!libraryPath.isEmpty())
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"), QString::fromLocal8Bit(libraryPath));
    m_process->setProcessEnvironment(environment);
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const pid_t app = ::getpid();
    const auto memory = rlim_t(memoryLimitBytes() + m_document.size());
    // Runs in the child before the helper: the limits hold from its first
    // instruction. The kernel ends it when the app's thread that started it
    // ends (the GUI thread: the app), however the app goes; a helper whose
    // app went before this line ends itself. A helper that crashes writes
    // no core file: its memory holds the document.
    m_process->setChildProcessModifier([app, memory] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != app)
            ::_exit(1);
        const rlimit addressSpace{memory, memory};
        ::setrlimit(RLIMIT_AS, &addressSpace);
        const rlimit core{0, 0};
        ::setrlimit(RLIMIT_CORE, &core);
        // Drawing is background work: the window, whose share of the
        // processor the scheduler counts together with the helper's, goes
        // first.
        ::setpriority(PRIO_PROCESS, 0, kPdfRendererNiceness);
    });
    connect(m_process, &QProcess::readyReadStandardOutput, this, &PdfRenderer::readAnswers);
    connect(m_process, &QProcess::bytesWritten, this, &PdfRenderer::sendDocument);
    connect(m_process, &QProcess::finished, this, &PdfRenderer::onProcessEnded);
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            onProcessEnded();
    });
    m_phase = Phase::sending;
    m_sent = 0;
    m_answer.reset();
    m_process->start(pdfRendererProgram(), pdfRendererExtraArguments());
    // A program that could not start may have been reported already.
    if (!m_process)
        return;
    // Each slice the helper takes gives it another time limit; the opening
    // then has one of its own.
    m_limit->start();
    m_process->write(encodeDocumentHeader(quint64(m_document.size())));
    sendDocument();
}

void PdfRenderer::sendDocument()
{
    if (m_phase != Phase::sending || !m_process)
        return;
    m_limit->start();
    QByteArray slice(kPdfSendSliceBytes, Qt::Uninitialized);
    while (m_sent < m_document.size() && m_process->bytesToWrite() < kPdfSendAheadBytes) {
        const qint64 count = m_document.read(m_sent, slice.data(), slice.size());
        if (count <= 0) {
            fail(Failure::unreadable);
            return;
        }
        m_process->write(slice.constData(), count);
        m_sent += count;
    }
    if (m_sent == m_document.size() && m_process->bytesToWrite() == 0) {
        m_phase = Phase::opening;
        startWork();
    }
}

// The opening and each drawing may take timeLimit() of the helper's
// processor time, so that a busy machine does not fail a page it merely
// slows; a helper that does no work at all for that long (stuck, or
// waiting for nothing) is ended too.
void PdfRenderer::startWork()
{
    m_limit->stop();
    m_workAtStart = helperProcessorTime();
    m_workSeen = m_workAtStart;
    m_sinceWork.start();
    m_watch->start();
}

void PdfRenderer::checkWork()
{
    const std::chrono::milliseconds work = helperProcessorTime();
    if (work > m_workSeen) {
        m_workSeen = work;
        m_sinceWork.start();
    }
    if (work - m_workAtStart >= workLimit() || m_sinceWork.elapsed() >= timeLimit().count())
        fail(Failure::tooSlow);
}

std::chrono::milliseconds PdfRenderer::helperProcessorTime() const
{
    if (!m_process)
        return {};
    QFile stat(QStringLiteral("/proc/%1/stat").arg(m_process->processId()));
    if (!stat.open(QIODevice::ReadOnly))
        return m_workSeen;
    // After the name in parentheses: the state, then user and system time
    // in clock ticks as the 12th and 13th fields.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return m_workSeen;
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const qint64 ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
    return std::chrono::milliseconds(ticks * 1000 / std::max(1L, ticksPerSecond));
}

void PdfRenderer::sendRequest()
{
    Q_ASSERT(m_phase == Phase::ready && m_request);
    m_phase = Phase::rendering;
    startWork();
    m_process->write(encodeRenderRequest(*m_request));
}

void PdfRenderer::readAnswers()
{
    const QPointer<PdfRenderer> self(this);
    while (self && m_process) {
        if (!m_answer) {
            if (m_process->bytesAvailable() < kAnswerHeaderBytes || !takeAnswerHeader())
                return;
        }
        if (m_payloadTaken < m_payloadBytes) {
            char *into = m_image.isNull() ? m_payload.data() : reinterpret_cast<char *>(m_image.bits());
            const qint64 n = m_process->read(into + m_payloadTaken, m_payloadBytes - m_payloadTaken);
            if (n <= 0)
                return;
            m_payloadTaken += n;
            if (m_payloadTaken < m_payloadBytes)
                return;
        }
        if (!finishAnswer())
            return;
    }
}

// Reads an answer's header and checks it against what was asked; a helper
// that says anything else is ended as one that failed.
bool PdfRenderer::takeAnswerHeader()
{
    char bytes[kAnswerHeaderBytes];
    m_process->read(bytes, kAnswerHeaderBytes);
    const AnswerHeader header = decodeAnswerHeader(bytes);
    m_payload.clear();
    m_image = QImage();
    m_payloadBytes = 0;
    m_payloadTaken = 0;
    // The opening's answer may come before the helper took the last slice
    // of a document it found broken.
    const bool opening = m_phase == Phase::opening || m_phase == Phase::sending;
    bool expected = false;
    if (header.tag == kOpenedTag && opening && header.first > 0 && header.first <= kMaxPages) {
        m_payload.resize(qsizetype(header.first) * kPageSizeBytes);
        m_payloadBytes = m_payload.size();
        expected = true;
    } else if (header.tag == kOpenFailedTag && opening) {
        expected = true;
    } else if (header.tag == kImageTag && m_phase == Phase::rendering &&
               QSize(int(header.first), int(header.second)) == m_request->clip.size()) {
        m_image = QImage(m_request->clip.size(), QImage::Format_ARGB32_Premultiplied);
        // 32-bit rows are whole: the pixels are one block.
        expected = !m_image.isNull() && m_image.bytesPerLine() == qsizetype(header.first) * 4;
        m_payloadBytes = expected ? m_image.sizeInBytes() : 0;
    } else if (header.tag == kRenderFailedTag && m_phase == Phase::rendering) {
        expected = true;
    }
    if (!expected) {
        qCWarning(logShell) << "The PDF renderer answered what was not asked; it is ended";
        fail(Failure::ended);
        return false;
    }
    m_answer = header;
    return true;
}

bool PdfRenderer::finishAnswer()
{
    const AnswerHeader header = *std::exchange(m_answer, std::nullopt);
    if (header.tag == kOpenFailedTag) {
        fail(header.first == quint32(PdfOpenFailure::noPages) ? Failure::noPages : Failure::unreadable);
        return false;
    }
    if (header.tag == kOpenedTag) {
        QList<QSizeF> sizes;
        sizes.reserve(qsizetype(header.first));
        for (qsizetype at = 0; at < m_payload.size(); at += kPageSizeBytes) {
            QSizeF size = decodePageSize(m_payload.constData() + at);
            // A page the document gives no usable size lays out as a letter
            // page (and fails when drawn).
            if (!std::isfinite(size.width()) || !std::isfinite(size.height()) || size.width() < 1 ||
                size.height() < 1 || size.width() > kMaxPagePoints || size.height() > kMaxPagePoints)
                size = QSizeF(612, 792);
            sizes.append(size);
        }
        m_payload.clear();
        m_watch->stop();
        m_phase = Phase::ready;
        if (std::exchange(m_tellOpening, false)) {
            emit opened(sizes);
            return true;
        }
        // The page that waited for a fresh helper.
        if (m_request)
            sendRequest();
        return true;
    }
    const RenderRequest request = *std::exchange(m_request, std::nullopt);
    m_watch->stop();
    m_phase = Phase::ready;
    if (header.tag == kImageTag) {
        QImage image = std::exchange(m_image, QImage());
        emit rendered(request, image);
    } else {
        emit renderFailed(request, QStringLiteral("This page could not be shown: it could not be drawn."));
    }
    return true;
}

void PdfRenderer::onTimeLimit()
{
    fail(Failure::tooSlow);
}

void PdfRenderer::onProcessEnded()
{
    if (!m_process)
        return;
    const bool started = m_process->error() != QProcess::FailedToStart;
    if (m_phase == Phase::ready || m_phase == Phase::none) {
        // Nothing was asked of it: the next page starts another.
        stopProcess();
        return;
    }
    fail(started ? Failure::ended : Failure::couldNotStart);
}

void PdfRenderer::fail(Failure failure)
{
    stopProcess();
    const bool opening = std::exchange(m_tellOpening, false);
    const std::optional<RenderRequest> request = std::exchange(m_request, std::nullopt);
    if (opening) {
        QString reason;
        switch (failure) {
        case Failure::tooSlow:
            reason = QStringLiteral("The document took longer than %1 s to open").arg(pdfTimeLimitSeconds());
            break;
        case Failure::ended:
            reason = QStringLiteral("Opening the document took more memory than allowed, or failed");
            break;
        case Failure::couldNotStart:
            reason = QStringLiteral("The PDF viewer could not be started");
            break;
        case Failure::unreadable:
            reason = QStringLiteral("The document could not be read");
            break;
        case Failure::noPages:
            reason = QStringLiteral("The document has no pages");
            break;
        }
        emit openFailed(reason);
        return;
    }
    if (!request)
        return;
    QString reason;
    switch (failure) {
    case Failure::tooSlow:
        reason = QStringLiteral("it takes longer than %1 s to draw.").arg(pdfTimeLimitSeconds());
        break;
    case Failure::ended:
        reason = QStringLiteral("drawing it took more memory than allowed, or failed.");
        break;
    case Failure::couldNotStart:
        reason = QStringLiteral("the PDF viewer could not be started.");
        break;
    case Failure::unreadable:
    case Failure::noPages:
        reason = QStringLiteral("it could not be drawn.");
        break;
    }
    emit renderFailed(*request, QStringLiteral("This page could not be shown: ") + reason);
}

void PdfRenderer::stopProcess()
{
    m_limit->stop();
    m_watch->stop();
    m_phase = Phase::none;
    m_answer.reset();
    m_payload.clear();
    m_image = QImage();
    QProcess *process = std::exchange(m_process, nullptr);
    if (!process)
        return;
    process->disconnect(this);
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // SIGKILL: a helper deep in a page never looks at a gentler signal.
    // Nobody waits for it; it is deleted once the system reaped it.
    process->kill();
    process->setParent(&pdfRendererReaper());
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
}

QString pdfRendererProgram()
{
    if (!pdfRendererProgramOverride().isEmpty())
        return pdfRendererProgramOverride();
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("nuvra_chat_pdf_renderer"));
}

void setPdfRendererProgramForTesting(const QString &path)
{
    pdfRendererProgramOverride() = path;
}

void setPdfRendererArgumentsForTesting(const QStringList &arguments)
{
    pdfRendererExtraArguments() = arguments;
}

void setPdfRendererWorkLimitForTesting(std::chrono::milliseconds limit)
{
    pdfRenderWorkLimitOverride() = limit;
}

void killAllPdfRenderers()
{
    // Copied: a renderer's failure report may delete another renderer.
    const std::set<PdfRenderer *> renderers = livePdfRenderers();
    for (PdfRenderer *renderer : renderers) {
        if (livePdfRenderers().count(renderer))
            renderer->end();
    }
}

} // namespace nuvra_chat
