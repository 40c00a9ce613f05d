/*
 * Builds the question put to the user before a runtime-start link goes ahead, and passes the reply
 * on through a callback. The function it returns shows nothing until called; each call makes a box
 * of its own, which deletes itself once closed.
 */
#include "nuvra_chat_runtime_start_dialog.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace nuvra_chat::runner
{

QString runtimeStartQuestion(const std::optional<QString> &returnHost)
{
    // One arg() call fills both %1 markers, since Qt replaces each occurrence of the
    // lowest-numbered marker.
    if (returnHost)
        return QStringLiteral("A link asks Nuvra Chat to start its local WhatsApp runtime and to give the web page at "
                              "%1 access to it. Whoever has that access can read your chats.\n\n"
                              "Continue only if you opened this link yourself from %1.")
            .arg(*returnHost);
    return QStringLiteral("A link asks Nuvra Chat to start its local WhatsApp runtime with an access key that the "
                          "link brings. Whoever has that key can read your chats.\n\n"
                          "Continue only if you opened this link yourself.");
}

RuntimeStartConfirmation runtimeStartDialog(QWidget *parent)
{
    // The parent may be destroyed before a link arrives; this pointer then reads null and the box
    // opens without a parent.
    const QPointer<QWidget> owner(parent);
    return [owner](const std::optional<QString> &returnHost, std::function<void(bool)> answer) {
        auto *box = new QMessageBox(owner.data());
        box->setObjectName(QStringLiteral("nuvra_chat-runtime-start-confirm"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setIcon(QMessageBox::Warning);
        box->setWindowTitle(QStringLiteral("Start the local runtime?"));
        // The host comes from the link: it must never be read as markup.
        box->setTextFormat(Qt::PlainText);
        box->setText(runtimeStartQuestion(returnHost));
        QPushButton *start = box->addButton(QStringLiteral("Start"), QMessageBox::AcceptRole);
        box->addButton(QMessageBox::Cancel);
        box->setDefaultButton(QMessageBox::Cancel);
        const QPointer<QPushButton> startButton(start);
        // Without the null check, a deleted button and no clicked button would compare equal as
        // two nulls and count as acceptance.
        QObject::connect(box, &QMessageBox::finished, box, [box, startButton, answer](int) {
            answer(startButton && box->clickedButton() == startButton);
        });
        // open() returns at once, so the answer comes later, from the finished signal.
        box->open();
    };
}

} // namespace nuvra_chat::runner
