#pragma once

#include <QMainWindow>

#include <memory>

namespace nuvra_chat::runner
{

class RuntimeDeepLinkLauncher;

// The runner's one window: registers the plug-ins and the runner's channels,
// then hosts the app library's root widget. Closing it only hides it.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(std::shared_ptr<RuntimeDeepLinkLauncher> launcher, QWidget *parent = nullptr);
};

} // namespace nuvra_chat::runner
