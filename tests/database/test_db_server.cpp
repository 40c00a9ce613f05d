#include "database/sqlite/nuvra_chat_db_server.h"

#include <QTemporaryDir>

#include <future>

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_db_server
{
using namespace nuvra_chat;

// A job may hold the last reference to its own server (a watch re-run does,
// briefly). Dropping it there must still end the thread cleanly and free the
// server only after its loop is done with it; the sanitizers catch a use
// after free.
TEST(DbServer, LastReferenceDroppedOnItsOwnThreadEndsCleanly)
{
    QTemporaryDir dir;
    auto server = NuvraChatDbServer::start({dir.filePath(QStringLiteral("server.sqlite")), {}, {}});
    std::promise<void> released;
    auto releasedFuture = released.get_future();
    std::promise<void> laterJobRan;
    auto laterJobFuture = laterJobRan.get_future();

    NuvraChatDbServer::Job last;
    auto held = std::make_shared<std::shared_ptr<NuvraChatDbServer>>(server);
    last.withoutConnection = [held, &released] {
        held->reset();
        released.set_value();
    };
    NuvraChatDbServer::Job after;
    after.withoutConnection = [&laterJobRan] { laterJobRan.set_value(); };
    server->post(std::move(last));
    server->post(std::move(after));
    server.reset();
    held.reset();

    ASSERT_EQ(releasedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Jobs posted before the end still run.
    EXPECT_EQ(laterJobFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

} // namespace test_db_server
