#include "nuvra_chat_main_window.h"

#include "app/nuvra_chat_app_entry.h"

namespace nuvra_chat::runner {

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setObjectName(QStringLiteral("nuvra_chat-main-window"));
    setWindowTitle(QStringLiteral("Nuvra Chat"));
    resize(1280, 800);
    setMinimumSize(480, 480);
    setCentralWidget(createNuvraChatRootWidget(this));
}

} // namespace nuvra_chat::runner
