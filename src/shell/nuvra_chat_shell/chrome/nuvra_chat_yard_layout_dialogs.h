#pragma once

#include "model/nuvra_chat_nav_enums.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace nuvra_chat
{

// "Both", "Chat only", "AI only".
QString yardLayoutModeLabel(NuvraChatNavYardLayoutMode mode);
// "Set the normal chat pane and AI chat pane visibility in the chat with Ada."
QString yardLayoutSetupDescription(const QString &chatTitle, bool isGroup);

// What "Layout Setup" shows and writes. The writers act on the chat the
// dialog was opened for, whatever is selected later.
struct YardLayoutSetupInput {
    QString chatTitle{};
    bool isGroup = false;
    // The navigation value when the dialog opened; none: no value yet.
    bool hasNav = false;
    NuvraChatNavYardLayoutMode defaultMode = NuvraChatNavYardLayoutMode::both;
    std::optional<NuvraChatNavYardLayoutMode> chatMode{};
    std::function<void(NuvraChatNavYardLayoutMode)> setChatMode{};
    std::function<void()> clearChatMode{};
    std::function<void(NuvraChatNavYardLayoutMode)> setDefaultMode{};
};

// A pill that shows one choice; selected pills are filled.
class YardLayoutChip : public QAbstractButton
{
    Q_OBJECT
public:
    YardLayoutChip(const QString &label, const QString &key, QWidget *parent = nullptr);

    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    void setLabel(const QString &label);
    // A chevron that opens the app-wide default, as a second target.
    void setMenu(const QString &key, std::function<void()> onMenu);
    QAbstractButton *menuButton() const { return m_menu; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QString m_label;
    bool m_selected = false;
    QAbstractButton *m_menu = nullptr;
};

// The content of "Layout Setup": its state starts from the value the dialog
// was opened with and then changes only through its own chips.
class YardLayoutSetupContent : public QWidget
{
    Q_OBJECT
public:
    explicit YardLayoutSetupContent(YardLayoutSetupInput input, QWidget *parent = nullptr);

    bool usesDefaultLayout() const { return m_usesDefault; }
    NuvraChatNavYardLayoutMode chatLayoutMode() const { return m_chatMode; }
    NuvraChatNavYardLayoutMode defaultLayoutMode() const { return m_defaultMode; }

    void selectChatLayout(NuvraChatNavYardLayoutMode mode);
    void selectAppDefault();
    void editAppDefault();

private:
    void refresh();

    YardLayoutSetupInput m_input;
    NuvraChatNavYardLayoutMode m_defaultMode;
    NuvraChatNavYardLayoutMode m_chatMode;
    bool m_usesDefault;
    YardLayoutChip *m_appDefault = nullptr;
    QList<std::pair<NuvraChatNavYardLayoutMode, YardLayoutChip *>> m_fixed;
};

// "Layout Setup": completes when the dialog closes.
QCoro::Task<> showYardLayoutSetup(QWidget *from, YardLayoutSetupInput input);
// "App wide layout default": the chosen mode, none when closed without one.
QCoro::Task<std::optional<NuvraChatNavYardLayoutMode>>
showYardLayoutDefaultDialog(QWidget *from, NuvraChatNavYardLayoutMode current,
                            std::function<void(NuvraChatNavYardLayoutMode)> setDefaultMode);

} // namespace nuvra_chat
