#pragma once

#include "core/nuvra_chat_stream.h"
#include "data/ai/routines/nuvra_chat_routine_model.h"
#include "nuvra_chat_ai_conversation.h"
#include "nuvra_chat_routine_settings_form.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

class QTimer;

namespace nuvra_chat
{

class AnalysisPane;
class AnalysisPaneController;

// "Next: Today 09:00": when a routine runs next. The whole label is a
// button; it keeps "Today" and "Tomorrow" current by checking every minute.
class RoutineNextRunLabel : public QAbstractButton
{
    Q_OBJECT
public:
    static constexpr int kMaxWidth = 160;
    explicit RoutineNextRunLabel(std::optional<QDateTime> nextDueAt, QWidget *parent = nullptr);
    QString label() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refreshText();
    std::optional<QDateTime> m_nextDueAt;
    QString m_text;
    QTimer *m_tick;
};

// A small symbol button in a bubble's header.
class AiHeaderIconButton : public QAbstractButton
{
    Q_OBJECT
public:
    AiHeaderIconButton(char32_t glyph, const QString &tooltip, int size, double opacity, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {m_size + 4, m_size + 4}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    char32_t m_glyph;
    int m_size;
    double m_opacity;
};

// The routine side of the AI pane: the selected chat's routines, the
// routine controls in the conversation's bubbles, running a routine by hand,
// the routine sheet with its settings form and the dialog of a routine's
// whole series. Installed once on a pane, whose child it becomes.
class AiRoutineControls : public QObject
{
    Q_OBJECT
public:
    explicit AiRoutineControls(AnalysisPane *pane, RoutineFormPickers pickers = {});
    ~AiRoutineControls() override;

    const QList<NuvraChatRoutine> &routines() const { return m_routines; }
    std::optional<NuvraChatRoutine> routineFor(const AiConversationMessage &turn) const;
    // The request an answer belongs to (the request itself for a request).
    std::optional<AiConversationMessage> requestOf(const AiConversationMessage &turn) const;
    bool canShowRoutineButton(const AiConversationMessage &turn, const std::optional<NuvraChatRoutine> &routine) const;
    // Whether the request's routine runs on a schedule.
    bool scheduledNextRunHeader(const AiConversationMessage &turn) const;
    qint64 seriesTurnCount(const AiConversationMessage &turn) const;

    // The controls a bubble shows.
    QWidget *routineHeaderButton(const AiConversationMessage &turn);
    QList<QWidget *> routineBottomActions(const AiConversationMessage &turn);
    QList<QWidget *> assistantScheduleFooterActions(const AiConversationMessage &turn);
    // Changes whenever what the controls of the turn show changes.
    QString routineStateKey(const AiConversationMessage &turn) const;

    QCoro::Task<> runRoutineNow(NuvraChatRoutine routine);
    QCoro::Task<> showRoutineSettingsSheet(AiConversationMessage turn, std::optional<NuvraChatRoutine> routine);
    QCoro::Task<> showRoutineSeriesDialog(AiConversationMessage turn);
    // The pickers of the routine form (tests answer them themselves).
    void setPickers(RoutineFormPickers pickers) { m_pickers = std::move(pickers); }
    // The form of the open routine sheet, if any.
    RoutineSettingsForm *openForm() const { return m_openForm; }

    // Follows the routines of the selected chat; called on every change of
    // the pane.
    void syncRoutineSubscription();

private:
    void setRoutines(QList<NuvraChatRoutine> routines);
    AnalysisPaneController &controller() const;

    QPointer<AnalysisPane> m_pane;
    RoutineFormPickers m_pickers;
    QList<NuvraChatRoutine> m_routines;
    Subscription m_subscription;
    QString m_subscriptionKey;
    QPointer<RoutineSettingsForm> m_openForm;
};

} // namespace nuvra_chat
