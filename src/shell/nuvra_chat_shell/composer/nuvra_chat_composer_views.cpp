/*
 * Builds the composer's widgets: painted buttons, the draft field, cards, labels, thumbnails, the
 * emoji rail and the frame around them. The painted widgets keep a few fields of state; a setter
 * that changes one asks for a repaint, and the paint code reads the theme's colours afresh at that
 * moment, so no colour is stored. The draft field and the emoji rail set their own height from
 * their content, which makes the layout around them follow. None of them sends or stages anything:
 * the draft field reports by signals and the rail by its callback, and the owner decides what to
 * do.
 */
#include "nuvra_chat_composer_views.h"

#include "nuvra_chat_composer_rules.h"
#include "theme/nuvra_chat_app_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTextBlock>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace nuvra_chat
{

namespace
{

} // namespace

QLabel *makeComposerLabel(const QString &text, int pixelSize, QFont::Weight weight, QWidget *parent)
{
    auto *label = new QLabel(parent);
    QFont f = label->font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    label->setFont(f);
    // Plain text, so that markup characters in a file name or a message show as typed instead of
    // being parsed as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// QLabel draws its text with the WindowText role. The colour is set for every colour group, so a
// disabled label has the same one in its palette.
void setComposerLabelColor(QLabel *label, const QColor &color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

ComposerButton::ComposerButton(Look look, char32_t icon, const QString &tooltip, QWidget *parent)
    : QAbstractButton(parent), m_look(look), m_icon(icon)
{
    setToolTip(tooltip);
    setCursor(Qt::PointingHandCursor);
    // A Tool button takes focus by Tab only: a click on it leaves the keyboard where it was, for
    // example in the draft. The other looks take focus by click as well.
    setFocusPolicy(look == Look::Tool ? Qt::TabFocus : Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ComposerButton::setIcon(char32_t icon)
{
    if (icon == m_icon)
        return;
    m_icon = icon;
    update();
}

void ComposerButton::setHighlighted(bool highlighted)
{
    if (highlighted == m_highlighted)
        return;
    m_highlighted = highlighted;
    update();
}

// The label's width is part of sizeHint, so the layout has to be told as well; a repaint alone
// would draw the new text in the old width.
void ComposerButton::setLabel(const QString &label)
{
    if (label == m_label)
        return;
    m_label = label;
    updateGeometry();
    update();
}

void ComposerButton::setAccent(bool accent)
{
    if (accent == m_accent)
        return;
    m_accent = accent;
    update();
}

QSize ComposerButton::sizeHint() const
{
    switch (m_look) {
    case Look::Tool:
        return {28, 28};
    case Look::Primary:
    case Look::Mic:
        return {40, 40};
    case Look::Pill:
    // The font has to match the one paintLook draws with, or the measured width is wrong. With an
    // icon and a label 50 px wide the pill is 12 + 16 + (50 + 6) + 12 = 96 px; with an icon alone
    // it is 12 + 16 + 12 = 40 px, as the 6 px gap belongs to the label.
    case Look::DonePill: {
        QFont f = font();
        f.setPixelSize(13);
        f.setWeight(QFont::Medium);
        const int text = m_label.isEmpty() ? 0 : QFontMetrics(f).horizontalAdvance(m_label) + 6;
        return {12 + (m_icon ? 16 : 0) + text + 12, 28};
    }
    }
    return {28, 28};
}

void ComposerButton::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ComposerButton::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// The focus mark is given the reason for the focus change, and paintEvent asks it whether the ring
// is drawn. That is why both focus handlers repaint.
void ComposerButton::focusInEvent(QFocusEvent *event)
{
    m_focusMark.focusIn(event->reason());
    update();
    QAbstractButton::focusInEvent(event);
}

void ComposerButton::focusOutEvent(QFocusEvent *event)
{
    m_focusMark.focusOut(event->reason());
    update();
    QAbstractButton::focusOutEvent(event);
}

// Lets the focus mark know the keyboard is in use and repaints, since its answer in paintEvent may
// change. The key then goes on to the base class, which turns Space into a press.
void ComposerButton::keyPressEvent(QKeyEvent *event)
{
    m_focusMark.keyUsed();
    update();
    QAbstractButton::keyPressEvent(event);
}

void ComposerButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The look comes first, so that the ring lies over it.
    paintLook(p);
    // The keyboard focus: a ring around any look, apart from a filled face.
    if (m_focusMark.shows(this)) {
        // The pen is centred on the outline: a 2 px ring reaches 1 px outwards, and this inset
        // keeps it inside the widget.
        const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
        const bool filled = m_look == Look::Primary || m_look == Look::DonePill;
        p.setPen(QPen(filled ? appTheme().colors.onPrimary : appTheme().colors.primary, filled ? 1.5 : 2));
        p.setBrush(Qt::NoBrush);
        // On a filled face the ring moves inside the fill, where the onPrimary colour contrasts
        // with it. A 40 px circle gets a 38 px ring rect, shrunk to 34 px here.
        const QRectF inner = filled ? ring.adjusted(2, 2, -2, -2) : ring;
        p.drawRoundedRect(inner, inner.height() / 2, inner.height() / 2);
    }
}

void ComposerButton::paintLook(QPainter &p)
{
    const ColorScheme &c = appTheme().colors;
    // Half a pixel in on each side, so that a 1 px border covers whole pixels instead of being
    // smeared over two or cut off at the edge.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool enabled = isEnabled();
    switch (m_look) {
    case Look::Tool: {
        if (enabled && (m_hovered || isDown())) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(c.onSurfaceVariant, isDown() ? 0.14 : 0.08));
            p.drawEllipse(r);
        }
        const QColor color = m_highlighted ? c.primary : withAlpha(c.onSurfaceVariant, enabled ? 0.78 : 0.32);
        paintIcon(p, r, m_icon, color, 18);
        return;
    }
    case Look::Primary: {
        p.setPen(Qt::NoPen);
        p.setBrush(enabled ? c.primary : withAlpha(c.onSurface, 0.12));
        p.drawEllipse(r);
        paintIcon(p, r, m_icon, enabled ? c.onPrimary : withAlpha(c.onSurface, 0.38), 20);
        return;
    }
    case Look::Mic: {
        // Focus tints the microphone however it arrived, by click too, whereas the ring depends on
        // the focus mark.
        if (enabled && (m_hovered || isDown() || hasFocus())) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(c.primary, isDown() ? 0.12 : 0.08));
            p.drawEllipse(r);
        }
        paintIcon(p, r, m_icon, withAlpha(c.onSurfaceVariant, enabled ? 0.78 : 0.32), 20);
        return;
    }
    case Look::Pill:
    case Look::DonePill: {
        const bool filled = m_look == Look::DonePill;
        // The accent shows on the outlined pill only: a filled one always has onPrimary text while
        // enabled and is drawn without a border.
        QColor fg = filled ? c.onPrimary : (m_accent ? c.primary : c.onSurfaceVariant);
        QColor border = m_accent ? c.primary : c.outlineVariant;
        QColor fill = filled ? c.primary : Qt::transparent;
        if (!enabled) {
            fg = withAlpha(c.onSurface, 0.38);
            border = withAlpha(c.onSurface, 0.12);
            if (filled)
                fill = withAlpha(c.onSurface, 0.12);
        } else if (m_hovered || isDown()) {
            // A transparent fill has nothing to lighten, so the outlined pill gets a faint primary
            // tint instead.
            fill = filled ? fill.lighter(110) : withAlpha(c.primary, isDown() ? 0.12 : 0.06);
        }
        p.setPen(filled ? QPen(Qt::NoPen) : QPen(border, 1));
        p.setBrush(fill);
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
        // These steps mirror sizeHint: 12 px of margin, 16 px of icon, then a 6 px gap if there is
        // a label. A change to one needs the same change in the other.
        qreal x = 12;
        if (m_icon) {
            paintIcon(p, QRectF(x, 0, 16, height()), m_icon, fg, 16);
            x += 16 + (m_label.isEmpty() ? 0 : 6);
        }
        QFont f = font();
        f.setPixelSize(13);
        f.setWeight(QFont::Medium);
        p.setFont(f);
        p.setPen(fg);
        // Only 8 px are kept free on the right, against 12 in sizeHint, which leaves the text some
        // slack. In the 96 px pill the text starts at 34 and has 96 - 34 - 8 = 54 px for its 50.
        p.drawText(QRectF(x, 0, width() - x - 8, height()), Qt::AlignVCenter | Qt::AlignLeft, m_label);
        return;
    }
    }
}

ComposerDraftField::ComposerDraftField(QWidget *parent) : QPlainTextEdit(parent)
{
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves on to the next control instead of putting a tab character into the message.
    setTabChangesFocus(true);
    // The height is fixed because updateHeight alone decides it; the layout only stretches the
    // width.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    document()->setDocumentMargin(2);
    // The viewport and the style sheet both leave the background out, so that whatever is painted
    // behind the field shows through.
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    connect(this, &QPlainTextEdit::textChanged, this, &ComposerDraftField::updateHeight);
    // No textChanged has come yet, so the empty field gets its one-line height here.
    updateHeight();
}

// Text lines plus the document margin at top and bottom, the widget's own margins and 4 px to
// spare. With a line spacing of 18 and no widget margins, one line gives 18 + 4 + 4 = 26 px and
// four give 72 + 4 + 4 = 80 px.
int ComposerDraftField::heightForLines(int lines) const
{
    const QFontMetrics fm(font());
    const int margins = int(2 * document()->documentMargin()) + contentsMargins().top() + contentsMargins().bottom();
    return lines * fm.lineSpacing() + margins + 4;
}

QSize ComposerDraftField::sizeHint() const
{
    return {200, height()};
}

QSize ComposerDraftField::minimumSizeHint() const
{
    return {40, heightForLines(1)};
}

void ComposerDraftField::updateHeight()
{
    // Visual lines, wrapped ones included, as the layout has them now.
    int lines = 0;
    // A block that is not laid out yet reports no lines and still counts as one. The sum is
    // clamped afterwards: six lines give the height of four, and the rest is reached by scrolling.
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    const int h = heightForLines(std::clamp(lines, 1, maxVisibleLines));
    if (h != height())
        setFixedHeight(h);
}

void ComposerDraftField::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Only Shift is looked at, so Enter with Ctrl or Alt submits too, as does the keypad's Enter.
    // The key is accepted and never reaches the base class, so no line break is added to the
    // draft.
    if (enter && !(event->modifiers() & Qt::ShiftModifier)) {
        event->accept();
        emit submitted();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
    // textChanged fires while the base class is still handling the key; this counts the lines
    // again once it is done.
    updateHeight();
}

namespace
{

// Web links are left out: a copied link gives an empty list and is then treated as text.
QStringList localFiles(const QMimeData *source)
{
    QStringList paths;
    if (!source->hasUrls())
        return paths;
    for (const QUrl &url : source->urls()) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    return paths;
}

} // namespace

// Qt asks this before it accepts a drag or offers to paste. The base class knows only text, so
// images and files have to be let in here.
bool ComposerDraftField::canInsertFromMimeData(const QMimeData *source) const
{
    return source->hasImage() || !localFiles(source).isEmpty() || QPlainTextEdit::canInsertFromMimeData(source);
}

// Takes the first of files, text and image that is there. Files have to come first, because
// QMimeData can also offer URLs as text, and their paths would then land in the draft.
void ComposerDraftField::insertFromMimeData(const QMimeData *source)
{
    if (const QStringList files = localFiles(source); !files.isEmpty()) {
        emit filesDropped(files);
        return;
    }
    // Office programs and browsers put a picture of what was copied beside
    // its text: text wins, and only a clipboard with no text stages an image.
    // Plain text only: rich text would bring formatting a chat message
    // cannot carry.
    if (source->hasText() && !source->text().isEmpty()) {
        insertPlainText(source->text());
        return;
    }
    if (source->hasImage()) {
        // Image data that does not convert gives a null image, and then nothing is emitted.
        const QImage image = qvariant_cast<QImage>(source->imageData());
        if (!image.isNull())
            emit imagePasted(image);
    }
}

ComposerCard::ComposerCard(bool accentBar, QWidget *parent) : QWidget(parent), m_accentBar(accentBar)
{
    setMinimumHeight(accentBar ? 44 : 56);
}

// The value is clamped before it is compared, so repeated reports past the end cause no repaint:
// 1.2 becomes 1.0 and equals the 1.0 already held. None and 0 differ: 0 still shows the empty
// track.
void ComposerCard::setProgress(std::optional<double> progress)
{
    if (progress)
        progress = std::clamp(*progress, 0.0, 1.0);
    if (progress == m_progress)
        return;
    m_progress = progress;
    update();
}

void ComposerCard::paintEvent(QPaintEvent *)
{
    const ColorScheme &c = appTheme().colors;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, 10, 10);
    p.setPen(QPen(c.outlineVariant, 0.8));
    p.setBrush(withAlpha(c.primary, 0.05));
    p.drawPath(path);
    // Everything after this is clipped to the rounded outline, so the square ends of the accent
    // bar and the progress bar follow the card's corners.
    p.setClipPath(path);
    if (m_accentBar)
        p.fillRect(QRectF(r.left(), r.top(), 3, r.height()), c.primary);
    if (m_progress) {
        // The faint track spans the whole width and the filled part is laid over it: at 0.25 on a
        // 400 px track it is 100 px long.
        const QRectF track(r.left(), r.bottom() - 3, r.width(), 3);
        p.fillRect(track, withAlpha(c.primary, 0.16));
        p.fillRect(QRectF(track.left(), track.top(), track.width() * *m_progress, 3), c.primary);
    }
}

ComposerElidedLabel::ComposerElidedLabel(const QString &text, int pixelSize, QFont::Weight weight, QWidget *parent)
    : QLabel(parent)
{
    QFont f = font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    setFont(f);
    setTextFormat(Qt::PlainText);
    // The width hint is ignored, so the layout may make the label narrower than its text.
    // Otherwise the text shown now would keep it from shrinking, and it would never be shortened
    // further.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setFullText(text);
}

// The whole text is kept apart from QLabel's own, which holds only the shortened form. Each resize
// shortens the whole text anew, so a wider label gets its words back.
void ComposerElidedLabel::setFullText(const QString &text)
{
    m_fullText = text;
    setToolTip(text);
    elide();
}

void ComposerElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ComposerElidedLabel::elide()
{
    // Line breaks become spaces, as a break would make the label taller than its one line.
    const QString line = QString(m_fullText).replace(QLatin1Char('\n'), QLatin1Char(' '));
    setText(fontMetrics().elidedText(line, Qt::ElideRight, std::max(1, width())));
}

// The image is scaled once, here, and not at each paint. It is made to cover 88 by 88, twice the
// widget's side, with its proportions kept: 1760 by 880 becomes 176 by 88. A null image stays
// null, which makes paintEvent draw the symbol instead.
ComposerThumbnail::ComposerThumbnail(const QImage &image, char32_t icon, QWidget *parent)
    : QWidget(parent),
      m_image(image.isNull() ? QImage()
                             : image.scaled(88, 88, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation)),
      m_icon(icon)
{
    setFixedSize(44, 44);
}

void ComposerThumbnail::paintEvent(QPaintEvent *)
{
    const ColorScheme &c = appTheme().colors;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    p.setClipPath(path);
    if (!m_image.isNull()) {
        // Cropped to fill: the centre of the scaled image.
        const QSizeF target = size();
        const QSizeF source = QSizeF(m_image.size()).scaled(target, Qt::KeepAspectRatio);
        const QRectF from((m_image.width() - source.width()) / 2, (m_image.height() - source.height()) / 2,
                          source.width(), source.height());
        p.drawImage(QRectF(rect()), m_image, from);
        return;
    }
    p.fillRect(rect(), withAlpha(c.primary, 0.12));
    paintIcon(p, QRectF(rect()), m_icon, c.primary, 22);
}

ComposerEmojiRail::ComposerEmojiRail(std::function<void(const QString &)> onPick, QWidget *parent)
    : QScrollArea(parent), m_onPick(std::move(onPick))
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content follows the width of the viewport, which the centring of the rows relies on.
    setWidgetResizable(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
}

// The order counts: the same emojis in another order are a change. The built width is reset
// because rebuild does nothing when the width is the one it last built for.
void ComposerEmojiRail::setEmojis(const QStringList &ordered)
{
    if (ordered == m_ordered)
        return;
    m_ordered = ordered;
    m_builtWidth = -1;
    rebuild();
}

bool ComposerEmojiRail::scrolls() const
{
    return m_rows.size() > emojiRailMaxRows;
}

void ComposerEmojiRail::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    rebuild();
}

// Throws the buttons away and makes them anew for the current width, which decides how the emojis
// are split into rows. It runs on each resize and returns early if that width is already built.
void ComposerEmojiRail::rebuild()
{
    const int width = viewport()->width();
    // Setting the rows resizes the viewport, which comes back here.
    if (m_rebuilding || (width == m_builtWidth && widget()))
        return;
    // The flag falls back by itself when the method ends, so a later resize can rebuild again.
    const QScopedValueRollback<bool> rebuilding(m_rebuilding, true);
    m_builtWidth = width;
    // The old rows may hold the button whose click is running now.
    if (QWidget *old = takeWidget()) {
        // takeWidget gives up ownership, so the old content has to be deleted here. It is hidden
        // at once and deleted only when control is back in the event loop.
        old->hide();
        old->deleteLater();
    }
    m_rows = emojiRailRows(m_ordered, width);
    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(emojiGap);
    const QFont emojiFace = emojiFont(24, font().family());
    for (const QStringList &row : m_rows) {
        auto *line = new QHBoxLayout;
        line->setSpacing(emojiGap);
        // This stretch and the one after the buttons centre the row, which shows on a row that is
        // not full.
        line->addStretch();
        for (const QString &emoji : row) {
            auto *button = new QToolButton(content);
            button->setText(emoji);
            button->setFont(emojiFace);
            button->setToolTip(QStringLiteral("Insert ") + emoji);
            button->setFixedSize(emojiButtonSize, emojiButtonSize);
            button->setAutoRaise(true);
            // A click on an emoji leaves the keyboard where it is, so typing can go on in the
            // draft.
            button->setFocusPolicy(Qt::NoFocus);
            button->setObjectName(QStringLiteral("nuvra_chat-composer-emoji-") + emoji);
            // The emoji is captured by value, since the row it comes from is replaced at the next
            // rebuild.
            connect(button, &QToolButton::clicked, this, [this, emoji] {
                if (m_onPick)
                    m_onPick(emoji);
            });
            line->addWidget(button);
        }
        line->addStretch();
        column->addLayout(line);
    }
    setWidget(content);
    // The rail is as tall as its row count asks for. This may send a resize straight back into
    // rebuild, where the flag stops it.
    setFixedHeight(emojiRailHeight(int(m_rows.size())));
    setVerticalScrollBarPolicy(scrolls() ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    // Start at the bottom, where the heaviest emojis are.
    widget()->adjustSize();
    // The maximum follows from the height of the content, so adjustSize has to settle that first.
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void ComposerBubble::setFocusedLook(bool focused)
{
    if (focused == m_focused)
        return;
    m_focused = focused;
    update();
}

void ComposerBubble::paintEvent(QPaintEvent *)
{
    const ColorScheme &c = appTheme().colors;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The inset is half of the wider 1.5 px pen, so the focused border stays inside the widget.
    // Both states use the same outline, and the frame does not shift when focus changes.
    const QRectF r = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    p.setPen(QPen(m_focused ? withAlpha(c.primary, 0.7) : c.outlineVariant, m_focused ? 1.5 : 1.0));
    p.setBrush(m_focused ? withAlpha(c.primary, 0.06) : withAlpha(c.onSurface, 0.03));
    p.drawRoundedRect(r, 18, 18);
}

ComposerRecordingDot::ComposerRecordingDot(QWidget *parent) : QWidget(parent)
{
    setFixedSize(10, 10);
}

void ComposerRecordingDot::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(appTheme().colors.error);
    // The circle is 8 px in a 10 px widget: the 1 px around it leaves room for its smoothed edge.
    p.drawEllipse(QRectF(1, 1, 8, 8));
}

} // namespace nuvra_chat
