/*
 * Gives the navigation tests an open database, a repository on top of it and helpers that block
 * until a database task has its result. The repository is built on a reference to the database, so
 * TearDown() and reopen() drop it first, then close and free the database.
 */
#pragma once

#include "core/nuvra_chat_time.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "opening/nuvra_chat_opening_fixture.h"
#include "support/nuvra_chat_test_support.h"

#include <QObject>

#include <memory>

namespace nuvra_chat::testing
{

// A navigation repository over the real encrypted cache file, with a clock
// that moves only when told; reopen() closes the file and opens it again as
// a restart does.
class NavTest : public OpeningTest
{
protected:
    void SetUp() override
    {
        OpeningTest::SetUp();
        db = open();
        nav = std::make_unique<NuvraChatNavRepository>(*db);
    }

    void TearDown() override
    {
        nav.reset();
        // The test framework runs TearDown() even when SetUp() failed, so db can still be null
        // here.
        if (db)
            db->close();
        db.reset();
        OpeningTest::TearDown();
    }

    void reopen()
    {
        nav.reset();
        db->close();
        db.reset();
        db = open();
        nav = std::make_unique<NuvraChatNavRepository>(*db);
    }

    NuvraChatEffectiveNavPtr load() { return runTask(nav->loadEffectiveNav()); }

    void addChat(const QString &id, const QString &name = {})
    {
        auto row = CacheChatsCompanion::insert(id, QStringLiteral("default"), id);
        row.name = name;
        runTask(db->insertOnConflictUpdate(db->cacheChats, row));
    }

    std::vector<NavChatState> chatStates()
    {
        return runTask(db->get(sql::select(db->navChatStates).orderBy({db->navChatStates.chatId.asc()})));
    }

    Nav navRow() { return runTask(db->getSingle(sql::select(db->navs).where(db->navs.id.equals("main")))); }

    ManualClock clock{QDateTime(QDate(2024, 5, 6), QTime(10, 0), Qt::LocalTime)};
    // Declared after the clock it refers to, so it is destroyed before it.
    ScopedClock clockScope{clock};
    std::unique_ptr<NuvraChatLocalDb> db;
    std::unique_ptr<NuvraChatNavRepository> nav;
    QObject context;
};

} // namespace nuvra_chat::testing
