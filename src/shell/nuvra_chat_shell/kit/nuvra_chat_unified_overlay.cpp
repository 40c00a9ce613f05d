/*
 * Builds one body widget from the caller's options, wraps it in a rounded frame and pushes that
 * frame onto the overlay host, either as a dialog that fades in at the centre or as a sheet that
 * slides up from below. The two forms differ in barrier, animation and placement callback; the
 * body and the size rules are shared. Placement measures the body at the moment it is called, so
 * the box follows the window and the content. When the body's layout changes later, the frame's
 * event filter asks its layer to place the box again.
 */
#include "nuvra_chat_unified_overlay.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_operation_bar.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

namespace
{

constexpr double dialogMinWidth = 280;
// Alpha 0x8A is 138 of 255, about 54 percent black behind a dialog; the sheet's 102 is 40 percent.
const QColor dialogBarrier(0, 0, 0, 0x8A);
const QColor sheetBarrier(0, 0, 0, 102);

// Scales the alpha the colour already has instead of replacing it: with a = 0.7 an opaque colour
// ends at 0.7, a half transparent one at 0.35.
QColor faded(QColor color, double a)
{
    color.setAlphaF(static_cast<float>(color.alphaF() * a));
    return color;
}

TextStyle descriptionStyle(const AppTheme &t)
{
    return t.text.bodyMedium.withColor(faded(t.colors.onSurface, 0.7));
}

struct Body {
    QWidget *widget = nullptr;
    // With actions the box takes the full width limit instead of the body's own width; see
    // boxSize().
    bool hasActions = false;
};

// The column of title, description, content and actions with the gaps
// between them.
Body makeBody(UnifiedOverlay::Options &options)
{
    // Has no parent yet: the OverlayFrame constructor puts it into its scroll area or its layout,
    // which adopts it.
    auto *body = new QWidget;
    body->setObjectName(QStringLiteral("nuvra_chat-overlay-body"));
    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Each gap is added before a part and only when something stands above it, so a body with
    // nothing but actions starts without an empty strip.
    bool anythingAbove = false;
    if (options.title) {
        auto *title = new ThemedText(
            *options.title, [](const AppTheme &t) { return t.text.headlineSmall.withWeight(QFont::DemiBold); }, body);
        title->setObjectName(QStringLiteral("nuvra_chat-overlay-title"));
        layout->addWidget(title);
        anythingAbove = true;
    }
    QWidget *description = options.descriptionWidget;
    if (description) {
        // A caller's description view takes the description's text style;
        // its children inherit it unless they set their own.
        followTextStyle(description, descriptionStyle);
    } else if (options.description) {
        description = new ThemedText(*options.description, descriptionStyle, body);
    }
    if (description) {
        // A caller's widget keeps the object name it came with; only an unnamed one gets the
        // default.
        description->setObjectName(description->objectName().isEmpty()
                                       ? QStringLiteral("nuvra_chat-overlay-description")
                                       : description->objectName());
        if (options.title)
            layout->addSpacing(6);
        layout->addWidget(description);
        anythingAbove = true;
    }
    if (options.content) {
        if (anythingAbove)
            layout->addSpacing(24);
        // Stretch 1 hands the content the height left over by the other parts, which keep stretch
        // 0.
        layout->addWidget(options.content, options.expandContent ? 1 : 0);
        anythingAbove = true;
    }
    const bool hasActions = !options.actions.isEmpty();
    if (hasActions) {
        if (anythingAbove)
            layout->addSpacing(24);
        auto *row = new AdaptiveCenterRow(options.actions, 10, options.actionsAlignment, 0, body);
        row->setObjectName(QStringLiteral("nuvra_chat-overlay-actions"));
        layout->addWidget(row);
    }
    return Body{body, hasActions};
}

// The width the body would take by itself: its widest child, where a
// child that expands sideways takes all there is.
double naturalWidth(QWidget *body, double maxWidth)
{
    double widest = 0;
    const QLayout *layout = body->layout();
    for (int i = 0; i < layout->count(); ++i) {
        QWidget *child = layout->itemAt(i)->widget();
        // The gaps are layout items too, but have no widget.
        if (!child)
            continue;
        if (child->sizePolicy().horizontalPolicy() & QSizePolicy::ExpandFlag)
            return maxWidth;
        // A themed text is asked for its one-line width, so a short text gives a narrow box, while
        // a long one runs into the limit in boxSize() and wraps.
        if (auto *text = qobject_cast<ThemedText *>(child))
            widest = std::max<double>(widest, text->naturalWidth());
        else
            widest = std::max<double>(widest, child->sizeHint().width());
    }
    return widest;
}

} // namespace

// A window 800 high without a top inset leaves 800 - 72 - 50 = 678, less the action buttons'
// bottom inset. A very low window gives 0, not a negative height.
double UnifiedOverlay::maxContentHeight(double windowHeight, double topInset)
{
    return std::max(0.0, windowHeight - topInset - outerInsetY - OperationBar::actionButtonsBottomInset() - 50);
}

// A window 600 wide gives 550; from 690 on the limit stays at 640, and below 50 it is 0.
double UnifiedOverlay::widthLimit(double windowWidth)
{
    return std::max(0.0, std::min(windowWidth - 50, 640.0));
}

OverlayLayer *UnifiedOverlay::present(QWidget *from, Options options)
{
    const QString key = options.key;
    const bool asDialog = options.asDialog;
    const bool expand = options.expandContent;
    const Body body = makeBody(options);
    // Expanding content scrolls by itself, so the frame gets a scroll area of its own only when
    // the content does not expand.
    auto *frame = new detail::OverlayFrame(body.widget, !expand, body.hasActions);
    if (!key.isEmpty())
        frame->setObjectName(key);

    OverlayHost::LayerOptions layer;
    layer.opener = from;
    layer.defaultAction = options.defaultAction;
    // The layer's key names just the form; the caller's key became the frame's object name above.
    layer.key = asDialog ? QStringLiteral("dialog") : QStringLiteral("sheet");
    if (asDialog) {
        layer.barrierColor = dialogBarrier;
        layer.transition = OverlayHost::Transition::Fade;
        layer.enterMs = 150;
        layer.exitMs = 150;
        // The callback keeps a bare pointer to the frame, so it may run only while the frame
        // lives.
        layer.placement = [frame](const QSize &host, QWidget *) { return frame->placeAsDialog(host); };
    } else {
        layer.barrierColor = sheetBarrier;
        layer.transition = OverlayHost::Transition::SlideUp;
        layer.enterMs = 250;
        layer.exitMs = 200;
        layer.placement = [frame](const QSize &host, QWidget *) { return frame->placeAsSheet(host); };
    }
    return OverlayHost::of(from)->push(frame, std::move(layer));
}

QCoro::Task<std::optional<QVariant>> UnifiedOverlay::show(QWidget *from, Options options)
{
    // A QCoro task starts at once, so the overlay is pushed before the caller awaits anything. The
    // completion is held in a local of the coroutine, so the wait does not go through the layer
    // pointer.
    const Completion<std::optional<QVariant>> completion = present(from, std::move(options))->completion();
    co_return co_await completion.wait();
}

namespace detail
{

OverlayFrame::OverlayFrame(QWidget *body, bool scrolls, bool hasActions, QWidget *parent)
    : QWidget(parent), m_body(body), m_scrolls(scrolls), m_hasActions(hasActions)
{
    auto *layout = new QVBoxLayout(this);
    const int pad = static_cast<int>(UnifiedOverlay::bodyPadding);
    layout->setContentsMargins(pad, pad, pad, pad);
    if (scrolls) {
        // A body taller than the frame scrolls as a whole.
        auto *scroll = new QScrollArea(this);
        // Stays null in a frame that does not scroll; boxSize() uses it only when m_scrolls is
        // set.
        m_scroll = scroll;
        scroll->setObjectName(QStringLiteral("nuvra_chat-overlay-scroll"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The controls inside take the focus, not the scrolling frame.
        scroll->setFocusPolicy(Qt::NoFocus);
        // The body follows the viewport's width, so its text wraps to the box; with the horizontal
        // bar off, a wider body would be cut.
        scroll->setWidgetResizable(true);
        scroll->viewport()->setAutoFillBackground(false);
        scroll->setWidget(body);
        // Must come after setWidget(), which turns the body's background fill on; the fill would
        // hide the surface colour painted by paintEvent().
        body->setAutoFillBackground(false);
        layout->addWidget(scroll);
    } else {
        layout->addWidget(body);
    }
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
    // Content that arrives later (data loaded after the overlay opened)
    // changes the body's size: the box is placed again.
    body->installEventFilter(this);
}

bool OverlayFrame::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_body && event->type() == QEvent::LayoutRequest) {
        // The filter sees the request before the body has handled it, so placing waits for the
        // next pass of the event loop. With `this` as context the call is dropped if the frame is
        // gone by then, and a closing layer is left where it is.
        QTimer::singleShot(0, this, [this] {
            if (OverlayLayer *layer = OverlayHost::layerOf(this); layer && !layer->isClosing())
                layer->relayout();
        });
    }
    return QWidget::eventFilter(watched, event);
}

// Settles the width first, because the height of wrapped text depends on it. Without actions a
// dialog body 300 wide gives 300 + 50 = 350, and one 100 wide is raised to the minimum of 280. The
// outer min comes last, so in a tiny window maxWidth wins over the minimum.
QSize OverlayFrame::boxSize(double maxWidth, double maxHeight, double minWidth) const
{
    const double padding = 2 * UnifiedOverlay::bodyPadding;
    double width = maxWidth;
    if (!m_hasActions)
        width = std::min(maxWidth, std::max(minWidth, naturalWidth(m_body, maxWidth - padding) + padding));
    // A frame that does not scroll keeps the whole height allowed, for its expanding content to
    // fill.
    double height = maxHeight;
    if (m_scrolls) {
        const int inner = static_cast<int>(std::max(0.0, width - padding));
        const int bodyHeight =
            m_body->hasHeightForWidth() ? m_body->heightForWidth(inner) : m_body->sizeHint().height();
        height = std::min(maxHeight, bodyHeight + padding);
        // A body that fits at the full width never gets a scroll bar: one
        // shown while the box was still small (its first frames) narrows the
        // body, whose text then wraps into more lines than the box holds, so
        // the bar stays and cuts the bottom off.
        m_scroll->setVerticalScrollBarPolicy(bodyHeight + padding <= maxHeight ? Qt::ScrollBarAlwaysOff
                                                                               : Qt::ScrollBarAsNeeded);
    }
    return QSize(static_cast<int>(std::floor(width)), static_cast<int>(std::floor(std::max(0.0, height))));
}

QRect OverlayFrame::placeAsDialog(const QSize &host) const
{
    const double areaWidth = host.width() - 2 * UnifiedOverlay::outerInsetX;
    // Keeps 72 free above and below the dialog: a host 800 high allows at most 656, even where
    // maxContentHeight() would give more.
    const double areaHeight = host.height() - 2 * UnifiedOverlay::outerInsetY;
    const double maxWidth = std::max(0.0, std::min(UnifiedOverlay::widthLimit(host.width()), areaWidth));
    const double maxHeight = std::max(0.0, std::min(UnifiedOverlay::maxContentHeight(host.height()), areaHeight));
    const QSize box = boxSize(maxWidth, maxHeight, dialogMinWidth);
    return QRect((host.width() - box.width()) / 2, (host.height() - box.height()) / 2, box.width(), box.height());
}

QRect OverlayFrame::placeAsSheet(const QSize &host) const
{
    const double bottom = OperationBar::actionButtonsBottomInset();
    // No on-screen keyboard takes height on the desktop.
    const double maxHeight = UnifiedOverlay::maxContentHeight(host.height());
    // A sheet has no minimum width, so without actions it can be as narrow as its body plus the
    // padding.
    const QSize box = boxSize(UnifiedOverlay::widthLimit(host.width()), maxHeight, 0);
    // Centred sideways, with its lower edge above the host's by the action buttons' inset.
    return QRect((host.width() - box.width()) / 2, static_cast<int>(host.height() - bottom - box.height()), box.width(),
                 box.height());
}

void OverlayFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), UnifiedOverlay::radius, UnifiedOverlay::radius);
    // The colour is read on each paint, which is why a theme change needs no more than update().
    painter.fillPath(path, appTheme().colors.surface);
}

} // namespace detail

} // namespace nuvra_chat
