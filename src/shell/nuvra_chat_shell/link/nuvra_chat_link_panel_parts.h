#pragma once

class QLabel;
class QVBoxLayout;
class QWidget;

namespace nuvra_chat
{

class ThemedText;

// The pieces both link panels are made of.

// The panel's column: no margins, 14 px between its parts.
QVBoxLayout *linkPanelColumn(QWidget *panel);
// The bold, centred title, cut after `maxLines` lines.
ThemedText *linkPanelTitle(int maxLines, QWidget *panel);
// A small, centred, selectable line for a failure or a reason, so that the
// user can copy it.
QLabel *linkPanelNote(QWidget *panel);

} // namespace nuvra_chat
