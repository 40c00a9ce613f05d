/*
 * Turns a message into a coloured notice with an icon and a haptic, and keeps a single current
 * notice for the whole application. The static helpers read the active theme and hand the result
 * to the centre, which replaces the current notice, signals the change and, unless the notice is
 * persistent, starts a hide timer. Handles carry only the notice's id, so a late dismissal leaves
 * a newer notice alone.
 */
#include "nuvra_chat_snack_bars.h"

#include "theme/nuvra_chat_app_singleton.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_haptics.h"
#include "utils/nuvra_chat_timer_source.h"

#include <QCoreApplication>

namespace nuvra_chat
{

namespace
{

void playSnackBarHaptic(SnackBarHaptic level)
{
    switch (level) {
    case SnackBarHaptic::None:
        return;
    case SnackBarHaptic::Light:
        playHaptic(HapticFeedback::LightImpact);
        return;
    case SnackBarHaptic::Medium:
        playHaptic(HapticFeedback::MediumImpact);
        return;
    case SnackBarHaptic::Heavy:
        playHaptic(HapticFeedback::HeavyImpact);
        return;
    }
}

AppSnackBarHandle post(const QString &message, char32_t icon, const QColor &background, const QColor &foreground,
                       SnackBarHaptic haptic, bool persistent = false)
{
    // The leading 0 is a placeholder id; the centre assigns the real one.
    return SnackBarCenter::instance().post(SnackBarData{0, message, icon, background, foreground, haptic, persistent});
}

} // namespace

void AppSnackBarHandle::dismiss() const
{
    SnackBarCenter::instance().dismissIfCurrent(id);
}

void AppSnackBars::showError(const QString &message)
{
    const ColorScheme &c = appTheme().colors;
    post(message, icons::error, c.error, c.onError, SnackBarHaptic::Heavy);
}

void AppSnackBars::showSuccess(const QString &message)
{
    const StatusColors &s = appTheme().status;
    post(message, icons::check, s.success, s.onSuccess, SnackBarHaptic::Light);
}

void AppSnackBars::showWarning(const QString &message)
{
    const StatusColors &s = appTheme().status;
    post(message, icons::warning, s.warning, s.onWarning, SnackBarHaptic::Medium);
}

AppSnackBarHandle AppSnackBars::showInfo(const QString &message, bool persistent)
{
    const ColorScheme &c = appTheme().colors;
    return post(message, icons::info, c.inverseSurface, c.onInverseSurface, SnackBarHaptic::None, persistent);
}

SnackBarCenter::SnackBarCenter() = default;

SnackBarCenter &SnackBarCenter::instance()
{
    return applicationSingleton<SnackBarCenter>([] { return new SnackBarCenter(); });
}

TimerSource &SnackBarCenter::timers()
{
    if (m_timerSource)
        return *m_timerSource;
    // Created on first need and parented to the centre, which therefore deletes it.
    if (!m_ownTimers)
        m_ownTimers = new QtTimerSource(this);
    return *m_ownTimers;
}

void SnackBarCenter::setTimerSource(TimerSource *source)
{
    // Must come before the switch: a timer id means something only to the source that issued it,
    // and cancelTimer() asks the current source.
    cancelTimer();
    m_timerSource = source;
}

AppSnackBarHandle SnackBarCenter::post(SnackBarData notice)
{
    notice.id = m_serial++;
    cancelTimer();
    m_current = notice;
    emit changed();
    playSnackBarHaptic(notice.haptic);
    if (!notice.persistent)
        m_timer = timers().start(hideAfterMs, [this] {
            // This timer has already fired, so its id is dropped first and dismiss() finds nothing
            // to cancel.
            m_timer.reset();
            dismiss();
        });
    return AppSnackBarHandle{notice.id};
}

void SnackBarCenter::dismiss()
{
    cancelTimer();
    if (!m_current)
        return;
    m_current.reset();
    emit changed();
}

void SnackBarCenter::dismissIfCurrent(int id)
{
    // Ids start at 1, so a default handle (id 0) matches no posted notice. After notices 1 and 2,
    // handle 1 does nothing.
    if (m_current && m_current->id == id)
        dismiss();
}

void SnackBarCenter::cancelTimer()
{
    if (m_timer) {
        timers().cancel(*m_timer);
        m_timer.reset();
    }
}

} // namespace nuvra_chat
