#include "nuvra_chat_shell_frame.h"

#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav_row.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_bottom_operation_bar.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_top_app_bar.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_custom_snack_bar_overlay.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>

#include <algorithm>
#include <numeric>

namespace nuvra_chat
{

namespace
{

// The strip's scroll bar: a thumb clearly darker than its track, so that it
// reads as where the page is (the style's light handle on a darker groove
// read the other way round: the dark part seemed to move against the page).
void styleStripScrollBar(QScrollBar *bar)
{
    const ColorScheme &c = appTheme().colors;
    const auto rgba = [](const QColor &color) {
        return QStringLiteral("rgba(%1, %2, %3, %4)")
            .arg(color.red())
            .arg(color.green())
            .arg(color.blue())
            .arg(color.alphaF(), 0, 'f', 3);
    };
    bar->setStyleSheet(
        QStringLiteral("QScrollBar:horizontal { background: %1; height: 12px; margin: 0; border: none; }"
                       "QScrollBar::handle:horizontal { background: %2; border-radius: 4px; margin: 2px 0;"
                       " min-width: 32px; }"
                       "QScrollBar::handle:horizontal:hover, QScrollBar::handle:horizontal:pressed { background: %3; }"
                       "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; border: none; }"
                       "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }")
            .arg(rgba(withAlpha(c.onSurface, 0.04)), rgba(withAlpha(c.onSurfaceVariant, 0.45)),
                 rgba(withAlpha(c.onSurfaceVariant, 0.7))));
}

// Whether `other` goes on the line of Tab stops that `first` starts.
bool sharesTabLine(const QRect &first, const QRect &other)
{
    if (first.contains(other) || other.contains(first))
        return false;
    const int shared = std::min(first.bottom(), other.bottom()) - std::max(first.top(), other.top()) + 1;
    const int shorter = std::min(first.height(), other.height());
    return shorter > 0 && 2 * shared >= shorter;
}

// The narrow strip's panel: the conversation and the AI pane side by side
// on the surface colour with rounded corners.
class StripPanel : public QWidget
{
public:
    StripPanel(QWidget *timeline, QWidget *aiPane, QWidget *parent)
        : QWidget(parent), m_timeline(timeline), m_aiPane(aiPane)
    {
        setObjectName(QStringLiteral("nuvra_chat-narrow-pane-panel"));
        timeline->setParent(this);
        aiPane->setParent(this);
        timeline->show();
        aiPane->show();
        new RoundedCorners(this, shell_layout::panelRadius, [] { return appTheme().barColor; });
    }
    int bodyWidth = 0;

protected:
    void resizeEvent(QResizeEvent *) override
    {
        const int timelineWidth = std::max(bodyWidth - int(chat_nav::columnWidth), 0);
        m_timeline->setGeometry(0, 0, timelineWidth, height());
        m_aiPane->setGeometry(timelineWidth, 0, bodyWidth, height());
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), shell_layout::panelRadius, shell_layout::panelRadius);
        painter.fillPath(shape, appTheme().colors.surface);
    }

private:
    QWidget *m_timeline;
    QWidget *m_aiPane;
};

} // namespace

QList<int> tabVisitOrder(const QList<TabStopPlace> &places)
{
    QList<int> byTop(places.size());
    std::iota(byTop.begin(), byTop.end(), 0);
    std::stable_sort(byTop.begin(), byTop.end(), [&](int a, int b) {
        const TabStopPlace &x = places.at(a);
        const TabStopPlace &y = places.at(b);
        if (x.pane != y.pane)
            return x.pane < y.pane;
        if (x.rect.top() != y.rect.top())
            return x.rect.top() < y.rect.top();
        return x.rect.left() < y.rect.left();
    });
    QList<int> order;
    order.reserve(places.size());
    QList<bool> placed(places.size(), false);
    for (qsizetype i = 0; i < byTop.size(); ++i) {
        const int first = byTop.at(i);
        if (placed.at(first))
            continue;
        const TabStopPlace &start = places.at(first);
        QList<int> line{first};
        for (qsizetype j = i + 1; j < byTop.size(); ++j) {
            const int other = byTop.at(j);
            const TabStopPlace &place = places.at(other);
            // Sorted by pane and top: nothing further down can share the line.
            if (place.pane != start.pane || place.rect.top() > start.rect.bottom())
                break;
            if (!placed.at(other) && sharesTabLine(start.rect, place.rect))
                line.append(other);
        }
        std::stable_sort(line.begin(), line.end(),
                         [&](int a, int b) { return places.at(a).rect.left() < places.at(b).rect.left(); });
        for (const int index : line) {
            placed[index] = true;
            order.append(index);
        }
    }
    return order;
}

NuvraChatShellFrame::NuvraChatShellFrame(Contents contents, QWidget *parent)
    : QWidget(parent), m_contents(std::move(contents))
{
    setObjectName(QStringLiteral("nuvra_chat-shell"));
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("nuvra_chat-shell-content"));
    m_contents.topBar->setParent(m_content);
    m_contents.bottomBar->setParent(m_content);
    m_body = new QWidget(m_content);
    m_body->setObjectName(QStringLiteral("nuvra_chat-shell-body"));

    m_chatColumn = new QWidget(m_body);
    m_chatColumn->setObjectName(QStringLiteral("nuvra_chat-chat-nav"));
    m_chatColumn->setFixedWidth(int(chat_nav::columnWidth));
    m_contents.chatNav->setParent(m_chatColumn);

    m_chromeAnimation = new QVariantAnimation(this);
    m_chromeAnimation->setDuration(shell_layout::chromeAnimationMs);
    m_chromeAnimation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_chromeAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setChrome(value.toDouble()); });
    connect(&ThemeController::instance(), &ThemeController::changed, this, [this] {
        if (m_strip)
            styleStripScrollBar(m_strip->horizontalScrollBar());
        layoutContent();
        update();
    });
}

void NuvraChatShellFrame::setYardState(const YardState &state)
{
    m_yardState = state;
    if (m_yard)
        m_yard->setState(state);
}

void NuvraChatShellFrame::resizeEvent(QResizeEvent *)
{
    // The very first layout takes the height's state at once; later
    // changes animate.
    setTopBarCompact(height() < kCompactWindowHeight);
    layoutContent();
}

void NuvraChatShellFrame::setTopBarCompact(bool compact)
{
    if (m_compact == compact)
        return;
    const bool first = !m_compact.has_value();
    m_compact = compact;
    const double target = compact ? 0 : 1;
    m_chromeAnimation->stop();
    if (first) {
        setChrome(target);
        return;
    }
    m_chromeAnimation->setStartValue(m_chrome);
    m_chromeAnimation->setEndValue(target);
    m_chromeAnimation->start();
}

void NuvraChatShellFrame::setChrome(double progress)
{
    m_chrome = progress;
    // Only the top bar follows the animation; the body is placed anew.
    m_contents.topBar->setChromeProgress(progress);
    layoutContent();
}

void NuvraChatShellFrame::layoutContent()
{
    const int contentWidth = std::min(width(), shell_layout::maxContentWidth);
    m_content->setGeometry((width() - contentWidth) / 2, 0, contentWidth, height());

    const double fullHeight = topAppBarFullHeight(appBarTitleLineHeight(topAppBarTitleStyle()));
    const int barHeight = qRound(topAppBarHeight(fullHeight, m_chrome));
    m_contents.topBar->setBarHeight(barHeight);
    m_contents.topBar->setGeometry(0, 0, contentWidth, barHeight);

    const bool wide = contentWidth >= shell_layout::wideBodyWidth;
    m_contents.bottomBar->setWide(wide);
    const int bottomHeight = m_contents.bottomBar->sizeHint().height();
    m_contents.bottomBar->setGeometry(0, height() - bottomHeight, contentWidth, bottomHeight);
    const int bodyHeight = std::max(0, height() - barHeight - bottomHeight);
    m_body->setGeometry(0, barHeight, contentWidth, bodyHeight);

    useWideBody(wide);
    if (wide) {
        m_chatColumn->setGeometry(0, 0, int(chat_nav::columnWidth), bodyHeight);
        m_contents.chatNav->setGeometry(m_chatColumn->rect());
        m_yard->setGeometry(int(chat_nav::columnWidth), 0, std::max(0, contentWidth - int(chat_nav::columnWidth)),
                            bodyHeight);
    } else {
        m_strip->setGeometry(0, 0, contentWidth, bodyHeight);
        layoutStrip();
    }
}

// The keyboard focus across a rebuild of the body. Qt hands the focus on
// to the next control when the one holding it hides, so the panes moved and
// made anew would lose it (to the title, say) and what is typed next would
// go there. It rests on the window meanwhile, then goes back to the same
// control, or, in the conversation made anew, to the control of the same
// name (the composer's field, its caret where it was).
class NuvraChatShellFrame::FocusKeeper
{
public:
    explicit FocusKeeper(const NuvraChatShellFrame &frame) : m_frame(frame)
    {
        QWidget *focused = QApplication::focusWidget();
        if (!focused || !frame.m_body->isAncestorOf(focused))
            return;
        m_focused = focused;
        if (frame.m_timeline && frame.m_timeline->isAncestorOf(focused)) {
            for (QWidget *w = focused; w && w != frame.m_timeline; w = w->parentWidget())
                m_names.append(w->objectName());
        }
        focused->window()->setFocus(Qt::ActiveWindowFocusReason);
    }

    void restore() const
    {
        if (!m_focused)
            return;
        QWidget *target = m_names.isEmpty() ? m_focused.data() : counterpartInTimeline();
        if (target && target->isVisible() && target->isEnabled()) {
            // The same reason as the parking: a keyboard focus ring stays.
            target->setFocus(Qt::ActiveWindowFocusReason);
            keepCaret(target);
        } else if (QWidget *parked = QApplication::focusWidget(); parked && parked == m_frame.window()) {
            parked->clearFocus();
        }
    }

private:
    QWidget *counterpartInTimeline() const
    {
        QWidget *timeline = m_frame.m_timeline;
        if (!timeline)
            return nullptr;
        // The innermost named widget that is one of a kind in the new pane.
        for (const QString &name : m_names) {
            if (name.isEmpty())
                continue;
            const QList<QWidget *> found = timeline->findChildren<QWidget *>(name);
            if (found.size() != 1)
                continue;
            QWidget *w = found.first();
            if (w->focusPolicy() != Qt::NoFocus || w->focusProxy())
                return w;
        }
        return nullptr;
    }

    void keepCaret(QWidget *target) const
    {
        const auto *before = qobject_cast<const QPlainTextEdit *>(m_focused.data());
        auto *after = qobject_cast<QPlainTextEdit *>(target);
        if (!before || !after || before == after || before->toPlainText() != after->toPlainText())
            return;
        const QTextCursor was = before->textCursor();
        QTextCursor cursor = after->textCursor();
        cursor.setPosition(was.anchor());
        cursor.setPosition(was.position(), QTextCursor::KeepAnchor);
        after->setTextCursor(cursor);
    }

    const NuvraChatShellFrame &m_frame;
    QPointer<QWidget> m_focused;
    // The object names from the focused widget up to the conversation pane.
    QStringList m_names;
};

void NuvraChatShellFrame::useWideBody(bool wide)
{
    if (m_wide == wide)
        return;
    m_wide = wide;
    const FocusKeeper focus(*this);
    rebuildBody(wide);
    focus.restore();
}

void NuvraChatShellFrame::rebuildBody(bool wide)
{
    // The body is built anew: a fresh conversation pane for the new layout.
    if (m_timeline) {
        m_timeline->hide();
        m_timeline->deleteLater();
    }
    m_timeline = m_contents.makeTimeline ? m_contents.makeTimeline(!wide) : nullptr;
    if (!m_timeline)
        m_timeline = new QWidget;
    if (wide) {
        // A new yard starts from its first state: even split, both panes.
        m_chatColumn->setParent(m_body);
        m_chatColumn->show();
        m_yard = new Yard(m_timeline, m_contents.aiPane, m_contents.yardActions, m_body);
        m_yard->setState(m_yardState);
        m_yard->show();
        if (m_strip) {
            m_strip->hide();
            m_strip->deleteLater();
            m_strip = nullptr;
            m_stripRow = nullptr;
            m_stripPanel = nullptr;
        }
        return;
    }
    m_strip = new QScrollArea(m_body);
    m_strip->setObjectName(QStringLiteral("nuvra_chat-phone-focus-strip"));
    m_strip->setFrameShape(QFrame::NoFrame);
    m_strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A mouse has no sideways drag: the scroll bar shows the second screen.
    m_strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    styleStripScrollBar(m_strip->horizontalScrollBar());
    m_strip->setFocusPolicy(Qt::NoFocus);
    m_strip->setWidgetResizable(false);
    m_strip->viewport()->setAutoFillBackground(false);
    m_stripRow = new QWidget;
    m_chatColumn->setParent(m_stripRow);
    m_chatColumn->show();
    m_stripPanel = new StripPanel(m_timeline, m_contents.aiPane, m_stripRow);
    m_strip->setWidget(m_stripRow);
    // setWidget turns the row's background fill on: the bar colour of the
    // frame shows around the panel only once it is off again.
    m_stripRow->setAutoFillBackground(false);
    // The strip's one notice presenter: over the visible part only, not
    // over the row that scrolls beneath it.
    new CustomSnackBarOverlay(m_strip);
    // The viewport gets its size (less the scroll bar) only when the strip
    // lays itself out: the row follows it.
    m_strip->viewport()->installEventFilter(this);
    m_strip->show();
    if (m_yard) {
        m_yard->hide();
        m_yard->deleteLater();
        m_yard = nullptr;
    }
}

bool NuvraChatShellFrame::eventFilter(QObject *watched, QEvent *event)
{
    if (m_strip && watched == m_strip->viewport() && event->type() == QEvent::Resize)
        layoutStrip();
    return QWidget::eventFilter(watched, event);
}

void NuvraChatShellFrame::layoutStrip()
{
    if (!m_strip)
        return;
    const int w = m_body->width();
    const int column = int(chat_nav::columnWidth);
    const int rowWidth = w >= column ? 2 * w : column + w;
    // The row is as high as what the strip shows of it: the strip's own
    // height less the sideways scroll bar when the row is wider. The
    // viewport's height is not used: it is stale until the strip has laid
    // itself out after a resize or after it was made.
    const QRect area = m_strip->contentsRect();
    const bool barShown = rowWidth > area.width() && w > 0;
    const int barHeight = barShown ? m_strip->horizontalScrollBar()->sizeHint().height() : 0;
    const int h = std::max(0, area.height() - barHeight);
    m_stripRow->resize(rowWidth, h);
    m_chatColumn->setGeometry(0, 0, column, h);
    m_contents.chatNav->setGeometry(m_chatColumn->rect());
    static_cast<StripPanel *>(m_stripPanel)->bodyWidth = w;
    m_stripPanel->setGeometry(column, 0, rowWidth - column, h);
}

int NuvraChatShellFrame::tabPane(const QWidget *widget) const
{
    // The yard holds the conversation and the AI pane: they are asked first,
    // so what is left of it is its divider.
    const std::pair<const QWidget *, int> panes[] = {
        {m_contents.topBar, 0}, {m_contents.chatNav, 1},   {m_timeline.data(), 2},
        {m_contents.aiPane, 4}, {m_contents.bottomBar, 5}, {m_yard.data(), 3},
    };
    for (const auto &[pane, rank] : panes) {
        if (pane && (pane == widget || pane->isAncestorOf(widget)))
            return rank;
    }
    return 6;
}

TabStopPlace NuvraChatShellFrame::tabPlace(const QWidget *widget) const
{
    QRect rect(widget->mapTo(this, QPoint(0, 0)), widget->size());
    // A control that moves beside another one as its container changes
    // (the composer's tools) is counted as below it, so its order holds.
    for (const QWidget *w = widget; w && w != this; w = w->parentWidget()) {
        const auto *before = qvariant_cast<QWidget *>(w->property(kTabAfterProperty));
        if (!before || !before->isVisible() || !isAncestorOf(before))
            continue;
        const int below = before->mapTo(this, QPoint(0, before->height())).y();
        if (rect.top() < below)
            rect.moveTop(below);
        break;
    }
    return {tabPane(widget), rect};
}

bool NuvraChatShellFrame::showsForTab(const QWidget *widget) const
{
    // Cut down by every parent on the way up; a scroll area's page is not a
    // cut, as the scroll area brings a control with the focus into view.
    QRect shown = widget->rect();
    for (const QWidget *w = widget; w && w != this; w = w->parentWidget()) {
        const QWidget *parent = w->parentWidget();
        if (!parent)
            return false;
        shown.translate(w->pos());
        const auto *area = qobject_cast<const QScrollArea *>(parent->parentWidget());
        if (!(area && area->viewport() == parent))
            shown &= parent->rect();
        if (shown.isEmpty())
            return false;
    }
    return true;
}

QList<QWidget *> NuvraChatShellFrame::tabStops() const
{
    QList<QWidget *> candidates;
    QList<TabStopPlace> places;
    // The window's focus chain holds every widget; the frame's own are those
    // it holds.
    for (QWidget *w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
        if (!isAncestorOf(w) || (w->focusPolicy() & Qt::TabFocus) != Qt::TabFocus || w->focusProxy() ||
            !w->isVisible() || !w->isEnabled() || !showsForTab(w))
            continue;
        candidates.append(w);
        places.append(tabPlace(w));
    }
    QList<QWidget *> ordered;
    for (const int index : tabVisitOrder(places))
        ordered.append(candidates.at(index));
    return ordered;
}

QWidget *NuvraChatShellFrame::tabStopBeside(QWidget *from, bool next) const
{
    QList<QWidget *> stops = tabStops();
    if (stops.isEmpty())
        return nullptr;
    qsizetype at = stops.indexOf(from);
    if (at < 0 && from && isAncestorOf(from)) {
        // A focus that is no stop (a clicked row) takes its place among them.
        stops.append(from);
        QList<TabStopPlace> places;
        for (QWidget *w : std::as_const(stops))
            places.append(tabPlace(w));
        QList<QWidget *> ordered;
        for (const int index : tabVisitOrder(places))
            ordered.append(stops.at(index));
        at = ordered.indexOf(from);
        ordered.removeAt(at);
        stops = ordered;
        // `at` now names the stop after `from`.
        if (!next)
            --at;
    } else if (at < 0) {
        return next ? stops.first() : stops.last();
    } else {
        at += next ? 1 : -1;
    }
    const qsizetype count = stops.size();
    return stops.at(((at % count) + count) % count);
}

bool NuvraChatShellFrame::moveTabFocus(QWidget *from, bool next)
{
    QWidget *target = tabStopBeside(from, next);
    if (!target)
        return false;
    const Qt::FocusReason reason = next ? Qt::TabFocusReason : Qt::BacktabFocusReason;
    target->setFocus(reason);
    // A pane the keyboard enters may show more of itself (the AI prompt
    // opens its row of tasks): the focus goes on to the stop beside `from`
    // as the window is now, so Shift+Tab reaches that row too. Within one
    // pane a move can shift `from` itself, and the focus stays.
    const int fromPane = from ? tabPane(from) : -1;
    for (int round = 0; round < 2 && tabPane(target) != fromPane; ++round) {
        QWidget *settled = tabStopBeside(from, next);
        if (!settled || settled == target)
            break;
        target = settled;
        target->setFocus(reason);
    }
    // A control that a scroll area (the narrow strip) holds out of sight
    // scrolls into view, so the focus is never where nobody sees it.
    for (QWidget *w = target->parentWidget(); w && w != this; w = w->parentWidget()) {
        auto *area = qobject_cast<QScrollArea *>(w);
        if (area && area->widget() && area->widget()->isAncestorOf(target))
            area->ensureWidgetVisible(target);
    }
    return true;
}

void NuvraChatShellFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), appTheme().barColor);
}

} // namespace nuvra_chat
