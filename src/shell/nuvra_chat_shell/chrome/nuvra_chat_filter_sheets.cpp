/*
 * Shows the option sheets for filtering messages and AI chats. Each run function awaits its
 * counts, reads the current choice, builds the options and awaits the overlay, whose content is a
 * column of radio rows. A click on a row closes the overlay with that row's value, which travels
 * back through the awaited tasks to the setter in the caller's io struct. Because `from` may be
 * destroyed at any suspension, it is checked again after each await, and the flow ends silently
 * once it is gone.
 */
#include "nuvra_chat_filter_sheets.h"

#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_strings.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_shell_log.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "theme/nuvra_chat_app_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kRadioOn = 0xE837;
constexpr char32_t kRadioOff = 0xE836;
// Room on both sides for the focus ring, which would otherwise lie over the
// radio symbol and the count.
constexpr double kTileInset = 10;

// A description of nothing but white space counts as none. The tile's height and its painting both
// ask here, so a row is never made tall for text that is not drawn.
std::optional<QString> trimmedDescription(const FilterOption &option)
{
    if (!option.description || isBlank(*option.description))
        return std::nullopt;
    return trimWs(*option.description);
}

// The thin rule between two options.
class OptionDivider : public QWidget
{
public:
    explicit OptionDivider(QWidget *parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), withAlpha(appTheme().colors.outline, 0.2));
    }
};

} // namespace

FilterOptionTile::FilterOptionTile(FilterOption option, bool selected, QWidget *parent)
    : QAbstractButton(parent), m_option(std::move(option)), m_selected(selected)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setObjectName(QStringLiteral("nuvra_chat-filter-option-") + m_option.label);
    QString name = m_option.label;
    // The count joins the spoken name, as the number is only painted: the label "Images" with the
    // count "12" is read as "Images, 12".
    if (m_option.countText)
        name += QStringLiteral(", ") + *m_option.countText;
    setAccessibleName(name);
    setAccessibleDescription(m_selected ? QStringLiteral("Selected") : QString());
    // The same two heights as in sizeHint(); change them together. The taller row makes room for a
    // description of up to two lines.
    setFixedHeight(trimmedDescription(m_option) ? 76 : 52);
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
}

QSize FilterOptionTile::sizeHint() const
{
    return {280, trimmedDescription(m_option) ? 76 : 52};
}

// Lays the row out from both edges inwards: the radio symbol on the left, the count on the right,
// and the text in what remains. In a row 280 wide, the inner area runs from 10 to 270 and the text
// starts at 44; a count 30 wide moves the text's right end to 228, leaving 184.
void FilterOptionTile::paintEvent(QPaintEvent *)
{
    const AppTheme &theme = appTheme();
    const ColorScheme &c = theme.colors;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || isDown())
        painter.fillRect(rect(), withAlpha(c.onSurface, isDown() ? 0.08 : 0.04));
    if (m_focusMark.shows(this)) {
        painter.setPen(QPen(c.primary, 1.5));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    }
    const QRectF inner = QRectF(rect()).adjusted(kTileInset, 8, -kTileInset, -8);
    paintIcon(painter, QRectF(inner.left(), inner.center().y() - 11, 22, 22), m_selected ? kRadioOn : kRadioOff,
              m_selected ? c.primary : c.outline, 22);

    double right = inner.right();
    if (m_option.countText) {
        // Limited to one line and a width of 120, so that a long count cannot push the label out.
        const TextBlock count(*m_option.countText, theme.text.bodyMedium, 120, 1);
        right -= count.size().width();
        count.draw(painter, QPointF(right, inner.center().y() - count.size().height() / 2), count.size().width(),
                   Qt::AlignRight, withAlpha(c.onSurface, 0.6));
        right -= 12;
    }
    const double left = inner.left() + 22 + 12;
    // In a very narrow row the right end can fall left of the text's start; the width then stays
    // at 0 instead of turning negative.
    const double width = std::max(0.0, right - left);
    const TextBlock label(m_option.label, theme.text.bodyLarge.withWeight(m_selected ? QFont::DemiBold : QFont::Normal),
                          width, 1);
    const std::optional<QString> description = trimmedDescription(m_option);
    TextBlock detail;
    double height = label.size().height();
    if (description) {
        detail = TextBlock(*description, theme.text.bodySmall, width, 2);
        height += 2 + detail.size().height();
    }
    // Label and description are centred as one block. With a label 24 high and a description 32
    // high, the block is 24 + 2 + 32 = 58, so in a row of 76 it starts at 38 - 29 = 9.
    const double top = inner.center().y() - height / 2;
    label.draw(painter, QPointF(left, top), width, Qt::AlignLeft, c.onSurface);
    if (description)
        detail.draw(painter, QPointF(left, top + label.size().height() + 2), width, Qt::AlignLeft,
                    withAlpha(c.onSurfaceVariant, 0.72));
}

void FilterOptionTile::focusInEvent(QFocusEvent *event)
{
    m_focusMark.focusIn(event->reason());
    QAbstractButton::focusInEvent(event);
}

void FilterOptionTile::focusOutEvent(QFocusEvent *event)
{
    m_focusMark.focusOut(event->reason());
    QAbstractButton::focusOutEvent(event);
}

void FilterOptionTile::keyPressEvent(QKeyEvent *event)
{
    m_focusMark.keyUsed();
    // The focus mark is consulted only while painting, so the row is repainted for a key press to
    // show in the ring.
    update();
    QAbstractButton::keyPressEvent(event);
}

FilterOptionList::FilterOptionList(const QVariant &selected, const QList<FilterOption> &options, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("nuvra_chat-filter-option-list"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int i = 0; i < options.size(); ++i) {
        // Selection is decided by comparing values, not positions: a selected value that no option
        // has leaves every radio symbol off.
        auto *tile = new FilterOptionTile(options.at(i), options.at(i).value == selected, this);
        // The click handler keeps its own copy, as `options` is only borrowed for the duration of
        // the constructor.
        const QVariant value = options.at(i).value;
        connect(tile, &QAbstractButton::clicked, this, [tile, value] { OverlayHost::close(tile, value); });
        layout->addWidget(tile);
        m_tiles.append(tile);
        // No rule follows the last option: three options get two rules, and an empty list gets
        // none.
        if (i + 1 < options.size())
            layout->addWidget(new OptionDivider(this));
    }
}

// The texts and options are taken by value, so they live in the coroutine's frame for as long as
// the sheet is awaited.
QCoro::Task<std::optional<QVariant>> showFilterOptionSheet(QWidget *from, QString title, QString description,
                                                           QVariant selected, QList<FilterOption> options, QString key)
{
    UnifiedOverlay::Options overlay{
        .title = title,
        .description = description,
        .content = new FilterOptionList(selected, options),
        .key = key,
    };
    co_return co_await UnifiedOverlay::show(from, std::move(overlay));
}

QCoro::Task<> runMessageFilterSheet(QPointer<QWidget> from, MessageFilterSheetIo io)
{
    if (!from || !io.refreshCounts)
        co_return;
    const QList<NuvraChatMessageTypeCount> counts = co_await io.refreshCounts();
    if (!from)
        co_return;
    // Read after the refresh, so that the sheet marks the filter in force when it opens and not
    // the one from before the wait.
    const QString current = io.currentFilter ? io.currentFilter() : QString();
    const std::optional<QVariant> chosen = co_await showFilterOptionSheet(
        from, QStringLiteral("Filter Messages"), QStringLiteral("Show only messages of the selected type."), current,
        messageFilterOptions(counts), QStringLiteral("nuvra_chat-message-filter-sheet"));
    // Picking the filter already in use calls the setter again; only a dismissed sheet leaves it
    // uncalled.
    if (chosen && from && io.setFilter)
        io.setFilter(chosen->toString());
}

QCoro::Task<> runAiChatFilterSheet(QPointer<QWidget> from, AiChatFilterSheetIo io)
{
    if (!from || !io.loadCounts)
        co_return;
    QMap<NuvraChatNavAiMode, qint64> counts;
    try {
        counts = co_await io.loadCounts();
    } catch (const std::exception &error) {
        // No sheet and no message: the counts could not be read.
        qCWarning(logShell) << "AI chat counts could not be read:" << redactUrl(QString::fromUtf8(error.what()));
        co_return;
    }
    if (!from)
        co_return;
    const NuvraChatNavAiMode current = io.currentMode ? io.currentMode() : NuvraChatNavAiMode::all;
    // The mode crosses the sheet as a plain int inside the QVariant and is cast back below; the
    // option values must use the same numbers for the current mode to be marked.
    const std::optional<QVariant> chosen = co_await showFilterOptionSheet(
        from, QStringLiteral("Filter AI Chat"), QStringLiteral("Show AI chat messages for the selected action."),
        QVariant::fromValue(int(current)), aiChatFilterOptions(counts),
        QStringLiteral("nuvra_chat-ai-chat-filter-sheet"));
    if (!chosen || !from)
        co_return;
    const auto mode = static_cast<NuvraChatNavAiMode>(chosen->toInt());
    // Compared with the mode read before the sheet opened, so choosing the marked option again
    // stores nothing.
    if (mode != current && io.setMode)
        io.setMode(mode);
}

} // namespace nuvra_chat
