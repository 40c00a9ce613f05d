#pragma once

class QWidget;

namespace nuvra_chat {

// The app library's entry: creates the root widget that the runner's main
// window shows as its content.
QWidget *createNuvraChatRootWidget(QWidget *parent = nullptr);

} // namespace nuvra_chat
