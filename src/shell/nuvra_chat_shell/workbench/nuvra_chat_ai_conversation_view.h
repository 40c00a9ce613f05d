#pragma once

#include "nuvra_chat_ai_conversation.h"
#include "nuvra_chat_ai_conversation_bubble.h"
#include "shell/nuvra_chat_shell/nuvra_chat_virtual_list.h"

#include <QPointer>
#include <QSet>
#include <QWidget>

#include <memory>

namespace nuvra_chat
{

class AnalysisPaneController;
class AiColumn;

// One item of the conversation list: the date line above the first turn of
// a day, the bubble, and the space under it.
class AiConversationRow : public QWidget
{
    Q_OBJECT
public:
    explicit AiConversationRow(QWidget *parent = nullptr);

    // Rebuilds the row only when what it shows changed; the editable reply
    // keeps its text and focus otherwise.
    void bind(AnalysisPaneController *controller, const AiBubbleActions *actions, const AiBubbleModel &model,
              const QString &dateLabel, const QString &structureKey);
    AiConversationBubble *bubble() const { return m_bubble; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

signals:
    void expandToggled(const QString &rowKey);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();

    QString m_structureKey;
    QWidget *m_date = nullptr;
    AiConversationBubble *m_bubble = nullptr;
    bool m_newest = false;
};

// The empty conversation: the chat's name under a lead text, and for the
// general view the quick actions (or the link that shows them).
class AiEmptyState : public QWidget
{
    Q_OBJECT
public:
    explicit AiEmptyState(AnalysisPaneController *controller, QWidget *parent = nullptr);
    void refresh();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();
    void giveKeyboardAfterRebuild(const QString &controlName);

    QPointer<AnalysisPaneController> m_controller;
    QWidget *m_content = nullptr;
    QString m_signature;
};

// The conversation of the selected chat, newest at the bottom, virtualised
// like the timeline; the empty state when there is nothing to show.
class AiConversationView : public QWidget, private NuvraChatVirtualListDelegate
{
    Q_OBJECT
public:
    AiConversationView(AnalysisPaneController *controller, const AiBubbleActions *actions, QWidget *parent = nullptr);
    ~AiConversationView() override;

    NuvraChatVirtualList *list() const { return m_list; }
    AiEmptyState *emptyState() const { return m_empty; }
    const QList<AiConversationMessage> &turns() const { return m_turns; }
    // Rebuilds from the controller's state.
    void refresh();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    int rowCount() const override;
    QString rowKey(int row) const override;
    quint64 rowRevision(int row) const override;
    int estimatedRowHeight(int row, int width) const override;
    int rowHeight(int row, int width) override;
    QWidget *createRowWidget(int kind, QWidget *parent) override;
    void bindRowWidget(QWidget *widget, int row, int width) override;

    int turnIndex(int row) const { return int(m_turns.size()) - 1 - row; }
    AiBubbleModel modelFor(int row) const;
    QString dateLabelFor(int row) const;
    QString structureKeyFor(int row) const;
    void bindRow(AiConversationRow *widget, int row);

    QPointer<AnalysisPaneController> m_controller;
    const AiBubbleActions *m_actions;
    NuvraChatVirtualList *m_list;
    AiEmptyState *m_empty;
    AiConversationRow *m_measure;
    QList<AiConversationMessage> m_turns;
    int m_latestAssistant = -1;
    QSet<QString> m_expanded;
    quint64 m_themeEpoch = 0;
    int m_lastOffset = 0;
};

} // namespace nuvra_chat
