#pragma once

#include "data/ai/routines/nuvra_chat_routine_model.h"

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QDate>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTime>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QBoxLayout;
class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QTimer;

namespace nuvra_chat
{

class RoutineSwitchRow;

// Runs storage operations one at a time; an operation handed in while one
// runs replaces any that still waits, so only the latest one is stored
// after the running one. Shared: a form that goes away while a save waits
// still lets it reach the cache.
class RoutineSaveQueue
{
public:
    using Operation = std::function<QCoro::Task<>()>;
    // Completes when the operation, or the later one that replaced it, has
    // ended: none when it succeeded, else what to tell the user (the
    // refusal's own message, "Routine was not saved" for other failures).
    static QCoro::Task<std::optional<QString>> submit(std::shared_ptr<RoutineSaveQueue> queue, Operation operation);
    bool idle() const { return !m_running; }

private:
    struct Waiting;
    bool m_running = false;
    std::shared_ptr<Waiting> m_waiting;
};

// The pickers the form opens; by default small dialogs over the window.
struct RoutineFormPickers {
    // None when dismissed.
    std::function<QCoro::Task<std::optional<QTime>>(QWidget *from, QTime initial)> pickTime{};
    std::function<QCoro::Task<std::optional<QDate>>(QWidget *from, QDate first, QDate last)> pickDate{};
};
RoutineFormPickers defaultRoutineFormPickers();

// One pill of the form: a time, a weekday, a day of the month or a date to
// skip. A long press (or Enter, on a time) asks for another time.
class RoutineSelectChip : public QAbstractButton
{
    Q_OBJECT
public:
    explicit RoutineSelectChip(const QString &label, QWidget *parent = nullptr);
    void setLabel(const QString &label);
    void setSelected(bool selected);
    void setSuggested(bool suggested);
    void setTrailingIcon(std::optional<char32_t> icon);
    // Labels the chip is wide enough for besides its own ("00:00" to
    // "99:99" for a time), so that one of them never needs a wider chip.
    void setWidthSamples(const QStringList &samples);
    // Enter on the chip asks for another time, as a long press does.
    void setEnterLongPresses(bool enter);
    bool selected() const { return m_selected; }
    const QString &label() const { return m_label; }
    bool suggested() const { return m_suggested; }
    QSize sizeHint() const override;

signals:
    void longPressed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QString m_label;
    QStringList m_widthSamples;
    bool m_selected = false;
    bool m_suggested = false;
    std::optional<char32_t> m_trailing;
    QTimer *m_longPress;
    bool m_longPressFired = false;
};

// Chips side by side, 8 px apart, wrapping onto further lines.
class RoutineChipFlow : public QWidget
{
    Q_OBJECT
public:
    explicit RoutineChipFlow(QWidget *parent = nullptr);
    void setChips(const QList<QWidget *> &chips);
    const QList<QWidget *> &chips() const { return m_chips; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, heightForWidth(width())}; }

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    int place(int width, bool apply) const;
    QList<QWidget *> m_chips;
};

// The content of the routine sheet: turns a request into a routine or back,
// switches its schedule and edits when it runs. Every accepted change is
// stored at once through the save action; saves run one at a time and the
// latest state wins. What the routine does (task, instruction, window,
// tone, table) is fixed by the configuration it starts from.
class RoutineSettingsForm : public QWidget
{
    Q_OBJECT
public:
    struct Options {
        QString seriesId{};
        NuvraChatRoutineConfig initialConfig{};
        bool isRoutine = false;
        bool scheduleOn = false;
        QWidget *preview = nullptr;
        std::function<QCoro::Task<>(NuvraChatRoutineDraft)> save{};
        std::function<QCoro::Task<>()> unset{};
        RoutineFormPickers pickers{};
    };
    static constexpr int kSideBySideWidth = 460;

    explicit RoutineSettingsForm(Options options, QWidget *parent = nullptr);
    ~RoutineSettingsForm() override;

    // The whole state as it would be stored now.
    NuvraChatRoutineDraft draft() const;
    bool isRoutine() const { return m_isRoutine; }
    bool scheduleOn() const { return m_scheduleOn; }
    NuvraChatRoutineScheduleKind kind() const { return m_kind; }
    const QList<int> &times() const { return m_times; }
    const QList<int> &weekdays() const { return m_weekdays; }
    const QList<int> &monthDays() const { return m_monthDays; }
    const QStringList &skipDates() const { return m_skipDates; }
    bool scheduleGroupEnabled() const { return m_isRoutine && m_scheduleOn; }
    bool switchesStacked() const;
    // Whether every save handed to storage so far has ended.
    bool saving() const { return !m_queue->idle(); }

    // What the controls do.
    QCoro::Task<> toggleSetRoutine(bool value);
    QCoro::Task<> toggleSchedule(bool value);
    void setKind(NuvraChatRoutineScheduleKind kind);
    void tapHour(int hour);
    QCoro::Task<> adjustTime(int hour);
    void tapWeekday(int weekday);
    void tapMonthDay(int day);
    QCoro::Task<> addSkipDate();
    void removeSkipDate(const QString &date);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QCoro::Task<> persist();
    void changeConfig(const std::function<void()> &change);
    void build();
    void refresh();
    void refreshSkipDates();

    Options m_options;
    std::shared_ptr<RoutineSaveQueue> m_queue;
    bool m_isRoutine = false;
    bool m_scheduleOn = false;
    NuvraChatRoutineScheduleKind m_kind = NuvraChatRoutineScheduleKind::daily;
    QList<int> m_times;
    QList<int> m_weekdays;
    QList<int> m_monthDays;
    QStringList m_skipDates;
    bool m_setBusy = false;
    bool m_scheduleBusy = false;

    QBoxLayout *m_switches = nullptr;
    RoutineSwitchRow *m_setRow = nullptr;
    RoutineSwitchRow *m_scheduleRow = nullptr;
    QWidget *m_group = nullptr;
    QGraphicsOpacityEffect *m_groupOpacity = nullptr;
    // The fade of the group's opacity; its end value is where the group goes.
    QPropertyAnimation *m_groupFade = nullptr;
    QList<QAbstractButton *> m_kindButtons;
    QWidget *m_weekdayBlock = nullptr;
    QWidget *m_monthBlock = nullptr;
    QList<RoutineSelectChip *> m_weekdayChips;
    QList<RoutineSelectChip *> m_monthChips;
    QList<RoutineSelectChip *> m_hourChips;
    RoutineChipFlow *m_skipFlow = nullptr;
};

} // namespace nuvra_chat
