#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace nuvra_chat
{

class LinkSquare;
class NuvraChatAuthController;

// The live QR code of the link controller at 220 px, for the steps dialog:
// a tap (while nothing is on its way) asks for a fresh code, also when one
// is shown.
class LinkedDeviceDialogQr : public QWidget
{
    Q_OBJECT
public:
    explicit LinkedDeviceDialogQr(NuvraChatAuthController *controller, QWidget *parent = nullptr);

    LinkSquare *square() const { return m_square; }

    static constexpr int side = 220;

private:
    void sync();

    QPointer<NuvraChatAuthController> m_controller;
    LinkSquare *m_square;
};

// "You can log in as a WhatsApp Linked Device." with the link that shows the
// linking steps.
class LinkedDeviceTipsText : public QWidget
{
    Q_OBJECT
public:
    explicit LinkedDeviceTipsText(std::function<void()> showSteps, QWidget *parent = nullptr);
};

// The "Link WhatsApp" dialog: the live code above the four steps on the
// phone. Completes when the dialog is closed.
QCoro::Task<> showLinkedDeviceStepsDialog(QWidget *from, NuvraChatAuthController *controller);

} // namespace nuvra_chat
