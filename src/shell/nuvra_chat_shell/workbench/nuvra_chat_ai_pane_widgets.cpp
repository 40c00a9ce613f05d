/*
 * Implements the widgets that AI conversation bubbles are built from: a stacking column, wrapped
 * text, buttons, a scrolling action row, a spinner, a reply editor and a date line. The column
 * asks its children for their height at a given width and then places them with the same
 * arithmetic, so measuring and placing have to stay in step. Most widgets paint themselves and
 * read the current theme while measuring and painting, so they keep no copy of its colours or
 * fonts. Status and answer messages are columns filled once in their constructors.
 */
#include "nuvra_chat_ai_pane_widgets.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>

namespace nuvra_chat
{

namespace
{

// Works on its own copy of the style, so the theme's entry keeps its line height.
TextStyle withLines(TextStyle style, double lineHeight)
{
    style.lineHeight = lineHeight;
    return style;
}

} // namespace

// A null or hidden widget counts as 0 high, so a caller can add up heights without testing first.
// The width matters only to widgets that report a height for width.
int childHeightFor(const QWidget *widget, int width)
{
    if (!widget || widget->isHidden())
        return 0;
    if (widget->hasHeightForWidth())
        return widget->heightForWidth(width);
    return widget->sizeHint().height();
}

AiColumn::AiColumn(QWidget *parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The column becomes the child's parent and so its owner. The child is shown before place() runs,
// because setParent() leaves a widget hidden and place() skips hidden ones.
void AiColumn::add(QWidget *child, int gapAbove, Qt::Alignment alignment)
{
    child->setParent(this);
    child->show();
    m_items.append({child, gapAbove, alignment});
    place();
    updateGeometry();
}

// The children are deleted at once, not on the next pass of the event loop, so this must not be
// called from a signal handler of one of them.
void AiColumn::clear()
{
    for (const auto &item : std::as_const(m_items))
        delete item.widget;
    m_items.clear();
    updateGeometry();
}

// Repeats the arithmetic of place() without moving anything; change the two together. The gap of
// the first visible child is left out: children 20 and 30 high with gaps 12 and 8 give 20 + 8 + 30
// = 58.
int AiColumn::heightForWidth(int width) const
{
    int height = 0;
    bool first = true;
    for (const auto &item : m_items) {
        if (item.widget->isHidden())
            continue;
        // An aligned child is measured at the width it will really get, its hint or less, because
        // wrapped text is taller in a narrower box.
        const int childWidth = item.alignment ? qMin(width, item.widget->sizeHint().width()) : width;
        height += (first ? 0 : item.gap) + childHeightFor(item.widget, childWidth);
        first = false;
    }
    return height;
}

QSize AiColumn::sizeHint() const
{
    int width = 0;
    for (const auto &item : m_items) {
        if (!item.widget->isHidden())
            width = qMax(width, item.widget->sizeHint().width());
    }
    return {width, heightForWidth(width)};
}

void AiColumn::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

// Runs after add() and on a resize. A child that is shown, hidden or remeasured later keeps the
// old positions until one of these happens again. The column does not set its own height here; its
// parent is expected to give it heightForWidth().
void AiColumn::place()
{
    int y = 0;
    bool first = true;
    for (const auto &item : std::as_const(m_items)) {
        if (item.widget->isHidden())
            continue;
        y += first ? 0 : item.gap;
        first = false;
        int childWidth = width();
        int x = 0;
        // In a column 200 wide, a child with a hint of 120 starts at x = 80 when aligned right and
        // at x = 40 when centred. Any other alignment flag leaves it at 0 with its hinted width.
        if (item.alignment) {
            childWidth = qMin(width(), item.widget->sizeHint().width());
            if (item.alignment & Qt::AlignRight)
                x = width() - childWidth;
            else if (item.alignment & Qt::AlignHCenter)
                x = (width() - childWidth) / 2;
        }
        const int height = childHeightFor(item.widget, childWidth);
        item.widget->setGeometry(x, y, childWidth, height);
        y += height;
    }
}

AiText::AiText(const QString &text, StyleOf style, QWidget *parent)
    : QWidget(parent), m_text(text), m_style(std::move(style))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // The style is a function of the theme and is called anew for each measurement and painting,
    // so a theme change needs no stored value replaced, only a new layout and a repaint.
    connect(&ThemeController::instance(), &ThemeController::changed, this, [this] {
        updateGeometry();
        update();
    });
}

void AiText::setText(const QString &text)
{
    if (m_text == text)
        return;
    m_text = text;
    updateGeometry();
    update();
}

void AiText::setAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

int AiText::heightForWidth(int width) const
{
    // Empty text takes no room here, so an empty child of a column adds no line of its own, though
    // its gap still counts.
    if (m_text.isEmpty())
        return 0;
    // Rounded up so that the last line is not cut by a fraction of a pixel; a width of 0 or less
    // is measured as 1.
    return int(std::ceil(TextBlock(m_text, m_style(appTheme()), qMax(1, width)).size().height()));
}

QSize AiText::sizeHint() const
{
    // So wide that ordinary text does not wrap, which makes this the natural width. The extra
    // pixel below leaves room for rounding when the text is laid out again at that width.
    const TextBlock block(m_text, m_style(appTheme()), 100000);
    return {int(std::ceil(block.size().width())) + 1, int(std::ceil(block.size().height()))};
}

void AiText::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const TextStyle style = m_style(appTheme());
    // Built with the same style and width as in heightForWidth(), so the lines break where they
    // were measured.
    TextBlock(m_text, style, qMax(1, width())).draw(painter, QPointF(0, 0), width(), m_alignment, style.color);
}

AiInlineActionButton::AiInlineActionButton(char32_t glyph, const QString &label, std::function<void()> onTap,
                                           const QString &key, QWidget *parent)
    : QAbstractButton(parent), m_glyph(glyph)
{
    setText(label);
    setObjectName(key);
    setAccessibleName(label);
    // Calls through the member rather than a captured copy, so setAction() can swap the action
    // without connecting again.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_onTap)
            m_onTap();
    });
    setAction(std::move(onTap));
    // Beside the symbol and the label, not across them.
    KeyboardFocusRing::attachOutside(this, 6, 2);
}

// An empty function is how the button is switched off: it is disabled, gets the plain arrow and
// loses its tooltip. Passing a callable one reverses all three.
void AiInlineActionButton::setAction(std::function<void()> onTap)
{
    m_onTap = std::move(onTap);
    const bool enabled = bool(m_onTap);
    setEnabled(enabled);
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setToolTip(enabled ? text() : QString());
    update();
}

QSize AiInlineActionButton::sizeHint() const
{
    const TextStyle style = appTheme().text.labelMedium.withWeight(QFont::Medium);
    // A 16 pixel symbol, a gap of 4, the label and 2 to spare. paintEvent() starts the label at
    // 20, the sum of the first two, so these numbers belong together.
    return {16 + 4 + QFontMetrics(style.font).horizontalAdvance(text()) + 2, qMax(24, int(style.lineSpacing()) + 6)};
}

void AiInlineActionButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppTheme &theme = appTheme();
    const QColor color = withOpacity(theme.colors.onSurfaceVariant, isEnabled() ? 0.82 : 0.34);
    paintIcon(painter, QRectF(0, (height() - 16) / 2.0, 16, 16), m_glyph, color, 16);
    const TextStyle style = theme.text.labelMedium.withWeight(QFont::Medium);
    painter.setFont(style.font);
    painter.setPen(color);
    painter.drawText(QRectF(20, 0, width() - 20, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

AiDecisionButton::AiDecisionButton(const QString &label, char32_t glyph, Look look, std::function<void()> onTap,
                                   QWidget *parent)
    : QAbstractButton(parent), m_glyph(glyph), m_look(look)
{
    setText(label);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // The action is moved into the connection and stays the same for the button's life. Unlike
    // AiInlineActionButton, an empty action leaves the button enabled and the click does nothing.
    connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] {
        if (onTap)
            onTap();
    });
}

QSize AiDecisionButton::sizeHint() const
{
    const QFont font = appTheme().text.labelLarge.font;
    // A glyph of 0 means no icon and no room for one. With an icon, a label 60 wide gives 60 + 26
    // + 32 = 118.
    const int icon = m_glyph ? 18 + 8 : 0;
    return {QFontMetrics(font).horizontalAdvance(text()) + icon + 32, 36};
}

void AiDecisionButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme &colors = appTheme().colors;
    // Moved in by half a pixel so that the one pixel outline falls on whole pixels and is not
    // clipped at the edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The text look uses this colour and draws no box; the tonal look replaces it below with the
    // colour that goes with its fill.
    QColor content = colors.primary;
    if (m_look == Look::tonal) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors.secondaryContainer);
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        content = colors.onSecondaryContainer;
    } else if (m_look == Look::outlined) {
        painter.setPen(QPen(colors.outline, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    }
    if (underMouse() || hasFocus()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(content, 0.08));
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    }
    const QFont font = appTheme().text.labelLarge.font;
    const int textWidth = QFontMetrics(font).horizontalAdvance(text());
    const int icon = m_glyph ? 18 + 8 : 0;
    // Centres icon and label as one group: at width 118 with a label of 60 and an icon of 26, the
    // icon starts at 16 and the label at 42.
    double x = (width() - textWidth - icon) / 2.0;
    if (m_glyph) {
        paintIcon(painter, QRectF(x, (height() - 18) / 2.0, 18, 18), m_glyph, content, 18);
        x += icon;
    }
    painter.setFont(font);
    painter.setPen(content);
    painter.drawText(QRectF(x, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

// The row becomes the parent of the actions but keeps plain pointers to them, so none may be null
// or be deleted while the row is still in use.
AiActionRow::AiActionRow(const QList<QWidget *> &actions, QWidget *parent) : QWidget(parent), m_actions(actions)
{
    setObjectName(QStringLiteral("nuvra_chat-ai-response-actions-scroll"));
    for (QWidget *action : actions)
        action->setParent(this);
}

QSize AiActionRow::sizeHint() const
{
    int width = 0;
    int height = 0;
    for (const QWidget *action : m_actions) {
        // The gap of 8 is added from the second action on: widths 60, 80 and 40 give 60 + 88 + 48
        // = 196.
        width += action->sizeHint().width() + (width ? 8 : 0);
        height = qMax(height, action->sizeHint().height());
    }
    return {width, height};
}

void AiActionRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void AiActionRow::wheelEvent(QWheelEvent *event)
{
    const int overflow = qMax(0, sizeHint().width() - width());
    if (overflow == 0) {
        // With nothing to scroll, the event is left to the parent, so the list around the row can
        // still be scrolled with the pointer over it.
        event->ignore();
        return;
    }
    // A sideways movement wins; otherwise the vertical wheel scrolls the row. One usual wheel step
    // of -120 moves the content on by 30 pixels, within 0 and the overflow.
    const int delta = event->angleDelta().x() ? event->angleDelta().x() : event->angleDelta().y();
    m_scroll = qBound(0, m_scroll - delta / 4, overflow);
    place();
}

void AiActionRow::place()
{
    // Clamped again because the row may have become wider: a scroll of 50 with an overflow of only
    // 20 left becomes 20, and 0 once everything fits.
    m_scroll = qBound(0, m_scroll, qMax(0, sizeHint().width() - width()));
    int x = -m_scroll;
    for (QWidget *action : std::as_const(m_actions)) {
        const QSize hint = action->sizeHint();
        action->setGeometry(x, (height() - hint.height()) / 2, hint.width(), hint.height());
        x += hint.width() + 8;
    }
}

AiProcessingIndicator::AiProcessingIndicator(const QString &label, QWidget *parent)
    : QWidget(parent), m_label(label), m_timer(new QTimer(this))
{
    m_timer->setInterval(80);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // Twelve steps of 80 ms make one turn in just under a second.
        m_phase = (m_phase + 1) % 12;
        update();
    });
    m_timer->start();
}

QSize AiProcessingIndicator::sizeHint() const
{
    const TextStyle style = appTheme().text.bodyMedium;
    return {14 + 10 + QFontMetrics(style.font).horizontalAdvance(m_label) + 1, heightForWidth(0)};
}

// The label stays on one line, so the width has no effect; sizeHint() relies on this when it
// passes 0.
int AiProcessingIndicator::heightForWidth(int) const
{
    return qMax(14, int(std::ceil(appTheme().text.bodyMedium.lineSpacing())));
}

void AiProcessingIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppTheme &theme = appTheme();
    const QRectF ring(1, (height() - 14) / 2.0 + 1, 12, 12);
    painter.setPen(QPen(theme.colors.primary, 2, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock, so the negative
    // start turns the ring clockwise. Phase 3 starts at -90 degrees, the bottom; the arc spans 270
    // and leaves a quarter open.
    painter.drawArc(ring, -m_phase * 30 * 16, 270 * 16);
    const TextStyle style = theme.text.bodyMedium;
    painter.setFont(style.font);
    painter.setPen(theme.colors.onSurfaceVariant);
    painter.drawText(QRectF(24, 0, width() - 24, height()), Qt::AlignVCenter | Qt::AlignLeft, m_label);
}

// The title is added in every case, while a blank duration or detail is left out together with its
// gap.
AiStatusMessage::AiStatusMessage(const QString &title, const QString &elapsed, const QString &detail, QWidget *parent)
    : AiColumn(parent)
{
    add(new AiText(title, [](const AppTheme &t) {
        return t.text.bodyMedium.withWeight(QFont::DemiBold).withColor(t.colors.onSurface);
    }));
    if (const QString label = elapsed.trimmed(); !label.isEmpty()) {
        auto *text = new AiText(label, [](const AppTheme &t) {
            return t.text.labelMedium.withWeight(QFont::Medium).withColor(withOpacity(t.colors.onSurfaceVariant, 0.72));
        });
        text->setObjectName(QStringLiteral("nuvra_chat-ai-duration-label"));
        add(text, 4);
    }
    if (const QString text = detail.trimmed(); !text.isEmpty()) {
        add(new AiText(text,
                       [](const AppTheme &t) {
                           return withLines(t.text.bodySmall.withColor(t.colors.onSurfaceVariant), 1.36);
                       }),
            8);
    }
}

// The body must not be null, and the column takes it over as its child. With a blank title it is
// the only child and starts at the top without a gap.
AiAssistantMessage::AiAssistantMessage(const QString &title, QWidget *body, QWidget *parent) : AiColumn(parent)
{
    setObjectName(QStringLiteral("nuvra_chat-ai-response-message"));
    if (const QString heading = title.trimmed(); !heading.isEmpty()) {
        auto *text = new AiText(heading, [](const AppTheme &t) {
            return withLines(t.text.titleLarge.withWeight(QFont::DemiBold).withColor(t.colors.onSurface), 1.25);
        });
        text->setObjectName(QStringLiteral("nuvra_chat-ai-response-title"));
        add(text);
        body->setParent(this);
        add(body, 12);
    } else {
        add(body);
    }
}

AiSuggestedReplyEditor::AiSuggestedReplyEditor(QWidget *parent) : QWidget(parent), m_field(new QPlainTextEdit(this))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    m_field->setObjectName(QStringLiteral("nuvra_chat-suggested-reply-field"));
    m_field->setFrameShape(QFrame::NoFrame);
    m_field->setPlaceholderText(QStringLiteral("Suggested reply"));
    m_field->document()->setDocumentMargin(0);
    m_field->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_field->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_field->viewport()->setAutoFillBackground(false);
    m_field->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    // Tab moves on, as in every other field of the window: a reply has no
    // use for a tab character, and the keyboard would be caught here.
    m_field->setTabChangesFocus(true);
    // The field's focus events are only visible through a filter; eventFilter() turns them into
    // focusChanged().
    m_field->installEventFilter(this);
    const auto applyTheme = [this] {
        const AppTheme &theme = appTheme();
        m_field->setFont(theme.text.bodySmall.font);
        QPalette palette = m_field->palette();
        palette.setColor(QPalette::Text, theme.colors.onSurfaceVariant);
        palette.setColor(QPalette::PlaceholderText, withOpacity(theme.colors.onSurfaceVariant, 0.62));
        m_field->setPalette(palette);
        updateGeometry();
    };
    applyTheme();
    connect(&ThemeController::instance(), &ThemeController::changed, this, applyTheme);
    // The height is asked for again after every change, also a quiet one, but edited() is held
    // back while setTextQuietly() runs.
    connect(m_field, &QPlainTextEdit::textChanged, this, [this] {
        updateGeometry();
        if (!m_quiet)
            emit edited(m_field->toPlainText());
    });
}

// Text that is already there is left alone, so a value that comes back from the user's own typing
// does not move the cursor. The flag works because setPlainText() emits textChanged before it
// returns.
void AiSuggestedReplyEditor::setTextQuietly(const QString &text)
{
    if (m_field->toPlainText() == text)
        return;
    m_quiet = true;
    m_field->setPlainText(text);
    m_field->moveCursor(QTextCursor::End);
    m_quiet = false;
}

// Counts wrapped lines paragraph by paragraph, an empty one as a line, so "a", a blank line and
// "b" make 3. Beyond 8 lines the height stops growing and the field scrolls. The text block
// supplies only the count; the height per line comes from the font's own spacing.
int AiSuggestedReplyEditor::fieldHeightFor(int width) const
{
    const TextStyle style = withLines(appTheme().text.bodySmall, 1.45);
    const QFontMetricsF metrics(style.font);
    const double lineHeight = metrics.lineSpacing();
    int lines = 0;
    const QString text = m_field->toPlainText();
    for (const QString &paragraph : text.split(QLatin1Char('\n')))
        lines += qMax(1, TextBlock(paragraph, style, qMax(1, width - 8)).lineCount());
    lines = qBound(1, lines, 8);
    return int(std::ceil(lines * lineHeight)) + 6;
}

int AiSuggestedReplyEditor::heightForWidth(int width) const
{
    // The 24 are the margins of 12 on both sides that resizeEvent() leaves around the field;
    // change them together.
    return fieldHeightFor(width - 24) + 24;
}

QSize AiSuggestedReplyEditor::sizeHint() const
{
    return {300, heightForWidth(300)};
}

void AiSuggestedReplyEditor::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const ColorScheme &colors = appTheme().colors;
    painter.setPen(QPen(withOpacity(colors.outlineVariant, 0.8), 1));
    painter.setBrush(withOpacity(colors.surfaceContainerHighest, 0.3));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

void AiSuggestedReplyEditor::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_field->setGeometry(12, 12, qMax(0, width() - 24), qMax(0, height() - 24));
}

bool AiSuggestedReplyEditor::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        emit focusChanged(event->type() == QEvent::FocusIn);
    // The event is reported and then passed on, so the field still handles its own focus.
    return QWidget::eventFilter(watched, event);
}

AiDateSeparator::AiDateSeparator(const QString &label, QWidget *parent) : QWidget(parent), m_label(label) {}

QSize AiDateSeparator::sizeHint() const
{
    return {200, int(std::ceil(appTheme().text.labelSmall.lineSpacing())) + 16};
}

void AiDateSeparator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const AppTheme &theme = appTheme();
    const TextStyle style = theme.text.labelSmall.withWeight(QFont::Medium);
    const int textWidth = QFontMetrics(style.font).horizontalAdvance(m_label);
    // The chip is not drawn; it only keeps the two lines clear of the label. At width 300 with a
    // label of 60 it spans 110 to 190, and the lines end at 104 and begin again at 196.
    const QRectF chip((width() - textWidth) / 2.0 - 10, 4, textWidth + 20, height() - 8);
    painter.setPen(QPen(withOpacity(theme.colors.outlineVariant, 0.6), 0.7));
    const double y = height() / 2.0;
    painter.drawLine(QPointF(0, y), QPointF(chip.left() - 6, y));
    painter.drawLine(QPointF(chip.right() + 6, y), QPointF(width(), y));
    painter.setPen(withOpacity(theme.colors.onSurface, 0.58));
    painter.setFont(style.font);
    painter.drawText(chip, Qt::AlignCenter, m_label);
}

} // namespace nuvra_chat
