/*
 * Edits a routine's schedule and stores every change as it is made, with no final confirmation
 * step. A click runs a handler that alters the form's members; refresh() then redraws the widgets
 * from those members, and persist() hands a full snapshot to RoutineSaveQueue. The queue runs one
 * store operation at a time and keeps just the newest of those that wait, so quick clicks cannot
 * overtake each other. Handlers that wait for a dialog or a store hold a QPointer to the form and
 * test it before touching members again, because the form may be gone by then. build() must run
 * before the first refresh().
 */
#include "nuvra_chat_routine_settings_form.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_time.h"
#include "nuvra_chat_ai_routine_rules.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QBoxLayout>
#include <QCalendarWidget>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTimeEdit>
#include <QTimeZone>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kGlyphSchedule = 0xE8B5;
constexpr char32_t kGlyphRoutine = 0xEB7B;
constexpr char32_t kGlyphDaily = 0xE8DF;
constexpr char32_t kGlyphWeekly = 0xE916;
constexpr char32_t kGlyphMonthly = 0xEBCC;
constexpr char32_t kGlyphAdd = 0xE145;
constexpr char32_t kGlyphClose = 0xE5CD;
constexpr int kChipGap = 8;
constexpr int kLongPressMs = 500;

// An operation that succeeds at once, for a form without an unset callback. The co_return is what
// makes this a coroutine, so it still gives the queue a task to await.
QCoro::Task<> nothingToStore()
{
    co_return;
}

// The width of a chip's label as painted. Whole pixels rounded to the
// nearest would cut the label's last fraction, and the painter would elide it
// ("T…" for "Tue").
int chipLabelWidth(const QString &label)
{
    return int(std::ceil(QFontMetricsF(appTheme().text.labelLarge.font).horizontalAdvance(label)));
}

QString currentTimeZoneName()
{
    // Qt returns the system's zone as an IANA id in bytes, such as "Europe/Paris", not as an
    // offset. It is read afresh for each draft, so a zone changed while the form is open goes into
    // the next save.
    return QString::fromUtf8(QTimeZone::systemTimeZoneId());
}

QList<int> sortedInts(QList<int> values)
{
    // The list is taken by value, so sorting it leaves the form's own list in the order the user
    // built.
    std::sort(values.begin(), values.end());
    return values;
}

// One segment of the schedule kind selector.
class KindSegment : public QAbstractButton
{
public:
    KindSegment(const QString &label, char32_t glyph, QWidget *parent = nullptr)
        : QAbstractButton(parent), m_glyph(glyph)
    {
        setText(label);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(label);
        KeyboardFocusRing::attach(this, 19);
    }
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(appTheme().text.labelLarge.font);
        // An 18 pixel symbol, a gap of 8 and 24 for both sides together: a label 40 wide asks for
        // 90. paintEvent uses the same 18 and 8 to centre the content, so change them together.
        return {metrics.horizontalAdvance(text()) + 18 + 8 + 24, 40};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppTheme &theme = appTheme();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (isChecked()) {
            // The fill keeps inside the selector's rounded outline.
            QPainterPath outline;
            // The selector's rectangle is moved into this segment's coordinates: a segment at x =
            // 101 sees it start 100 pixels to its left. The clip therefore rounds just the outer
            // ends of the first and last segment and leaves the inner edges straight. It reads
            // parentWidget(), so a segment must sit directly in its selector before it is painted
            // checked.
            const QRectF selector = QRectF(parentWidget()->rect()).adjusted(1, 1, -1, -1);
            outline.addRoundedRect(selector.translated(-pos()), 19, 19);
            painter.setClipPath(outline);
            painter.fillRect(rect(), theme.colors.secondaryContainer);
            painter.setClipping(false);
        }
        const QColor content = isChecked() ? theme.colors.onSecondaryContainer : theme.colors.onSurface;
        const QFontMetrics metrics(theme.text.labelLarge.font);
        const int textWidth = metrics.horizontalAdvance(text());
        // Symbol, gap and text are centred as one block. With a width of 120 and a text of 42 the
        // block is 68 wide and starts at 26; the text then starts 26 further on, at 52.
        const double left = (width() - (18 + 8 + textWidth)) / 2.0;
        paintIcon(painter, QRectF(left, (height() - 18) / 2.0, 18, 18), m_glyph, content, 18);
        painter.setFont(theme.text.labelLarge.font);
        painter.setPen(content);
        painter.drawText(QRectF(left + 26, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }

private:
    char32_t m_glyph;
};

// The rounded outline around the three segments.
class KindSelector : public QWidget
{
public:
    explicit KindSelector(QWidget *parent = nullptr) : QWidget(parent)
    {
        setObjectName(QStringLiteral("nuvra_chat-routine-schedule-kind"));
        auto *row = new QHBoxLayout(this);
        // The one pixel margin keeps the segments' fill off the outline that paintEvent draws
        // along the edge.
        row->setContentsMargins(1, 1, 1, 1);
        row->setSpacing(0);
    }
    // The cast relies on the constructor having installed a QHBoxLayout. The equal stretch gives
    // segments the same width whatever the length of their labels.
    void add(QAbstractButton *button) { static_cast<QHBoxLayout *>(layout())->addWidget(button, 1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(appTheme().colors.outline, 1));
        painter.setBrush(Qt::NoBrush);
        // The half pixel inset puts a one pixel pen in the middle of the pixels it colours; on
        // whole coordinates the antialiased line would smear over two.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 20, 20);
    }
};

} // namespace

// A switch with its title and a leading symbol that takes the primary colour
// while it is on.
class RoutineSwitchRow : public QAbstractButton
{
public:
    RoutineSwitchRow(const QString &title, char32_t glyph, QWidget *parent = nullptr)
        : QAbstractButton(parent), m_glyph(glyph)
    {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setTitle(title);
        // Round the whole row: its symbol and track reach its edges.
        KeyboardFocusRing::attachOutside(this, 12, 4);
    }
    void setTitle(const QString &title)
    {
        // The button's text doubles as the painted title, so the accessible name is set along with
        // it and a screen reader hears "Schedule On" or "Schedule Off" as shown.
        setText(title);
        setAccessibleName(title);
        update();
    }
    QSize sizeHint() const override { return {220, 48}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const AppTheme &theme = appTheme();
        const ColorScheme &c = theme.colors;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The form disables a row while its change is being stored, so the paler look also tells
        // the user that the switch is waiting.
        if (!isEnabled())
            painter.setOpacity(0.5);
        paintIcon(painter, QRectF(0, (height() - 20) / 2.0, 20, 20), m_glyph,
                  isChecked() ? c.primary : c.onSurfaceVariant, 20);
        const QRectF track(width() - 52, (height() - 32) / 2.0, 52, 32);
        painter.setFont(theme.text.bodyLarge.font);
        painter.setPen(c.onSurface);
        const QFontMetrics metrics(theme.text.bodyLarge.font);
        // The title runs from 32 (the symbol's 20 and a gap of 12) to 12 before the track. In a
        // row 220 wide the track starts at 168, which leaves 124. A narrower row shortens the
        // title with an ellipsis, and the width is held at zero or more.
        const int textWidth = std::max(0, int(track.left()) - 12 - 32);
        painter.drawText(QRectF(32, 0, textWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         metrics.elidedText(text(), Qt::ElideRight, textWidth));
        QPainterPath trackPath;
        // The inset of one pixel leaves room for half of the two pixel outline drawn in the off
        // state, so the outline ends exactly at the track's edge.
        trackPath.addRoundedRect(track.adjusted(1, 1, -1, -1), 15, 15);
        painter.fillPath(trackPath, isChecked() ? c.primary : c.surfaceContainerHighest);
        if (!isChecked()) {
            painter.setPen(QPen(c.outline, 2));
            painter.drawPath(trackPath);
        }
        const double knob = isChecked() ? 24 : 16;
        // The knob's centre stays 16 from the nearer end of the track: in a row 220 wide that is x
        // = 204 when on and 184 when off. Its diameter also changes, 24 when on and 16 when off.
        const QPointF centre(isChecked() ? track.right() - 16 : track.left() + 16, track.center().y());
        painter.setPen(Qt::NoPen);
        painter.setBrush(isChecked() ? c.onPrimary : c.outline);
        painter.drawEllipse(centre, knob / 2, knob / 2);
    }

private:
    char32_t m_glyph;
};

namespace
{

QLabel *mutedLabel(const QString &text)
{
    auto *label = new QLabel(text);
    const AppTheme &theme = appTheme();
    label->setFont(theme.text.labelMedium.font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, theme.colors.onSurfaceVariant);
    label->setPalette(palette);
    return label;
}

// A picker in a dialog with "Cancel" and "OK"; "OK" (or Enter, where the
// picker has no use for it) closes it with what `value` reads from the
// picker, anything else closes it with nothing.
QCoro::Task<std::optional<QVariant>> pickInDialog(QWidget *from, QString title, QWidget *picker, QString okKey,
                                                  std::function<QVariant()> value)
{
    // Each button is created empty and given its options afterwards, because its tap handler has
    // to capture the button itself: OverlayHost::close() finds the dialog to close through a
    // widget inside it.
    auto *cancel = new AppActionButton({});
    AppActionButton::Options cancelOptions;
    cancelOptions.label = QStringLiteral("Cancel");
    cancelOptions.transparent = true;
    cancelOptions.onTap = [cancel] { OverlayHost::close(cancel); };
    cancel->setOptions(cancelOptions);
    auto *ok = new AppActionButton({});
    AppActionButton::Options okOptions;
    okOptions.label = QStringLiteral("OK");
    okOptions.primary = true;
    okOptions.key = okKey;
    // value() is read before the close begins, while the picker still exists. Cancel passes no
    // value, and the callers take that as "nothing chosen".
    okOptions.onTap = [ok, value] { OverlayHost::close(ok, value()); };
    ok->setOptions(okOptions);
    UnifiedOverlay::Options options;
    options.title = title;
    options.content = picker;
    options.actions = {cancel, ok};
    options.actionsAlignment = Qt::AlignRight;
    options.defaultAction = ok;
    options.asDialog = true;
    co_return co_await UnifiedOverlay::show(from, options);
}

QCoro::Task<std::optional<QTime>> pickTimeInDialog(QWidget *from, QTime initial)
{
    auto *editor = new QTimeEdit(initial);
    editor->setObjectName(QStringLiteral("nuvra_chat-routine-time-picker"));
    editor->setDisplayFormat(QStringLiteral("HH:mm"));
    editor->setMinimumHeight(44);
    auto pick =
        pickInDialog(from, QStringLiteral("Select time"), editor, QStringLiteral("nuvra_chat-routine-time-picker-ok"),
                     [editor] { return QVariant::fromValue(editor->time()); });
    const auto answer = co_await std::move(pick);
    // Two cases count as no choice: the dialog closed without a value, or with a value that is not
    // a time. Callers therefore get either a converted time or nothing.
    if (!answer || !answer->canConvert<QTime>())
        co_return std::nullopt;
    co_return answer->toTime();
}

QCoro::Task<std::optional<QDate>> pickDateInDialog(QWidget *from, QDate first, QDate last)
{
    auto *calendar = new QCalendarWidget;
    calendar->setObjectName(QStringLiteral("nuvra_chat-routine-date-picker"));
    calendar->setDateRange(first, last);
    // The calendar opens on the first allowed day, so pressing OK straight away picks that day.
    calendar->setSelectedDate(first);
    calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    calendar->setMinimumSize(280, 240);
    // The calendar takes Enter itself (and a double click): both choose the
    // day shown, as OK does.
    QObject::connect(calendar, &QCalendarWidget::activated, calendar,
                     [calendar](QDate date) { OverlayHost::close(calendar, QVariant::fromValue(date)); });
    auto pick =
        pickInDialog(from, QStringLiteral("Select date"), calendar, QStringLiteral("nuvra_chat-routine-date-picker-ok"),
                     [calendar] { return QVariant::fromValue(calendar->selectedDate()); });
    const auto answer = co_await std::move(pick);
    if (!answer || !answer->canConvert<QDate>())
        co_return std::nullopt;
    co_return answer->toDate();
}

} // namespace

// --- RoutineSaveQueue ---

struct RoutineSaveQueue::Waiting {
    // The single place for work that arrives while another operation runs. A later submission
    // overwrites the operation but keeps the same completion, so everyone who waited on this slot
    // is answered together.
    Operation operation;
    Completion<std::optional<QString>> done;
};

// Runs the operation, or parks it if one is running, and returns nothing on success or a message
// fit to show on failure. The queue comes as a shared pointer by value, so the coroutine keeps it
// alive and finishes the stores even if the form that submitted them is destroyed. Example: A
// runs, B and then C arrive. B is dropped unrun, C runs after A, and the callers of both B and C
// get C's outcome.
QCoro::Task<std::optional<QString>> RoutineSaveQueue::submit(std::shared_ptr<RoutineSaveQueue> queue,
                                                             Operation operation)
{
    if (queue->m_running) {
        // The operation still waiting is replaced; its callers learn how the
        // replacement went, since it stores their state too.
        if (!queue->m_waiting)
            queue->m_waiting = std::make_shared<Waiting>();
        // Dropping the older operation is right because each one carries the whole state, not a
        // difference. An operation that stored just part of the state would be lost here.
        queue->m_waiting->operation = std::move(operation);
        // The completion is copied before the wait, since the running caller empties m_waiting
        // before it starts the parked operation.
        const Completion<std::optional<QString>> done = queue->m_waiting->done;
        co_return co_await done.wait();
    }
    // No suspension lies between the test above and this line, so two submissions cannot both find
    // the queue idle.
    queue->m_running = true;
    // The operation is a by-value parameter, so it lives in the coroutine's own frame for as long
    // as the store takes. The lambda captures nothing; captures would belong to the lambda object
    // and not to that frame.
    const auto run = [](Operation op) -> QCoro::Task<std::optional<QString>> {
        const QString notSaved = QStringLiteral("Routine was not saved");
        try {
            co_await op();
            co_return std::nullopt;
        } catch (const NuvraChatError &error) {
            // The repository's refusals say what to change ("Choose at
            // least one day of the week ..."); other failures say nothing
            // the user can act on.
            const QString message = error.message().trimmed();
            // A message of blanks alone trims to empty and falls back to the general text, so a
            // failure is not mistaken for success: success is a missing string, not an empty one.
            co_return message.isEmpty() ? notSaved : message;
        } catch (const std::exception &) {
            co_return notSaved;
        }
    };
    auto first = run(std::move(operation));
    const std::optional<QString> outcome = co_await std::move(first);
    // Continues until the slot stays empty. The first caller's own outcome is already known but is
    // returned after this loop, so that caller also waits for the operations that followed its
    // own.
    while (queue->m_waiting) {
        // The slot is emptied before the operation starts. A submission that arrives during the
        // await then opens a new slot and gets a run of its own, instead of changing work that has
        // already begun.
        const std::shared_ptr<Waiting> next = std::exchange(queue->m_waiting, nullptr);
        auto task = run(next->operation);
        const std::optional<QString> done = co_await std::move(task);
        next->done.complete(done);
    }
    // Cleared straight after the slot was found empty, with no suspension between, so no
    // submission can be parked with nobody left to run it.
    queue->m_running = false;
    co_return outcome;
}

// --- pickers ---

RoutineFormPickers defaultRoutineFormPickers()
{
    return {pickTimeInDialog, pickDateInDialog};
}

// --- RoutineSelectChip ---

RoutineSelectChip::RoutineSelectChip(const QString &label, QWidget *parent)
    : QAbstractButton(parent), m_label(label), m_longPress(new QTimer(this))
{
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(label);
    m_longPress->setSingleShot(true);
    m_longPress->setInterval(kLongPressMs);
    // A selected chip is filled with the ring's colour: the ring goes round it.
    KeyboardFocusRing::attachOutside(this, -1, 3);
    // The timer fires while the button is still held. The flag tells mouseReleaseEvent that this
    // press has been used up, so one press gives either a long press or a click, not both.
    connect(m_longPress, &QTimer::timeout, this, [this] {
        m_longPressFired = true;
        emit longPressed();
    });
}

void RoutineSelectChip::setLabel(const QString &label)
{
    if (label == m_label)
        return;
    m_label = label;
    setAccessibleName(label);
    updateGeometry();
    update();
}

void RoutineSelectChip::setSelected(bool selected)
{
    m_selected = selected;
    update();
}

void RoutineSelectChip::setSuggested(bool suggested)
{
    m_suggested = suggested;
    update();
}

void RoutineSelectChip::setTrailingIcon(std::optional<char32_t> icon)
{
    m_trailing = icon;
    updateGeometry();
    update();
}

// Texts the chip must have room for besides its current label. They count in sizeHint() and are
// not painted.
void RoutineSelectChip::setWidthSamples(const QStringList &samples)
{
    m_widthSamples = samples;
    updateGeometry();
}

QSize RoutineSelectChip::sizeHint() const
{
    // The widest of the label and the samples decides the width. With a text of 40 and a trailing
    // symbol the chip asks for 14 + 40 + 14 + 22 = 90, and paintEvent takes the same 28 and 22 off
    // again to get 40 for the text. The two must agree, or the label is elided.
    int text = chipLabelWidth(m_label);
    for (const QString &sample : m_widthSamples)
        text = std::max(text, chipLabelWidth(sample));
    int width = 14 + text + 14;
    if (m_trailing)
        width += 6 + 16;
    return {width, 36};
}

void RoutineSelectChip::setEnterLongPresses(bool enter)
{
    // Kept as a property of the widget, which keyPressEvent reads back. A chip that was not given
    // it reads as false and leaves Enter to QAbstractButton.
    setProperty(kOwnEnterProperty, enter);
}

void RoutineSelectChip::keyPressEvent(QKeyEvent *event)
{
    // Enter does what a long press does (Space still taps).
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter on the numeric keypad carries KeypadModifier, so that one is ignored. With Ctrl, Shift
    // or another modifier the key goes on to the base class.
    if (enter && property(kOwnEnterProperty).toBool() && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        // A held key repeats; the repeats are swallowed, so one press opens one time picker and
        // not a row of them.
        if (!event->isAutoRepeat())
            emit longPressed();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void RoutineSelectChip::mousePressEvent(QMouseEvent *event)
{
    // Reset on a press of whatever button, so a long press whose release did not reach this chip
    // cannot swallow the next click.
    m_longPressFired = false;
    if (event->button() == Qt::LeftButton)
        m_longPress->start();
    QAbstractButton::mousePressEvent(event);
}

void RoutineSelectChip::mouseReleaseEvent(QMouseEvent *event)
{
    // Stopping the timer first settles the race: a release before kLongPressMs is a click, and the
    // timer can no longer fire after it.
    m_longPress->stop();
    if (m_longPressFired) {
        // The long press acted already: the release is no tap.
        setDown(false);
        m_longPressFired = false;
        event->accept();
        return;
    }
    QAbstractButton::mouseReleaseEvent(event);
}

void RoutineSelectChip::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = appTheme();
    const ColorScheme &colors = theme.colors;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor outline = colors.outlineVariant;
    // Selected wins over suggested: a chip that is both looks like any other selected chip.
    if (m_selected)
        outline = colors.primary;
    else if (m_suggested)
        outline = withOpacity(colors.primary, 0.6);
    painter.setPen(QPen(outline, 1));
    painter.setBrush(m_selected ? colors.primary : colors.surfaceContainerLow);
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    const QColor content = m_selected ? colors.onPrimary : colors.primary;
    painter.setPen(content);
    painter.setFont(theme.text.labelLarge.font);
    const int trailing = m_trailing ? 6 + 16 : 0;
    const QRectF textRect(14, 0, width() - 28 - trailing, height());
    const QFontMetricsF metrics(theme.text.labelLarge.font);
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     metrics.elidedText(m_label, Qt::ElideRight, textRect.width()));
    if (m_trailing)
        paintIcon(painter, QRectF(width() - 14 - 16, (height() - 16) / 2.0, 16, 16), *m_trailing, content, 16);
}

// --- RoutineChipFlow ---

RoutineChipFlow::RoutineChipFlow(QWidget *parent) : QWidget(parent)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The height depends on how many rows the chips need at a given width, so the layout must ask
    // heightForWidth() instead of relying on the size hint alone.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Takes over the chips as children. Those missing from the new list are deleted, while those in
// both lists stay, so a caller may pass some of the same chips again.
void RoutineChipFlow::setChips(const QList<QWidget *> &chips)
{
    for (QWidget *chip : std::as_const(m_chips)) {
        // Deletion has to wait for the event loop: clicking a skip date leads through
        // removeSkipDate() and refresh() to here while that very chip is still emitting clicked().
        if (!chips.contains(chip))
            chip->deleteLater();
    }
    m_chips = chips;
    for (QWidget *chip : std::as_const(m_chips)) {
        chip->setParent(this);
        // A widget given a new parent is hidden by Qt, and a child added to a visible parent does
        // not appear by itself.
        chip->show();
    }
    updateGeometry();
    place(width(), true);
}

// Lays the chips out in rows and returns the height used; with apply false it measures and moves
// nothing. Example: three chips of 120 by 36 in a width of 300. The first two take x = 0 and 128,
// the third would end at 376 and so wraps to y = 44, and the height is 80.
int RoutineChipFlow::place(int width, bool apply) const
{
    int x = 0;
    int y = 0;
    int lineHeight = 0;
    for (QWidget *chip : m_chips) {
        const QSize hint = chip->sizeHint();
        // The test for x > 0 keeps a chip wider than the whole row on the current line when it is
        // first there; otherwise an empty line would be left above it.
        if (x > 0 && x + hint.width() > width) {
            x = 0;
            y += lineHeight + kChipGap;
            lineHeight = 0;
        }
        // An oversized chip is cut to the row and elides its label. The lower bound of 1 covers a
        // flow that has no width yet.
        if (apply)
            chip->setGeometry(x, y, std::min(hint.width(), std::max(1, width)), hint.height());
        x += hint.width() + kChipGap;
        lineHeight = std::max(lineHeight, hint.height());
    }
    return m_chips.isEmpty() ? 0 : y + lineHeight;
}

int RoutineChipFlow::heightForWidth(int width) const
{
    return place(width, false);
}

QSize RoutineChipFlow::sizeHint() const
{
    return {300, heightForWidth(std::max(width(), 300))};
}

bool RoutineChipFlow::event(QEvent *event)
{
    // A chip whose label changed asks for room (its updateGeometry posts
    // this): place the chips again.
    if (event->type() == QEvent::LayoutRequest) {
        place(width(), true);
        // New label widths can change the number of rows, so the layout around this widget has to
        // ask for the height again.
        updateGeometry();
    }
    return QWidget::event(event);
}

void RoutineChipFlow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place(width(), true);
}

// --- RoutineSettingsForm ---

RoutineSettingsForm::RoutineSettingsForm(Options options, QWidget *parent)
    : QWidget(parent), m_options(std::move(options)), m_queue(std::make_shared<RoutineSaveQueue>())
{
    setObjectName(QStringLiteral("nuvra_chat-routine-settings-form"));
    // Each picker is filled in separately, so a caller can supply one and keep the standard dialog
    // for the other.
    if (!m_options.pickers.pickTime || !m_options.pickers.pickDate) {
        const RoutineFormPickers defaults = defaultRoutineFormPickers();
        if (!m_options.pickers.pickTime)
            m_options.pickers.pickTime = defaults.pickTime;
        if (!m_options.pickers.pickDate)
            m_options.pickers.pickDate = defaults.pickDate;
    }
    const NuvraChatRoutineConfig &config = m_options.initialConfig;
    const QDate today = appClock().now().date();
    m_isRoutine = m_options.isRoutine;
    m_scheduleOn = m_options.scheduleOn;
    m_kind = config.scheduleKind;
    // Times are minutes after midnight, so 540 is 09:00. An empty list gets a default here, and
    // the same goes for weekdays and days of the month, so each kind has something selected when
    // the user switches to it.
    m_times = config.scheduleTimes.isEmpty() ? QList<int>{540} : config.scheduleTimes;
    m_weekdays = config.scheduleWeekdays.isEmpty() ? QList<int>{today.dayOfWeek()} : config.scheduleWeekdays;
    m_monthDays =
        config.scheduleMonthDays.isEmpty() ? QList<int>{std::clamp(today.day(), 1, 31)} : config.scheduleMonthDays;
    for (const QString &date : config.skipDates) {
        // Duplicate dates are dropped on the way in; addSkipDate() makes the same check, so a date
        // has one chip at most.
        if (!m_skipDates.contains(date))
            m_skipDates.append(date);
    }
    build();
    refresh();
    connect(&ThemeController::instance(), &ThemeController::changed, this, [this] { refresh(); });
}

RoutineSettingsForm::~RoutineSettingsForm() = default;

// Builds the full state for a save. It starts from the initial configuration, so settings this
// form does not edit pass through unchanged, and then overwrites the edited ones. All three kinds'
// selections are included, whichever kind is active, so switching kinds loses nothing.
NuvraChatRoutineDraft RoutineSettingsForm::draft() const
{
    NuvraChatRoutineDraft draft;
    draft.seriesId = m_options.seriesId;
    draft.scheduleOn = m_scheduleOn;
    draft.config = m_options.initialConfig;
    draft.config.scheduleKind = m_kind;
    draft.config.scheduleTimes = sortedInts(m_times);
    draft.config.scheduleWeekdays = sortedInts(m_weekdays);
    draft.config.scheduleMonthDays = sortedInts(m_monthDays);
    QStringList skip = m_skipDates;
    skip.sort();
    draft.config.skipDates = skip;
    draft.config.timezone = currentTimeZoneName();
    return draft;
}

bool RoutineSettingsForm::switchesStacked() const
{
    return m_switches && m_switches->direction() == QBoxLayout::TopToBottom;
}

// Stores the current state if this is a routine and a save callback exists; otherwise it ends at
// once and the change stays in the form. A refusal is shown as a message and the form keeps what
// the user chose.
QCoro::Task<> RoutineSettingsForm::persist()
{
    if (!m_isRoutine || !m_options.save)
        co_return;
    QPointer<RoutineSettingsForm> self = this;
    const auto save = m_options.save;
    // The snapshot and the callback are copied here, before any waiting. The queued operation uses
    // just these copies, so it stores the state of this moment and does not need the form to be
    // alive.
    const NuvraChatRoutineDraft state = draft();
    auto task = RoutineSaveQueue::submit(m_queue, [save, state]() { return save(state); });
    const std::optional<QString> refusal = co_await std::move(task);
    // The save may end after the form was closed; then there is no form to report to and the
    // message is dropped.
    if (refusal && self)
        AppSnackBars::showError(*refusal);
}

void RoutineSettingsForm::changeConfig(const std::function<void()> &change)
{
    // The order matters: the change is applied first, so both the redraw and the snapshot inside
    // persist() see it. The change runs at once, before this returns, so its lambda may refer to
    // the form freely.
    change();
    refresh();
    detach(persist(), QStringLiteral("saving a routine"));
}

namespace
{

// A switch is disabled while its change is stored, and Qt would hand its
// keyboard to the next control (round to the preview at the top of the
// sheet): the form holds it meanwhile, and gives it back to the switch.
KeyboardHandBack holdSwitchKeyboard(QWidget *form, QWidget *toggled)
{
    const KeyboardHandBack keyboard = KeyboardHandBack::ifFocusWithin(toggled);
    // The form takes the keyboard just when the switch had it, so a click made while another
    // control has the focus does not move it.
    if (keyboard.held())
        form->setFocus(Qt::OtherFocusReason);
    return keyboard;
}

} // namespace

QCoro::Task<> RoutineSettingsForm::toggleSetRoutine(bool value)
{
    QPointer<RoutineSettingsForm> self = this;
    // Set before persist(), which stores nothing while this is false.
    m_isRoutine = value;
    // A routine always starts with its schedule on.
    if (value)
        m_scheduleOn = true;
    m_setBusy = true;
    // Must come before refresh(): that disables the switch, and Qt would move the focus away
    // before it could be noted.
    const KeyboardHandBack keyboard = holdSwitchKeyboard(this, m_setRow);
    refresh();
    if (value) {
        co_await persist();
    } else {
        const auto unset = m_options.unset;
        // Unsetting goes through the same queue as the saves. It waits for a save that is running
        // and replaces one that is parked, so an older save cannot be stored after it and bring
        // the routine back.
        auto task = RoutineSaveQueue::submit(m_queue, [unset]() { return unset ? unset() : nothingToStore(); });
        const std::optional<QString> failed = co_await std::move(task);
        if (failed && self)
            AppSnackBars::showError(QStringLiteral("Routine was not updated"));
    }
    if (!self)
        co_return;
    // The switch has to be enabled again before the keyboard is given back, since a disabled
    // widget cannot take the focus.
    m_setBusy = false;
    refresh();
    keyboard.giveBack();
}

QCoro::Task<> RoutineSettingsForm::toggleSchedule(bool value)
{
    QPointer<RoutineSettingsForm> self = this;
    m_scheduleOn = value;
    m_scheduleBusy = true;
    const KeyboardHandBack keyboard = holdSwitchKeyboard(this, m_scheduleRow);
    refresh();
    co_await persist();
    if (!self)
        co_return;
    m_scheduleBusy = false;
    refresh();
    keyboard.giveBack();
}

void RoutineSettingsForm::setKind(NuvraChatRoutineScheduleKind kind)
{
    if (!scheduleGroupEnabled())
        return;
    // The click has already flipped the segment's own check mark, so clicking the active kind
    // would leave no segment marked. The refresh() in changeConfig() sets the marks from m_kind
    // again.
    changeConfig([this, kind] { m_kind = kind; });
}

void RoutineSettingsForm::tapHour(int hour)
{
    if (!scheduleGroupEnabled())
        return;
    changeConfig([this, hour] { m_times = routineTimesAfterHourTap(m_times, hour); });
}

QCoro::Task<> RoutineSettingsForm::adjustTime(int hour)
{
    if (!scheduleGroupEnabled())
        co_return;
    QPointer<RoutineSettingsForm> self = this;
    // The picker starts at the time chosen for this hour, or at the full hour: 570 opens at 09:30,
    // and hour 9 without a time gives 540 and opens at 09:00.
    const int current = routineTimeForHour(m_times, hour).value_or(hour * 60);
    const auto picked = co_await m_options.pickers.pickTime(this, QTime(current / 60, current % 60));
    if (!self || !picked || !picked->isValid())
        co_return;
    const QTime time = *picked;
    // The hour goes along with the picked time because the two can differ: the picker opened from
    // the chip for 9 also accepts 14:20.
    changeConfig([this, hour, time] { m_times = routineTimesAfterAdjust(m_times, hour, time); });
}

void RoutineSettingsForm::tapWeekday(int weekday)
{
    if (!scheduleGroupEnabled())
        return;
    changeConfig([this, weekday] { m_weekdays = routineSetAfterTap(m_weekdays, weekday); });
}

void RoutineSettingsForm::tapMonthDay(int day)
{
    if (!scheduleGroupEnabled())
        return;
    changeConfig([this, day] { m_monthDays = routineSetAfterTap(m_monthDays, day); });
}

QCoro::Task<> RoutineSettingsForm::addSkipDate()
{
    if (!scheduleGroupEnabled())
        co_return;
    QPointer<RoutineSettingsForm> self = this;
    const QDate today = appClock().now().date();
    const auto picked = co_await m_options.pickers.pickDate(this, today, routineSkipDateLastDay(today));
    if (!self || !picked || !picked->isValid())
        co_return;
    const QString label = isoDateLabel(*picked);
    // Duplicates are checked when the answer arrives, against the list as it is then, since it may
    // have changed while the dialog was open.
    changeConfig([this, label] {
        if (!m_skipDates.contains(label))
            m_skipDates.append(label);
    });
}

void RoutineSettingsForm::removeSkipDate(const QString &date)
{
    if (!scheduleGroupEnabled())
        return;
    changeConfig([this, date] { m_skipDates.removeAll(date); });
}

void RoutineSettingsForm::build()
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (m_options.preview) {
        column->addWidget(m_options.preview);
        column->addSpacing(18);
    }

    m_setRow = new RoutineSwitchRow(QStringLiteral("Set Routine"), kGlyphRoutine);
    m_setRow->setObjectName(QStringLiteral("nuvra_chat-routine-set-row"));
    // Connected to clicked, which comes from the user, and not to toggled: refresh() calls
    // setChecked(), and with toggled that would start another store. The same holds for the
    // schedule switch below.
    connect(m_setRow, &QAbstractButton::clicked, this,
            [this](bool checked) { detach(toggleSetRoutine(checked), QStringLiteral("setting a routine")); });
    m_scheduleRow = new RoutineSwitchRow(QStringLiteral("Schedule Off"), kGlyphSchedule);
    m_scheduleRow->setObjectName(QStringLiteral("nuvra_chat-routine-schedule-on-row"));
    connect(m_scheduleRow, &QAbstractButton::clicked, this, [this](bool checked) {
        detach(toggleSchedule(checked), QStringLiteral("switching a routine's schedule"));
    });
    m_switches = new QBoxLayout(QBoxLayout::LeftToRight);
    m_switches->setSpacing(16);
    m_switches->addWidget(m_setRow, 1);
    m_switches->addWidget(m_scheduleRow, 1);
    column->addLayout(m_switches);
    column->addSpacing(10);

    m_group = new QWidget;
    m_group->setObjectName(QStringLiteral("nuvra_chat-routine-schedule-group"));
    m_groupOpacity = new QGraphicsOpacityEffect(m_group);
    m_groupOpacity->setOpacity(1);
    m_group->setGraphicsEffect(m_groupOpacity);
    // One fade, aimed anew from where the group is whenever the switches
    // change what it should end as.
    m_groupFade = new QPropertyAnimation(m_groupOpacity, "opacity", m_groupOpacity);
    m_groupFade->setDuration(150);
    // refresh() compares its target with this end value, so it must be set from the start. An
    // enabled group then begins fully opaque with no fade; a disabled one fades from 1 to 0.45.
    m_groupFade->setEndValue(1.0);
    auto *group = new QVBoxLayout(m_group);
    group->setContentsMargins(0, 0, 0, 0);
    group->setSpacing(0);

    auto *kinds = new KindSelector;
    const std::array<std::tuple<NuvraChatRoutineScheduleKind, QString, char32_t>, 3> kindList = {
        std::tuple{NuvraChatRoutineScheduleKind::daily, QStringLiteral("Daily"), kGlyphDaily},
        std::tuple{NuvraChatRoutineScheduleKind::weekly, QStringLiteral("Weekly"), kGlyphWeekly},
        std::tuple{NuvraChatRoutineScheduleKind::monthly, QStringLiteral("Monthly"), kGlyphMonthly}};
    // The order of this list matters: refresh() compares a segment's index with the integer value
    // of the kind, so the list must follow the order of the enumeration.
    for (const auto &[kind, label, glyph] : kindList) {
        auto *segment = new KindSegment(label, glyph);
        segment->setObjectName(QStringLiteral("nuvra_chat-routine-kind-") + toWire(kind));
        const NuvraChatRoutineScheduleKind value = kind;
        connect(segment, &QAbstractButton::clicked, this, [this, value] { setKind(value); });
        kinds->add(segment);
        m_kindButtons.append(segment);
    }
    group->addWidget(kinds);

    m_weekdayBlock = new QWidget;
    auto *weekdayColumn = new QVBoxLayout(m_weekdayBlock);
    weekdayColumn->setContentsMargins(0, 14, 0, 0);
    auto *weekdayFlow = new RoutineChipFlow;
    weekdayFlow->setObjectName(QStringLiteral("nuvra_chat-routine-weekdays"));
    QList<QWidget *> weekdayChips;
    // Days count from 1 for Monday to 7 for Sunday, as QDate::dayOfWeek() does. The chips are
    // stored in that order, and refresh() finds day i + 1 at index i; the month days below work
    // the same way.
    for (int day = 1; day <= 7; ++day) {
        auto *chip = new RoutineSelectChip(detail::weekdayLabel(day));
        chip->setObjectName(QStringLiteral("nuvra_chat-routine-weekday-%1").arg(day));
        connect(chip, &QAbstractButton::clicked, this, [this, day] { tapWeekday(day); });
        m_weekdayChips.append(chip);
        weekdayChips.append(chip);
    }
    weekdayFlow->setChips(weekdayChips);
    weekdayColumn->addWidget(weekdayFlow);
    group->addWidget(m_weekdayBlock);

    m_monthBlock = new QWidget;
    auto *monthColumn = new QVBoxLayout(m_monthBlock);
    monthColumn->setContentsMargins(0, 14, 0, 0);
    auto *monthFlow = new RoutineChipFlow;
    monthFlow->setObjectName(QStringLiteral("nuvra_chat-routine-month-days"));
    QList<QWidget *> monthChips;
    for (int day = 1; day <= 31; ++day) {
        auto *chip = new RoutineSelectChip(QString::number(day));
        chip->setObjectName(QStringLiteral("nuvra_chat-routine-month-day-%1").arg(day));
        connect(chip, &QAbstractButton::clicked, this, [this, day] { tapMonthDay(day); });
        m_monthChips.append(chip);
        monthChips.append(chip);
    }
    monthFlow->setChips(monthChips);
    monthColumn->addWidget(monthFlow);
    group->addWidget(m_monthBlock);

    group->addSpacing(16);
    auto *hourFlow = new RoutineChipFlow;
    hourFlow->setObjectName(QStringLiteral("nuvra_chat-routine-hours"));
    QStringList clockLabelSamples;
    // One sample for each digit, "00:00" to "99:99", because digits may differ in width. Some are
    // not real times, but the widest of them has room for whichever digits a label shows.
    for (int digit = 0; digit <= 9; ++digit)
        clockLabelSamples << QStringLiteral("%1%1:%1%1").arg(digit);
    QList<QWidget *> hourChips;
    for (int hour = 0; hour < 24; ++hour) {
        auto *chip = new RoutineSelectChip(routineTimeLabel(hour * 60));
        chip->setObjectName(QStringLiteral("nuvra_chat-routine-hour-%1").arg(hour));
        // A chip shows the minutes chosen for its hour: it is as wide as
        // the widest "HH:MM", so no choice is cut short or moves the grid.
        chip->setWidthSamples(clockLabelSamples);
        // Marks 6, 9, 12, 15, 18 and 21 with a stronger outline. It is a hint for the eye and
        // selects nothing.
        chip->setSuggested(hour % 3 == 0 && hour >= 6);
        connect(chip, &QAbstractButton::clicked, this, [this, hour] { tapHour(hour); });
        chip->setEnterLongPresses(true);
        connect(chip, &RoutineSelectChip::longPressed, this,
                [this, hour] { detach(adjustTime(hour), QStringLiteral("adjusting a routine time")); });
        m_hourChips.append(chip);
        hourChips.append(chip);
    }
    hourFlow->setChips(hourChips);
    group->addWidget(hourFlow);

    group->addSpacing(16);
    auto *skipHeader = new QHBoxLayout;
    skipHeader->setContentsMargins(0, 0, 0, 0);
    skipHeader->addWidget(mutedLabel(QStringLiteral("Dates to skip")), 1);
    AppActionButton::Options add;
    add.label = QStringLiteral("Add date");
    add.icon = kGlyphAdd;
    add.showIcon = true;
    add.transparent = true;
    add.key = QStringLiteral("nuvra_chat-routine-add-skip-date");
    add.onTap = [this] { detach(addSkipDate(), QStringLiteral("adding a date to skip")); };
    skipHeader->addWidget(new AppActionButton(add));
    group->addLayout(skipHeader);
    m_skipFlow = new RoutineChipFlow;
    m_skipFlow->setObjectName(QStringLiteral("nuvra_chat-routine-skip-dates"));
    m_skipFlow->setContentsMargins(0, 8, 0, 0);
    group->addWidget(m_skipFlow);

    column->addWidget(m_group);
    column->addStretch(1);
}

// Makes new chips on each refresh; setChips() then disposes of the old ones. The dates are sorted
// in a copy, so the chips appear in order while m_skipDates keeps the order of entry.
void RoutineSettingsForm::refreshSkipDates()
{
    QStringList dates = m_skipDates;
    dates.sort();
    QList<QWidget *> chips;
    for (const QString &date : std::as_const(dates)) {
        auto *chip = new RoutineSelectChip(date);
        chip->setObjectName(QStringLiteral("nuvra_chat-routine-skip-date-") + date);
        chip->setTrailingIcon(kGlyphClose);
        // The date is captured by value: the handler outlives this loop, and the local list goes
        // away when the method returns.
        connect(chip, &QAbstractButton::clicked, this, [this, date] { removeSkipDate(date); });
        chips.append(chip);
    }
    m_skipFlow->setChips(chips);
    m_skipFlow->setVisible(!chips.isEmpty());
}

// Makes each widget match the members, and is safe to repeat: it writes no schedule state and
// starts no save. Handlers change members and then call this, rather than setting widgets
// themselves.
void RoutineSettingsForm::refresh()
{
    m_setRow->setChecked(m_isRoutine);
    m_setRow->setEnabled(!m_setBusy);
    // Without a routine the schedule switch reads as off, although m_scheduleOn may still be true
    // underneath.
    const bool scheduleShown = m_isRoutine && m_scheduleOn;
    m_scheduleRow->setChecked(scheduleShown);
    m_scheduleRow->setTitle(scheduleShown ? QStringLiteral("Schedule On") : QStringLiteral("Schedule Off"));
    m_scheduleRow->setEnabled(!m_scheduleBusy && m_isRoutine);

    const bool enabled = scheduleGroupEnabled();
    m_group->setEnabled(enabled);
    // Compared with where the fade goes, not with where the group is: the
    // switch turned off and on again before the fade to pale moved at all
    // would otherwise leave that fade running, and the enabled group pale.
    // Started again, the fade runs from the opacity the group has now.
    const double opacity = enabled ? 1.0 : 0.45;
    // No start value is set, so each run begins at the current opacity. An unchanged target skips
    // this block, so refreshes for other reasons do not restart a fade that is under way.
    if (!qFuzzyCompare(m_groupFade->endValue().toDouble(), opacity)) {
        m_groupFade->stop();
        m_groupFade->setEndValue(opacity);
        m_groupFade->start();
    }

    for (int i = 0; i < m_kindButtons.size(); ++i)
        m_kindButtons[i]->setChecked(int(m_kind) == i);
    m_weekdayBlock->setVisible(m_kind == NuvraChatRoutineScheduleKind::weekly);
    m_monthBlock->setVisible(m_kind == NuvraChatRoutineScheduleKind::monthly);
    for (int i = 0; i < m_weekdayChips.size(); ++i)
        m_weekdayChips[i]->setSelected(m_weekdays.contains(i + 1));
    for (int i = 0; i < m_monthChips.size(); ++i)
        m_monthChips[i]->setSelected(m_monthDays.contains(i + 1));
    for (int hour = 0; hour < m_hourChips.size(); ++hour) {
        // A chosen time replaces the chip's label: 570 marks the chip for hour 9 and shows its
        // minutes, and when the time is removed the label returns to the full hour.
        const auto time = routineTimeForHour(m_times, hour);
        m_hourChips[hour]->setSelected(time.has_value());
        m_hourChips[hour]->setLabel(routineTimeLabel(time.value_or(hour * 60)));
    }
    refreshSkipDates();
    updateGeometry();
}

void RoutineSettingsForm::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const auto direction = width() >= kSideBySideWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    // The direction is set just when it changes, so dragging the window's edge does not make the
    // layout start over at each step. A width of exactly kSideBySideWidth still puts the switches
    // side by side.
    if (m_switches->direction() != direction)
        m_switches->setDirection(direction);
}

} // namespace nuvra_chat
