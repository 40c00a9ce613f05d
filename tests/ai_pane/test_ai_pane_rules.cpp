// The AI pane's pure rules: turns of the log, failure texts, request
// assembly, table reviews, markdown tables, snapshot references and the
// composer hand-over.

#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_time.h"
#include "model/ai/nuvra_chat_ai_prompt.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_handover.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_conversation.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_markdown_tables.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_request_builder.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_snapshot_text.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_ai_table_review.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

using namespace nuvra_chat;
using ::testing::ElementsAre;

namespace
{

// Checks the AI pane's rules by feeding small hand-built values in and comparing the exact texts,
// orders and flags that come out. The helpers here build message rows, chat messages, table
// answers and one sample table, and each test changes just the fields its rule reads. Times fall
// on one fixed day at ten o'clock local time, so a minute and a second are enough to tell which
// timestamp a rule picked. Most inputs go in as text or JSON, so the parsing is tested along with
// the rule. The last two tests drive controllers instead, where a change signal and the order of
// calls matter.
QDateTime at(int minute, int second = 0)
{
    return QDateTime(QDate(2024, 3, 13), QTime(10, minute, second), Qt::LocalTime);
}

// Leaves the completion time, result and routine run unset, so a test that needs them sets them
// itself and the others see how their absence is handled.
AiWorkbenchMessage row(const QString &id, const QString &role, const QString &status, const QDateTime &created)
{
    AiWorkbenchMessage r;
    r.id = id;
    r.chatId = QStringLiteral("chat");
    r.mode = QStringLiteral("summary");
    r.role = role;
    r.status = status;
    r.createdAt = created;
    // The update lies 30 seconds after the creation, so an assertion can tell which of the two
    // times was used.
    r.updatedAt = created.addSecs(30);
    return r;
}

// The defaults give an incoming text message. All messages share one timestamp, so the order a
// test expects comes from the position in the list or from the ids, not from time.
NuvraChatMessage message(const QString &id, const QString &sender,
                         const QString &direction = QStringLiteral("incoming"),
                         const QString &type = QStringLiteral("text"))
{
    NuvraChatMessage m;
    m.id = id;
    m.chatId = QStringLiteral("chat@s.whatsapp.net");
    m.senderJid = sender;
    m.direction = direction;
    m.type = type;
    m.text = QStringLiteral("text of ") + id;
    m.timestamp = at(0);
    return m;
}

// Goes through the JSON reader rather than filling the struct, so the proposal has the shape a
// parsed answer has.
NuvraChatAiResult tableAnswer(const Json &proposal)
{
    Json json = Json::object();
    json["title"] = "Participants";
    json["table_proposal"] = proposal;
    return NuvraChatAiResult::fromJson(json);
}

// One row, r1, with item Tent and cost 90. The review tests rely on these values: setting cost to
// 95 is a change, setting it to 90 is none.
NuvraChatMaintainedTable budgetTable()
{
    NuvraChatMaintainedTable table;
    table.id = QStringLiteral("table-1");
    table.chatId = QStringLiteral("chat");
    table.name = QStringLiteral("Budget");
    table.columns = {{QStringLiteral("item"), QStringLiteral("Item"), 0},
                     {QStringLiteral("cost"), QStringLiteral("Cost"), 1}};
    table.rows = {{QStringLiteral("r1"),
                   {{QStringLiteral("item"), QStringLiteral("Tent")}, {QStringLiteral("cost"), QStringLiteral("90")}},
                   0}};
    return table;
}

} // namespace

// An unknown text must not fail or drop the row: "Processing" and the empty text both come back as
// active. Spaces around a known text are ignored, as " failed " shows.
TEST(AiConversationRules, StatusTextsReadTrimmedAndUnknownOnesAreActive)
{
    const std::pair<const char *, AiConversationStatus> cases[] = {
        {"created", AiConversationStatus::created},
        {" failed ", AiConversationStatus::failed},
        {"timed_out", AiConversationStatus::timedOut},
        {"interrupted", AiConversationStatus::interrupted},
        {"processing", AiConversationStatus::active},
        {"Processing", AiConversationStatus::active},
        {"", AiConversationStatus::active},
        {"replaced", AiConversationStatus::replaced},
    };
    for (const auto &[text, status] : cases)
        EXPECT_EQ(conversationStatusFromWire(QString::fromLatin1(text)), status) << text;
}

// The second argument holds the ids of messages being answered now, the third the ids of routine
// runs under way. A stored "processing" found in neither belongs to a run that can no longer
// finish, so it must show as interrupted instead of spinning for good.
TEST(AiConversationRules, AProcessingRowIsLiveOnlyWhileARunOfThisProcessOwnsIt)
{
    AiWorkbenchMessage pending =
        row(QStringLiteral("a1"), QStringLiteral("assistant"), QStringLiteral("processing"), at(1));
    pending.routineRunId = QStringLiteral("run-1");

    const auto lost = aiConversationMessageFromRow(pending, {}, {});
    EXPECT_EQ(lost.status, AiConversationStatus::interrupted);
    EXPECT_FALSE(lost.processing);
    // Never completed: the last update stands for the end.
    EXPECT_EQ(lost.completedAt, pending.updatedAt);

    // Either set is enough: here the message id matches, below the run id does.
    const auto live = aiConversationMessageFromRow(pending, {QStringLiteral("a1")}, {});
    EXPECT_EQ(live.status, AiConversationStatus::active);
    EXPECT_TRUE(live.processing);
    EXPECT_TRUE(aiConversationMessageFromRow(pending, {}, {QStringLiteral("run-1")}).processing);

    // The liveness check compares the exact lower-case text. With a capital the row is not
    // processing, even though its id is in the live set.
    pending.status = QStringLiteral("Processing");
    EXPECT_FALSE(aiConversationMessageFromRow(pending, {QStringLiteral("a1")}, {}).processing);
}

// The first row shows what an assistant turn keeps, the second how near misses in spelling fall
// back to a plain user turn in general mode.
TEST(AiConversationRules, RowsMapRoleModeResultAndReviewTime)
{
    AiWorkbenchMessage answer = row(QStringLiteral("a"), QStringLiteral("assistant"), QStringLiteral("applied"), at(2));
    // The mode is trimmed before it is compared, but its case counts: " table " is table, while
    // "Summary" further down becomes general.
    answer.mode = QStringLiteral(" table ");
    answer.resultJson = QStringLiteral(R"({"title":"T"})");
    answer.completedAt = at(3);
    // A finished row keeps its own completion time, 10:03, and the update time is carried
    // separately as the time of the review status.
    const auto turn = aiConversationMessageFromRow(answer, {}, {});
    EXPECT_TRUE(turn.isAssistant());
    EXPECT_EQ(turn.mode, AiWorkbenchMode::table);
    ASSERT_TRUE(turn.result);
    EXPECT_EQ(turn.result->title, QStringLiteral("T"));
    EXPECT_EQ(turn.statusUpdatedAt, answer.updatedAt);
    EXPECT_EQ(turn.completedAt, at(3));

    // "Assistant" with a capital is not the assistant role, so the row reads as a user turn. Its
    // stored result is then ignored although the JSON is valid, and no completion time is made up
    // from the update time.
    AiWorkbenchMessage request = row(QStringLiteral("u"), QStringLiteral("Assistant"), QStringLiteral("active"), at(2));
    request.mode = QStringLiteral("Summary");
    request.resultJson = QStringLiteral(R"({"title":"T"})");
    const auto user = aiConversationMessageFromRow(request, {}, {});
    EXPECT_FALSE(user.isAssistant());
    EXPECT_EQ(user.mode, AiWorkbenchMode::general);
    EXPECT_FALSE(user.result);
    EXPECT_FALSE(user.completedAt);
}

TEST(AiConversationRules, StoredResultsThatAreNoObjectGiveNoResult)
{
    // Blank text, broken JSON and values of another type must all give no result rather than an
    // empty one. The empty object is treated the same way, since it holds nothing to show.
    for (const char *text : {"", "  ", "[]", "null", "{}", "not json", "\"text\""})
        EXPECT_FALSE(aiResultFromPersistedJson(QString::fromLatin1(text))) << text;
    EXPECT_TRUE(aiResultFromPersistedJson(QStringLiteral(R"({"title":"x"})")));

    // Writes and reads back through the stored form. The percentage is 0.5 because a double holds
    // it exactly, so plain equality is a fair test. With just a title and a body set, the
    // suggested text is the body.
    NuvraChatAiResult result;
    result.title = QStringLiteral("Week");
    result.body = QStringLiteral("body");
    result.usagePercent = 0.5;
    const auto back = aiResultFromPersistedJson(aiResultToPersistedJson(result));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->title, QStringLiteral("Week"));
    EXPECT_EQ(back->usagePercent, 0.5);
    EXPECT_EQ(aiSuggestedText(*back), QStringLiteral("body"));
}

// Three turns share 10:01, so each later sort key gets its say. The user turn has the highest id,
// z, and still comes before a and b, which proves that the role is compared before the id.
TEST(AiConversationRules, TurnsSortByTimeThenUserFirstThenId)
{
    AiConversationMessage user{.id = QStringLiteral("z"), .createdAt = at(1)};
    AiConversationMessage answerB{.id = QStringLiteral("b"), .role = AiConversationRole::assistant, .createdAt = at(1)};
    AiConversationMessage answerA{.id = QStringLiteral("a"), .role = AiConversationRole::assistant, .createdAt = at(1)};
    AiConversationMessage earlier{.id = QStringLiteral("y"), .role = AiConversationRole::assistant, .createdAt = at(0)};
    AiConversationByMode byMode;
    // Deliberately out of order: the expected sequence differs from this one in every place but z,
    // so an unsorted list would fail.
    byMode[AiWorkbenchMode::general] = {answerB, user, answerA, earlier};
    const auto turns = conversationTurns({.byMode = &byMode});
    QStringList ids;
    for (const auto &turn : turns)
        ids << turn.id;
    EXPECT_EQ(ids, (QStringList{"y", "z", "a", "b"}));
}

// The input points at the map instead of copying it, so the changes made to the map below are seen
// by the next call with the same input.
TEST(AiConversationRules, ASelectedArtifactStandsInOnlyWhileItsModeHasNoTurn)
{
    NuvraChatAiResult summary;
    summary.title = QStringLiteral("Summary");
    AiConversationByMode byMode;
    AiConversationTurnsInput input{.byMode = &byMode, .summary = summary, .summaryTime = at(5)};
    auto turns = conversationTurns(input);
    // Stops the test when the list has another size, because taking the first element of an empty
    // list is not allowed.
    ASSERT_EQ(turns.size(), 1);
    EXPECT_EQ(turns.first().mode, AiWorkbenchMode::summary);
    EXPECT_EQ(turns.first().createdAt, at(5));
    EXPECT_EQ(aiConversationRowKey(turns.first(), 3),
              QStringLiteral("assistant-summary-%1-3").arg(at(5).toMSecsSinceEpoch() * 1000));

    // The stored turn is older than the artifact, 10:01 against 10:05, and still replaces it: what
    // counts is that the mode has a turn, not which of the two is newer.
    byMode[AiWorkbenchMode::summary] = {AiConversationMessage{.id = QStringLiteral("s1"), .createdAt = at(1)}};
    turns = conversationTurns(input);
    ASSERT_EQ(turns.size(), 1);
    EXPECT_EQ(turns.first().id, QStringLiteral("s1"));

    // The routine view lists routine turns alone, never stand-ins.
    input.routineOnly = true;
    // Turn g carries a listed routine id and is kept. Turn s1 has none and drops out, and its
    // summary artifact does not come back in its place.
    input.routineIds = {QStringLiteral("r")};
    byMode[AiWorkbenchMode::general] = {
        AiConversationMessage{.id = QStringLiteral("g"), .routineId = QStringLiteral("r")}};
    turns = conversationTurns(input);
    ASSERT_EQ(turns.size(), 1);
    EXPECT_EQ(turns.first().id, QStringLiteral("g"));
}

// At most two units are shown and zero parts are left out.
TEST(AiConversationRules, ElapsedDurations)
{
    // Negative spans, as from a clock set back, count as zero. From an hour on the seconds are
    // dropped: 3725 seconds are 1 hour, 2 minutes and 5 seconds and read "1h 2m". The values 59,
    // 60 and 61 cover the step from seconds to minutes.
    const std::pair<qint64, const char *> cases[] = {{-4, "0s"},    {0, "0s"},      {59, "59s"},  {60, "1m"},
                                                     {61, "1m 1s"}, {185, "3m 5s"}, {3600, "1h"}, {3725, "1h 2m"}};
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(formatElapsedDuration(seconds), QString::fromLatin1(text)) << seconds;
}

// Provider texts reach the user through these functions, so addresses, keys and model names must
// be gone from the detail, and the status and title must follow from what is left to go by.
TEST(AiConversationRules, FailureTextsNameNoProviderAddressKeyOrModel)
{
    // Some texts are edited in place, such as an address swapped for "AI service", while the
    // missing key replaces the whole sentence. The sign-in sentence must pass unchanged although
    // it holds the product name that the second case loses. Runs of spaces and line breaks shrink
    // to one space, and empty text gets a general sentence.
    const std::pair<const char *, const char *> cases[] = {
        {"", "The AI request did not finish."},
        {"Nuvra Chat request failed", "AI request failed"},
        {"Call to https://api.example.com/v1/chat failed", "Call to AI service failed"},
        {"Upstream API key is not configured", "Nuvra Chat AI is not available now."},
        {"The model gpt-9 is overloaded", "The configuration AI service is overloaded"},
        {"Sign in to Nuvra Chat AI to use this feature.", "Sign in to Nuvra Chat AI to use this feature."},
        {"  two   lines\nof text ", "two lines of text"},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(generationFailureDetail(QString::fromLatin1(text)), QString::fromLatin1(expected)) << text;

    // The status is read from the wording alone. Both "timed out" and "Timeout" count, whatever
    // the capitals here, and other texts mean a plain failure.
    EXPECT_EQ(generationFailureStatus(QStringLiteral("AI request timed out after 45s")),
              AiConversationStatus::timedOut);
    EXPECT_EQ(generationFailureStatus(QStringLiteral("Gateway Timeout")), AiConversationStatus::timedOut);
    EXPECT_EQ(generationFailureStatus(QStringLiteral("AI response was invalid.")), AiConversationStatus::failed);
    // The title joins the mode's subject with the outcome. General mode has no artifact to name,
    // so it speaks of the AI response.
    EXPECT_EQ(generationFailureTitle(AiWorkbenchMode::summary, AiConversationStatus::timedOut),
              QStringLiteral("Summary generation timed out"));
    EXPECT_EQ(generationFailureTitle(AiWorkbenchMode::general, AiConversationStatus::interrupted),
              QStringLiteral("AI response interrupted"));
    EXPECT_EQ(generationFailureTitle(AiWorkbenchMode::table, AiConversationStatus::failed),
              QStringLiteral("Table generation failed"));

    // The turn ran from 10:00:00 to 10:01:05, which gives 65 seconds or "1m 5s". The current time
    // passed below is 10:09, so a label that ignored the completion time would say nine minutes.
    AiConversationMessage interrupted{.role = AiConversationRole::assistant,
                                      .createdAt = at(0),
                                      .completedAt = at(1, 5),
                                      .status = AiConversationStatus::interrupted};
    EXPECT_EQ(terminalStatusElapsedLabel(interrupted, at(9)), QStringLiteral("Interrupted after 1m 5s"));
    EXPECT_EQ(terminalStatusDetail(interrupted), QStringLiteral("The app stopped before this request finished."));
}

// A contact name may go into a prompt if it cannot be mistaken for a phone number or an address.
TEST(AiRequestRules, SafePromptNames)
{
    // Digits are counted across spaces and punctuation, so "12 34" is refused while "42" passes.
    // Letters help a short number, as in "Room 123", but not a long one, as in "Flat 12345". An at
    // sign or a blank name is refused outright.
    const std::pair<const char *, bool> cases[] = {
        {"Anna", true},           {"42", true},     {"123", false}, {"+49 301", false},           {"Room 123", true},
        {"(030) 1234-56", false}, {"a@b.c", false}, {"  ", false},  {"+1 (555) 010-9999", false}, {"12 34", false},
        {"Flat 12345", false},
    };
    for (const auto &[name, safe] : cases)
        EXPECT_EQ(isSafePromptName(QString::fromUtf8(name)), safe) << name;
}

// Aliases are numbered in order of first appearance within one list, and the number is taken up
// only by senders who need one.
TEST(AiRequestRules, SendersThatCouldGiveAwayANumberGetAliasesPerList)
{
    NuvraChatContactsByJid contacts;
    // A known contact whose saved name is itself a phone number. Having a name is not enough: it
    // must also pass the prompt name check.
    NuvraChatContact phone;
    phone.jid = QStringLiteral("491111@s.whatsapp.net");
    phone.fullName = QStringLiteral("+49 (151) 111-22");
    contacts.insert(phone.jid, phone);
    NuvraChatContact anna;
    anna.jid = QStringLiteral("492222@s.whatsapp.net");
    anna.fullName = QStringLiteral("Anna");
    contacts.insert(anna.jid, anna);
    const QStringList own = {QStringLiteral("490000@s.whatsapp.net")};

    // The first sender gets an alias for the name, the third for having no contact. Messages m3
    // and m4 come from devices 4 and 7 of one account and must share an alias, so the device part
    // is cut off before senders are compared. The last one is the user's own account on device 2.
    const QList<NuvraChatMessage> messages = {
        message(QStringLiteral("m1"), QStringLiteral("491111@s.whatsapp.net")),
        message(QStringLiteral("m2"), QStringLiteral("492222@s.whatsapp.net")),
        message(QStringLiteral("m3"), QStringLiteral("493333:4@s.whatsapp.net")),
        message(QStringLiteral("m4"), QStringLiteral("493333:7@s.whatsapp.net")),
        message(QStringLiteral("m5"), QStringLiteral("490000:2@s.whatsapp.net")),
    };
    const auto contexts = aiMessageContextsFor(messages, contacts, own);
    QStringList senders;
    for (const auto &context : contexts)
        senders << context.sender;
    // Anna uses up no number, so the next unnamed sender is Participant 2, not 3.
    EXPECT_EQ(senders, (QStringList{"Participant 1", "Anna", "Participant 2", "Participant 2", "You"}));
    // The message was built as incoming. The own account overrides that, so the direction agrees
    // with the sender "You".
    EXPECT_EQ(contexts.last().direction, QStringLiteral("outgoing"));
}

// Samples are the user's own messages, at most five, oldest first. Those in the context are taken
// before the loaded conversation fills the free places.
TEST(AiRequestRules, StyleSamplesAreToppedUpFromTheLoadedConversation)
{
    const QString me = QStringLiteral("490000@s.whatsapp.net");
    const QString other = QStringLiteral("491111@s.whatsapp.net");
    const auto mine = [&](const char *id, const char *type = "text") {
        return message(QString::fromLatin1(id), me, QStringLiteral("outgoing"), QString::fromLatin1(type));
    };
    // Context runs oldest first, the opposite of the loaded list, so the two cannot simply be
    // joined.
    const QList<NuvraChatMessage> context = {mine("c1"), message(QStringLiteral("c2"), other), mine("c3")};
    // Newest first, as the data controller holds them.
    const QList<NuvraChatMessage> loaded = {mine("c3"), message(QStringLiteral("c2"), other),
                                            mine("c1"), mine("l4", "reaction"),
                                            mine("l3"), mine("l2"),
                                            mine("l1"), mine("l0")};
    QStringList ids;
    for (const auto &sample : replyStyleMessages(context, loaded, {me}))
        ids << sample.id;
    // The context gives c1 and c3, leaving three places. Going through the loaded list from the
    // newest, c3 and c1 are already there, c2 is someone else's and l4 is a reaction, so l3, l2
    // and l1 fill up and l0 is left out. The additions are then turned round and put before the
    // context.
    EXPECT_EQ(ids, (QStringList{"l1", "l2", "l3", "c1", "c3"}));

    // With six own messages in the context the oldest, a, is dropped and the loaded list adds
    // nothing.
    const QList<NuvraChatMessage> six = {mine("a"), mine("b"), mine("c"), mine("d"), mine("e"), mine("f")};
    ids.clear();
    for (const auto &sample : replyStyleMessages(six, loaded, {me}))
        ids << sample.id;
    EXPECT_EQ(ids, (QStringList{"b", "c", "d", "e", "f"}));
}

// One set of inputs is changed step by step, so each request also shows that fields left over from
// an earlier task do not leak into the next.
TEST(AiRequestRules, RequestFieldsFollowTheTaskAndTheTable)
{
    AiRequestInputs inputs;
    inputs.task = AiWorkbenchMode::general;
    inputs.contextMessages = {message(QStringLiteral("m1"), QStringLiteral("491111@s.whatsapp.net"))};
    // Set before a general request on purpose: the tone must stay empty there and appear as "Warm"
    // only once the task is a reply.
    inputs.tone = AiTone::warm;
    auto request = aiRequestFor(inputs);
    EXPECT_EQ(request.task, QStringLiteral("general"));
    EXPECT_EQ(request.scope, QStringLiteral("This chat"));
    EXPECT_EQ(request.timeRange, QStringLiteral("Recent 10"));
    EXPECT_EQ(request.tone, QString());
    // Without an instruction the log still needs a line for the user's turn, so a fixed sentence
    // for the mode is used.
    EXPECT_EQ(conversationPromptTextFor(AiWorkbenchMode::general, request), QStringLiteral("Ask about this chat."));
    // Looks at the fourth and fifth lines of the debug text, where a missing user message is
    // spelled out instead of leaving the heading bare.
    EXPECT_THAT(aiPromptDebugText(request).split(QLatin1Char('\n')).mid(3, 2),
                ElementsAre(QStringLiteral("User message:"), QStringLiteral("No user message.")));

    inputs.task = AiWorkbenchMode::reply;
    inputs.instruction = QStringLiteral("from the field");
    // The override wins over the field while it is set. Once it is reset for the table request,
    // the field's text is used again.
    inputs.instructionOverride = QStringLiteral("the composer's draft");
    request = aiRequestFor(inputs);
    EXPECT_EQ(request.tone, QStringLiteral("Warm"));
    EXPECT_EQ(request.instruction, QStringLiteral("the composer's draft"));
    EXPECT_EQ(request.outputFormat, QString());

    inputs.task = AiWorkbenchMode::table;
    inputs.instructionOverride.reset();
    request = aiRequestFor(inputs);
    // No table is selected, so the request asks for a new one and sends no table context.
    // Selecting a table is what turns it into an update.
    EXPECT_EQ(request.tableMode, QStringLiteral("create_table"));
    EXPECT_TRUE(request.tableContext.isEmpty());

    NuvraChatMaintainedTable table = budgetTable();
    // A cell whose column no longer exists in the table. It must not be sent, or the model would
    // see a key it cannot match to a column.
    table.rows.first().cells.insert(QStringLiteral("removed"), QStringLiteral("gone"));
    inputs.selectedTable = table;
    request = aiRequestFor(inputs);
    EXPECT_EQ(request.tableMode, QStringLiteral("update_table"));
    EXPECT_EQ(request.tableContext.name, QStringLiteral("Budget"));
    EXPECT_FALSE(request.tableContext.rows.first().cells.contains(QStringLiteral("removed")));
    // The typed instruction comes first, then a blank line, then the sentence describing the
    // action with the table's name and the message range.
    EXPECT_EQ(conversationPromptTextFor(AiWorkbenchMode::table, request),
              QStringLiteral("from the field\n\nUpdate the table: Budget with the Recent 10 messages context."));
}

// The buttons depend on what the proposal would do to the table it was checked against, then on
// the turn's status.
TEST(AiTableReviewRules, DecisionsOfferedByATableAnswer)
{
    // Cost goes from 90 to 95, a real change that takes nothing away, so a plain "Update" is
    // offered.
    const auto update = tableAnswer(Json::parse(R"({"kind":"update_table","operations":[
        {"type":"set_cell","row_key":"r1","column_key":"cost","value":"95"}]})"));
    // Deleting a row loses data, so the accepting button names the destructive changes and carries
    // the warning glyph.
    const auto destructive = tableAnswer(Json::parse(R"({"kind":"update_table","operations":[
        {"type":"delete_row","row_key":"r1"}]})"));
    // Asks for the 90 the cell already holds. There is nothing to apply, so the one choice left is
    // to keep the table.
    const auto unchanged = tableAnswer(Json::parse(R"({"kind":"update_table","operations":[
        {"type":"set_cell","row_key":"r1","column_key":"cost","value":"90"}]})"));
    const auto create = tableAnswer(Json::parse(R"({"kind":"create_table","table":{"name":"Trip"},
        "columns":[{"key":"who","label":"Who"}],"rows":[{"row_key":"1","cells":{"who":"Anna"}}]})"));
    const auto labels = [](const QList<TableTurnButton> &buttons) {
        QStringList out;
        for (const auto &button : buttons)
            out << button.label;
        return out;
    };
    const auto table = std::optional(budgetTable());
    const auto active = AiConversationStatus::active;

    EXPECT_EQ(labels(tableTurnButtons(reviewTableTurn(update, table), active, true, false)),
              (QStringList{"Update", "Cancel"}));
    const auto destructiveReview = reviewTableTurn(destructive, table);
    const auto destructiveButtons = tableTurnButtons(destructiveReview, active, true, true);
    EXPECT_EQ(labels(destructiveButtons), (QStringList{"Confirm destructive changes", "Cancel"}));
    EXPECT_EQ(destructiveButtons.first().glyph, table_glyphs::warning);
    EXPECT_EQ(labels(tableTurnButtons(reviewTableTurn(unchanged, table), active, true, false)),
              (QStringList{"Keep the same"}));
    // Not checked against any table: it can only be cancelled.
    EXPECT_EQ(labels(tableTurnButtons(reviewTableTurn(update, std::nullopt), active, false, false)),
              (QStringList{"Cancel"}));
    // A new table needs no existing one to be checked against, so the missing table does not block
    // it as it blocks the update above.
    EXPECT_EQ(labels(tableTurnButtons(reviewTableTurn(create, std::nullopt), active, false, false)),
              (QStringList{"Create table", "Cancel", "Polish schema"}));
    // A decided turn offers nothing more, which keeps a proposal from being applied twice from its
    // buttons.
    EXPECT_TRUE(tableTurnButtons(reviewTableTurn(update, table), AiConversationStatus::applied, true, false).isEmpty());

    // The table name is trimmed before it goes into the title, and an empty name gives the general
    // wording.
    EXPECT_EQ(tableProposalCardTitle(update, QStringLiteral(" Budget ")), QStringLiteral("Update Budget"));
    EXPECT_EQ(tableProposalCardTitle(update, QString()), QStringLiteral("Update table"));
    EXPECT_EQ(tableProposalTitle(create), QStringLiteral("Trip"));
    EXPECT_EQ(columnDraftsFromProposal(create.tableProposal.proposal).size(), 1);
}

// Lines are made in two ways: from one raw operation, which knows keys alone, and from an
// evaluation against a table, which knows labels and cell values too.
TEST(AiTableReviewRules, ActionLinesFromOperations)
{
    // The detail joins the row and column keys that are present, so a missing column leaves no
    // dangling slash. The type is trimmed and read without regard to case, as " Delete_Row "
    // shows. An unknown type still gives a general, non-destructive line, so the review does not
    // hide it.
    const std::tuple<const char *, const char *, const char *, bool> cases[] = {
        {R"({"type":"set_cell","row_key":"r1","column_key":"cost","value":""})", "Update cell", "r1 / cost", false},
        {R"({"type":"set_cell","row_key":"r1"})", "Update cell", "r1", false},
        {R"({"type":"add_column","column_key":"qty"})", "Add column", "qty", false},
        {R"({"type":" Delete_Row ","row_key":"r2"})", "Delete row", "r2", true},
        {R"({"type":"rotate_table"})", "Update table", "", false},
    };
    for (const auto &[json, text, detail, destructive] : cases) {
        const auto line = proposalActionLineFromOperation(Json::parse(json));
        ASSERT_TRUE(line) << json;
        EXPECT_EQ(line->text, QString::fromLatin1(text)) << json;
        EXPECT_EQ(line->detail, QString::fromLatin1(detail)) << json;
        EXPECT_EQ(line->destructive, destructive) << json;
    }
    // A blank type gives no line at all, unlike an unknown one.
    EXPECT_FALSE(proposalActionLineFromOperation(Json::parse(R"({"type":" "})")));

    // A cell's line says which row, and what the cell holds now and after.
    const auto changes = tableAnswer(Json::parse(R"({"kind":"update_table","operations":[
        {"type":"set_cell","row_key":"r1","column_key":"cost","value":"120"},
        {"type":"clear_cell","row_key":"r1","column_key":"item"}]})"));
    const QList<ProposalActionLine> cellLines =
        proposalActionLines(tableProposalEvaluation(changes.tableProposal, budgetTable()));
    ASSERT_EQ(cellLines.size(), 2);
    // The column appears by its label and the row by its item, Tent, instead of the key r1.
    EXPECT_EQ(cellLines[0].detail, QStringLiteral("Cost (Tent): 90 \u2192 120"));
    EXPECT_FALSE(cellLines[0].destructive);
    // The row is still called Tent on the line that clears that very cell, and the emptied value
    // is written out so the arrow does not point at nothing.
    EXPECT_EQ(cellLines[1].detail, QStringLiteral("Item (Tent): Tent \u2192 (empty)"));
    EXPECT_TRUE(cellLines[1].destructive);

    // An update that is already in the table lists what it asked for once decided.
    const auto applied = tableAnswer(Json::parse(R"({"kind":"update_table","operations":[
        {"type":"set_cell","row_key":"r1","column_key":"cost","value":"90"}]})"));
    const auto evaluation = tableProposalEvaluation(applied.tableProposal, budgetTable());
    // While the turn is open, the change from 90 to 90 is no change and the list is empty. The
    // applied status brings the requested operation back, since by then an applied update would
    // match the table in any case.
    EXPECT_TRUE(proposalActionLinesForStatus(evaluation, AiConversationStatus::active).isEmpty());
    EXPECT_EQ(proposalActionLinesForStatus(evaluation, AiConversationStatus::applied).size(), 1);
    EXPECT_TRUE(tableProposalPreviewTable(evaluation).columns.isEmpty());

    // Applied, its lines keep what the review showed, each cell read after
    // the operations before it, through the stored form of the answer.
    const auto twice = tableAnswer(Json::parse(R"({"kind":"update_table","operations":[
        {"type":"set_cell","row_key":"r1","column_key":"cost","value":"120"},
        {"type":"set_cell","row_key":"r1","column_key":"cost","value":"150"},
        {"type":"add_row","row_key":"r2"}]})"));
    // The values before each operation are written into the answer while the table is at hand. The
    // trip through JSON proves they survive storage.
    const NuvraChatAiResult kept =
        NuvraChatAiResult::fromJson(withAppliedCellValues(twice, budgetTable().toSnapshot()).toJson());
    QStringList keptLines;
    // Evaluated without a table, so the old values can come from nowhere but the answer itself.
    for (const ProposalActionLine &line : proposalActionLinesForStatus(
             tableProposalEvaluation(kept.tableProposal, std::nullopt), AiConversationStatus::applied))
        keptLines << line.text + QStringLiteral(": ") + line.detail;
    // The second change starts from 120, the outcome of the first, not from the 90 in the table.
    // The added row has no cell values and shows its key.
    EXPECT_EQ(keptLines,
              (QStringList{QStringLiteral("Update cell: Cost (Tent): 90 \u2192 120"),
                           QStringLiteral("Update cell: Cost (Tent): 120 \u2192 150"), QStringLiteral("Add row: r2")}));
    // The flag marks a proposal that changed nothing: turning that down reads as keeping the
    // table, not as cancelling work. An active turn has no status text.
    EXPECT_EQ(tableProposalStatusText(AiConversationStatus::cancelled, true), QStringLiteral("Kept same"));
    EXPECT_EQ(tableProposalStatusText(AiConversationStatus::cancelled, false), QStringLiteral("Cancelled"));
    EXPECT_EQ(tableProposalStatusText(AiConversationStatus::active, false), QString());
}

// The payload wraps the proposal in an outer object and leaves out its kind. The kind then comes
// from the row's own column, without which the operations could not be read as an update.
TEST(AiTableReviewRules, AStoredProposalWithoutKindTakesTheRowsKind)
{
    AiTableProposal proposal;
    proposal.id = QStringLiteral("p");
    proposal.kind = QStringLiteral("update_table");
    proposal.payloadJson =
        QStringLiteral(R"({"note":"n","table_proposal":{"operations":[{"type":"add_row","row_key":"x"}]}})");
    const auto result = tableResultFromProposalRow(proposal);
    EXPECT_EQ(result.task, QStringLiteral("table"));
    EXPECT_EQ(result.tableProposal.proposal.kind, QStringLiteral("update_table"));
    // The raw JSON is kept indented, which the line break followed by two spaces shows.
    EXPECT_TRUE(result.rawJson.contains(QStringLiteral("\n  ")));
}

// Text and tables come back as segments in reading order, so each can be drawn in its own way.
TEST(AiMarkdownRules, TablesAreLiftedOutOfTheText)
{
    const auto only = splitAiMarkdownFlowTableSegments(QStringLiteral("| a | b |\n|---|---|\n| 1 | 2 |"));
    ASSERT_EQ(only.size(), 1);
    ASSERT_TRUE(only.first().table);
    EXPECT_EQ(only.first().table->columns, (QStringList{"a", "b"}));
    EXPECT_EQ(only.first().table->rows.first().value(QStringLiteral("b")), QStringLiteral("2"));

    // The outer pipes are optional and the separator may carry alignment colons. The blank line
    // ends the table and belongs to no segment. The last two lines stay text, because two dashes
    // are too few for a separator.
    const auto around =
        splitAiMarkdownFlowTableSegments(QStringLiteral("Before\na | b\n--- | :---:\n1 | 2\n\nAfter\n| x |\n|--|"));
    ASSERT_EQ(around.size(), 3);
    EXPECT_EQ(around.at(0).text, QStringLiteral("Before"));
    EXPECT_TRUE(around.at(1).table);
    EXPECT_EQ(around.at(2).text, QStringLiteral("After\n| x |\n|--|"));

    // A table inside a code fence must stay code. The tilde line does not split the fence either:
    // the whole text comes back as one segment.
    const QString fenced = QStringLiteral("```\n| a | b |\n|---|---|\n~~~\n```");
    const auto code = splitAiMarkdownFlowTableSegments(fenced);
    ASSERT_EQ(code.size(), 1);
    EXPECT_FALSE(code.first().table);
    // Blank text still gives one segment, unchanged, so a caller can take the first without
    // checking for an empty list.
    EXPECT_EQ(splitAiMarkdownFlowTableSegments(QStringLiteral("  ")).first().text, QStringLiteral("  "));
}

TEST(AiMarkdownRules, TableCells)
{
    // Without the C++ escapes the row ends in a single backslash. A backslash before a pipe keeps
    // the pipe in its cell, one before another character is dropped, so c\d becomes cd, and one
    // with nothing after it stays. Spaces around cells are not trimmed at this level.
    EXPECT_EQ(splitMarkdownTableRow(QStringLiteral("| a \\| b | c\\d | e\\")),
              (QStringList{" a | b ", " cd ", " e\\"}));
    EXPECT_EQ(splitMarkdownTableRow(QString()), (QStringList{QString()}));
    // The blank header is named after its position, "Column 2". The first row is too short and
    // reads empty in the missing columns. The second has a fourth cell with no column to go to.
    const auto table = tableFromMarkdownTableLines({QStringLiteral("| a |  | a |"), QStringLiteral("|---|---|---|"),
                                                    QStringLiteral("| 1 |"), QStringLiteral("| 1 | 2 | 3 | 4 |")});
    ASSERT_TRUE(table);
    EXPECT_EQ(table->columns, (QStringList{"a", "Column 2", "a"}));
    EXPECT_EQ(table->rows.at(0).value(QStringLiteral("Column 2")), QString());
    // The later of two equal labels wins.
    EXPECT_EQ(table->rows.at(1).value(QStringLiteral("a")), QStringLiteral("3"));
    EXPECT_FALSE(isMarkdownTableSeparator(QStringLiteral("|--|--|")));
}

// A title is put before the text as a heading unless the text already opens with it. The
// comparison ignores case and heading level, so "## week" is enough for "Week" and is left as
// written.
TEST(AiMarkdownRules, SummaryTitleHeading)
{
    EXPECT_EQ(markdownWithTitle(QStringLiteral("Week"), QStringLiteral("## week\nText")),
              QStringLiteral("## week\nText"));
    EXPECT_EQ(markdownWithTitle(QStringLiteral("Week"), QStringLiteral("Text")), QStringLiteral("# Week\n\nText"));
    // With no text there is just the heading, without blank lines after it. With no title the text
    // passes unchanged.
    EXPECT_EQ(markdownWithTitle(QStringLiteral("Week"), QString()), QStringLiteral("# Week"));
    EXPECT_EQ(markdownWithTitle(QString(), QStringLiteral("Text")), QStringLiteral("Text"));
}

// The line is cut into plain pieces and links that open the matching part of the prompt snapshot.
TEST(AiSnapshotRules, TheInstructionLineLinksTableContextAndPreferences)
{
    AiConversationMessage turn;
    turn.mode = AiWorkbenchMode::table;
    // The preferences section in the stored prompt is what adds "with user preferences" to the
    // line. The line passed in does not mention them.
    turn.prompt = QStringLiteral("User general preference for reference:\nShort answers\n\nAction fired:\nx");
    const auto segments =
        instructionLineSegments(turn, QStringLiteral("Update the table: Budget with the recent 20 messages."));
    QStringList texts;
    for (const auto &segment : segments)
        texts << segment.text;
    // Joining the pieces must give the full sentence, so no space or full stop is lost at a cut.
    // The words "the table:" are dropped and the name alone stands for the table.
    EXPECT_EQ(texts.join(QString()),
              QStringLiteral("Update Budget with the recent 20 messages with user preferences."));
    // Links and plain text alternate: pieces 1, 3 and 5 are the links to table, context and
    // preferences, and the even ones are the words between them.
    ASSERT_EQ(segments.size(), 7);
    EXPECT_EQ(segments.at(1).target, AiSnapshotTarget::table);
    EXPECT_TRUE(segments.at(1).semiBold);
    EXPECT_EQ(segments.at(1).icon, table_glyphs::table);
    EXPECT_EQ(segments.at(3).text, QStringLiteral("the recent 20 messages"));
    EXPECT_EQ(segments.at(3).target, AiSnapshotTarget::context);
    EXPECT_EQ(segments.at(5).target, AiSnapshotTarget::preferences);

    // Where the preferences go depends on how the sentence is built, so that it stays readable. A
    // context already named is joined with "and". A line that mentions them is left alone, which
    // makes a second pass harmless, and one without a full stop is just trimmed.
    const std::pair<const char *, const char *> preference[] = {
        {"Summarize this chat.", "Summarize this chat using user preferences."},
        {"Suggest a reply.", "Suggest a reply based on user preferences."},
        {"Rephrase the above draft.", "Given user preferences, rephrase the above draft."},
        {"Given the Recent 10 context, suggest a reply.",
         "Given the Recent 10 context and user preferences, suggest a reply."},
        {"Summarize this chat using the Today context.",
         "Summarize this chat using the Today context and user preferences."},
        {"Already with user preferences.", "Already with user preferences."},
        {" No full stop ", "No full stop"},
    };
    for (const auto &[line, expected] : preference)
        EXPECT_EQ(instructionLineWithPreferenceReference(QString::fromLatin1(line)), QString::fromLatin1(expected));
}

// The fallback line is built from the sections found in the stored prompt.
TEST(AiSnapshotRules, TurnsWithoutInstructionLineGetAReferenceLine)
{
    AiConversationMessage turn;
    // Three message lines are counted. The chat's heading line and the blank line are not, and the
    // "Draft proposal:" heading ends the section, so its content is not counted either.
    turn.prompt = QStringLiteral("Context:\nChat with Anna (personal)\n\n10:01 Anna: hi\n10:02 I: hey\n10:03 Anna: ok\n"
                                 "Draft proposal:\n{}");
    const auto segments = snapshotReferenceLineSegments(turn);
    ASSERT_TRUE(segments);
    QStringList texts;
    for (const auto &segment : *segments)
        texts << segment.text;
    EXPECT_EQ(texts, (QStringList{"Using ", "Context \u00B7 3 messages", "."}));
    // A prompt with just a system message has nothing to link to, so no line is made at all.
    EXPECT_FALSE(snapshotReferenceLineSegments(AiConversationMessage{.prompt = QStringLiteral("System message:\nx")}));
    // A count of zero is left out rather than shown, and one message takes the singular.
    EXPECT_EQ(contextSnapshotLabel(0), QStringLiteral("Context"));
    EXPECT_EQ(contextSnapshotLabel(1), QStringLiteral("Context \u00B7 1 message"));
}

// A snapshot keeps column keys, so it can be shown later with the labels the table has now.
TEST(AiSnapshotRules, TableSnapshotsReadBackWithCurrentLabels)
{
    // Two tables make up a section: the first holds the table's own properties, the second its
    // rows.
    const QString section =
        QStringLiteral("| property | value |\n|---|---|\n| id | table-1 |\n| name | Budget |\n\n"
                       "| row_key | item | unit_price |\n|---|---|---|\n| r1 | Tent \\| big | 90 |");
    const auto record = parseTableSnapshotSection(section);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id, QStringLiteral("table-1"));
    // The row_key column identifies rows and is not among the table's columns, so it is missing
    // from the displayed table too.
    EXPECT_EQ(record->columns, (QStringList{"item", "unit_price"}));
    // Labels are given for item alone. The key unit_price has none and is turned into "Unit
    // price". The escaped pipe in the cell is escaped again on output, or it would split the cell
    // in two.
    const QString markdown = tableSnapshotDisplayMarkdown(*record, {{QStringLiteral("item"), QStringLiteral("Item")}});
    EXPECT_EQ(markdown, QStringLiteral("**Budget**\n\n| Item | Unit price |\n|---|---|\n| Tent \\| big | 90 |"));
    // A single ordinary table lacks the properties part and is refused.
    EXPECT_FALSE(parseTableSnapshotSection(QStringLiteral("| a | b |\n|---|---|")));
}

// Handing over the same text twice must still count as two hand-overs, since the user may have
// edited the composer in between. Comparing texts would miss the second, the revision does not.
TEST(ComposerHandover, DraftsRaiseTheRevisionEveryTime)
{
    ComposerDraftController drafts;
    int notified = 0;
    QObject::connect(&drafts, &ChangeNotifier::changed, [&] { ++notified; });
    drafts.replace(QStringLiteral(" hi "), QStringLiteral(" chat "));
    drafts.replace(QStringLiteral(" hi "), QStringLiteral(" chat "));
    EXPECT_EQ(drafts.revision(), 2);
    EXPECT_EQ(notified, 2);
    // The draft keeps its outer spaces as the user's text, while the chat id is trimmed because it
    // is used as a key.
    EXPECT_EQ(drafts.text(), QStringLiteral(" hi "));
    EXPECT_EQ(drafts.chatId(), QStringLiteral("chat"));
}

// Covers both ends of the hand-over: the composer waits on a task, and the pane takes the request
// and completes it.
TEST(ComposerHandover, ARephraseIsAnsweredByThePaneOrAtOnceWithNone)
{
    using nuvra_chat::testing::runTask;
    ComposerAiActionController actions;
    // Nobody listens: the composer is not left waiting.
    EXPECT_FALSE(runTask(actions.requestRephrase(QStringLiteral("draft"))));
    EXPECT_FALSE(actions.hasPending());

    std::shared_ptr<ComposerAiActionRequest> taken;
    // Runs during the change signal, inside the request call. Taking the request there is what
    // tells the controller that someone will answer.
    QObject::connect(&actions, &ChangeNotifier::changed, [&] { taken = actions.takePending(); });
    NuvraChatAiResult result;
    result.body = QStringLiteral("Polished");
    auto waiting = actions.requestRephrase(QStringLiteral("draft"));
    // The request is already taken before the task is run to its end, so the call itself raises
    // the signal. The test stops here if it was not, as the next lines use the pointer.
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->instruction(), QStringLiteral("draft"));
    // Taking hands the request over once. A second listener gets nothing and cannot answer it
    // again.
    EXPECT_FALSE(actions.takePending());
    taken->complete(result);
    // The first completion counts. This later empty one must not overwrite the polished text,
    // which the body checked at the end confirms.
    taken->complete(std::nullopt);
    const auto answer = runTask(std::move(waiting));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, QStringLiteral("Polished"));
}
