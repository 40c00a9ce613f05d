/*
 * Checks when the draft, focus, reply and AI action controllers announce a change, and how a
 * rephrase request gets its answer. The first three tests count changed signals around each setter
 * call. The rephrase tests answer, ignore or merely look at a request from inside the changed
 * signal, then run the returned task to see what the asking side receives.
 */
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_handover.h"

#include "support/nuvra_chat_test_support.h"

#include <gtest/gtest.h>

using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// Counts the notifications of one controller.
struct Notifications {
    // The notifier is both sender and context, so the connection lasts as long as the notifier
    // while the lambda holds this object's address. Don't copy or move the counter, and let no
    // change be announced after it is gone.
    explicit Notifications(ChangeNotifier &notifier)
    {
        QObject::connect(&notifier, &ChangeNotifier::changed, &notifier, [this] { ++count; });
    }
    int count = 0;
};

// The initializers are positional: chat id, message id, sender id, sender name, type, text. Each
// call returns a fresh value that a test may alter.
NuvraChatReplyReference reference()
{
    return {QStringLiteral("chat@s.whatsapp.net"),
            QStringLiteral("m1"),
            QStringLiteral("ada@s.whatsapp.net"),
            QStringLiteral("Ada"),
            QStringLiteral("text"),
            QStringLiteral("See you")};
}

NuvraChatAiResult resultWithBody(const QString &body)
{
    NuvraChatAiResult result;
    result.body = body;
    return result;
}

} // namespace

TEST(ComposerHandover, DraftReplaceRaisesTheRevisionEveryTime)
{
    ComposerDraftController draft;
    Notifications seen(draft);
    draft.replace(QStringLiteral("  Hello  "), QStringLiteral("  chat-1 \n"));
    EXPECT_EQ(draft.text(), QStringLiteral("  Hello  "));
    EXPECT_EQ(draft.chatId(), QStringLiteral("chat-1"));
    EXPECT_EQ(draft.revision(), 1);
    // Once the chat id is trimmed, this call repeats the first one exactly, yet it must count as a
    // new draft: revision 2 and a second notification.
    draft.replace(QStringLiteral("  Hello  "), QStringLiteral("chat-1"));
    EXPECT_EQ(draft.revision(), 2);
    EXPECT_EQ(seen.count, 2);
}

TEST(ComposerHandover, FocusFlagsNotifyOnlyOnChangeAndIndependently)
{
    ComposerFocusController focus;
    Notifications seen(focus);
    focus.setManualFocused(true);
    focus.setManualFocused(true);
    EXPECT_EQ(seen.count, 1);
    EXPECT_TRUE(focus.manualFocused());
    EXPECT_FALSE(focus.aiFocused());
    focus.setAiFocused(false);
    EXPECT_EQ(seen.count, 1);
    // Two real changes, AI on and manual off, take the count from 1 to 3. Neither setter touches
    // the other flag.
    focus.setAiFocused(true);
    focus.setManualFocused(false);
    EXPECT_EQ(seen.count, 3);
    EXPECT_TRUE(focus.aiFocused());
    EXPECT_FALSE(focus.manualFocused());
}

TEST(ComposerHandover, ReplyTargetNotifiesOnlyForAnotherMessage)
{
    ComposerReplyController reply;
    Notifications seen(reply);
    reply.clear();
    EXPECT_EQ(seen.count, 0) << "none over none is no change";

    reply.setReplyTo(reference());
    EXPECT_EQ(seen.count, 1);
    reply.setReplyTo(reference());
    EXPECT_EQ(seen.count, 1) << "an equal reference is the same target";

    // Any one field differing, even in letter case or white space, is
    // another target.
    const std::function<void(NuvraChatReplyReference &)> changes[] = {
        [](auto &r) { r.chatId = r.chatId.toUpper(); },
        [](auto &r) { r.messageId += QLatin1Char(' '); },
        [](auto &r) { r.senderJid = QStringLiteral("bob@s.whatsapp.net"); },
        [](auto &r) { r.senderDisplayName = QStringLiteral("ada"); },
        [](auto &r) { r.type = QStringLiteral("image"); },
        [](auto &r) { r.text = QStringLiteral(" See you"); },
    };
    // Going back to the base reference can itself notify, because from the second round on the
    // previous altered target is still set. The count is therefore read after that step, so that
    // the difference of one belongs to the altered reference alone.
    for (const auto &change : changes) {
        reply.setReplyTo(reference());
        const int before = seen.count;
        NuvraChatReplyReference other = reference();
        change(other);
        EXPECT_FALSE(sameReplyReference(reference(), other));
        reply.setReplyTo(other);
        EXPECT_EQ(seen.count, before + 1);
        EXPECT_EQ(reply.replyTo(), other);
    }

    reply.clear();
    EXPECT_FALSE(reply.replyTo().has_value());
    EXPECT_FALSE(sameReplyReference(reference(), std::nullopt));
    EXPECT_TRUE(sameReplyReference(std::nullopt, std::nullopt));
}

TEST(ComposerHandover, RephraseTakenDuringTheNotificationIsAnsweredByThePane)
{
    ComposerAiActionController actions;
    std::shared_ptr<ComposerAiActionRequest> taken;
    // The slot runs inside the signal, so the request is taken before requestRephrase() returns
    // its task.
    QObject::connect(&actions, &ChangeNotifier::changed, &actions, [&] { taken = actions.takePending(); });

    auto wait = actions.requestRephrase(QStringLiteral("make it nicer"));
    ASSERT_TRUE(taken);
    EXPECT_FALSE(actions.hasPending()) << "the slot is empty again when the request returns";
    EXPECT_FALSE(actions.takePending());
    EXPECT_EQ(taken->kind(), ComposerAiActionKind::rephrase);
    EXPECT_EQ(taken->instruction(), QStringLiteral("make it nicer"));
    EXPECT_FALSE(taken->isCompleted());

    // Both answers come before the task is run, so the first has to be kept until the wait reads
    // it.
    taken->complete(resultWithBody(QStringLiteral("Nicer")));
    taken->complete(resultWithBody(QStringLiteral("ignored")));
    const auto result = runTask(std::move(wait));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->body, QStringLiteral("Nicer")) << "only the first answer counts";
}

TEST(ComposerHandover, RephraseCompletedWithNoneResolvesTheWait)
{
    ComposerAiActionController actions;
    // The answer is given while the request is still being announced. takePending() is
    // dereferenced unchecked, so the listener relies on a request being there whenever changed
    // fires.
    QObject::connect(&actions, &ChangeNotifier::changed, &actions,
                     [&] { actions.takePending()->complete(std::nullopt); });
    EXPECT_FALSE(runTask(actions.requestRephrase(QStringLiteral("x"))).has_value());
}

TEST(ComposerHandover, RephraseThatNobodyTakesEndsWithNone)
{
    // No listener at all: the composer gets none at once.
    ComposerAiActionController actions;
    EXPECT_FALSE(runTask(actions.requestRephrase(QStringLiteral("draft"))).has_value());
    EXPECT_FALSE(actions.hasPending());

    // A listener that looks but does not take: the same.
    int looked = 0;
    QObject::connect(&actions, &ChangeNotifier::changed, &actions, [&] { ++looked; });
    EXPECT_FALSE(runTask(actions.requestRephrase(QStringLiteral("draft"))).has_value());
    // One look means that the announcement notified and that withdrawing the untaken request did
    // not.
    EXPECT_EQ(looked, 1);
    EXPECT_FALSE(actions.takePending());
}
