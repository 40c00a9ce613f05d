#pragma once

#include <QMainWindow>

namespace nuvra_chat::runner {

// The runner's one window: hosts the app library's root widget.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget *parent = nullptr);
};

} // namespace nuvra_chat::runner
