#include "nuvra_chat_app_entry.h"

#include "theme/nuvra_chat_theme_controller.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace nuvra_chat {

QWidget *createNuvraChatRootWidget(QWidget *parent)
{
    // The symbol font and the desktop's light or dark choice and accent
    // colour are in place before the first view is built.
    startSystemTheme();
    // Until the root view stands, an empty placeholder with the app's name.
    auto *root = new QWidget(parent);
    root->setObjectName(QStringLiteral("nuvra_chat-root"));
    auto *layout = new QVBoxLayout(root);
    auto *label = new QLabel(QStringLiteral("Nuvra Chat"), root);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return root;
}

} // namespace nuvra_chat
