#pragma once

#include "shell/nuvra_chat_shell/chrome/nuvra_chat_filter_options.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_keyboard_focus_mark.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

namespace nuvra_chat
{

// One option of a selection sheet: a radio mark, the label (and its
// description) and the count. The whole row is the target.
class FilterOptionTile : public QAbstractButton
{
    Q_OBJECT
public:
    FilterOptionTile(FilterOption option, bool selected, QWidget *parent = nullptr);

    const FilterOption &option() const { return m_option; }
    bool isSelected() const { return m_selected; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    FilterOption m_option;
    bool m_selected;
    KeyboardFocusMark m_focusMark;
};

// The options of a selection sheet, one under the other with thin rules
// between them; a tap closes the sheet with the option's value. Every
// option can be chosen: the options' enabled flag is not consulted.
class FilterOptionList : public QWidget
{
    Q_OBJECT
public:
    FilterOptionList(const QVariant &selected, const QList<FilterOption> &options, QWidget *parent = nullptr);

    QList<FilterOptionTile *> tiles() const { return m_tiles; }

private:
    QList<FilterOptionTile *> m_tiles;
};

// A bottom sheet with the options; the chosen value, none when dismissed.
QCoro::Task<std::optional<QVariant>> showFilterOptionSheet(QWidget *from, QString title, QString description,
                                                           QVariant selected, QList<FilterOption> options, QString key);

// What the two filter sheets read and write.
struct MessageFilterSheetIo {
    std::function<QCoro::Task<QList<NuvraChatMessageTypeCount>>()> refreshCounts{};
    std::function<QString()> currentFilter{};
    std::function<void(const QString &)> setFilter{};
};
struct AiChatFilterSheetIo {
    // None: there is no navigation repository and the sheet does nothing.
    std::function<QCoro::Task<QMap<NuvraChatNavAiMode, qint64>>()> loadCounts{};
    std::function<NuvraChatNavAiMode()> currentMode{};
    std::function<void(NuvraChatNavAiMode)> setMode{};
};

// "Filter Messages": refreshes the counts, shows the sheet while `from` is
// still shown, and applies a chosen type.
QCoro::Task<> runMessageFilterSheet(QPointer<QWidget> from, MessageFilterSheetIo io);
// "Filter AI Chat": loads the counts (a failure ends it quietly), shows the
// sheet and stores a different mode.
QCoro::Task<> runAiChatFilterSheet(QPointer<QWidget> from, AiChatFilterSheetIo io);

} // namespace nuvra_chat
