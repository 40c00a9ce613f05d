/*
 * Builds two dialogs: one sets the pane layout of a single chat, either following the app-wide
 * default or fixed to a mode, and the other picks that default. A click on a chip first changes
 * the setup content's own copy of the state, refresh() then moves the selection, and the writer
 * callback from the input runs last. Nothing is read back from the navigation while the setup is
 * open. The chevron on the default chip opens the second dialog as a coroutine; the default is
 * written inside that dialog, and the chosen mode is returned so that the first one can show it.
 */
#include "nuvra_chat_yard_layout_dialogs.h"

#include "core/nuvra_chat_async.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "theme/nuvra_chat_app_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_text_block.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace nuvra_chat
{

namespace
{

using Mode = NuvraChatNavYardLayoutMode;

constexpr double kChipHeight = 38;
// More than half the chip's height, so Qt limits the corners and the ends of the pill have no
// straight part.
constexpr double kChipRadius = 22;
constexpr char32_t kChevronSymbol = 0xE313;
constexpr char32_t kTouchSymbol = 0xE913;

// Both sizeHint() and paintEvent() take the style from here, so the reserved width fits the drawn
// text. The weight depends on the selection, and with it the text width.
TextStyle chipStyle(bool selected)
{
    return appTheme().text.labelLarge.withWeight(selected ? QFont::Bold : QFont::DemiBold);
}

// Builds a chip's object name: aiOnly with the prefix "nuvra_chat-yard-default-" gives
// "nuvra_chat-yard-default-ai". Each dialog passes its own prefix, so the same mode has a
// different name in each.
QString modeKey(Mode mode, const QString &prefix)
{
    switch (mode) {
    case Mode::chatOnly:
        return prefix + QStringLiteral("chat");
    case Mode::both:
        return prefix + QStringLiteral("both");
    case Mode::aiOnly:
        return prefix + QStringLiteral("ai");
    }
    return prefix;
}

// Follows the panes from left to right, with the split between them in the middle. Both dialogs
// build their chips by walking this list.
const QList<Mode> kChipOrder = {Mode::chatOnly, Mode::both, Mode::aiOnly};

// The chevron of the app-default chip.
class ChipMenuButton : public QAbstractButton
{
public:
    explicit ChipMenuButton(QWidget *parent) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setToolTip(QStringLiteral("Set app wide layout default"));
        setAccessibleName(toolTip());
        // 2 before the icon, 16 for it and 11 after it make 29. The chip adds this width to its
        // own hint, and paintEvent() places the icon by the same 2 and 16.
        setFixedSize(2 + 16 + 11, int(kChipHeight));
    }
    // Copied from the owning chip by setMenu() and setSelected(). The button paints no background,
    // so the icon colour has to contrast with the chip's fill behind it.
    bool selected = false;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const ColorScheme &c = appTheme().colors;
        paintIcon(painter, QRectF(2, (height() - 16) / 2.0, 16, 16), kChevronSymbol, selected ? c.onPrimary : c.primary,
                  16);
        if (hasFocus()) {
            painter.setPen(QPen(selected ? c.onPrimary : c.primary, 1));
            painter.drawRect(QRectF(rect()).adjusted(1, 8, -3, -8));
        }
    }
};

// A row of "Layout Setup": a label column and the chips, which scroll
// sideways when they do not fit.
QWidget *layoutRow(const QString &label, QWidget *chips, QWidget *parent)
{
    auto *row = new QWidget(parent);
    // Exactly what a chip row needs: 38 for the chip plus the margins of 1 above and below from
    // chipRow().
    row->setFixedHeight(40);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *text = new ThemedText(label, [](const AppTheme &theme) {
        return theme.text.labelMedium.withColor(withAlpha(theme.colors.onSurfaceVariant, 0.72))
            .withWeight(QFont::DemiBold);
    });
    text->setMaxLines(1);
    text->setFixedWidth(58);
    layout->addWidget(text, 0, Qt::AlignVCenter);
    auto *scroll = new QScrollArea(row);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the chip row fill the viewport when there is room. Its minimum size still holds, so a
    // row that is too wide overflows and scrolls instead of squeezing the chips.
    scroll->setWidgetResizable(true);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(chips);
    // After setWidget, which turns the fill on.
    chips->setAutoFillBackground(false);
    layout->addWidget(scroll, 1);
    return row;
}

// The row starts without a parent. The scroll area of layoutRow() or the layout of the default
// dialog adopts it, and the chips become its children.
QWidget *chipRow(const QList<QWidget *> &chips, int spacing)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 1, 0, 1);
    layout->setSpacing(spacing);
    for (QWidget *chip : chips)
        layout->addWidget(chip, 0, Qt::AlignVCenter);
    // Takes the spare width, so the chips keep together on the left.
    layout->addStretch(1);
    return row;
}

// The tip under the choices.
QWidget *layoutTip(QWidget *parent)
{
    class Tip : public QWidget
    {
    public:
        explicit Tip(QWidget *parent) : QWidget(parent)
        {
            setObjectName(QStringLiteral("nuvra_chat-yard-layout-tip"));
            auto *layout = new QHBoxLayout(this);
            // The left margin keeps the text clear of the icon, which is painted and not laid out:
            // 12 to the icon, 18 for it and 8 after it. paintEvent() uses the same 12 and 18.
            layout->setContentsMargins(12 + 18 + 8, 10, 12, 10);
            auto *text = new ThemedText(
                QStringLiteral("You can also double tap any pane area to adjust."), [](const AppTheme &theme) {
                    TextStyle style = theme.text.labelMedium.withColor(theme.colors.onSurfaceVariant);
                    style.lineHeight = 1.3;
                    return style;
                });
            layout->addWidget(text, 1);
        }

    protected:
        void paintEvent(QPaintEvent *) override
        {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            const ColorScheme &c = appTheme().colors;
            QPainterPath box;
            box.addRoundedRect(QRectF(rect()), 12, 12);
            painter.fillPath(box, withAlpha(c.primary, 0.08));
            paintIcon(painter, QRectF(12, (height() - 18) / 2.0, 18, 18), kTouchSymbol, withAlpha(c.primary, 0.9), 18);
        }
    };
    return new Tip(parent);
}

} // namespace

// Also the second half of the "App default: ..." text. A value outside the three modes gives an
// empty string.
QString yardLayoutModeLabel(NuvraChatNavYardLayoutMode mode)
{
    switch (mode) {
    case Mode::both:
        return QStringLiteral("Both");
    case Mode::chatOnly:
        return QStringLiteral("Chat only");
    case Mode::aiOnly:
        return QStringLiteral("AI only");
    }
    return {};
}

QString yardLayoutSetupDescription(const QString &chatTitle, bool isGroup)
{
    return QStringLiteral("Set the normal chat pane and AI chat pane visibility in ") +
           (isGroup ? QStringLiteral("the chat group ") : QStringLiteral("the chat with ")) + chatTitle +
           QLatin1Char('.');
}

YardLayoutChip::YardLayoutChip(const QString &label, const QString &key, QWidget *parent)
    : QAbstractButton(parent), m_label(label)
{
    setObjectName(key);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(label);
    setFixedHeight(int(kChipHeight));
    // Colours are read from the theme at each paint, so a repaint is enough to show new ones.
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
}

void YardLayoutChip::setSelected(bool selected)
{
    if (selected == m_selected)
        return;
    m_selected = selected;
    // The cast holds because setMenu() is the only place that assigns m_menu, and it creates a
    // ChipMenuButton.
    if (auto *menu = static_cast<ChipMenuButton *>(m_menu))
        menu->selected = selected;
    setAccessibleDescription(selected ? QStringLiteral("Selected") : QString());
    // The bold text of a selected chip can be wider, so the layout has to ask for the size hint
    // again.
    updateGeometry();
    update();
}

void YardLayoutChip::setLabel(const QString &label)
{
    m_label = label;
    setAccessibleName(label);
    updateGeometry();
    update();
}

// The chevron is a child on top of the chip, so a left click on it runs onMenu and does not also
// click the chip. An empty onMenu makes the click do nothing. The button gets its place in
// resizeEvent().
void YardLayoutChip::setMenu(const QString &key, std::function<void()> onMenu)
{
    auto *menu = new ChipMenuButton(this);
    menu->setObjectName(key);
    // The chip may already be selected when the menu is added; setSelected() passes on later
    // changes only.
    menu->selected = m_selected;
    connect(menu, &QAbstractButton::clicked, this, [onMenu] {
        if (onMenu)
            onMenu();
    });
    m_menu = menu;
    updateGeometry();
}

QSize YardLayoutChip::sizeHint() const
{
    // Measured on one line with practically unlimited width, so the hint is the full text. With
    // text 80 wide, a plain chip asks for 14 + 80 + 14 = 108 and one with a chevron for 14 + 80 +
    // 6 + 29 = 129.
    const double text = TextBlock(m_label, chipStyle(m_selected), 1e6, 1).size().width();
    const double trailing = m_menu ? 6 + m_menu->width() : 14;
    return {qCeil(14 + text + trailing), int(kChipHeight)};
}

// The chevron is in no layout, so it is moved to the right end whenever the chip gets a new size.
void YardLayoutChip::resizeEvent(QResizeEvent *)
{
    if (m_menu)
        m_menu->move(width() - m_menu->width(), 0);
}

void YardLayoutChip::paintEvent(QPaintEvent *)
{
    const ColorScheme &c = appTheme().colors;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inward, so the 1 px outline lies on whole pixels and is not cut at the widget's
    // edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath pill;
    pill.addRoundedRect(box, kChipRadius, kChipRadius);
    painter.fillPath(pill, m_selected ? c.primary : withAlpha(c.surface, 0.78));
    painter.setPen(QPen(m_selected ? c.primary : withAlpha(c.outline, 0.4), 1));
    painter.drawPath(pill);
    // Must match the trailing space in sizeHint(), or the text gets too little room or runs under
    // the chevron.
    const double trailing = m_menu ? 6 + m_menu->width() : 14;
    const TextBlock text(m_label, chipStyle(m_selected), width() - 14 - trailing, 1);
    text.draw(painter, QPointF(14, (height() - text.size().height()) / 2), width() - 14 - trailing, Qt::AlignLeft,
              m_selected ? c.onPrimary : c.primary);
    if (hasFocus()) {
        painter.setPen(QPen(m_selected ? c.onPrimary : c.primary, 1.5));
        painter.drawRoundedRect(box.adjusted(2, 2, -2, -2), kChipRadius - 2, kChipRadius - 2);
    }
}

YardLayoutSetupContent::YardLayoutSetupContent(YardLayoutSetupInput input, QWidget *parent)
    : QWidget(parent), m_input(std::move(input))
{
    setObjectName(QStringLiteral("nuvra_chat-yard-layout-setup-content"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Without a navigation value the default counts as both and the chat as following it. With a
    // default of both and a chat mode of aiOnly, the chat is fixed: "AI only" is selected and the
    // first chip still reads "App default: Both".
    m_defaultMode = m_input.hasNav ? m_input.defaultMode : Mode::both;
    m_chatMode = m_input.chatMode.value_or(m_defaultMode);
    m_usesDefault = !m_input.hasNav || !m_input.chatMode;

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_appDefault = new YardLayoutChip(QString(), QStringLiteral("nuvra_chat-yard-layout-app-default"));
    m_appDefault->setMenu(QStringLiteral("nuvra_chat-yard-layout-app-default-menu"), [this] { editAppDefault(); });
    connect(m_appDefault, &QAbstractButton::clicked, this, [this] { selectAppDefault(); });
    layout->addWidget(layoutRow(QStringLiteral("Default"), chipRow({m_appDefault}, 8), this));
    layout->addSpacing(10);

    QList<QWidget *> fixed;
    for (const Mode mode : kChipOrder) {
        auto *chip =
            new YardLayoutChip(yardLayoutModeLabel(mode), modeKey(mode, QStringLiteral("nuvra_chat-yard-layout-")));
        connect(chip, &QAbstractButton::clicked, this, [this, mode] { selectChatLayout(mode); });
        m_fixed.append({mode, chip});
        fixed.append(chip);
    }
    layout->addWidget(layoutRow(QStringLiteral("Fixed"), chipRow(fixed, 8), this));
    layout->addSpacing(16);
    layout->addWidget(layoutTip(this));
    // Needs m_appDefault and m_fixed in place: it gives the default chip its text, empty until
    // now, and marks the chosen chip.
    refresh();
}

// Keeps the default chip and the fixed chips exclusive. A chat that follows a default of both
// selects only the default chip, although "Both" names the same mode.
void YardLayoutSetupContent::refresh()
{
    m_appDefault->setLabel(QStringLiteral("App default: ") + yardLayoutModeLabel(m_defaultMode));
    m_appDefault->setSelected(m_usesDefault);
    for (const auto &[mode, chip] : m_fixed)
        chip->setSelected(!m_usesDefault && m_chatMode == mode);
}

// Fixes the chat to the mode even when it equals the default, so a later change of the default
// leaves this choice alone.
void YardLayoutSetupContent::selectChatLayout(NuvraChatNavYardLayoutMode mode)
{
    m_usesDefault = false;
    m_chatMode = mode;
    refresh();
    if (m_input.setChatMode)
        m_input.setChatMode(mode);
}

// Clears the chat's mode instead of storing the default's current value as its own.
void YardLayoutSetupContent::selectAppDefault()
{
    m_usesDefault = true;
    m_chatMode = m_defaultMode;
    refresh();
    if (m_input.clearChatMode)
        m_input.clearChatMode();
}

void YardLayoutSetupContent::editAppDefault()
{
    // The lambda captures nothing on purpose: it is gone once this method returns, while the
    // coroutine may still be waiting. Parameters are copied into the coroutine's frame and stay
    // valid there.
    const auto run = [](QPointer<YardLayoutSetupContent> self, Mode current,
                        std::function<void(Mode)> setDefault) -> QCoro::Task<> {
        const std::optional<Mode> chosen = co_await showYardLayoutDefaultDialog(self, current, setDefault);
        // The content may have been destroyed during the wait, so self is checked before any
        // member is touched.
        if (!chosen || !self)
            co_return;
        self->m_defaultMode = *chosen;
        // A chat that follows the default moves with it; a fixed chat keeps its mode and only the
        // default chip's text changes.
        if (self->m_usesDefault)
            self->m_chatMode = *chosen;
        self->refresh();
    };
    detach(run(this, m_defaultMode, m_input.setDefaultMode), QStringLiteral("app wide layout default"));
}

QCoro::Task<> showYardLayoutSetup(QWidget *from, YardLayoutSetupInput input)
{
    // Has to be built before the input is moved into the content, which takes the title with it.
    const QString description = yardLayoutSetupDescription(input.chatTitle, input.isGroup);
    UnifiedOverlay::Options options{
        .title = QStringLiteral("Layout Setup"),
        .description = description,
        .content = new YardLayoutSetupContent(std::move(input)),
        .asDialog = true,
        .key = QStringLiteral("nuvra_chat-yard-layout-setup"),
    };
    co_await UnifiedOverlay::show(from, std::move(options));
}

QCoro::Task<std::optional<NuvraChatNavYardLayoutMode>>
showYardLayoutDefaultDialog(QWidget *from, NuvraChatNavYardLayoutMode current,
                            std::function<void(NuvraChatNavYardLayoutMode)> setDefaultMode)
{
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("nuvra_chat-yard-default-dialog-content"));
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QList<QWidget *> chips;
    for (const Mode mode : kChipOrder) {
        auto *chip =
            new YardLayoutChip(yardLayoutModeLabel(mode), modeKey(mode, QStringLiteral("nuvra_chat-yard-default-")));
        chip->setSelected(mode == current);
        QPointer<YardLayoutChip> guard = chip;
        // Writes first and closes second, so the default is already handed to the writer when the
        // awaiting caller resumes. The writer is the caller's code and may take the dialog down,
        // hence the check of the guard before closing. A click on the mode already in use also
        // writes and closes.
        QObject::connect(chip, &QAbstractButton::clicked, chip, [guard, mode, setDefaultMode] {
            if (setDefaultMode)
                setDefaultMode(mode);
            if (guard)
                OverlayHost::close(guard, int(mode));
        });
        chips.append(chip);
    }
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(chipRow(chips, 10));
    UnifiedOverlay::Options options{
        .title = QStringLiteral("App wide layout default"),
        .description = QStringLiteral("Choose the default layout for chats without a custom layout."),
        .content = content,
        .asDialog = true,
        .key = QStringLiteral("nuvra_chat-yard-default-dialog"),
    };
    // The mode travels as the int given to OverlayHost::close(); no result means the dialog was
    // closed without a choice.
    const std::optional<QVariant> result = co_await UnifiedOverlay::show(from, std::move(options));
    if (!result)
        co_return std::nullopt;
    co_return static_cast<Mode>(result->toInt());
}

} // namespace nuvra_chat
