/*
 * Lays two panes side by side with a divider between them and lets the user resize or collapse
 * them. New state, a drag of the divider and a double tap on a pane all end in relayout(), which
 * takes the mode from currentMode(), works out the geometry, places the three parts and tells each
 * pane whether it is collapsed. A pane then fades through its veil and hides its content once the
 * fade is over. Double taps are found by a filter on the whole application, since the widgets
 * inside the panes receive the mouse events themselves.
 */
#include "nuvra_chat_yard.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_selectable_content.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_custom_snack_bar_overlay.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVariantAnimation>

namespace nuvra_chat
{

namespace
{

// Both primary tints give the same colour; what sets them apart has to come from the rest of the
// look, such as its opacity. outlineVariant leaves the switch, so the last return also serves a
// value outside the enum.
QColor tintOf(YardGripLook::Tint tint)
{
    const ColorScheme &c = appTheme().colors;
    switch (tint) {
    case YardGripLook::Tint::primaryStrong:
    case YardGripLook::Tint::primary:
        return c.primary;
    case YardGripLook::Tint::onSurfaceVariant:
        return c.onSurfaceVariant;
    case YardGripLook::Tint::outlineVariant:
        break;
    }
    return c.outlineVariant;
}

QColor lookColor(const YardGripLook &look)
{
    QColor color = tintOf(look.tint);
    // Replaces the alpha of the theme's colour, it does not multiply it.
    color.setAlphaF(float(look.opacity));
    return color;
}

// Blends each channel in a straight line, alpha included: t = 0 gives a, t = 1 gives b, and an
// alpha going from 0.2 to 0.6 is 0.3 at t = 0.25.
QColor mix(const QColor &a, const QColor &b, double t)
{
    const auto m = [t](double x, double y) { return x + (y - x) * t; };
    return QColor::fromRgbF(float(m(a.redF(), b.redF())), float(m(a.greenF(), b.greenF())),
                            float(m(a.blueF(), b.blueF())), float(m(a.alphaF(), b.alphaF())));
}

} // namespace

// The strip between the panes: drag it to resize, click it for the layout
// setup. A press becomes a drag only once it has moved past the tap slop, so
// a click that wobbles a little stores nothing.
class YardDivider : public QWidget
{
public:
    explicit YardDivider(Yard *yard) : QWidget(yard), m_yard(yard)
    {
        setObjectName(QStringLiteral("nuvra_chat-yard-divider"));
        setCursor(Qt::SplitHCursor);
        setAccessibleDescription(kYardGripHint);
        m_animation = new QVariantAnimation(this);
        m_animation->setDuration(150);
        m_animation->setEasingCurve(QEasingCurve::OutCubic);
        // The animation carries only the blend factor; currentLook() turns it into colour and
        // sizes, and each new value asks for a repaint.
        m_animation->setStartValue(0.0);
        m_animation->setEndValue(1.0);
        connect(m_animation, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
        connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
    }

    // Texts and focus policy are set on each call, but the animation starts only when the target
    // look changes. The yard's first call passes the same values m_to starts with, so nothing
    // animates when the yard opens.
    void refresh(bool dragging, bool pinned, bool setupAvailable)
    {
        const QString label = yardGripLabel(setupAvailable);
        setToolTip(label);
        setAccessibleName(label);
        setFocusPolicy(setupAvailable ? Qt::TabFocus : Qt::NoFocus);
        const YardGripLook look = yardGripLook(dragging, pinned, setupAvailable);
        if (look == m_to)
            return;
        // Has to be read before m_to changes and the animation stops: a change that interrupts
        // another one then goes on from what is on screen instead of jumping.
        m_from = currentLook();
        m_to = look;
        m_started = true;
        m_animation->stop();
        m_animation->start();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const Look look = currentLook();
        const double step = look.dot + 2 * look.gap;
        // The dots end up centred whatever the column height is, because its terms cancel. With a
        // height of 600, dots of 4 and gaps of 3, a step is 10 and top is 285, so the dots start
        // at 288, 298 and 308, with the middle one centred at 300.
        const double top = height() / 2.0 - look.column / 2 + (look.column - 3 * step) / 2;
        painter.setPen(Qt::NoPen);
        painter.setBrush(look.color);
        for (int i = 0; i < 3; ++i) {
            const double y = top + i * step + look.gap;
            painter.drawEllipse(QRectF(width() / 2.0 - look.dot / 2, y, look.dot, look.dot));
        }
        if (hasFocus()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(appTheme().colors.primary, 1.5));
            // The ring is 60 px high around the middle of the strip, not as tall as the whole
            // divider.
            painter.drawRoundedRect(QRectF(rect()).adjusted(1, height() / 2.0 - 30, -1, -(height() / 2.0 - 30)), 3, 3);
        }
    }
    // Passes global positions on, because the divider itself moves during a drag and positions
    // relative to it would shift along with it.
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            m_yard->dividerPressed(event->globalPosition());
    }
    void mouseMoveEvent(QMouseEvent *event) override { m_yard->dividerMoved(event->globalPosition()); }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            m_yard->dividerReleased(event->globalPosition());
    }
    // The keys do what a click does. Other keys go to the base class, which leaves them to the
    // parent.
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            m_yard->dividerActivated();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void focusInEvent(QFocusEvent *) override { update(); }
    void focusOutEvent(QFocusEvent *) override { update(); }

private:
    // A look resolved to one colour and plain numbers, so that two of them can be blended.
    struct Look {
        QColor color;
        double dot;
        double gap;
        double column;
    };
    static Look lookOf(const YardGripLook &look)
    {
        return Look{lookColor(look), look.dotSize, look.dotGap, look.columnHeight};
    }
    Look currentLook() const
    {
        // The target's colour is looked up anew at each call, so a divider at rest follows a theme
        // change.
        const Look to = lookOf(m_to);
        if (!m_started || m_animation->state() != QAbstractAnimation::Running)
            return to;
        const double t = m_animation->currentValue().toDouble();
        const auto lerp = [t](double a, double b) { return a + (b - a) * t; };
        return Look{mix(m_from.color, to.color, t), lerp(m_from.dot, to.dot), lerp(m_from.gap, to.gap),
                    lerp(m_from.column, to.column)};
    }

    Yard *m_yard;
    // Has to stay declared before m_from, whose initializer reads it.
    YardGripLook m_to = yardGripLook(false, false, false);
    Look m_from = lookOf(m_to);
    bool m_started = false;
    QVariantAnimation *m_animation;
};

// The fade of a pane: the yard's colour laid over the content, the more
// the fainter the pane. The yard paints that colour beneath the panes, so
// this shows what the content at that opacity would. A graphics effect on
// the pane would not: Qt counts an opaque widget inside it (a page that
// fills its own background, as the AI pane's sign-in page does) as covering
// the pane and skips the pane's repaints, so the place the pane opened on
// kept whatever was drawn there before (the old timeline, after a chat was
// closed with the AI pane collapsed).
class YardPaneVeil : public QWidget
{
public:
    explicit YardPaneVeil(QWidget *pane) : QWidget(pane)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }
    // Takes the share of the yard's colour to lay over the pane: 0 hides the veil altogether, 1
    // covers the pane fully.
    void setCover(double cover)
    {
        m_cover = cover;
        if (cover <= 0) {
            hide();
            return;
        }
        // isHidden() asks whether the veil itself was hidden. isVisible() would also be false
        // while a parent is hidden, and the veil would be raised again at each step of the fade.
        if (isHidden()) {
            raise();
            show();
        }
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QColor colour = appTheme().colors.surface;
        colour.setAlphaF(float(colour.alphaF() * m_cover));
        QPainter(this).fillRect(rect(), colour);
    }

private:
    double m_cover = 0;
};

// The content must not be null, since it is given its new parent at once. The veil is made after
// that and so lies above it.
YardPane::YardPane(QWidget *content, double minWidth, Qt::Alignment edge, QWidget *parent)
    : QWidget(parent), m_content(content), m_minWidth(minWidth), m_edge(edge)
{
    content->setParent(this);
    m_veil = new YardPaneVeil(this);
    m_fade = new QVariantAnimation(this);
    m_fade->setDuration(yard::paneFadeMs);
    connect(m_fade, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setOpacity(value.toDouble()); });
}

void YardPane::setCollapsed(bool collapsed)
{
    if (collapsed == m_collapsed)
        return;
    m_collapsed = collapsed;
    // Mouse events pass a collapsing pane by from the start of its fade, not only once it is gone.
    setAttribute(Qt::WA_TransparentForMouseEvents, collapsed);
    if (collapsed) {
        // A hidden pane keeps no keyboard focus.
        if (QWidget *focus = QApplication::focusWidget(); focus && isAncestorOf(focus))
            focus->clearFocus();
    } else if (holdsContent()) {
        // Shown before the fade in begins, so that there is something under the veil as it clears.
        m_content->show();
    }
    m_fade->stop();
    m_fade->setEasingCurve(collapsed ? QEasingCurve::OutCubic : QEasingCurve::InCubic);
    // Starts from the present opacity: a pane reopened when it had faded to 0.4 goes from 0.4 to 1
    // without a jump.
    m_fade->setStartValue(m_opacity);
    m_fade->setEndValue(collapsed ? 0.0 : 1.0);
    m_fade->start();
}

void YardPane::setOpacity(double opacity)
{
    m_opacity = opacity;
    m_veil->setCover(1 - opacity);
    // A fully faded pane leaves the focus chain and the accessibility tree.
    if (holdsContent())
        m_content->setVisible(!(m_collapsed && opacity <= 0));
}

bool YardPane::holdsContent() const
{
    // The shell moves the content to the narrow strip before a yard goes.
    return m_content && m_content->parentWidget() == this;
}

// The content never gets narrower than its minimum; the pane cuts off the rest. With a minimum of
// 400 in a right-aligned pane of 300, x is -100, so the right edge stays in view and the left 100
// px are hidden. A left-aligned pane cuts off the right side instead.
void YardPane::resizeEvent(QResizeEvent *)
{
    m_veil->setGeometry(rect());
    if (!holdsContent())
        return;
    const int contentWidth = std::max(width(), qCeil(m_minWidth));
    const int x = (m_edge & Qt::AlignRight) ? width() - contentWidth : 0;
    m_content->setGeometry(x, 0, contentWidth, height());
}

Yard::Yard(QWidget *timeline, QWidget *aiPane, YardActions actions, QWidget *parent)
    : QWidget(parent), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("nuvra_chat-yard"));
    m_left = new YardPane(timeline, yard::minTimelineWidth, Qt::AlignLeft, this);
    m_left->setObjectName(QStringLiteral("nuvra_chat-left-yard"));
    m_right = new YardPane(aiPane, yard::minAiWidth, Qt::AlignRight, this);
    m_right->setObjectName(QStringLiteral("nuvra_chat-right-yard"));
    auto *divider = new YardDivider(this);
    // The casts to YardDivider in the methods below rely on this being the object stored here.
    m_divider = divider;
    divider->refresh(false, false, false);
    // The panes paint square backgrounds: the corners outside the yard's
    // rounded shape are painted over them in the frame's colour.
    new RoundedCorners(this, yard::cornerRadius, [] { return appTheme().barColor; });
    new CustomSnackBarOverlay(this);
    // Filters the events of the whole application; eventFilter() picks out those that belong to
    // this yard.
    qApp->installEventFilter(this);
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
}

Yard::~Yard()
{
    // Leaves the application's filter list while the members that eventFilter() uses still exist.
    qApp->removeEventFilter(this);
}

// Worked out anew at each call from the state and m_localMode, so a caller that wants to compare
// has to ask before it changes either.
NuvraChatNavYardLayoutMode Yard::currentMode() const
{
    return effectiveYardMode({m_state.hasNav, m_state.defaultMode, m_state.chatMode, m_localMode});
}

void Yard::setState(const YardState &state)
{
    if (state == m_state)
        return;
    // The old mode and chat have to be read before m_state is overwritten.
    const NuvraChatNavYardLayoutMode before = currentMode();
    const QString chatBefore = m_state.selectedChatId;
    m_state = state;
    static_cast<YardDivider *>(m_divider)->refresh(m_dragging, state.selectedChatPinned, state.setupAvailable);
    // Only another chat or another mode lays the yard out again.
    if (currentMode() != before || state.selectedChatId != chatBefore)
        relayout();
}

void Yard::setCurrentChatMode(NuvraChatNavYardLayoutMode mode)
{
    // Forgets the last tap, so that a further click after a mode change does not pair up with it
    // and switch again.
    m_taps.clearLastTap();
    if (mode != NuvraChatNavYardLayoutMode::both) {
        if (QWidget *focus = QApplication::focusWidget())
            focus->clearFocus();
    }
    // When the store takes the mode, nothing is laid out here. Without a store, or when it returns
    // false, the mode is kept in m_localMode and laid out at once.
    if (m_actions.storeChatMode && m_actions.storeChatMode(mode))
        return; // the new navigation value brings it back
    m_localMode = mode;
    relayout();
}

void Yard::resizeEvent(QResizeEvent *)
{
    relayout();
}

void Yard::relayout()
{
    ++m_layouts;
    const NuvraChatNavYardLayoutMode mode = currentMode();
    // m_geometry keeps the unrounded sizes, which the drag and the tap detection work with; only
    // the widgets get whole pixels. The divider and the right pane are both placed from the
    // rounded left width, so no gap opens between the parts.
    m_geometry = yardGeometry(width(), mode, m_splitRatio);
    const int left = qRound(m_geometry.left);
    const int right = qRound(m_geometry.right);
    m_left->setGeometry(0, 0, left, height());
    m_divider->setGeometry(left, 0, int(yard::dividerWidth), height());
    m_right->setGeometry(left + int(yard::dividerWidth), 0, right, height());
    m_left->setCollapsed(mode == NuvraChatNavYardLayoutMode::aiOnly);
    m_right->setCollapsed(mode == NuvraChatNavYardLayoutMode::chatOnly);
    update();
}

// Paints the same surface colour that YardPaneVeil lays over the panes. The two have to stay
// equal, or a faded pane would stand out as a patch.
void Yard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), yard::cornerRadius, yard::cornerRadius);
    painter.fillPath(shape, appTheme().colors.surface);
}

// Keeps the geometry and mode from before the drag. Each move is measured against them, so
// rounding does not add up from one move to the next.
void Yard::dividerPressed(const QPointF &globalPos)
{
    m_dividerPress = globalPos;
    m_dragStartGeometry = m_geometry;
    m_dragStartMode = currentMode();
}

void Yard::dividerMoved(const QPointF &globalPos)
{
    if (!m_dividerPress)
        return;
    const double dx = globalPos.x() - m_dividerPress->x();
    if (!m_dragging) {
        // Only sideways movement counts, and a distance of exactly the slop is still a click. Once
        // the drag runs this test is skipped, so the divider can be brought back to where it
        // started.
        if (std::abs(dx) <= yard::tapSlop)
            return;
        // The drag starts: the chat shows both panes from now on.
        m_taps.clearLastTap();
        setCurrentChatMode(NuvraChatNavYardLayoutMode::both);
        m_dragging = true;
        static_cast<YardDivider *>(m_divider)->refresh(true, m_state.selectedChatPinned, m_state.setupAvailable);
    }
    // Uses the whole distance since the press, slop included: pressed at 500 and now at 540, dx is
    // 40, and the divider catches up with the pointer as the drag starts.
    m_splitRatio = yardSplitAfterDrag(m_dragStartGeometry, m_dragStartMode, dx);
    relayout();
}

// Handles the release point as a last move, so a drag counts even if no move event came before the
// release. What is no drag by then was a click. m_dragging is read before it is cleared.
void Yard::dividerReleased(const QPointF &globalPos)
{
    dividerMoved(globalPos);
    const bool wasDrag = m_dragging;
    m_dividerPress.reset();
    m_dragging = false;
    static_cast<YardDivider *>(m_divider)->refresh(false, m_state.selectedChatPinned, m_state.setupAvailable);
    if (!wasDrag)
        dividerActivated();
}

// Shared by the click and the keys; does nothing without a setup to offer or an action to open it.
void Yard::dividerActivated()
{
    if (m_state.setupAvailable && m_actions.openLayoutSetup)
        m_actions.openLayoutSetup();
}

// Walks from the widget under the pointer up to the yard. The first text widget met decides, also
// when its answer is no: a label whose text cannot be selected ends the walk with false.
bool Yard::pressesOnText(QWidget *target, const QPointF &globalPos) const
{
    for (QWidget *w = target; w && w != this; w = w->parentWidget()) {
        if (qobject_cast<QLineEdit *>(w) || qobject_cast<QAbstractSpinBox *>(w))
            return true;
        if (auto *edit = qobject_cast<QTextEdit *>(w))
            return edit->textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextEditable);
        if (auto *edit = qobject_cast<QPlainTextEdit *>(w))
            return edit->textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextEditable);
        if (auto *label = qobject_cast<QLabel *>(w))
            return label->textInteractionFlags() & Qt::TextSelectableByMouse;
        // Such an area is asked about the exact point, in its own coordinates, so a press beside
        // its text can still count as a tap.
        if (const auto *area = dynamic_cast<const SelectableContent *>(w))
            return area->holdsTextAt(w->mapFromGlobal(globalPos));
    }
    return false;
}

// Only watches: each path returns false, so the widgets get their events as usual.
bool Yard::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // Qt sends the second press of a double click as MouseButtonDblClick in place of a press, so
    // both types have to count as a press.
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseButtonRelease)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || !isVisible() || (widget != this && !isAncestorOf(widget)))
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    // An event that a child ignores travels on to its parents: watch it once.
    static const QMouseEvent *lastSeen = nullptr;
    static QEvent::Type lastType = QEvent::None;
    static quint64 lastStamp = 0;
    // The stored pointer is only compared, never followed, since the event it names may be gone.
    // Type and timestamp tell a new event at the same address from the old one.
    if (mouse == lastSeen && type == lastType && mouse->timestamp() == lastStamp)
        return false;
    lastSeen = mouse;
    lastType = type;
    lastStamp = mouse->timestamp();

    // A double click on text selects a word (and a press there starts a
    // selection): it never counts as a tap on the pane.
    if (type != QEvent::MouseButtonRelease && pressesOnText(widget, mouse->globalPosition())) {
        // The mouse is always pointer 0. Cancelling it here also covers the release that follows,
        // which is not checked for text itself.
        m_taps.pointerCancel(0);
        m_taps.clearLastTap();
        return false;
    }
    // Taps are tracked in the yard's coordinates, the ones m_geometry is given in.
    const QPointF position = mapFromGlobal(mouse->globalPosition());
    if (type == QEvent::MouseButtonRelease) {
        if (mouse->button() != Qt::LeftButton)
            return false;
        // A side comes back only when this release completes a double tap; it then decides, with
        // the current mode, which mode follows.
        if (const auto side = m_taps.pointerUp(0, position, qint64(mouse->timestamp()), m_geometry))
            setCurrentChatMode(modeAfterDoubleTap(currentMode(), *side));
        return false;
    }
    // True only while the left button alone is down; a press with a second button held passes
    // false.
    m_taps.pointerDown(0, position, mouse->buttons() == Qt::LeftButton);
    return false;
}

} // namespace nuvra_chat
