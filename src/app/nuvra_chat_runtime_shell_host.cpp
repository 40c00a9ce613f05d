/*
 * Runs the endpoint lookup and the opening of the cache side by side and builds the bound shell
 * once both have ended. Each resolution has its own generation number and its own Completion for
 * the database, so a resolution that was overtaken can tell and drops out. m_claimed records who
 * has to close the database: the host while it is false, the bound shell afterwards.
 */
#include "nuvra_chat_runtime_shell_host.h"

#include "core/nuvra_chat_startup_trace.h"
#include "database/cache/nuvra_chat_cache_database.h"

#include <QStackedLayout>

namespace nuvra_chat
{

namespace
{

// Touches no host, so an opening under way can finish after the host is gone and still deliver to
// whoever waits on the Completion.
QCoro::Task<> openInto(NuvraChatLocalDbOpener opener, Completion<std::shared_ptr<NuvraChatLocalDb>> database)
{
    database.complete(co_await openNuvraChatStartupLocalDb(std::move(opener)));
}

} // namespace

NuvraChatRuntimeShellHost::NuvraChatRuntimeShellHost(std::shared_ptr<NuvraChatRuntimeBridge> bridge,
                                                     NuvraChatLocalDbOpener opener, NuvraChatCompositionOptions options,
                                                     QWidget *parent)
    : QWidget(parent), m_bridge(std::move(bridge)), m_opener(std::move(opener)), m_options(std::move(options))
{
    setObjectName(QStringLiteral("nuvra_chat-root"));
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    // The first widget added to a QStackedLayout becomes the current one, so the placeholder shows
    // without a further call.
    m_stack->addWidget(new NuvraChatStartupPlaceholder(this));
    resolveStartupResources();
}

NuvraChatRuntimeShellHost::~NuvraChatRuntimeShellHost()
{
    if (!m_claimed && m_database)
        detach(closeWhenOpened(*m_database), QStringLiteral("Closing an unclaimed cache"));
}

void NuvraChatRuntimeShellHost::setDatabaseOpener(NuvraChatLocalDbOpener opener)
{
    // Has to come before resolveStartupResources(), which replaces m_database and resets
    // m_claimed; after that the old database could no longer be reached.
    if (!m_claimed && m_database)
        detach(closeWhenOpened(*m_database), QStringLiteral("Closing an unclaimed cache"));
    m_opener = std::move(opener);
    resolveStartupResources();
}

void NuvraChatRuntimeShellHost::resolveStartupResources()
{
    m_claimed = false;
    // If resolution 1 is still waiting when setDatabaseOpener() starts resolution 2, resolution 1
    // later finds 2 here and returns without claiming anything.
    ++m_generation;
    // Both start now; neither waits for the other.
    Completion<std::shared_ptr<NuvraChatLocalDb>> database;
    m_database = database;
    detach(resolve(this, m_generation, m_bridge, m_opener), QStringLiteral("Start-up resources"));
}

QCoro::Task<> NuvraChatRuntimeShellHost::resolve(QPointer<NuvraChatRuntimeShellHost> self, quint64 generation,
                                                 std::shared_ptr<NuvraChatRuntimeBridge> bridge,
                                                 NuvraChatLocalDbOpener opener)
{
    // Copied before the first co_await: after it the host may be gone, or m_database may belong to
    // a newer resolution.
    const Completion<std::shared_ptr<NuvraChatLocalDb>> database = *self->m_database;
    detach(openInto(std::move(opener), database), QStringLiteral("Opening the cache"));
    const NuvraChatRuntimeEndpoint endpoint = co_await bridge->resolveEndpoint();
    markStartupPhase("host: endpoint resolved");
    std::shared_ptr<NuvraChatLocalDb> db = co_await database.wait();
    markStartupPhase("host: cache opened");
    // A host that went away, or resolved again meanwhile, does not take it.
    if (!self || self->m_generation != generation)
        co_return;
    // Set before the handover, so that the destructor and setDatabaseOpener() leave the database
    // to the shell from here on.
    self->m_claimed = true;
    NuvraChatStartupResources resources{endpoint, std::move(db)};
    if (self->m_bound) {
        self->m_bound->setResources(std::move(resources));
    } else {
        // A copy, since m_options is const; a bridge or opener given in the options takes
        // precedence over the host's own.
        NuvraChatCompositionOptions options = self->m_options;
        if (!options.runtimeBridge)
            options.runtimeBridge = self->m_bridge;
        if (!options.cacheOpener)
            options.cacheOpener = self->m_opener;
        self->m_bound = new NuvraChatRuntimeBoundShell(std::move(resources), std::move(options), self);
        self->m_stack->addWidget(self->m_bound);
        self->m_stack->setCurrentWidget(self->m_bound);
    }
    markStartupPhase("host: bound shell built");
    emit self->resourcesResolved();
}

QCoro::Task<> NuvraChatRuntimeShellHost::closeWhenOpened(Completion<std::shared_ptr<NuvraChatLocalDb>> database)
{
    if (const std::shared_ptr<NuvraChatLocalDb> db = co_await database.wait())
        db->close();
}

QCoro::Task<> NuvraChatRuntimeShellHost::shutdown()
{
    if (m_bound)
        co_await m_bound->shutdown();
}

} // namespace nuvra_chat
