#pragma once

#include "nuvra_chat_runtime_bound_shell.h"
#include "nuvra_chat_startup_resources.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>

class QStackedLayout;

namespace nuvra_chat
{

// The root of the app's view: asks for the runtime endpoint and opens the
// cache at the same time, shows the placeholder until both are known, then
// hands them to the composition root, which from then on owns the database.
class NuvraChatRuntimeShellHost : public QWidget
{
    Q_OBJECT
public:
    NuvraChatRuntimeShellHost(std::shared_ptr<NuvraChatRuntimeBridge> bridge, NuvraChatLocalDbOpener opener,
                              NuvraChatCompositionOptions options = {}, QWidget *parent = nullptr);
    ~NuvraChatRuntimeShellHost() override;

    // Resolves again with another opener; a database not yet handed over
    // is closed.
    void setDatabaseOpener(NuvraChatLocalDbOpener opener);
    // The composition root, once both resources are known.
    NuvraChatRuntimeBoundShell *boundShell() const { return m_bound; }
    // Ends the composition root and waits for its teardown.
    QCoro::Task<> shutdown();

signals:
    void resourcesResolved();

private:
    void resolveStartupResources();
    static QCoro::Task<> resolve(QPointer<NuvraChatRuntimeShellHost> self, quint64 generation,
                                 std::shared_ptr<NuvraChatRuntimeBridge> bridge, NuvraChatLocalDbOpener opener);
    static QCoro::Task<> closeWhenOpened(Completion<std::shared_ptr<NuvraChatLocalDb>> database);

    const std::shared_ptr<NuvraChatRuntimeBridge> m_bridge;
    NuvraChatLocalDbOpener m_opener;
    const NuvraChatCompositionOptions m_options;
    QStackedLayout *m_stack = nullptr;
    QPointer<NuvraChatRuntimeBoundShell> m_bound;
    quint64 m_generation = 0;
    // The database of the running resolution, until the root claims it.
    std::optional<Completion<std::shared_ptr<NuvraChatLocalDb>>> m_database;
    bool m_claimed = false;
};

} // namespace nuvra_chat
