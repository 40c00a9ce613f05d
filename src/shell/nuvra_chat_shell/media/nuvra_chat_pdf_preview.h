#pragma once

#include "model/nuvra_chat_chat_records.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_swipe_back_gesture.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSizeF>
#include <QUrl>
#include <QWidget>

#include <memory>
#include <optional>

class QStackedLayout;

namespace nuvra_chat
{

class MediaStream;
class PdfPagesView;
class PdfRenderer;
class PreviewEditorPageShell;
class PdfPreviewScreen;

// Opens a document message's PDF inside the app. The preferred address
// (else the message's own) is downloaded here; the runtime's token goes
// along as a bearer header only to the sidecar's own origin. Answers the
// page, or none when the address cannot be parsed.
PdfPreviewScreen *openPdfPreview(QWidget *from, const NuvraChatMessage &message, const QString &preferredAddress,
                                 const QString &apiToken);

// The PDF page: downloads the document, shows it page under page with the
// current page in the title, hides its bar while the user reads downwards,
// and offers opening it in another program and retrying a failed load. The
// document waits in a file while it arrives and while it shows
// (MediaStream), up to media_files::maxDownloadBytes(); a download that
// stalls for media_files::stallTimeout() fails. It is opened and drawn in
// the app's renderer process (PdfRenderer), never in the app: a document
// that renderer cannot open within its limits shows the error view, a page
// past them says so in its place, and closing the page ends the renderer.
class PdfPreviewScreen : public QWidget
{
    Q_OBJECT
public:
    PdfPreviewScreen(QUrl uri, QString title, QMap<QByteArray, QByteArray> headers, QWidget *parent = nullptr);
    ~PdfPreviewScreen() override;

    void setLayer(OverlayLayer *layer) { m_layer = layer; }

    enum class State { loading, viewer, error };
    State state() const;
    QString titleText() const;
    QString errorText() const { return m_error; }
    int pageNumber() const { return m_pageNumber; }
    std::optional<int> pageCount() const { return m_pageCount; }
    bool operationBarVisible() const { return m_barVisible; }
    // The pages, once the renderer opened the document.
    PdfPagesView *view() const { return m_view; }
    PreviewEditorPageShell *shell() const { return m_shell; }
    const QMap<QByteArray, QByteArray> &headers() const { return m_headers; }
    // The document's download: while it runs, and its bytes while the
    // document shows.
    MediaStream *stream() const { return m_stream; }
    // The renderer's process id while one runs, else 0.
    qint64 rendererProcessId() const;

    void retry();
    QCoro::Task<> openExternal();
    QCoro::Task<bool> close(bool haptic = true);
    void closeSoon();
    // A view change with the top of the visible document area (in points).
    void viewMoved(double top);
    void toggleOperationBar();
    // The zoom over the fitted width, 1x to maxZoom; control and the wheel
    // or a pinch change it.
    static constexpr double maxZoom = 8;
    double zoom() const { return m_zoom; }
    void setZoom(double zoom);
    bool canStartBackGesture(NuvraChatSwipeBackDirection direction) const;

signals:
    void stateChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void fetch();
    void onDownloadEnded();
    void dropDocument();
    void showError(const QString &text);
    void showDocument();
    void onOpened(const QList<QSizeF> &pagePoints);
    void updateTitle();
    void setOperationBarVisible(bool visible);
    void applyZoom();
    QWidget *buildErrorView();

    QUrl m_uri;
    QString m_title;
    QMap<QByteArray, QByteArray> m_headers;
    QPointer<OverlayLayer> m_layer;
    QString m_error;
    bool m_hasBytes = false;
    // Open externally was asked for while the document still arrived.
    bool m_openWhenLoaded = false;
    int m_pageNumber = 1;
    std::optional<int> m_pageCount;
    bool m_barVisible = true;
    double m_zoom = 1;
    std::optional<double> m_lastViewTop;
    std::optional<QPointF> m_pressedAt;
    // Where the pointer last was over the document, on the screen: a move
    // event that comes while the page scrolls under a still pointer is no
    // movement of the user's.
    std::optional<QPointF> m_pointerAt;
    PreviewEditorPageShell *m_shell = nullptr;
    QWidget *m_body = nullptr;
    QStackedLayout *m_stack = nullptr;
    QWidget *m_spinner = nullptr;
    QWidget *m_errorView = nullptr;
    PdfPagesView *m_view = nullptr;
    PdfRenderer *m_renderer = nullptr;
    // The download; once it is over, its bytes (bytes()) are the renderer's
    // and a private copy's. The page keeps it while the document shows: its
    // release closes the spool file off the GUI thread.
    MediaStream *m_stream = nullptr;
};

} // namespace nuvra_chat
