/*
 * Shows a PDF as a page laid over the window. A MediaStream downloads the bytes, a PdfRenderer
 * opens them, and a PdfPagesView then takes the spinner's place in a stacked layout; a failure of
 * the download or of the opening puts an error view there instead. The page's state is not stored
 * but worked out from m_error and m_hasBytes, so both must be set before stateChanged is emitted.
 * Stream, renderer and view are created in that order and destroyed in the reverse order, on
 * closing and before a retry. Scrolling, pointer moves and clicks on the view also decide whether
 * the operation bar shows.
 */
#include "nuvra_chat_pdf_preview.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_strings.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_interactive_swipe_back.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_preview_editor_page_shell.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_rules.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_pages_view.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_renderer.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_snack_bars.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QGestureEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <functional>

namespace nuvra_chat
{

namespace
{

// Private-use code points: they mean something only in the icon font, so text drawn from them
// needs that font.
constexpr char32_t kOpenSymbol = 0xE89E;
constexpr char32_t kBackSymbol = 0xE5C4;
constexpr char32_t kErrorSymbol = 0xF8B6;
constexpr char32_t kRefreshSymbol = 0xE5D5;

// A centred turning arc while the document downloads and opens, with how
// much of it has come beneath: a page that waits looks alive, and a
// download that trickles shows that it does.
class PdfSpinner : public QWidget
{
public:
    // The progress function is asked anew at each paint, so the timer that turns the arc also
    // keeps the text beneath it current.
    PdfSpinner(std::function<QString()> progress, QWidget *parent)
        : QWidget(parent), m_progress(std::move(progress)), m_turn(new QTimer(this))
    {
        setObjectName(QStringLiteral("nuvra_chat-pdf-preview-loading"));
        // 24 steps of 60 ms make one turn in about 1.4 s.
        m_turn->setInterval(60);
        connect(m_turn, &QTimer::timeout, this, [this] {
            m_step = (m_step + 1) % 24;
            update();
        });
    }

protected:
    // The stacked layout hides the spinner when another page becomes current, which stops the
    // timer; a retry shows it again and restarts it.
    void showEvent(QShowEvent *) override { m_turn->start(); }
    void hideEvent(QHideEvent *) override { m_turn->stop(); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const AppTheme &theme = appTheme();
        painter.setPen(QPen(theme.colors.primary, 3, Qt::SolidLine, Qt::RoundCap));
        const QPointF c = rect().center();
        // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock, so
        // subtracting 15 degrees a step turns the arc clockwise. Step 0 starts at 90 (the top),
        // step 6 at 0 (the right); step 24 would be a full turn, so the wrap to 0 does not jump.
        // The span of 270 degrees leaves a quarter open.
        painter.drawArc(QRectF(c.x() - 18, c.y() - 18, 36, 36), (90 - m_step * 15) * 16, 270 * 16);
        painter.setPen(theme.colors.onSurfaceVariant);
        painter.setFont(theme.text.bodySmall.font);
        painter.drawText(QRectF(0, c.y() + 30, width(), 24), Qt::AlignHCenter | Qt::AlignTop, m_progress());
    }

private:
    std::function<QString()> m_progress;
    QTimer *m_turn;
    int m_step = 0;
};

// The colour goes into the WindowText role, the one a QLabel draws its text with. Lines wrap, so a
// long title or reason grows downwards instead of widening the page.
QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setFont(font);
    QPalette palette = l->palette();
    palette.setColor(QPalette::WindowText, color);
    l->setPalette(palette);
    l->setAlignment(Qt::AlignHCenter);
    l->setWordWrap(true);
    return l;
}

} // namespace

// Returns nullptr, with nothing created or pushed, unless there is an absolute address to load. A
// preferred address of blanks only counts as none, and the message's own address is used;
// "files/a.pdf" has no scheme, so it is refused.
PdfPreviewScreen *openPdfPreview(QWidget *from, const NuvraChatMessage &message, const QString &preferredAddress,
                                 const QString &apiToken)
{
    QString text = trimWs(preferredAddress);
    if (text.isEmpty())
        text = media::openableMediaURL(message);
    // Strict parsing makes a malformed address invalid, where the default mode would try to repair
    // it and load something else.
    const QUrl uri(text, QUrl::StrictMode);
    if (text.isEmpty() || !uri.isValid() || uri.isRelative())
        return nullptr;
    const QString title = detail::mediaPreviewLabel(message, QStringLiteral("Document"));
    QMap<QByteArray, QByteArray> headers;
    // The token goes only to the sidecar itself, never to another host a
    // message's address may name.
    const QString token = trimWs(apiToken);
    if (!token.isEmpty() && UrlOpener::shared().isSidecarOrigin(uri))
        headers.insert("Authorization", "Bearer " + token.toUtf8());
    auto *screen = new PdfPreviewScreen(uri, title, headers);
    // The constructor has already started the download by now. The layer must still be set,
    // because close() refuses while the page has none.
    screen->setLayer(pushMediaPage(from, screen));
    // The page holds the keyboard (Escape leaves it) until its pages take
    // it, not the bar's first button, where Enter would open the document
    // elsewhere.
    screen->setFocus(Qt::OtherFocusReason);
    return screen;
}

// The spinner is the first widget in the stack and so the current one. The download starts last,
// when the stack and the shell that its end will change exist.
PdfPreviewScreen::PdfPreviewScreen(QUrl uri, QString title, QMap<QByteArray, QByteArray> headers, QWidget *parent)
    : QWidget(parent), m_uri(std::move(uri)), m_title(std::move(title)), m_headers(std::move(headers))
{
    setObjectName(QStringLiteral("nuvra_chat-pdf-preview"));
    m_body = new QWidget;
    m_stack = new QStackedLayout(m_body);
    // The text shows only while bytes are arriving: it is empty without a stream, and again once
    // the download is complete and the renderer is still opening the document.
    m_spinner =
        new PdfSpinner([this] { return m_stream && !m_hasBytes ? receivedText(*m_stream) : QString(); }, m_body);
    m_stack->addWidget(m_spinner);

    // The buttons' callbacks hold a guarded pointer, so a tap handled after the page is gone does
    // nothing.
    QPointer<PdfPreviewScreen> self(this);
    auto *open = new AppActionButton({.label = QStringLiteral("Open"),
                                      .icon = kOpenSymbol,
                                      .onTap =
                                          [self] {
                                              if (self)
                                                  detach(self->openExternal(), QStringLiteral("pdf open"));
                                          },
                                      .iconOnly = true,
                                      .key = QStringLiteral("nuvra_chat-pdf-preview-open-button")});
    open->setToolTip(QStringLiteral("Open externally"));
    auto *back = new AppActionButton({.label = QStringLiteral("Back"),
                                      .icon = kBackSymbol,
                                      .onTap =
                                          [self] {
                                              if (self)
                                                  self->closeSoon();
                                          },
                                      .primary = true,
                                      .iconOnly = true,
                                      .key = QStringLiteral("nuvra_chat-pdf-preview-back-button")});
    back->setToolTip(QStringLiteral("Back"));
    m_shell = new PreviewEditorPageShell({.pageKey = QStringLiteral("nuvra_chat-pdf-preview-page"),
                                          .title = m_title,
                                          .body = m_body,
                                          .leadingAction = open,
                                          .trailingAction = back,
                                          .backgroundColor = appTheme().colors.surfaceContainerLow,
                                          .titleMaxLines = 2,
                                          .shrinkLongTitle = true},
                                         this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_shell);
    fetch();
}

PdfPreviewScreen::~PdfPreviewScreen()
{
    // Closing the page ends its download; its end is no news any more, and
    // neither is what the viewer and the document report while they go.
    if (m_stream)
        m_stream->disconnect(this);
    dropDocument();
}

// Takes down whatever exists of view, renderer and stream; each may be null, so it can run at any
// stage and more than once. The members are left null, which state-dependent methods such as
// canStartBackGesture() and applyZoom() test.
void PdfPreviewScreen::dropDocument()
{
    if (m_view) {
        m_view->disconnect(this);
        // The scroll bar is a sender of its own, so disconnecting the view does not silence it,
        // and its handler dereferences m_view, which is about to become null.
        m_view->verticalScrollBar()->disconnect(this);
        m_view->viewport()->removeEventFilter(this);
        m_stack->removeWidget(m_view);
    }
    // The renderer's helper is ended here and now, whatever it is doing:
    // nothing waits for it.
    delete std::exchange(m_view, nullptr);
    if (m_renderer)
        m_renderer->disconnect(this);
    // The member is emptied before the object is destroyed, so code that runs during the deletion
    // finds null and not an object half gone.
    delete std::exchange(m_renderer, nullptr);
    delete std::exchange(m_stream, nullptr);
}

// 0 while there is no renderer, that is, until a download has succeeded.
qint64 PdfPreviewScreen::rendererProcessId() const
{
    return m_renderer ? m_renderer->processId() : 0;
}

// The error is tested first: a document that arrived but could not be opened has both its bytes
// and an error. The state is already viewer when the bytes are complete, although the spinner
// stays in front until onOpened().
PdfPreviewScreen::State PdfPreviewScreen::state() const
{
    if (!m_error.isEmpty())
        return State::error;
    return m_hasBytes ? State::viewer : State::loading;
}

QString PdfPreviewScreen::titleText() const
{
    return media::pdfTitle(m_title, m_pageNumber, m_pageCount);
}

// Overwrites m_stream without deleting what it held, so an earlier stream must be dropped first,
// as retry() does.
void PdfPreviewScreen::fetch()
{
    // The bearer header goes only where the guarded path lets it (the
    // stream sends through it): never to a port another user's program
    // took, nor with a redirect elsewhere. A download past the limit is stopped, whatever length the reply
    // announced (or did not); one that stalls ends too.
    m_stream = new MediaStream(m_uri, media_files::maxDownloadBytes(), MediaStream::OverLimit::fail, m_headers, this);
    // Queued: the document opens outside the download's own handlers.
    connect(m_stream, &MediaStream::ended, this, &PdfPreviewScreen::onDownloadEnded, Qt::QueuedConnection);
}

void PdfPreviewScreen::onDownloadEnded()
{
    if (!m_stream)
        return;
    const QString failure = m_stream->failure();
    if (!failure.isEmpty()) {
        // A status outside 200 to 299 explains the failure better than the stream's own text: a
        // 404 is shown as an HTTP error. With no status (0), or with a 200 whose body was then cut
        // off, the stream's text is shown.
        const int status = m_stream->httpStatus();
        if (status != 0 && (status < 200 || status > 299))
            showError(media::pdfHttpError(status, m_stream->reasonPhrase()));
        else
            showError(failure);
    } else {
        // The stream is kept after it has ended, because openExternal() still takes the document's
        // bytes from it.
        m_stream->disconnect(this);
        m_hasBytes = true;
        showDocument();
        emit stateChanged();
    }
    // An open asked for during the download runs now, whether that succeeded or failed. It must
    // come after m_hasBytes or m_error is set: until then state() is loading and openExternal()
    // would only raise the flag again. Clearing the flag here keeps a later retry from opening the
    // document a second time.
    if (std::exchange(m_openWhenLoaded, false))
        detach(openExternal(), QStringLiteral("pdf open"));
}

// Reached both from a failed download and from a renderer that could not open the document.
void PdfPreviewScreen::showError(const QString &text)
{
    // m_error must not stay empty here, since state() reads an empty text as no error and the page
    // would count as loading or viewing.
    m_error = text.isEmpty() ? QStringLiteral("Unknown error") : text;
    // The view is built anew for each failure, as both its text and whether it offers Retry follow
    // from m_error. After a retry the old one stays in the stack behind the spinner until this
    // replaces it.
    if (m_errorView) {
        m_stack->removeWidget(m_errorView);
        m_errorView->deleteLater();
    }
    m_errorView = buildErrorView();
    m_stack->addWidget(m_errorView);
    m_stack->setCurrentWidget(m_errorView);
    updateTitle();
    emit stateChanged();
}

// Reads m_error for the reason and for the choice of buttons, so it must be called after that is
// set.
QWidget *PdfPreviewScreen::buildErrorView()
{
    const AppTheme &theme = appTheme();
    auto *view = new QWidget;
    view->setObjectName(QStringLiteral("nuvra_chat-pdf-preview-error"));
    auto *column = new QVBoxLayout(view);
    column->setContentsMargins(24, 24, 24, 24);
    column->addStretch();
    auto *symbol = label(iconText(kErrorSymbol), iconFont(32), theme.colors.error, view);
    column->addWidget(symbol);
    column->addSpacing(12);
    column->addWidget(
        label(QStringLiteral("Unable to load PDF"), theme.text.titleMedium.font, theme.colors.onSurface, view));
    column->addSpacing(4);
    column->addWidget(label(m_title, theme.text.bodySmall.font, theme.colors.onSurfaceVariant, view));
    column->addSpacing(8);
    auto *failure = label(m_error, theme.text.bodySmall.font, theme.colors.error, view);
    failure->setObjectName(QStringLiteral("nuvra_chat-pdf-preview-error-text"));
    // At most four lines of the reason show; with a line spacing of 16 px the label ends at 64 px,
    // and a longer text is cut there instead of pushing the buttons off the page.
    failure->setMaximumHeight(int(QFontMetrics(theme.text.bodySmall.font).lineSpacing() * 4));
    column->addWidget(failure);
    column->addSpacing(16);
    QPointer<PdfPreviewScreen> self(this);
    auto *open = new AppActionButton({.label = QStringLiteral("Open externally"),
                                      .icon = kOpenSymbol,
                                      .onTap =
                                          [self] {
                                              if (self)
                                                  detach(self->openExternal(), QStringLiteral("pdf open"));
                                          },
                                      .showIcon = true,
                                      .key = QStringLiteral("nuvra_chat-pdf-preview-error-open")},
                                     view);
    column->addWidget(open, 0, Qt::AlignHCenter);
    // A file past the size limit stays past it: no Retry.
    if (media_files::mayRetry(m_error)) {
        auto *retry = new AppActionButton({.label = QStringLiteral("Retry"),
                                           .icon = kRefreshSymbol,
                                           .onTap =
                                               [self] {
                                                   if (self)
                                                       self->retry();
                                               },
                                           .transparent = true,
                                           .showIcon = true,
                                           .key = QStringLiteral("nuvra_chat-pdf-preview-retry")},
                                          view);
        column->addSpacing(8);
        column->addWidget(retry, 0, Qt::AlignHCenter);
    }
    column->addStretch();
    return view;
}

// Needs a finished stream, whose bytes it hands to the renderer. Both outcomes are connected
// before open() so that neither can be missed. If opening fails, m_hasBytes stays true, and Open
// externally still uses the bytes received.
void PdfPreviewScreen::showDocument()
{
    // The spinner stays until the renderer has opened the document.
    m_renderer = new PdfRenderer(m_stream->bytes(), this);
    connect(m_renderer, &PdfRenderer::opened, this, &PdfPreviewScreen::onOpened);
    connect(m_renderer, &PdfRenderer::openFailed, this, &PdfPreviewScreen::showError);
    m_renderer->open();
}

void PdfPreviewScreen::onOpened(const QList<QSizeF> &pagePoints)
{
    m_view = new PdfPagesView(m_renderer, pagePoints, m_body);
    m_view->setObjectName(QStringLiteral("nuvra_chat-pdf-preview-view"));
    KeyboardFocusRing::attach(m_view, 0);
    // A scroll area's mouse, wheel and gesture events arrive at its viewport, so the filter, the
    // mouse tracking and the pinch grab are all set there and not on the view.
    m_view->viewport()->installEventFilter(this);
    // A bar hidden while reading comes back when the pointer moves.
    m_view->viewport()->setMouseTracking(true);
    m_view->viewport()->grabGesture(Qt::PinchGesture);
    m_stack->addWidget(m_view);
    m_stack->setCurrentWidget(m_view);
    // The view counts pages from 0, the title from 1.
    connect(m_view, &PdfPagesView::currentPageChanged, this, [this](int page) {
        m_pageNumber = page + 1;
        updateTitle();
    });
    // The position is passed in points of the document, not in the bar's pixels: a zoom that keeps
    // the reading place changes the bar's value but hardly the points, so it does not pass for
    // scrolling.
    connect(m_view->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { viewMoved(m_view->documentTop()); });
    // A new view starts at zoom 1, so the page's own value has to go back to match it; otherwise
    // the next zoom step would start from the old document's zoom.
    m_zoom = 1;
    m_pageCount = int(pagePoints.size());
    m_pageNumber = m_view->currentPage() + 1;
    // Without a previous position the first move only sets the starting point and cannot hide the
    // bar.
    m_lastViewTop.reset();
    updateTitle();
    // The page keys read the pages at once, unless the user has put the
    // keyboard on a button of the page meanwhile (a window in the
    // background keeps its focus widget too).
    if (window()->focusWidget() == this)
        m_view->setFocus(Qt::TabFocusReason);
    emit stateChanged();
}

void PdfPreviewScreen::updateTitle()
{
    m_shell->setTitle(titleText(), std::nullopt);
}

// Goes back to the state before the first download. The error and m_hasBytes are cleared before
// stateChanged is emitted, so that listeners read loading, and the old stream is dropped before
// fetch() makes a new one. The zoom is reset later, in onOpened().
void PdfPreviewScreen::retry()
{
    if (m_stream)
        m_stream->disconnect(this);
    dropDocument();
    m_pageNumber = 1;
    m_pageCount.reset();
    m_error.clear();
    m_hasBytes = false;
    m_stack->setCurrentWidget(m_spinner);
    updateTitle();
    emit stateChanged();
    fetch();
}

QCoro::Task<> PdfPreviewScreen::openExternal()
{
    // What opens is the document this page received: while it still
    // arrives, the open waits for it.
    if (state() == State::loading && m_stream) {
        // Only a flag, so several taps during the download still open the document once;
        // onDownloadEnded() acts on it.
        m_openWhenLoaded = true;
        co_return;
    }
    // The page may be closed and destroyed while the task below is awaited. After that await,
    // nothing of the page may be used except through this pointer.
    QPointer<PdfPreviewScreen> self(this);
    bool opened = false;
    std::exception_ptr failure;
    try {
        if (m_hasBytes && m_stream) {
            // The copy made for this address before serves again.
            auto task = media_files::openExternally(m_stream->bytes(), m_title, m_uri.toString(QUrl::FullyEncoded));
            opened = co_await std::move(task);
        } else {
            // Nothing arrived (the download failed): the address is tried again.
            auto task = media_files::openExternally(m_uri, m_title);
            opened = co_await std::move(task);
        }
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    // A task that merely returned false counts as a failure too; the exception pointer is then
    // null. If the page has gone meanwhile, no warning is shown.
    if (!opened && self)
        AppSnackBars::showWarning(media_files::openFailureText(failure));
}

// Answers whether this call began the closing: false without a layer, or when it is closing
// already, so a second Back does nothing more. The haptic comes before that test and is given even
// then. There is no await inside, so the body runs through in one go.
QCoro::Task<bool> PdfPreviewScreen::close(bool haptic)
{
    if (haptic)
        NuvraChatBackHaptics::success();
    if (!m_layer || m_layer->isClosing())
        co_return false;
    m_layer->close();
    // The page slides out with what it shows; its renderer goes now.
    if (m_renderer)
        m_renderer->end();
    co_return true;
}

void PdfPreviewScreen::closeSoon()
{
    closePageSoon(this, QStringLiteral("pdf close"));
}

// Scrolling and pointer moves call this again and again; the shell hears only of real changes.
void PdfPreviewScreen::setOperationBarVisible(bool visible)
{
    if (m_barVisible == visible)
        return;
    m_barVisible = visible;
    m_shell->setOperationBarVisible(visible);
}

// Hides the bar on a move down the document of more than 4 points since the last report; moving up
// leaves it as it is. Each report is compared with the one just before, not summed: 100 to 110
// hides it, while 100, 103, 106 does not.
void PdfPreviewScreen::viewMoved(double top)
{
    const std::optional<double> last = std::exchange(m_lastViewTop, top);
    if (last && top - *last > 4)
        setOperationBarVisible(false);
}

void PdfPreviewScreen::toggleOperationBar()
{
    setOperationBarVisible(!m_barVisible);
}

// Lets the swipe begin only where it cannot be meant as sideways scrolling: before there is a
// view, when the page fits the width, or at the edge the swipe pulls away from.
bool PdfPreviewScreen::canStartBackGesture(NuvraChatSwipeBackDirection direction) const
{
    if (!m_view)
        return true;
    const QScrollBar *bar = m_view->horizontalScrollBar();
    // A scroll bar's maximum is the content's width less one viewport, so adding the page step
    // gives the whole width. With a page step of 800 and a maximum of 400 the width is 1200: a
    // swipe to the right may start at values up to 6, the other way from 394 on. The 6 px of slack
    // forgive a position just short of the edge.
    const double documentWidth = bar->maximum() + bar->pageStep();
    if (documentWidth <= 0 || bar->pageStep() >= documentWidth - 6)
        return true;
    if (direction == NuvraChatSwipeBackDirection::Right)
        return bar->value() <= 6;
    return bar->value() + bar->pageStep() >= documentWidth - 6;
}

void PdfPreviewScreen::setZoom(double zoom)
{
    // Clamping comes before the comparison, so further wheel steps at either limit end here and
    // cause no new layout.
    zoom = std::clamp(zoom, 1.0, maxZoom);
    if (zoom == m_zoom)
        return;
    m_zoom = zoom;
    applyZoom();
}

void PdfPreviewScreen::applyZoom()
{
    if (m_view)
        m_view->setZoom(m_zoom);
}

void PdfPreviewScreen::keyPressEvent(QKeyEvent *event)
{
    // Escape leaves the page the way Back does, wherever the focus is in it.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        closeSoon();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Returns true only for the zoom input it uses up, which keeps the view from also scrolling by it.
// Mouse events are merely watched and go on to the view.
bool PdfPreviewScreen::eventFilter(QObject *watched, QEvent *event)
{
    // A plain click on the document shows or hides the bar.
    std::optional<QPointF> &pressedAt = m_pressedAt;
    if (m_view && watched == m_view->viewport()) {
        // Control and the wheel, or a pinch, zoom between 1x and 8x.
        if (event->type() == QEvent::Wheel) {
            const auto *wheel = static_cast<QWheelEvent *>(event);
            if (wheel->modifiers() & Qt::ControlModifier) {
                // One notch of a usual wheel is 120 units and scales by 1.25: 240 gives 1.5625,
                // -120 gives 0.8, and a fine wheel's 60 about 1.12. Because steps multiply, one in
                // and one out cancel, unless a limit cut one short.
                const int steps = wheel->angleDelta().y();
                if (steps != 0)
                    setZoom(m_zoom * std::pow(1.25, steps / 120.0));
                return true;
            }
        } else if (event->type() == QEvent::NativeGesture) {
            const auto *gesture = static_cast<QNativeGestureEvent *>(event);
            if (gesture->gestureType() == Qt::ZoomNativeGesture) {
                // This gesture reports the change since its last event, so 0.1 means a tenth
                // larger than now.
                setZoom(m_zoom * (1 + gesture->value()));
                return true;
            }
        } else if (event->type() == QEvent::Gesture) {
            auto *gestures = static_cast<QGestureEvent *>(event);
            if (auto *pinch = static_cast<QPinchGesture *>(gestures->gesture(Qt::PinchGesture))) {
                // The scale factor is relative to the pinch's previous event, not to its start, so
                // it multiplies the current zoom.
                setZoom(m_zoom * pinch->scaleFactor());
                gestures->accept(pinch);
                return true;
            }
        }
        if (event->type() == QEvent::MouseMove) {
            // Global coordinates, because the viewport may move beneath a resting pointer and
            // change its local position. An event at the same global place is no movement and does
            // not bring the bar back; nor does a move with a button held, which may be a drag.
            const QPointF at = static_cast<QMouseEvent *>(event)->globalPosition();
            const std::optional<QPointF> before = std::exchange(m_pointerAt, at);
            if (before && *before != at && !pressedAt)
                setOperationBarVisible(true);
        } else if (event->type() == QEvent::Leave) {
            // The first move after the pointer comes back then only records its place and does not
            // show the bar.
            m_pointerAt.reset();
        }
        if (event->type() == QEvent::MouseButtonPress) {
            pressedAt = static_cast<QMouseEvent *>(event)->position();
        } else if (event->type() == QEvent::MouseButtonRelease && pressedAt) {
            const QPointF at = static_cast<QMouseEvent *>(event)->position();
            // Less than 18 px between press and release is a click: 10 right and 10 down is about
            // 14 and toggles the bar, 15 and 15 is about 21 and does not. A double-click toggles
            // once, since Qt reports its second press as a different event and the second release
            // finds no stored press.
            if (QLineF(*pressedAt, at).length() < 18)
                toggleOperationBar();
            // Cleared after a drag as well, or pointer moves would no longer show the bar.
            pressedAt.reset();
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace nuvra_chat
