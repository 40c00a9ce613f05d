/*
 * Finds pictures and videos that arrived as two messages and drops the higher-quality one from a
 * message list. The media JSON of each message is decoded once into MediaFacts, and the rules work
 * on these facts. The collapse first hides marked children whose parent is in the list, then looks
 * for unmarked pairs among messages close in time, and finally copies what is not hidden. The
 * hidden set is shared by both passes, so the first must be finished before the second begins.
 */
#include "nuvra_chat_dual_upload.h"

#include "core/nuvra_chat_strings.h"
#include "model/nuvra_chat_message_media.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <vector>

namespace nuvra_chat::detail
{

namespace
{

// Serves both as the limit in likelyPair and as the half-width of the search window in the
// collapse; a window narrower than the limit would miss pairs.
constexpr qint64 kMaxPairGapMs = 6000;
constexpr double kMaxSecondsDifference = 1;
constexpr double kMaxAspectDifference = 0.035;
constexpr double kMinPixelRatio = 1.35;
constexpr double kMinFileSizeRatio = 1.5;

// The media facts the pair rules read, decoded once per message so that the
// pair search does not parse the media JSON for every comparison.
struct MediaFacts {
    std::optional<double> width;
    std::optional<double> height;
    std::optional<double> fileSize;
    std::optional<double> seconds;
    QString associationType;
    QString pairedMediaType;
    QString parentMessageId;
};

std::optional<double> firstPresent(const Json &media, std::string_view key, std::string_view otherKey)
{
    // Tests for presence, not for a value above zero: a file_length of 0 is taken and file_size is
    // not asked.
    if (auto value = numMediaValue(media, key))
        return value;
    return numMediaValue(media, otherKey);
}

MediaFacts mediaFacts(const NuvraChatMessage &message)
{
    const Json media = message.media();
    // Filled by position, so the order must follow the fields of MediaFacts; the first four share
    // a type and could be swapped unnoticed.
    return {numMediaValue(media, "width"),
            numMediaValue(media, "height"),
            firstPresent(media, "file_length", "file_size"),
            firstPresent(media, "seconds", "duration_seconds"),
            messageMediaString(media, "message_association_type"),
            messageMediaString(media, "paired_media_type"),
            messageMediaString(media, "parent_message_id")};
}

bool positive(const std::optional<double> &value)
{
    return value && *value > 0;
}

// Either marker is enough. The values are upper-cased before the comparison, so new entries in the
// lists must be upper case.
bool isChild(const MediaFacts &facts)
{
    static const QStringList associations = {QStringLiteral("HD_VIDEO_DUAL_UPLOAD"),
                                             QStringLiteral("HD_IMAGE_DUAL_UPLOAD"),
                                             QStringLiteral("HEVC_VIDEO_DUAL_UPLOAD")};
    static const QStringList pairedTypes = {QStringLiteral("HD_VIDEO_CHILD"), QStringLiteral("HD_IMAGE_CHILD"),
                                            QStringLiteral("HEVC_VIDEO_CHILD"), QStringLiteral("MOTION_PHOTO_CHILD")};
    return associations.contains(facts.associationType.toUpper()) ||
           pairedTypes.contains(facts.pairedMediaType.toUpper());
}

// Unknown or zero lengths do not match. Known ones may differ by a second: 12 and 13 match, 12 and
// 13.5 do not.
bool sameSeconds(const MediaFacts &a, const MediaFacts &b)
{
    if (!positive(a.seconds) || !positive(b.seconds))
        return false;
    return std::abs(*a.seconds - *b.seconds) <= kMaxSecondsDifference;
}

double largerOverSmaller(double a, double b)
{
    const double smaller = std::min(a, b);
    // The 0 for a non-positive input lies below both minimum ratios, so such a pair fails the
    // test.
    return smaller > 0 ? std::max(a, b) / smaller : 0;
}

bool sameAspect(const MediaFacts &a, const MediaFacts &b)
{
    if (!positive(a.width) || !positive(a.height) || !positive(b.width) || !positive(b.height))
        return false;
    // 1280x720 (1.778) and 1280x736 (1.739) differ by about 0.039 and are taken for different
    // pictures.
    if (std::abs(*a.width / *a.height - *b.width / *b.height) > kMaxAspectDifference)
        return false;
    const double pixelsA = *a.width * *a.height;
    const double pixelsB = *b.width * *b.height;
    // 1920x1080 has 2.25 times the pixels of 1280x720, which is enough. Copies of equal dimensions
    // have a ratio of 1 and must differ in file size instead.
    if (std::min(pixelsA, pixelsB) > 0 && largerOverSmaller(pixelsA, pixelsB) >= kMinPixelRatio)
        return true;
    if (!positive(a.fileSize) || !positive(b.fileSize))
        return false;
    return largerOverSmaller(*a.fileSize, *b.fileSize) >= kMinFileSizeRatio;
}

// A missing side gives 0, so a message without dimensions ranks below one that has them.
double pixels(const MediaFacts &facts)
{
    return facts.width.value_or(0) * facts.height.value_or(0);
}

bool likelyPair(const NuvraChatMessage &a, const MediaFacts &factsA, const NuvraChatMessage &b,
                const MediaFacts &factsB)
{
    const QString type = a.normalizedType();
    if (type != b.normalizedType() || (type != QLatin1String("image") && type != QLatin1String("video")))
        return false;
    // Equal ids are refused because hiding goes by id: hiding one of the two would remove both.
    if (a.id == b.id || a.chatId != b.chatId || a.senderJid != b.senderJid || a.direction != b.direction ||
        trimWs(a.text) != trimWs(b.text))
        return false;
    const qint64 gap = std::abs(a.timestamp.toMSecsSinceEpoch() - b.timestamp.toMSecsSinceEpoch());
    // Messages with the same millisecond do not pair; 1 to 6000 ms apart is accepted.
    if (gap < 1 || gap > kMaxPairGapMs)
        return false;
    if (type == QLatin1String("video") && !sameSeconds(factsA, factsB))
        return false;
    return sameAspect(factsA, factsB);
}

// Returns a reference to one of its arguments, so the result must not outlive them. When pixels,
// size and time are all equal, b is chosen.
const NuvraChatMessage &higherQuality(const NuvraChatMessage &a, const MediaFacts &factsA, const NuvraChatMessage &b,
                                      const MediaFacts &factsB)
{
    const double pixelsA = pixels(factsA);
    const double pixelsB = pixels(factsB);
    if (pixelsA != pixelsB)
        return pixelsA > pixelsB ? a : b;
    const double sizeA = factsA.fileSize.value_or(0);
    const double sizeB = factsB.fileSize.value_or(0);
    if (sizeA != sizeB)
        return sizeA > sizeB ? a : b;
    return a.timestamp > b.timestamp ? a : b;
}

} // namespace

// This function and those down to mediaPixels decode the media on every call. Loops over many
// messages should use the MediaFacts forms above, as the collapse does.
bool isDualUploadChild(const NuvraChatMessage &message)
{
    return isChild(mediaFacts(message));
}

bool isLikelyDualUploadPair(const NuvraChatMessage &a, const NuvraChatMessage &b)
{
    return likelyPair(a, mediaFacts(a), b, mediaFacts(b));
}

bool sameAspectDifferentQuality(const NuvraChatMessage &a, const NuvraChatMessage &b)
{
    return sameAspect(mediaFacts(a), mediaFacts(b));
}

bool sameMediaSeconds(const NuvraChatMessage &a, const NuvraChatMessage &b)
{
    return sameSeconds(mediaFacts(a), mediaFacts(b));
}

const NuvraChatMessage &higherQualityMediaMessage(const NuvraChatMessage &a, const NuvraChatMessage &b)
{
    return higherQuality(a, mediaFacts(a), b, mediaFacts(b));
}

double mediaPixels(const NuvraChatMessage &message)
{
    return pixels(mediaFacts(message));
}

QList<NuvraChatMessage> collapseDualUploadMediaMessages(const QList<NuvraChatMessage> &messages)
{
    if (messages.size() < 2)
        return messages;

    QSet<QString> ids;
    for (const NuvraChatMessage &message : messages) {
        if (!isBlank(message.id))
            ids.insert(message.id);
    }
    // Stays parallel to the list: facts[i] belongs to messages[i], and both passes index it that
    // way.
    std::vector<MediaFacts> facts;
    facts.reserve(size_t(messages.size()));
    for (const NuvraChatMessage &message : messages)
        facts.push_back(mediaFacts(message));

    // Holds ids, not positions, so messages that share an id are kept or dropped together.
    QSet<QString> hidden;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const MediaFacts &f = facts[size_t(i)];
        // A child whose parent lies outside the list is all there is of the
        // picture here, so it stays.
        if (isChild(f) && !f.parentMessageId.isEmpty() && ids.contains(f.parentMessageId))
            hidden.insert(messages[i].id);
    }

    // Only pictures and videos pair, and only within a few seconds of each
    // other: each one is compared with the media messages near it in time,
    // not with the whole list (a window of thousands of rows is collapsed
    // again for every page the timeline pages in).
    struct Candidate {
        qint64 ms;
        qsizetype index;
    };
    // The same messages in two orders: byTime makes the window search possible, while inListOrder
    // fixes whose turn it is. The turn matters, since a message hidden in one step no longer takes
    // part in later ones.
    std::vector<Candidate> byTime;
    std::vector<qsizetype> inListOrder;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const QString type = messages[i].normalizedType();
        if (type == QLatin1String("image") || type == QLatin1String("video")) {
            byTime.push_back({messages[i].timestamp.toMSecsSinceEpoch(), i});
            inListOrder.push_back(i);
        }
    }
    std::sort(byTime.begin(), byTime.end(), [](const Candidate &a, const Candidate &b) {
        // The index settles equal times, because std::sort does not keep their order.
        return a.ms != b.ms ? a.ms < b.ms : a.index < b.index;
    });
    for (const qsizetype i : inListOrder) {
        if (hidden.contains(messages[i].id))
            continue;
        const qint64 ms = messages[i].timestamp.toMSecsSinceEpoch();
        // The first later message of the list that pairs with this one, as
        // a scan of the whole list would find it.
        qsizetype partner = -1;
        // The window reaches both ways, as the list need not be sorted by time: for a message at
        // 10000 ms it runs from 4000 to 16000.
        auto near = std::lower_bound(byTime.begin(), byTime.end(), ms - kMaxPairGapMs,
                                     [](const Candidate &c, qint64 value) { return c.ms < value; });
        for (; near != byTime.end() && near->ms <= ms + kMaxPairGapMs; ++near) {
            const qsizetype j = near->index;
            // Earlier messages had their turn already. The window runs in time order, so the loop
            // goes on after a match and only looks at indexes below the best one so far.
            if (j <= i || (partner >= 0 && j >= partner) || hidden.contains(messages[j].id))
                continue;
            if (likelyPair(messages[i], facts[size_t(i)], messages[j], facts[size_t(j)]))
                partner = j;
        }
        // Hides one of the two, which may be the current message; its partner can then still pair
        // in its own turn. With 1280x720 at 10000 ms and 1920x1080 at 12500 ms, the second is
        // hidden.
        if (partner >= 0)
            hidden.insert(higherQuality(messages[i], facts[size_t(i)], messages[partner], facts[size_t(partner)]).id);
    }
    if (hidden.isEmpty())
        return messages;

    QList<NuvraChatMessage> kept;
    kept.reserve(messages.size());
    for (const NuvraChatMessage &message : messages) {
        if (!hidden.contains(message.id))
            kept.append(message);
    }
    return kept;
}

} // namespace nuvra_chat::detail
