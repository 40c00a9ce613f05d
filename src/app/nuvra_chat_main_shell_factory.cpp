#include "nuvra_chat_shell_seam.h"

#include "data/controller/nuvra_chat_data_controller.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace nuvra_chat
{

NuvraChatShellFactory nuvraChatMainShellFactory()
{
    return [](const NuvraChatShellServices &services, QWidget *parent) -> QWidget * {
        auto *content = new QWidget(parent);
        content->setObjectName(QStringLiteral("nuvra_chat-shell"));
        auto *layout = new QVBoxLayout(content);
        auto *label = new QLabel(content);
        label->setObjectName(QStringLiteral("nuvra_chat-shell-summary"));
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
        NuvraChatDataController *data = services.dataController;
        auto update = [label, data] {
            label->setText(QStringLiteral("Nuvra Chat: %1 chats").arg(data->chats() ? data->chats()->size() : 0));
        };
        QObject::connect(data, &ChangeNotifier::changed, label, update);
        update();
        return content;
    };
}

} // namespace nuvra_chat
