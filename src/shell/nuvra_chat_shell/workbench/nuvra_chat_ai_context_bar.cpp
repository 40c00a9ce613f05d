/*
 * Draws the strip that sets what an AI prompt works from: the context messages, the reply tone and
 * the table. The bar keeps no copy of those settings: refresh() reads them from the pane's
 * controller whenever it signals a change, and taps go back to it through overlay sheets run as
 * coroutines. The context sheets share one picker widget, which is set up through its options and
 * reports a choice through callbacks. Sheets can outlive the widgets that opened them, so weak
 * pointers are tested again after an await before the object is used.
 */
#include "nuvra_chat_ai_context_bar.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "model/ai/nuvra_chat_ai_prompt.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "nuvra_chat_ai_snapshot_text.h"
#include "nuvra_chat_analysis_pane.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_filter_sheets.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QVBoxLayout>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kGlyphContextMark = 0xE892; // a label marker
constexpr char32_t kGlyphChevron = 0xE5CF;     // expand more
constexpr char32_t kGlyphCheck = 0xE5CA;

// Shared by the chat sheet and the app-wide default sheet, so both show the same wording.
const QString kPrivacyDescription =
    QStringLiteral("Only selected chat messages, prompts, table snapshots, and AI results are processed while not "
                   "retained on our servers, remaining private.");

// The sheets' actions hold the pane weakly: a sheet may outlive it.
QCoro::Task<> applyWindow(QPointer<AnalysisPaneController> controller, NuvraChatNavAiContextWindow window)
{
    // With the controller gone the task finishes without applying anything, and the picker
    // awaiting it carries on as after a normal choice.
    if (controller)
        co_await controller->applyContextWindow(std::move(window));
}

QCoro::Task<> applyDefaultWindow(QPointer<AnalysisPaneController> controller, NuvraChatNavAiContextWindow window)
{
    if (controller)
        co_await controller->applyDefaultContextWindow(std::move(window));
}

QCoro::Task<> useDefaultWindow(QPointer<AnalysisPaneController> controller)
{
    // No window is passed: returning to the default drops the chat's override instead of storing
    // the default's present value as a choice.
    if (controller)
        co_await controller->clearContextWindowOverride();
}

// Adapts the bar's dialog to the picker's onCustomRecent callback. An empty result means no choice
// was made, whether the user backed out or the bar has gone, and the picker then leaves its
// selection alone.
QCoro::Task<std::optional<NuvraChatNavAiContextWindow>> askRecentCount(QPointer<AiContextBar> bar,
                                                                       NuvraChatNavAiContextWindow window)
{
    if (!bar)
        co_return std::nullopt;
    co_return co_await bar->showCustomRecentCountDialog(std::move(window));
}

// The box that warns of a window that costs many tokens.
class TokenWarning : public QWidget
{
public:
    // The count is fixed at construction. A new count changes the picker's signature, which makes
    // rebuild() create a new box, so no setter is needed.
    explicit TokenWarning(qint64 count, QWidget *parent = nullptr) : QWidget(parent)
    {
        setObjectName(QStringLiteral("nuvra_chat-ai-context-window-token-warning"));
        const AppTheme &theme = appTheme();
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(12, 10, 12, 10);
        column->setSpacing(2);
        auto *title =
            aiPlainLabel(QString::number(count) + QStringLiteral(" messages selected"),
                         theme.text.bodyMedium.withWeight(QFont::Bold).withColor(theme.colors.onErrorContainer));
        title->setObjectName(QStringLiteral("nuvra_chat-ai-context-window-token-warning-title"));
        column->addWidget(title);
        auto *line = aiPlainLabel(QStringLiteral("Selecting too many messages may consume excessive tokens."),
                                  theme.text.bodySmall.withColor(theme.colors.onErrorContainer));
        line->setWordWrap(true);
        column->addWidget(line);
    }

protected:
    // Paints just the rounded background; the two labels are child widgets and draw themselves on
    // top.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(appTheme().colors.errorContainer);
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
};

// A row of the picker: its label in a fixed column, then its chips in a
// row that scrolls sideways.
QWidget *optionRow(const QString &label, const QList<QWidget *> &chips)
{
    // Created without a parent; adding it to the picker's column gives it one, and it is then
    // deleted together with that content.
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    const AppTheme &theme = appTheme();
    auto *title = aiPlainLabel(label, theme.text.labelLarge.withColor(theme.colors.onSurfaceVariant));
    // The same width in every row makes the chips of all rows start at the same x position.
    title->setFixedWidth(64);
    layout->addWidget(title);
    auto *strip = new AdaptiveCenterRow(chips, 8, Qt::AlignLeft, 0);
    // A chip asks for a height of 38, so a strip of 40 holds it with 2 pixels to spare.
    strip->setFixedHeight(40);
    layout->addWidget(strip, 1);
    return row;
}

// The six tones, each described by the instruction a reply in it carries.
QList<FilterOption> replyToneOptions()
{
    QList<FilterOption> tones;
    // The enum's integer is the option's value, and the tone sheets cast the answer back to
    // AiTone. This list sets the display order, so a tone left out of it can't be picked in either
    // sheet.
    for (AiTone tone : {AiTone::likeMe, AiTone::normal, AiTone::warm, AiTone::formal, AiTone::firm, AiTone::bilingual})
        tones << FilterOption{int(tone), aiToneLabel(tone),
                              nuvraChatActionInstruction(QStringLiteral("reply"), aiToneLabel(tone))};
    return tones;
}

// Describes one line of the picker as data; rebuild() turns it into chips, the presets first and
// then the extra chips its flags ask for.
struct PickerRow {
    QString label;
    QList<NuvraChatNavAiContextWindow> windows;
    // Adds the "Recent N" chip, which opens the number dialog, after the presets.
    bool recentN = false;
    // Adds the disabled "Custom selection" chip, which has no window behind it.
    bool customSelection = false;
};

QList<PickerRow> pickerRows()
{
    const auto w = [](const char *wire) { return NuvraChatNavAiContextWindow::fromWire(QString::fromLatin1(wire)); };
    // Rows that leave out the two flags get false for both. The windows are compared with the
    // current selection to find the chip to highlight, so a window listed twice would light up two
    // chips.
    return {
        {QStringLiteral("Recent"), {w("recent5"), w("recent10"), w("recent20"), w("recent100")}, true, false},
        {QStringLiteral("Day"), {w("today"), w("yesterday"), w("hours24"), w("from_yesterday")}},
        {QStringLiteral("Week"), {w("this_week"), w("last_week"), w("days7"), w("from_last_week")}},
        {QStringLiteral("Month"), {w("this_month"), w("last_month"), w("days30"), w("from_last_month")}},
        {QStringLiteral("Year"), {w("this_year"), w("last_year"), w("days365"), w("from_last_year")}},
        {QStringLiteral("More"), {w("years2"), w("years3"), w("years5"), w("years10"), w("all")}},
        {QStringLiteral("Custom"), {}, false, true},
    };
}

// Builds a button for the count editor's action row. It closes nothing by itself: what happens is
// up to onTap, which gets the button so that it can be used to find the overlay to close.
AppActionButton *closingButton(const QString &label, std::optional<char32_t> icon, bool primary, const QString &key,
                               std::function<void(AppActionButton *)> onTap)
{
    auto *button = new AppActionButton({});
    AppActionButton::Options options;
    options.label = label;
    options.icon = icon;
    options.showIcon = icon.has_value();
    options.primary = primary;
    options.transparent = !primary;
    options.key = key;
    // The lambda holds the raw pointer of the button that stores it, so the two have the same
    // lifetime. The button has to exist before its options can be filled in, hence the empty
    // options at construction.
    options.onTap = [button, onTap] { onTap(button); };
    button->setOptions(options);
    return button;
}

} // namespace

QLabel *aiPlainLabel(const QString &text, const TextStyle &style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // QLabel guesses the format by default, so text that looks like markup would be rendered as
    // rich text; this shows it literally.
    label->setTextFormat(Qt::PlainText);
    label->setFont(style.font);
    QPalette palette = label->palette();
    // QLabel draws plain text in the WindowText role, so changing that role colors the text
    // without a style sheet.
    palette.setColor(QPalette::WindowText, style.color);
    label->setPalette(palette);
    return label;
}

// AiBarButton

AiBarButton::AiBarButton(const QString &key, const QString &tooltip, QWidget *parent) : QAbstractButton(parent)
{
    setObjectName(key);
    setToolTip(tooltip);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches it; a click leaves the keyboard where it was (the prompt).
    setFocusPolicy(Qt::TabFocus);
    KeyboardFocusRing::attach(this, -1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // There is no glyph, text or chevron yet, so this starts at the minimum of 28 by 32. The
    // setters that change the content must set the width again, because a fixed size doesn't
    // follow sizeHint() by itself.
    setFixedSize(sizeHint());
}

void AiBarButton::setGlyph(std::optional<char32_t> glyph, bool filled)
{
    m_glyph = glyph;
    m_filled = filled;
    setFixedWidth(sizeHint().width());
    update();
}

// Hides the base class's setText, which isn't virtual, so it must be called through an AiBarButton
// pointer for the width to follow the text.
void AiBarButton::setText(const QString &text)
{
    // refresh() calls this on every controller change, so an unchanged label skips the measuring
    // and layout work.
    if (m_text == text)
        return;
    m_text = text;
    // Painting uses m_text; the base class gets the text too, so that text() and accessibility
    // tools report the same label.
    QAbstractButton::setText(text);
    setFixedWidth(sizeHint().width());
    update();
}

void AiBarButton::setChevron(bool chevron)
{
    m_chevron = chevron;
    setFixedWidth(sizeHint().width());
    update();
}

void AiBarButton::setMuted(bool muted)
{
    // Muting changes color alone, so a repaint is enough and the width stays as it is.
    m_muted = muted;
    update();
}

void AiBarButton::setAccent(bool accent)
{
    m_accent = accent;
    update();
}

// Must add up the same parts as paintEvent() lays out, or the text gets elided too early. A glyph
// with a 60 pixel text needs 8 + 16 + 4 + 62 = 90, and a chevron brings that to 106.
QSize AiBarButton::sizeHint() const
{
    // A margin of 4 pixels on each side.
    int width = 8;
    if (m_glyph)
        width += 16 + (m_text.isEmpty() ? 0 : 4);
    if (!m_text.isEmpty())
        width += QFontMetrics(appTheme().text.labelLarge.font, this).horizontalAdvance(m_text) + 2;
    if (m_chevron)
        width += (m_text.isEmpty() && !m_glyph ? 0 : 2) + 14;
    // A button with just a chevron adds up to 8 + 14 = 22 and is widened to 28, which keeps it
    // easy to hit.
    return {std::max(width, 28), 32};
}

void AiBarButton::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = appTheme();
    const ColorScheme &c = theme.colors;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The hover patch is inset by 2 pixels at the top and bottom, so it is 28 high inside the 32
    // pixel button. A disabled button doesn't get one.
    if (underMouse() && isEnabled()) {
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(c.onSurface, 0.06));
        p.drawRoundedRect(QRectF(rect()).adjusted(0, 2, 0, -2), 10, 10);
    }
    double x = 4;
    // Disabled wins over muted. A muted button stays clickable, which the table label relies on:
    // with no table selected it still opens a new one.
    const QColor textColor = !isEnabled() ? withOpacity(c.onSurface, 0.38)
                             : m_muted    ? withOpacity(c.onSurfaceVariant, 0.78)
                                          : c.onSurface;
    if (m_glyph) {
        const QColor glyphColor = m_accent ? withOpacity(c.primary, 0.78) : withOpacity(c.onSurfaceVariant, 0.7);
        paintIcon(p, QRectF(x, 8, 16, 16), *m_glyph, glyphColor, 15);
        x += 16 + (m_text.isEmpty() ? 0 : 4);
    }
    if (!m_text.isEmpty()) {
        p.setFont(theme.text.labelLarge.font);
        p.setPen(textColor);
        // For the 90 pixel button of glyph and 60 pixel text, x is 24 and 90 - 24 - 4 = 62
        // remains, so nothing is elided. A chevron reserves 16 on the right instead of 4. The
        // result can go below zero in a very narrow button, hence the clamp when eliding.
        const int available = width() - int(x) - (m_chevron ? 16 : 4);
        const QString shown = QFontMetrics(p.font()).elidedText(m_text, Qt::ElideRight, std::max(0, available));
        p.drawText(QRectF(x, 0, available, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
    }
    // Placed from the right edge, 14 wide with a 4 pixel margin, so it stays put however long the
    // text is.
    if (m_chevron)
        paintIcon(p, QRectF(width() - 18, 9, 14, 14), kGlyphChevron, withOpacity(c.onSurfaceVariant, 0.8), 14);
}

// AiContextWindowChip

AiContextWindowChip::AiContextWindowChip(const QString &key, const QString &label, QWidget *parent)
    : QAbstractButton(parent)
{
    setObjectName(key);
    setText(label);
    // Tab reaches it; a click leaves the keyboard where it was (the prompt).
    setFocusPolicy(Qt::TabFocus);
    KeyboardFocusRing::attach(this, -1);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The two flags select one of three looks: selected, tappable or unavailable. Selected is tested
// first when painting. An untappable chip is also disabled, so it emits no clicks and Tab skips
// it.
void AiContextWindowChip::setLook(bool selected, bool tappable)
{
    m_selected = selected;
    m_tappable = tappable;
    setEnabled(tappable);
    setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void AiContextWindowChip::setTrailing(const QString &trailing)
{
    m_trailing = trailing;
    // The trailing text widens sizeHint(), so the layout has to ask for the size again; setLook()
    // doesn't change the size and just repaints.
    updateGeometry();
    update();
}

QSize AiContextWindowChip::sizeHint() const
{
    const AppTheme &theme = appTheme();
    QFont font = theme.text.labelLarge.font;
    // Measured in bold even when the chip is painted in the normal weight, so that selecting it
    // doesn't change its width and push its neighbors aside.
    font.setWeight(QFont::Bold);
    // 14 pixels of padding on each side. A label of 60 with a trailing text of 24 gives 28 + 60 +
    // 6 + 24 = 118.
    int width = 28 + QFontMetrics(font).horizontalAdvance(text());
    if (!m_trailing.isEmpty())
        width += 6 + QFontMetrics(theme.text.labelSmall.font).horizontalAdvance(m_trailing);
    return {width, 38};
}

void AiContextWindowChip::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = appTheme();
    const ColorScheme &c = theme.colors;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half pixel inset centers the 1 pixel border on whole pixels, which keeps it sharp and
    // inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor fill, border, content;
    if (m_selected) {
        fill = c.primary;
        border = c.primary;
        content = c.onPrimary;
    } else if (m_tappable) {
        fill = withOpacity(c.surfaceContainerHighest, 0.5);
        border = c.outlineVariant;
        content = c.primary;
    } else {
        fill = withOpacity(c.surfaceContainerHighest, 0.25);
        border = withOpacity(c.outlineVariant, 0.5);
        content = withOpacity(c.onSurfaceVariant, 0.6);
    }
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    // A radius of half the height gives fully round ends.
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    QFont font = theme.text.labelLarge.font;
    if (m_selected)
        font.setWeight(QFont::Bold);
    p.setFont(font);
    p.setPen(content);
    // Measured again in the font really used, since the trailing text follows directly after the
    // label and an unselected label isn't bold.
    const int textWidth = QFontMetrics(font).horizontalAdvance(text());
    p.drawText(QRectF(14, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (!m_trailing.isEmpty()) {
        p.setFont(theme.text.labelSmall.font);
        p.setPen(withOpacity(content, 0.7));
        p.drawText(QRectF(14 + textWidth + 6, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft, m_trailing);
    }
}

// Picks the number a chip may show. The window for all messages takes the chat's total, selected
// or not: a total of 5230 gives its label followed by "5230". Another window shows its count when
// it is the selected one, as in "(42)", because windowCount belongs to the selection alone. A
// window with a recent count keeps its plain label.
QString contextWindowChipLabel(const NuvraChatNavAiContextWindow &window, std::optional<qint64> totalCount,
                               bool selected, std::optional<qint64> windowCount)
{
    if (window.isAll())
        return totalCount ? window.label() + QLatin1Char(' ') + QString::number(*totalCount) : window.label();
    if (selected && !window.recentCount() && windowCount)
        return window.label() + QStringLiteral(" (") + QString::number(*windowCount) + QLatin1Char(')');
    return window.label();
}

// AiContextWindowPicker

AiContextWindowPicker::AiContextWindowPicker(Options options, QWidget *parent)
    : QWidget(parent), m_options(std::move(options)), m_localSelected(m_options.initialWindow),
      m_countNow(QDateTime::currentDateTime())
{
    // m_countNow was fixed in the initializer list, before the first count request below, and is
    // not changed afterwards.
    setObjectName(QStringLiteral("nuvra_chat-ai-context-window-picker"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    // Every count of this sheet uses one time, so a calendar window is
    // counted once, not on every rebuild.
    if (m_options.dataController)
        connect(m_options.dataController, &ChangeNotifier::changed, this, [this] {
            // The change may have moved the selection to another window or chat, so the count is
            // requested again before rebuild() reads what is known. The connections use this as
            // context and end with the picker.
            ensureSelectedWindowCount();
            rebuild();
        });
    if (m_options.live)
        connect(m_options.live, &ChangeNotifier::changed, this, [this] {
            ensureSelectedWindowCount();
            rebuild();
        });
    // Works for a picker without sources too: with no data controller there is no count, hence no
    // warning and no number on a chip.
    ensureSelectedWindowCount();
    rebuild();
}

// With a live controller that has an effective nav, its window is the truth, so changes made
// elsewhere show up here. Otherwise the local copy counts. That copy moves when there is no live
// controller; with one, it stays at the window the sheet opened with.
NuvraChatNavAiContextWindow AiContextWindowPicker::selectedWindow() const
{
    if (m_options.live && m_options.live->effectiveNav())
        return m_options.live->currentContextWindow();
    return m_localSelected;
}

// An empty result makes rebuild() leave out the whole "Default" row.
std::optional<NuvraChatNavAiContextWindow> AiContextWindowPicker::appDefaultWindow() const
{
    if (m_options.live && m_options.live->effectiveNav())
        return m_options.live->currentDefaultContextWindow();
    return m_options.defaultWindow;
}

// When true, the "App Default" chip is highlighted in place of the preset that has the same
// window.
bool AiContextWindowPicker::selectedUsesDefault() const
{
    if (m_options.live && m_options.live->effectiveNav())
        return m_options.live->selectedChatUsesDefaultContextWindow();
    return m_options.usesDefault;
}

// Starts the count without waiting for it. rebuild() later looks the number up with the same
// window and the same m_countNow; another time there would ask for a different count. Until a
// number is there, the picker shows none.
void AiContextWindowPicker::ensureSelectedWindowCount()
{
    if (auto *data = m_options.dataController)
        detach(data->ensureSelectedChatContextWindowMessageCount(selectedWindow(), m_countNow),
               QStringLiteral("counting the context window"));
}

QCoro::Task<> AiContextWindowPicker::select(NuvraChatNavAiContextWindow window)
{
    QPointer<AiContextWindowPicker> self = this;
    // Without a live controller nobody else reports the new selection, so it is stored and drawn
    // first and the chip lights up before the save finishes. With one, the highlight follows the
    // controller.
    if (!m_options.live) {
        m_localSelected = window;
        ensureSelectedWindowCount();
        rebuild();
    }
    if (m_options.onSelected)
        co_await m_options.onSelected(window);
    // The sheet may have been closed while the choice was being saved. If it is still open and
    // nothing changed, the signature test makes this call cheap.
    if (self)
        self->rebuild();
}

QCoro::Task<> AiContextWindowPicker::selectCustomRecent()
{
    if (!m_options.onCustomRecent)
        co_return;
    QPointer<AiContextWindowPicker> self = this;
    // The current window goes along so that the dialog can start from its number.
    const auto picked = co_await m_options.onCustomRecent(selectedWindow());
    // An empty answer leaves the selection untouched. A number takes the same path as a preset
    // chip, so saving and counting work alike for both.
    if (self && picked)
        co_await self->select(*picked);
}

// Gathers the state shown, stops if it equals what is on screen, and otherwise replaces the whole
// content. It can therefore be called freely after any change.
void AiContextWindowPicker::rebuild()
{
    const NuvraChatNavAiContextWindow selected = selectedWindow();
    const auto fallback = appDefaultWindow();
    const bool usesDefault = selectedUsesDefault();
    NuvraChatDataController *data = m_options.dataController;
    const std::optional<qint64> windowCount =
        data ? data->selectedChatContextWindowMessageCount(selected, m_countNow) : std::nullopt;
    // Stays empty when the sheet didn't ask for totals, and the chip for all messages then shows
    // its label alone.
    const std::optional<qint64> totalCount =
        m_options.showTotalCount && data ? data->messageCount() : std::optional<qint64>();
    // Joins the values that decide the look. Wire "today", no default, override in use, 42 in the
    // window and 5230 in total give "today||0|42|5230". A dash stands for an unknown count, so it
    // differs from a count of 0. A new input to the rows must be added here, or its changes won't
    // be drawn.
    const QString signature =
        QStringList{selected.wire(), fallback ? fallback->wire() : QString(), QString::number(usesDefault),
                    windowCount ? QString::number(*windowCount) : QStringLiteral("-"),
                    totalCount ? QString::number(*totalCount) : QStringLiteral("-")}
            .join(QLatin1Char('|'));
    if (signature == m_builtSignature)
        return;
    m_builtSignature = signature;

    // The chip that was tapped may be the one asking for this rebuild: the
    // old rows go once its click is over.
    if (m_content) {
        // Hidden at once because deleteLater() waits for the event loop; until then the old rows
        // would show beside the new ones.
        m_content->hide();
        m_column->removeWidget(m_content);
        m_content->deleteLater();
    }
    m_content = new QWidget(this);
    auto *column = new QVBoxLayout(m_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    QPointer<AiContextWindowPicker> self = this;

    // Needs a default window and both callbacks. The app-wide default sheet sets none of the
    // three, so it has no such row and can't open itself again from here.
    if (fallback && m_options.onUseDefault && m_options.onEditDefault) {
        auto *chip = new AiContextWindowChip(QStringLiteral("nuvra_chat-ai-context-window-chip-app-default"),
                                             QStringLiteral("App Default: ") + fallback->label());
        chip->setLook(usesDefault, true);
        connect(chip, &QAbstractButton::clicked, this, [self] {
            if (self)
                detach(self->m_options.onUseDefault(), QStringLiteral("returning to the default window"));
        });
        auto *edit = new AiBarButton(QStringLiteral("nuvra_chat-ai-context-window-app-default-menu"),
                                     QStringLiteral("Set app-wide default"));
        edit->setChevron(true);
        // Called directly, not detached: this callback returns nothing and starts its own task for
        // the second sheet.
        connect(edit, &QAbstractButton::clicked, this, [self] {
            if (self)
                self->m_options.onEditDefault();
        });
        column->addWidget(optionRow(QStringLiteral("Default"), {chip, edit}));
    }
    // Exactly 100 messages give no warning and 101 do. An unknown count gives none either, so the
    // box can appear later, once the count arrives.
    if (windowCount && *windowCount > 100) {
        column->addWidget(new TokenWarning(*windowCount));
        column->addSpacing(6);
    }
    // While the chat follows the default no preset chip is highlighted.
    const std::optional<NuvraChatNavAiContextWindow> shown =
        usesDefault ? std::nullopt : std::optional<NuvraChatNavAiContextWindow>(selected);
    for (const PickerRow &row : pickerRows()) {
        QList<QWidget *> chips;
        for (const auto &window : row.windows) {
            // With the default in use, shown is empty and no preset matches, so the window's count
            // doesn't appear on a preset chip either.
            const bool isSelected = shown && *shown == window;
            auto *chip = new AiContextWindowChip(QStringLiteral("nuvra_chat-ai-context-window-chip-") + window.wire(),
                                                 contextWindowChipLabel(window, totalCount, isSelected, windowCount));
            chip->setLook(isSelected, true);
            // The window is captured by value, because the rows are a temporary that is gone after
            // the loop, long before a click.
            connect(chip, &QAbstractButton::clicked, this, [self, window] {
                if (self)
                    detach(self->select(window), QStringLiteral("choosing the context window"));
            });
            chips << chip;
        }
        if (row.recentN) {
            // A count that came from the dialog has no preset chip, so this chip takes over its
            // label and the highlight. Without the onCustomRecent callback it is shown disabled.
            const bool custom = shown && shown->isCustomRecent();
            auto *chip = new AiContextWindowChip(QStringLiteral("nuvra_chat-ai-context-window-chip-recent-n"),
                                                 custom ? shown->label() : QStringLiteral("Recent N"));
            chip->setLook(custom, bool(m_options.onCustomRecent));
            connect(chip, &QAbstractButton::clicked, this, [self] {
                if (self)
                    detach(self->selectCustomRecent(), QStringLiteral("choosing a message count"));
            });
            chips << chip;
        }
        if (row.customSelection) {
            auto *chip = new AiContextWindowChip(QStringLiteral("nuvra_chat-ai-context-window-chip-custom-selection"),
                                                 QStringLiteral("Custom selection"));
            chip->setTrailing(QStringLiteral("Soon"));
            // Disabled and not connected to anything; it is shown as a notice.
            chip->setLook(false, false);
            chips << chip;
        }
        column->addWidget(optionRow(row.label, chips));
    }
    m_column->addWidget(m_content);
}

// AiRecentCountEditor

AiRecentCountEditor::AiRecentCountEditor(int initialCount, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("nuvra_chat-ai-context-window-recent-n-editor"));
    const AppTheme &theme = appTheme();
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(
        aiPlainLabel(QStringLiteral("Message count"), theme.text.labelMedium.withColor(theme.colors.onSurfaceVariant)));
    // Starts with the number passed in, and the selectAll() below marks it, so typing replaces it
    // directly.
    m_field = new QLineEdit(QString::number(initialCount));
    m_field->setObjectName(QStringLiteral("nuvra_chat-ai-context-window-recent-n-field"));
    // Digits only; the range is checked on submit so the user sees why.
    m_field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_field));
    m_field->setFont(theme.text.bodyLarge.font);
    m_field->setMinimumHeight(40);
    column->addWidget(m_field);
    // Stays hidden until a submit fails; errorText() depends on that.
    m_error = aiPlainLabel(QString(), theme.text.bodySmall.withColor(theme.colors.error));
    m_error->setObjectName(QStringLiteral("nuvra_chat-ai-context-window-recent-n-error"));
    m_error->hide();
    column->addWidget(m_error);
    column->addSpacing(18);
    auto *actions = new QHBoxLayout;
    actions->addStretch(1);
    // Closes without a value, in contrast to submit(), which passes the count along.
    actions->addWidget(closingButton(QStringLiteral("Cancel"), std::nullopt, false,
                                     QStringLiteral("nuvra_chat-ai-context-window-recent-n-cancel"),
                                     [](AppActionButton *button) { OverlayHost::close(button); }));
    // Apply and the Return key both end in submit(), so the range check can't be bypassed by
    // choosing one over the other.
    actions->addWidget(closingButton(QStringLiteral("Apply"), kGlyphCheck, true,
                                     QStringLiteral("nuvra_chat-ai-context-window-recent-n-apply"),
                                     [this](AppActionButton *) { submit(); }));
    column->addLayout(actions);
    auto *hint = aiPlainLabel(QStringLiteral("1-1000"), theme.text.labelSmall.withColor(theme.colors.onSurfaceVariant));
    hint->setAlignment(Qt::AlignRight);
    column->addWidget(hint);
    connect(m_field, &QLineEdit::returnPressed, this, &AiRecentCountEditor::submit);
    m_field->setFocus();
    m_field->selectAll();
}

QString AiRecentCountEditor::errorText() const
{
    // isVisible() is also false while the editor or a parent of it isn't shown, so the result is
    // empty then even after a failed submit.
    return m_error->isVisible() ? m_error->text() : QString();
}

// Closes the dialog with the count or keeps it open with an error. "1" and "1000" pass. "0" and
// "1001" fail the range, while an empty field or a number too large for int fails the conversion
// and leaves ok false.
void AiRecentCountEditor::submit()
{
    bool ok = false;
    const int count = m_field->text().trimmed().toInt(&ok);
    if (ok && count >= 1 && count <= 1000) {
        // The count travels as the overlay's answer to showCustomRecentCountDialog(), which checks
        // that it converts to int.
        OverlayHost::close(this, count);
        return;
    }
    m_error->setText(QStringLiteral("Use 1-1000"));
    m_error->show();
}

// AiContextBar

AiContextBar::AiContextBar(AnalysisPane *pane, QWidget *parent)
    : QWidget(parent), m_pane(pane), m_controller(&pane->controller())
{
    setObjectName(QStringLiteral("nuvra_chat-ai-context-bar"));
    QPointer<AiContextBar> self = this;
    // Makes a click handler from a member coroutine. The bar is tested at the time of the click,
    // and detach() takes the task because a slot has no one to await it. The text names the action
    // for detach().
    const auto run = [self](auto method, const char *what) {
        return [self, method, what] {
            if (self)
                detach((self.data()->*method)(), QString::fromLatin1(what));
        };
    };

    auto *context = new QWidget;
    context->setObjectName(QStringLiteral("nuvra_chat-ai-context-window-dropdown"));
    context->setFixedHeight(32);
    auto *contextLayout = new QHBoxLayout(context);
    contextLayout->setContentsMargins(0, 0, 0, 0);
    contextLayout->setSpacing(0);
    // Created without a tooltip, as are the tone and table labels; the refresh() at the end of the
    // constructor fills in the texts that depend on state.
    m_marks = new AiBarButton(QStringLiteral("nuvra_chat-ai-context-mark-toggle"), {});
    m_marks->setGlyph(kGlyphContextMark);
    connect(m_marks, &QAbstractButton::clicked, this, [self] {
        if (self)
            self->m_controller->toggleContextMarks();
    });
    m_contextLabel =
        new AiBarButton(QStringLiteral("nuvra_chat-ai-context-label"), QStringLiteral("Show context messages"));
    connect(m_contextLabel, &QAbstractButton::clicked, this,
            run(&AiContextBar::showContextMessagesDialog, "showing the context messages"));
    m_contextMenu =
        new AiBarButton(QStringLiteral("nuvra_chat-ai-context-window-menu-button"), QStringLiteral("Choose context"));
    m_contextMenu->setChevron(true);
    connect(m_contextMenu, &QAbstractButton::clicked, this,
            run(&AiContextBar::showContextWindowSheet, "choosing the context window"));
    contextLayout->addWidget(m_marks);
    contextLayout->addWidget(m_contextLabel);
    contextLayout->addWidget(m_contextMenu);

    m_tone = new AiBarButton(QStringLiteral("nuvra_chat-ai-tone-dropdown"), {});
    m_tone->setChevron(true);
    connect(m_tone, &QAbstractButton::clicked, this, run(&AiContextBar::showReplyToneSheet, "choosing the reply tone"));

    auto *table = new QWidget;
    table->setObjectName(QStringLiteral("nuvra_chat-ai-table-context-dropdown"));
    table->setFixedHeight(32);
    auto *tableLayout = new QHBoxLayout(table);
    tableLayout->setContentsMargins(0, 0, 0, 0);
    tableLayout->setSpacing(0);
    m_tableLabel = new AiBarButton(QStringLiteral("nuvra_chat-ai-table-context-label"), {});
    m_tableLabel->setGlyph(icons::tableRows);
    connect(m_tableLabel, &QAbstractButton::clicked, this, [self] {
        if (self)
            detach(self->m_controller->openTableContextSurface(), QStringLiteral("opening the table"));
    });
    m_tableMenu =
        new AiBarButton(QStringLiteral("nuvra_chat-ai-table-context-menu-button"), QStringLiteral("Choose table"));
    m_tableMenu->setChevron(true);
    connect(m_tableMenu, &QAbstractButton::clicked, this,
            run(&AiContextBar::showTableSelectionSheet, "choosing the table"));
    tableLayout->addWidget(m_tableLabel);
    tableLayout->addWidget(m_tableMenu);

    // The three groups sit in one row that is a child of the bar, so the labels may grow and
    // shrink with their text without the groups being laid out by hand.
    auto *row = new AdaptiveCenterRow({context, m_tone, table}, 4, Qt::AlignHCenter, 0, this);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(row);

    // Connected before the first refresh(), so no later change is missed.
    connect(m_controller, &ChangeNotifier::changed, this, &AiContextBar::refresh);
    connect(&ThemeController::instance(), &ThemeController::changed, this, &AiContextBar::refresh);
    refresh();
}

// Reads the whole state anew instead of tracking what changed, so it can run at any time and as
// often as needed. A setting shown in the bar must be read here, or it goes stale after the first
// draw.
void AiContextBar::refresh()
{
    AnalysisPaneController &pane = *m_controller;
    const bool marks = pane.contextMarksEnabled();
    m_marks->setGlyph(kGlyphContextMark, marks);
    m_marks->setAccent(marks);
    m_marks->setToolTip(marks ? QStringLiteral("Hide context marks in chat")
                              : QStringLiteral("Mark context messages in chat"));
    m_contextLabel->setText(pane.currentContextWindow().label());
    const QString tone = aiToneLabel(pane.currentTone());
    m_tone->setText(tone);
    // The full name again, as the button may elide its text when it is narrow.
    m_tone->setToolTip(tone);
    const bool hasTable = pane.hasSelectedTableForControl();
    m_tableLabel->setText(pane.tableSelectionLabel(pane.tableSelectionValue()));
    // Without a table the label is dimmed but still works, and the tooltip changes to say that a
    // click opens a new one.
    m_tableLabel->setMuted(!hasTable);
    m_tableLabel->setToolTip(hasTable ? QStringLiteral("Open table") : QStringLiteral("Open new table"));
}

QCoro::Task<> AiContextBar::showContextWindowSheet()
{
    QPointer<AiContextBar> self = this;
    QPointer<AnalysisPaneController> controller = m_controller;
    const bool persistent = m_controller->usesPersistentNav();
    AiContextWindowPicker::Options picker;
    // Used by the picker when it has no live controller, and as its fallback when that controller
    // has no effective nav.
    picker.initialWindow = m_controller->currentContextWindow();
    picker.dataController = m_controller->services().dataController;
    picker.showTotalCount = true;
    picker.usesDefault = m_controller->selectedChatUsesDefaultContextWindow();
    // Captures the controller and not the bar, so a choice is still applied when the bar is gone
    // but the controller lives.
    picker.onSelected = [controller](NuvraChatNavAiContextWindow window) {
        return applyWindow(controller, std::move(window));
    };
    picker.onCustomRecent = [self](NuvraChatNavAiContextWindow window) {
        return askRecentCount(self, std::move(window));
    };
    // These four belong together. Without persistent nav the picker shows no "Default" row and
    // tracks the selection itself; with it, the highlight follows the controller.
    if (persistent) {
        picker.live = m_controller;
        picker.defaultWindow = m_controller->currentDefaultContextWindow();
        picker.onUseDefault = [controller] { return useDefaultWindow(controller); };
        picker.onEditDefault = [self] {
            if (self)
                detach(self->showDefaultContextWindowSheet(), QStringLiteral("choosing the default window"));
        };
    }
    UnifiedOverlay::Options options;
    options.title = QStringLiteral("Chat Message Context");
    options.description = kPrivacyDescription;
    options.content = new AiContextWindowPicker(std::move(picker));
    options.key = QStringLiteral("nuvra_chat-ai-context-window-sheet");
    // The answer is ignored: a choice is applied when its chip is tapped, so closing the sheet has
    // nothing left to save.
    co_await UnifiedOverlay::show(this, options);
}

QCoro::Task<> AiContextBar::showDefaultContextWindowSheet()
{
    // Without persistent nav there is no app-wide default to edit, so no sheet opens.
    if (!m_controller->usesPersistentNav())
        co_return;
    QPointer<AiContextBar> self = this;
    QPointer<AnalysisPaneController> controller = m_controller;
    // live is left unset on purpose: with it, the picker would show and highlight the chat's own
    // window instead of the default being edited. The picker keeps the selection locally, and
    // onSelected writes it to the default.
    AiContextWindowPicker::Options picker;
    picker.initialWindow = m_controller->currentDefaultContextWindow();
    picker.dataController = m_controller->services().dataController;
    picker.onSelected = [controller](NuvraChatNavAiContextWindow window) {
        return applyDefaultWindow(controller, std::move(window));
    };
    picker.onCustomRecent = [self](NuvraChatNavAiContextWindow window) {
        return askRecentCount(self, std::move(window));
    };
    UnifiedOverlay::Options options;
    options.title = QStringLiteral("App-wide Default Message Context");
    options.description = kPrivacyDescription;
    options.content = new AiContextWindowPicker(std::move(picker));
    options.key = QStringLiteral("nuvra_chat-ai-default-context-window-sheet");
    co_await UnifiedOverlay::show(this, options);
}

QCoro::Task<std::optional<NuvraChatNavAiContextWindow>>
AiContextBar::showCustomRecentCountDialog(NuvraChatNavAiContextWindow window)
{
    QPointer<AiContextBar> self = this;
    UnifiedOverlay::Options options;
    options.title = QStringLiteral("Recent N");
    // Starts from the window's recent count if it has one; a calendar window such as today has
    // none and starts from 10.
    options.content = new AiRecentCountEditor(window.recentCount().value_or(10));
    options.asDialog = true;
    options.key = QStringLiteral("nuvra_chat-ai-context-window-recent-n-dialog");
    const auto answer = co_await UnifiedOverlay::show(this, options);
    // An answer that is missing or isn't a number counts as cancelled. The range was already
    // checked by the editor's submit(), so it isn't tested again here.
    if (!self || !answer || !answer->canConvert<int>())
        co_return std::nullopt;
    co_return NuvraChatNavAiContextWindow::recentN(answer->toInt());
}

QCoro::Task<> AiContextBar::showContextMessagesDialog()
{
    QPointer<AiContextBar> self = this;
    QPointer<AnalysisPane> pane = m_pane;
    const auto transcript = co_await m_controller->loadContextTranscript();
    // Loading takes time, so the bar and the pane are both tested afterwards. A missing transcript
    // opens no dialog, unlike an empty one, which gets a message of its own below.
    if (!self || !pane || !transcript)
        co_return;
    // A transcript of nothing but white space counts as empty; otherwise the original text is
    // shown untrimmed.
    const QString text =
        trimWs(transcript->first).isEmpty() ? QStringLiteral("No messages in context") : transcript->first;
    co_await pane->showSectionDialog(text, contextSnapshotLabel(transcript->second));
}

QCoro::Task<> AiContextBar::showReplyToneSheet()
{
    QPointer<AiContextBar> self = this;
    // Remembered from before the sheet opens: it marks the current row, and the answer is compared
    // with it.
    const AiTone shown = m_controller->currentTone();
    const QList<FilterOption> tones = replyToneOptions();
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->addWidget(new FilterOptionList(int(shown), tones));
    // The hint offers an app-wide default, which makes sense just where the nav is persistent.
    if (m_controller->usesPersistentNav()) {
        const AppTheme &theme = appTheme();
        auto *info = new QLabel;
        info->setObjectName(QStringLiteral("nuvra_chat-ai-tone-default-info"));
        info->setWordWrap(true);
        // Needed for the link and the two colors; aiPlainLabel() would show the tags as text.
        info->setTextFormat(Qt::RichText);
        info->setFont(theme.text.bodySmall.font);
        info->setText(QStringLiteral("<span style=\"color:%1\">Your selection applies for this chat only. To set app "
                                     "wide default, </span><a href=\"default\" style=\"color:%2\">click here.</a>")
                          .arg(theme.colors.onSurfaceVariant.name(), theme.colors.primary.name()));
        // QLabel doesn't open links by itself unless told to, so the click arrives here. The href
        // serves as a trigger and its value is ignored.
        connect(info, &QLabel::linkActivated, this, [self] {
            if (self)
                detach(self->showDefaultReplyToneSheet(), QStringLiteral("choosing the default tone"));
        });
        column->addWidget(info);
    }
    UnifiedOverlay::Options options;
    options.title = QStringLiteral("Reply Tone");
    options.description = QStringLiteral("Choose the style used for reply and rephrase suggestions.");
    options.content = content;
    options.key = QStringLiteral("nuvra_chat-ai-tone-sheet");
    const auto answer = co_await UnifiedOverlay::show(this, options);
    // Closing the sheet without a choice gives no answer and keeps the tone.
    if (!self || !answer)
        co_return;
    const auto picked = AiTone(answer->toInt());
    // Picking the tone already in use writes nothing, so a chat isn't given a setting of its own
    // by confirming what it shows.
    if (picked != shown)
        co_await self->m_controller->applyReplyTone(picked);
}

// Follows the same steps as showReplyToneSheet(), but reads and writes the default tone and leaves
// the chat's own choice to that method.
QCoro::Task<> AiContextBar::showDefaultReplyToneSheet()
{
    QPointer<AiContextBar> self = this;
    const AiTone current = m_controller->currentDefaultTone();
    const QList<FilterOption> tones = replyToneOptions();
    const auto answer = co_await showFilterOptionSheet(
        this, QStringLiteral("App-wide Default Reply Tone"),
        QStringLiteral("Choose the default style for chats without setting a custom tone."), int(current), tones,
        QStringLiteral("nuvra_chat-ai-default-tone-sheet"));
    if (!self || !answer)
        co_return;
    const auto picked = AiTone(answer->toInt());
    if (picked != current)
        co_await self->m_controller->applyDefaultReplyTone(picked);
}

QCoro::Task<> AiContextBar::showTableSelectionSheet()
{
    QPointer<AiContextBar> self = this;
    const QString selected = m_controller->tableSelectionValue();
    QList<FilterOption> options;
    // The option's value is the key handed back to the controller, while the label is for display,
    // so tables with equal labels stay distinct as long as their values differ.
    for (const QString &value : m_controller->tableSelectionValues())
        options << FilterOption{value, m_controller->tableSelectionLabel(value)};
    const auto answer = co_await showFilterOptionSheet(
        this, QStringLiteral("Table"),
        QStringLiteral("Choose the maintained table for Table actions, or start a new table."), selected, options,
        QStringLiteral("nuvra_chat-ai-table-sheet"));
    // Closing the sheet or picking the table already selected changes nothing. The comparison uses
    // the value from before the sheet opened.
    if (!self || !answer || answer->toString() == selected)
        co_return;
    co_await self->m_controller->selectTableFromContextValue(answer->toString());
}

} // namespace nuvra_chat
