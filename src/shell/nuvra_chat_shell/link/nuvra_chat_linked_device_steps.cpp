/*
 * Builds the numbered guide for linking a phone and the short tips text whose link asks for it.
 * The dialog function has stepsContent build the widget tree, hands it to an overlay and waits
 * there. The QR widget at the top makes no code itself: it copies the controller's snapshot into
 * its square on each change signal, and a tap goes back to the controller as a request to start
 * signing in. The text link and the text lines take their fonts and colours from the current
 * theme.
 */
#include "nuvra_chat_linked_device_steps.h"

#include "nuvra_chat_link_square.h"

#include "core/nuvra_chat_async.h"
#include "runtime/nuvra_chat_auth_controller.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_themed_text.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_unified_overlay.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QAbstractButton>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace nuvra_chat
{

namespace
{

// The order here is the numbering: stepsContent derives each number from the index, so a step can
// be added or moved without touching the layout code.
const QStringList steps = {
    QStringLiteral("Open WhatsApp on your primary phone."),
    QStringLiteral("Tap More options on Android or WhatsApp Settings on iPhone > Linked Devices > Link a Device."),
    QStringLiteral("If prompted, unlock your phone or verify your identity."),
    QStringLiteral("Point your phone at this screen and scan the QR code."),
};

// A borderless button that is only its text, in the primary colour.
class TextLinkButton : public QAbstractButton
{
public:
    TextLinkButton(const QString &text, QWidget *parent) : QAbstractButton(parent)
    {
        setText(text);
        setAccessibleName(text);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // A theme can change the font as well as the colour, so the layout has to read sizeHint
        // again; a repaint alone would leave the old size around the new text.
        connect(&ThemeController::instance(), &ThemeController::changed, this, [this] {
            updateGeometry();
            update();
        });
    }

    // The fixed size policy makes this the button's real size, so fractions are rounded up and 2
    // px added to keep the text from being cut: a text 150.3 px wide gets 153 px.
    QSize sizeHint() const override
    {
        const QFontMetricsF metrics(linkFont());
        return QSize(int(std::ceil(metrics.horizontalAdvance(text()))) + 2, int(std::ceil(metrics.height())) + 2);
    }

protected:
    QFont linkFont() const { return appTheme().text.bodyMedium.withWeight(QFont::DemiBold).font; }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QFont shown = linkFont();
        // Hover and keyboard focus share the underline as their only mark; a focus gained by a
        // click shows none.
        shown.setUnderline(underMouse() || (hasFocus() && m_keyboardFocus));
        painter.setFont(shown);
        QColor color = appTheme().colors.primary;
        if (isDown())
            color.setAlphaF(0.7f);
        painter.setPen(color);
        painter.drawText(rect(), Qt::AlignCenter, text());
    }

    void enterEvent(QEnterEvent *event) override
    {
        // paintEvent reads underMouse, so entering and leaving each need a repaint for the
        // underline to follow the pointer.
        QAbstractButton::enterEvent(event);
        update();
    }

    void leaveEvent(QEvent *event) override
    {
        QAbstractButton::leaveEvent(event);
        update();
    }

    void focusInEvent(QFocusEvent *event) override
    {
        // Only a focus the keyboard moved here is drawn; a window's first
        // focus is not.
        m_keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
        // The flag is set before the base class handles the focus, so a repaint that follows
        // already sees the new value.
        QAbstractButton::focusInEvent(event);
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        // The base class clicks on Space; plain Return is added here. A key with a modifier goes
        // on to the base class, so such shortcuts are not swallowed.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && event->modifiers() == Qt::NoModifier) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }

private:
    bool m_keyboardFocus = false;
};

ThemedText *tipLine(const QString &text, QWidget *parent)
{
    auto *line = new ThemedText(
        text, [](const AppTheme &t) { return t.text.bodyMedium.withColor(t.colors.onSurfaceVariant); }, parent);
    line->setAlignment(Qt::AlignHCenter);
    return line;
}

// The returned widget has no parent, so the caller must pass it to an owner. Everything built here
// is a child of it and goes with it.
QWidget *stepsContent(NuvraChatAuthController *controller)
{
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new LinkedDeviceDialogQr(controller, content), 0, Qt::AlignHCenter);
    layout->addSpacing(20);
    for (qsizetype i = 0; i < steps.size(); ++i) {
        // The gap goes between rows only: four steps get three gaps.
        if (i > 0)
            layout->addSpacing(10);
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        auto *number = new ThemedText(
            QStringLiteral("%1.").arg(i + 1),
            [](const AppTheme &t) { return t.text.bodyMedium.withColor(t.colors.primary).withWeight(QFont::Bold); },
            content);
        number->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        // The number is held at its natural width plus a spare pixel, and the text beside it has
        // the row's only stretch, so it takes all the remaining width.
        number->setFixedWidth(number->naturalWidth() + 1);
        row->addWidget(number, 0, Qt::AlignTop);
        row->addWidget(
            new ThemedText(
                steps[i], [](const AppTheme &t) { return t.text.bodyMedium.withColor(t.colors.onSurface); }, content),
            1);
        layout->addLayout(row);
    }
    return content;
}

} // namespace

LinkedDeviceDialogQr::LinkedDeviceDialogQr(NuvraChatAuthController *controller, QWidget *parent)
    : QWidget(parent), m_controller(controller),
      m_square(
          new LinkSquare(true, {QStringLiteral("nuvra_chat-login-qr"), QStringLiteral("nuvra_chat-login-empty")}, this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_square);
    m_square->setSide(side);
    connect(m_square, &LinkSquare::tapped, this, [this] {
        // The pointer is guarded because the controller can go while the dialog is still open. The
        // sign-in runs detached; its outcome is seen here through the controller's change signal.
        if (m_controller)
            detach(m_controller->startSignIn(), QStringLiteral("Sign-in start"));
    });
    if (m_controller)
        connect(m_controller, &ChangeNotifier::changed, this, &LinkedDeviceDialogQr::sync);
    // The signal tells only of later changes, so the first look is set by hand.
    sync();
}

void LinkedDeviceDialogQr::sync()
{
    // With the controller gone the square keeps the last look it was given.
    if (!m_controller)
        return;
    // Either the controller or the link's own snapshot can be busy; both count, so a tap cannot
    // ask for a second code while one is on its way.
    const bool working = m_controller->busy() || m_controller->snapshot().isBusy();
    LinkSquare::Look look;
    look.qrCode = m_controller->snapshot().qrCode;
    look.spinner = working;
    look.symbol = icons::qrCode;
    look.symbolSize = 56;
    m_square->setLook(look);
    m_square->setTapEnabled(!working);
}

LinkedDeviceTipsText::LinkedDeviceTipsText(std::function<void()> showSteps, QWidget *parent) : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tipLine(QStringLiteral("You can log in as a WhatsApp Linked Device."), this));
    layout->addSpacing(8);
    layout->addWidget(tipLine(QStringLiteral("More chat sources will be supported."), this));
    layout->addSpacing(4);
    auto *link = new TextLinkButton(QStringLiteral("Show Linked Device steps"), this);
    // The callback is moved into the connection and lives as long as that does. An empty callback
    // makes the link do nothing.
    connect(link, &QAbstractButton::clicked, this, [showSteps = std::move(showSteps)] {
        if (showSteps)
            showSteps();
    });
    layout->addWidget(link, 0, Qt::AlignHCenter);
}

QCoro::Task<> showLinkedDeviceStepsDialog(QWidget *from, NuvraChatAuthController *controller)
{
    UnifiedOverlay::Options options;
    options.title = QStringLiteral("Link WhatsApp");
    // The controller is read only while the content is built, before the wait begins. After that
    // the QR widget relies on its own guarded pointer, so the controller may go while the dialog
    // is open.
    options.content = stepsContent(controller);
    options.asDialog = true;
    co_await UnifiedOverlay::show(from, std::move(options));
}

} // namespace nuvra_chat
