#pragma once

#include "nuvra_chat_table_editor_draft.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_analysis_pane_controller.h"

class QWidget;

namespace nuvra_chat
{

class AnalysisPane;

// What the AI pane's save callback needs of a draft: its validation, the
// forms of a new table and the snapshot of an existing one.
NuvraChatTableEditorDraftData tableEditorDraftData(const TableEditorDraft &draft);

// Opens the table editor page over `from`'s window for each request and
// completes when the page has closed; nothing opens once `from` is gone.
NuvraChatTableEditorLauncher tableEditorLauncher(QWidget *from);

// Gives the AI pane the maintained-table views: the read-only card for the
// tables in its answers and proposals, and the editor page behind its
// table entry points.
void installMaintainedTableViews(AnalysisPane &pane);

} // namespace nuvra_chat
