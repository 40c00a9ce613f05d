#pragma once

#include <QColor>
#include <QObject>
#include <QString>

#include <optional>

namespace nuvra_chat
{

class TimerSource;

enum class SnackBarHaptic { None, Light, Medium, Heavy };

// One notice.
struct SnackBarData {
    int id = 0;
    QString message;
    char32_t icon = 0;
    QColor background;
    QColor foreground;
    SnackBarHaptic haptic = SnackBarHaptic::None;
    bool persistent = false;

    bool operator==(const SnackBarData &) const = default;
};

// Returned by a posted notice; dismisses that notice only.
struct AppSnackBarHandle {
    int id = 0;
    // Hides the notice now shown when it is still the one this handle was
    // returned for; a newer notice is left alone.
    void dismiss() const;
};

// Short notices: one at a time, a new one replaces the one shown. Every
// presenter (CustomSnackBarOverlay) shows the same notice. Colours come from
// the active theme at the moment of posting.
class AppSnackBars
{
public:
    static void showError(const QString &message);
    static void showSuccess(const QString &message);
    static void showWarning(const QString &message);
    // Hidden after 6 s unless persistent; a persistent notice stays until its
    // handle dismisses it or another notice replaces it.
    static AppSnackBarHandle showInfo(const QString &message, bool persistent = false);
};

// The application-wide notice now shown, with its hide timer.
class SnackBarCenter : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 hideAfterMs = 6000;

    static SnackBarCenter &instance();

    const std::optional<SnackBarData> &current() const { return m_current; }

    // Publishes the notice under the next id (the id it carries is ignored),
    // plays its haptic and starts its hide timer.
    AppSnackBarHandle post(SnackBarData notice);
    // Hides whatever is shown.
    void dismiss();
    void dismissIfCurrent(int id);

    // Tests drive the hide timer by hand; nullptr restores Qt's timers.
    void setTimerSource(TimerSource *source);

signals:
    void changed();

private:
    SnackBarCenter();
    void cancelTimer();
    TimerSource &timers();

    std::optional<SnackBarData> m_current;
    int m_serial = 1;
    std::optional<quint64> m_timer;
    TimerSource *m_timerSource = nullptr;
    TimerSource *m_ownTimers = nullptr;
};

} // namespace nuvra_chat
