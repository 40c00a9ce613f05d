#pragma once

#include "nuvra_chat_runtime_deep_link_launcher.h"

#include <QString>

#include <optional>

class QWidget;

namespace nuvra_chat::runner
{

// The question shown before a runtime-start link goes ahead.
QString runtimeStartQuestion(const std::optional<QString> &returnHost);

// Asks in a non-modal message box (object name
// "nuvra_chat-runtime-start-confirm"); "Start" accepts, anything else declines.
RuntimeStartConfirmation runtimeStartDialog(QWidget *parent = nullptr);

} // namespace nuvra_chat::runner
