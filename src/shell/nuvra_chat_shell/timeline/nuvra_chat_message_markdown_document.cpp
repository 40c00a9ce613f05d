#include "nuvra_chat_message_markdown_document.h"

#include "core/nuvra_chat_strings.h"

#include <QAbstractTextDocumentLayout>
#include <QHash>
#include <QPainter>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextList>
#include <QTextTable>

#include <md4c.h>

#include <vector>

namespace nuvra_chat
{

namespace
{

const QStringList kMonospace = {QStringLiteral("monospace")};
const QChar kFirstStrongIsolate(0x2068);
const QChar kPopDirectionalIsolate(0x2069);
constexpr double kCodeScale = 0.92;
// Left padding and border of one quote level.
constexpr double kQuoteIndent = 10;
constexpr double kQuoteBorder = 2;

QString decodeEntity(const QString &entity)
{
    // md4c reports only entities it recognised; the numeric ones and the
    // common named ones are turned back into characters, any other stays as typed.
    static const QHash<QString, QString> named = {
        {QStringLiteral("amp"), QStringLiteral("&")},      {QStringLiteral("lt"), QStringLiteral("<")},
        {QStringLiteral("gt"), QStringLiteral(">")},       {QStringLiteral("quot"), QStringLiteral("\"")},
        {QStringLiteral("apos"), QStringLiteral("'")},     {QStringLiteral("nbsp"), QString(QChar(0x00A0))},
        {QStringLiteral("copy"), QString(QChar(0x00A9))},  {QStringLiteral("reg"), QString(QChar(0x00AE))},
        {QStringLiteral("trade"), QString(QChar(0x2122))}, {QStringLiteral("hellip"), QString(QChar(0x2026))},
        {QStringLiteral("mdash"), QString(QChar(0x2014))}, {QStringLiteral("ndash"), QString(QChar(0x2013))},
        {QStringLiteral("lsquo"), QString(QChar(0x2018))}, {QStringLiteral("rsquo"), QString(QChar(0x2019))},
        {QStringLiteral("ldquo"), QString(QChar(0x201C))}, {QStringLiteral("rdquo"), QString(QChar(0x201D))},
        {QStringLiteral("bull"), QString(QChar(0x2022))},  {QStringLiteral("middot"), QString(QChar(0x00B7))},
        {QStringLiteral("euro"), QString(QChar(0x20AC))},  {QStringLiteral("deg"), QString(QChar(0x00B0))},
        {QStringLiteral("times"), QString(QChar(0x00D7))}, {QStringLiteral("divide"), QString(QChar(0x00F7))},
        {QStringLiteral("laquo"), QString(QChar(0x00AB))}, {QStringLiteral("raquo"), QString(QChar(0x00BB))},
    };
    if (entity.size() < 3 || !entity.startsWith(QLatin1Char('&')) || !entity.endsWith(QLatin1Char(';')))
        return entity;
    const QString body = entity.mid(1, entity.size() - 2);
    if (body.startsWith(QLatin1Char('#'))) {
        bool ok = false;
        const bool hex = body.size() > 1 && (body.at(1) == QLatin1Char('x') || body.at(1) == QLatin1Char('X'));
        const uint code = hex ? body.mid(2).toUInt(&ok, 16) : body.mid(1).toUInt(&ok, 10);
        if (!ok)
            return entity;
        // Zero, surrogates and values beyond Unicode become the replacement character.
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return QString(QChar(0xFFFD));
        const char32_t c = code;
        return QString::fromUcs4(&c, 1);
    }
    return named.value(body, entity);
}

QString attributeText(const MD_ATTRIBUTE &attribute)
{
    QString text;
    for (int i = 0; attribute.substr_offsets[i] < attribute.size; ++i) {
        const MD_OFFSET start = attribute.substr_offsets[i];
        const MD_OFFSET end = attribute.substr_offsets[i + 1];
        const QString part = QString::fromUtf8(attribute.text + start, qsizetype(end - start));
        switch (attribute.substr_types[i]) {
        case MD_TEXT_ENTITY:
            text += decodeEntity(part);
            break;
        case MD_TEXT_NULLCHAR:
            text += QChar(0xFFFD);
            break;
        default:
            text += part;
        }
    }
    return text;
}

QTextCharFormat charFormatOf(const TextStyle &style)
{
    QTextCharFormat format;
    format.setFont(style.font, QTextCharFormat::FontPropertiesAll);
    format.setForeground(style.color);
    return format;
}

QString withoutWww(const QString &host)
{
    const QString lower = host.toLower();
    return lower.startsWith(QLatin1String("www.")) ? lower.mid(4) : lower;
}

// The text with every character that shows nothing of its own or turns the
// direction of what follows (U+202E, U+2066, U+200E, U+061C, controls)
// written as its percent-encoded UTF-8 bytes: such a character can neither
// hide nor reorder the part of an address after it.
QString withVisibleControls(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const char32_t c : text.toUcs4()) {
        const QString character = QString::fromUcs4(&c, 1);
        shown += isInvisibleOrControl(c) ? QString::fromLatin1(character.toUtf8().toPercentEncoding()) : character;
    }
    return shown;
}

// Whether the text holds a character that sets the direction of what
// follows it up to a closing one: embeddings, overrides and isolates.
bool holdsDirectionalFormatting(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
    });
}

// Whether the letters of a host name come from more than one script
// ("аpple.com" with a Cyrillic "а" among Latin letters).
bool mixesScripts(const QString &host)
{
    std::optional<QChar::Script> seen;
    for (const char32_t c : host.toUcs4()) {
        const QChar::Script script = QChar::script(c);
        if (script == QChar::Script_Common || script == QChar::Script_Inherited || script == QChar::Script_Unknown)
            continue;
        if (seen && *seen != script)
            return true;
        seen = script;
    }
    return false;
}

// A host as a note or tip shows it: in Unicode while its letters are of one
// script, else in its ASCII (punycode) form, which cannot pass for another
// host.
QString shownHost(const QString &host)
{
    const QByteArray ace = QUrl::toAce(host);
    if (ace.isEmpty())
        return withVisibleControls(host);
    const QString unicode = QUrl::fromAce(ace, QUrl::IgnoreIDNWhitelist);
    return withVisibleControls(mixesScripts(unicode) ? QString::fromLatin1(ace) : unicode);
}

bool isMailOrPhone(const QUrl &target)
{
    const QString scheme = target.scheme().toLower();
    return scheme == QLatin1String("mailto") || scheme == QLatin1String("tel");
}

// The mailbox or number of a mailto or tel target as a note or tip shows
// it; a mailbox's domain as shownHost shows a host.
QString shownPath(const QUrl &target)
{
    const QString path = target.path(QUrl::FullyDecoded);
    const qsizetype at = path.lastIndexOf(QLatin1Char('@'));
    if (target.scheme().compare(QLatin1String("mailto"), Qt::CaseInsensitive) != 0 || at < 0)
        return withVisibleControls(path);
    return withVisibleControls(path.left(at + 1)) + shownHost(path.mid(at + 1));
}

// The words of a link's text that may be addresses: split at white space,
// without surrounding punctuation and without invisible characters, which
// could otherwise hide an address from the checks below.
QStringList labelWords(const QString &label)
{
    static const QString opening = QStringLiteral("([{<\"'\u00AB\u201C\u2018");
    static const QString closing = QStringLiteral(")]}>\"'\u00BB\u201D\u2019.,;:!?");
    QStringList words;
    QString word;
    const auto finish = [&] {
        qsizetype start = 0;
        qsizetype end = word.size();
        while (start < end && opening.contains(word.at(start)))
            ++start;
        while (end > start && closing.contains(word.at(end - 1)))
            --end;
        if (end > start)
            words.append(word.mid(start, end - start));
        word.clear();
    };
    for (const char32_t c : label.toUcs4()) {
        if (c <= 0xFFFF && isTrimmableSpace(QChar(char16_t(c))))
            finish();
        else if (!isInvisibleOrControl(c))
            word += QString::fromUcs4(&c, 1);
    }
    finish();
    return words;
}

// A word that names a web host other than the target's ("bank.example",
// "https://bank.example/login", "a@bank.example" against "evil.example").
bool namesAnotherHost(const QString &word, const QUrl &target)
{
    const QUrl named = QUrl::fromUserInput(word);
    const QString host = named.host();
    if (!named.isValid() || !host.contains(QLatin1Char('.')))
        return false;
    // Without a scheme only a name that ends like a domain counts: "2.0" or
    // "e.g" in a sentence names no place.
    const QString last = host.section(QLatin1Char('.'), -1);
    const bool endsLikeDomain =
        last.size() >= 2 && std::any_of(last.cbegin(), last.cend(), [](QChar c) { return !c.isDigit(); });
    if (!endsLikeDomain && !word.contains(QLatin1String("://")))
        return false;
    return withoutWww(QString::fromLatin1(QUrl::toAce(host))) !=
           withoutWww(QString::fromLatin1(QUrl::toAce(target.host())));
}

// A word that names another mailbox or number than a mailto or tel target
// writes to or dials, or a web address.
bool namesAnotherMailbox(const QString &word, const QUrl &target)
{
    const QString path = target.path(QUrl::FullyDecoded);
    if (word.compare(path, Qt::CaseInsensitive) == 0 || word.compare(target.toString(), Qt::CaseInsensitive) == 0)
        return false;
    return word.contains(QLatin1Char('@')) || word.contains(QLatin1String("://")) ||
           word.startsWith(QLatin1String("www."), Qt::CaseInsensitive);
}

QString phoneDigits(const QString &text)
{
    QString digits;
    for (const QChar c : text) {
        if (c.isDigit() || c == QLatin1Char('+'))
            digits += c;
    }
    return digits;
}

// Whether the text holds a phone number (written with blanks, dashes or
// brackets too) other than the one a tel target dials.
bool namesAnotherNumber(const QString &text, const QUrl &target)
{
    static const QRegularExpression number(QStringLiteral("\\+?[0-9(][0-9 ()-]{3,}[0-9]"));
    const QString dialled = phoneDigits(target.path(QUrl::FullyDecoded));
    for (auto match = number.globalMatch(text); match.hasNext();) {
        const QString digits = phoneDigits(match.next().captured());
        if (digits.size() >= 5 && digits != dialled)
            return true;
    }
    return false;
}

} // namespace

std::optional<QString> linkTargetNote(const QString &label, const QUrl &target)
{
    const QStringList words = labelWords(label);
    const auto anyWord = [&words, &target](bool (*names)(const QString &, const QUrl &)) {
        return std::any_of(words.cbegin(), words.cend(), [&](const QString &word) { return names(word, target); });
    };
    if (!isMailOrPhone(target))
        return anyWord(namesAnotherHost) ? std::optional(shownHost(target.host())) : std::nullopt;
    const bool dials = target.scheme().compare(QLatin1String("tel"), Qt::CaseInsensitive) == 0;
    if ((dials && namesAnotherNumber(label, target)) || anyWord(namesAnotherMailbox))
        return shownPath(target);
    return std::nullopt;
}

namespace
{

// Turns md4c's stream of blocks, spans and texts into a QTextDocument.
class DocumentBuilder
{
public:
    DocumentBuilder(QTextDocument *document, const MessageMarkdownStyle &style, const ChatMentionResolver &resolver)
        : m_cursor(document), m_style(style), m_resolver(resolver)
    {
        m_formats.push_back(charFormatOf(style.body));
    }

    int enterBlock(MD_BLOCKTYPE type, void *detail);
    int leaveBlock(MD_BLOCKTYPE type, void *detail);
    int enterSpan(MD_SPANTYPE type, void *detail);
    int leaveSpan(MD_SPANTYPE type, void *detail);
    int text(MD_TEXTTYPE type, const QString &text);
    void finish() { flush(); }
    // Puts each link's text, and the note after it, in an isolate of its
    // own: needed once the text holds embeddings, overrides or isolates,
    // which would otherwise reorder a link from outside it.
    void setIsolateLinks(bool isolate) { m_isolateLinks = isolate; }
    // The text as typed, one paragraph whose lines break where the text's do.
    void plainText(const QString &text)
    {
        startBlock(BlockKind::Paragraph);
        m_pending = text;
        m_pending.replace(QLatin1Char('\n'), QChar::LineSeparator);
        flush();
    }

private:
    struct ListLevel {
        QTextListFormat format;
        QTextList *list = nullptr;
        bool tight = true;
    };
    enum class BlockKind { Paragraph, Heading, Code, Rule, ListItem };

    void startBlock(BlockKind kind, int headingLevel = 0);
    void flush();
    void insertWithMentions(const QString &text, const QTextCharFormat &format);
    void pushFormat(const std::function<void(QTextCharFormat &)> &change);
    void popFormat();

    QTextCursor m_cursor;
    const MessageMarkdownStyle &m_style;
    const ChatMentionResolver &m_resolver;
    std::vector<QTextCharFormat> m_formats;
    std::vector<ListLevel> m_lists;
    QString m_pending;
    bool m_pendingIsCode = false;
    bool m_firstBlock = true;
    // The current block was made by a list item and holds nothing yet: a
    // loose item's first paragraph goes into it instead of a new block.
    bool m_freshItem = false;
    bool m_reuseBlock = false;
    int m_quoteDepth = 0;
    int m_codeSpans = 0;
    // The link being built and the text shown for it.
    std::optional<QUrl> m_linkTarget;
    QString m_linkLabel;
    // Links open inside one another: an address in a link's text is made a
    // link of its own by the parser ("[Login at https://a.example](...)").
    int m_linkDepth = 0;
    bool m_inCodeBlock = false;
    bool m_isolateLinks = false;
    std::optional<QTextBlockFormat::MarkerType> m_taskMarker;
    QTextTable *m_table = nullptr;
    int m_tableRow = -1;
    int m_tableColumn = -1;
    bool m_headerCell = false;
};

void DocumentBuilder::pushFormat(const std::function<void(QTextCharFormat &)> &change)
{
    flush();
    QTextCharFormat format = m_formats.back();
    change(format);
    m_formats.push_back(format);
}

void DocumentBuilder::popFormat()
{
    flush();
    if (m_formats.size() > 1)
        m_formats.pop_back();
}

void DocumentBuilder::startBlock(BlockKind kind, int headingLevel)
{
    flush();
    if (m_table)
        return;
    if (kind == BlockKind::Paragraph && m_freshItem) {
        m_freshItem = false;
        return;
    }
    // A new block would copy the current block's look; it starts from a clean one.
    if (!m_firstBlock && !m_reuseBlock)
        m_cursor.insertBlock(QTextBlockFormat(), m_formats.front());
    const bool first = m_firstBlock;
    m_firstBlock = false;
    m_reuseBlock = false;
    m_freshItem = kind == BlockKind::ListItem;

    TextStyle style = m_style.body;
    if (kind == BlockKind::Heading)
        style = headingLevel <= 2 ? m_style.largeHeading : m_style.heading;
    QTextBlockFormat block;
    if (!first) {
        const bool tightItem = kind == BlockKind::ListItem && !m_lists.empty() && m_lists.back().tight;
        block.setTopMargin(tightItem ? 2 : m_style.blockSpacing);
    }
    // Lines are at least the style's line height; a taller glyph (an emoji)
    // still gets its room.
    block.setLineHeight(style.lineSpacing(), QTextBlockFormat::MinimumHeight);
    if (m_quoteDepth > 0) {
        block.setLeftMargin(kQuoteIndent * m_quoteDepth);
        block.setProperty(markdown_property::QuoteDepth, m_quoteDepth);
    }
    if (kind == BlockKind::Code)
        block.setBackground(m_style.codeBackground);
    if (kind == BlockKind::Rule)
        block.setProperty(markdown_property::Rule, true);
    if (kind == BlockKind::ListItem && m_taskMarker)
        block.setMarker(*m_taskMarker);
    m_cursor.setBlockFormat(block);

    if (kind == BlockKind::ListItem && !m_lists.empty()) {
        ListLevel &level = m_lists.back();
        if (!level.list)
            level.list = m_cursor.createList(level.format);
        else
            level.list->add(m_cursor.block());
    }

    QTextCharFormat format = m_formats.front();
    if (m_quoteDepth > 0)
        format.setForeground(m_style.quoteColor);
    if (kind == BlockKind::Heading) {
        format = charFormatOf(style);
        format.setForeground(m_style.heading.color);
    }
    if (kind == BlockKind::Code) {
        format.setFontFamilies(kMonospace);
        format.setFontFixedPitch(true);
        QFont font = format.font();
        font.setPixelSize(qMax(1, qRound(fontSizeOf(m_style.body) * kCodeScale)));
        format.setFont(font, QTextCharFormat::FontPropertiesSpecifiedOnly);
    }
    // Spans opened inside this block start from the block's own look.
    m_formats.resize(1);
    m_formats.push_back(format);
    m_cursor.setBlockCharFormat(format);
}

int DocumentBuilder::enterBlock(MD_BLOCKTYPE type, void *detail)
{
    switch (type) {
    case MD_BLOCK_QUOTE:
        flush();
        ++m_quoteDepth;
        break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL: {
        flush();
        ListLevel level;
        level.format.setIndent(int(m_lists.size()) + 1);
        if (type == MD_BLOCK_UL) {
            const auto *ul = static_cast<MD_BLOCK_UL_DETAIL *>(detail);
            level.tight = ul->is_tight != 0;
            const QTextListFormat::Style styles[] = {QTextListFormat::ListDisc, QTextListFormat::ListCircle,
                                                     QTextListFormat::ListSquare};
            level.format.setStyle(styles[m_lists.size() % 3]);
        } else {
            const auto *ol = static_cast<MD_BLOCK_OL_DETAIL *>(detail);
            level.tight = ol->is_tight != 0;
            level.format.setStyle(QTextListFormat::ListDecimal);
            level.format.setNumberSuffix(ol->mark_delimiter == ')' ? QStringLiteral(")") : QStringLiteral("."));
        }
        m_lists.push_back(level);
        break;
    }
    case MD_BLOCK_LI: {
        const auto *li = static_cast<MD_BLOCK_LI_DETAIL *>(detail);
        m_taskMarker.reset();
        if (li->is_task) {
            m_taskMarker = (li->task_mark == 'x' || li->task_mark == 'X') ? QTextBlockFormat::MarkerType::Checked
                                                                          : QTextBlockFormat::MarkerType::Unchecked;
        }
        startBlock(BlockKind::ListItem);
        m_taskMarker.reset();
        break;
    }
    case MD_BLOCK_HR:
        startBlock(BlockKind::Rule);
        break;
    case MD_BLOCK_H:
        startBlock(BlockKind::Heading, int(static_cast<MD_BLOCK_H_DETAIL *>(detail)->level));
        break;
    case MD_BLOCK_CODE:
        startBlock(BlockKind::Code);
        m_inCodeBlock = true;
        break;
    case MD_BLOCK_P:
        startBlock(BlockKind::Paragraph);
        break;
    case MD_BLOCK_TABLE: {
        flush();
        const auto *table = static_cast<MD_BLOCK_TABLE_DETAIL *>(detail);
        if (!m_firstBlock && !m_reuseBlock)
            m_cursor.insertBlock(QTextBlockFormat(), m_formats.front());
        m_firstBlock = false;
        m_reuseBlock = false;
        m_freshItem = false;
        QTextTableFormat format;
        format.setBorder(0.7);
        format.setBorderBrush(m_style.ruleColor);
        format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        format.setBorderCollapse(true);
        format.setCellPadding(4);
        format.setCellSpacing(0);
        format.setTopMargin(m_style.blockSpacing);
        const int rows = int(table->head_row_count + table->body_row_count);
        m_table = m_cursor.insertTable(qMax(1, rows), qMax(1, int(table->col_count)), format);
        m_tableRow = -1;
        break;
    }
    case MD_BLOCK_TR:
        ++m_tableRow;
        m_tableColumn = -1;
        break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD: {
        flush();
        ++m_tableColumn;
        if (!m_table || m_tableRow >= m_table->rows() || m_tableColumn >= m_table->columns())
            break;
        m_cursor = m_table->cellAt(m_tableRow, m_tableColumn).firstCursorPosition();
        QTextBlockFormat block;
        const MD_ALIGN align = static_cast<MD_BLOCK_TD_DETAIL *>(detail)->align;
        block.setAlignment(align == MD_ALIGN_CENTER  ? Qt::AlignHCenter
                           : align == MD_ALIGN_RIGHT ? Qt::AlignRight
                                                     : Qt::AlignLeft);
        m_cursor.setBlockFormat(block);
        m_headerCell = type == MD_BLOCK_TH;
        QTextCharFormat format = m_formats.front();
        if (m_headerCell) {
            format.setFontWeight(QFont::DemiBold);
            format.setForeground(m_style.strongColor);
        }
        m_formats.resize(1);
        m_formats.push_back(format);
        break;
    }
    default:
        break;
    }
    return 0;
}

int DocumentBuilder::leaveBlock(MD_BLOCKTYPE type, void *)
{
    flush();
    switch (type) {
    case MD_BLOCK_QUOTE:
        --m_quoteDepth;
        break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
        if (!m_lists.empty())
            m_lists.pop_back();
        break;
    case MD_BLOCK_LI:
        m_freshItem = false;
        break;
    case MD_BLOCK_CODE:
        m_inCodeBlock = false;
        break;
    case MD_BLOCK_TABLE:
        // Qt keeps an empty block after a table; the next block reuses it.
        m_table = nullptr;
        m_cursor.movePosition(QTextCursor::End);
        m_reuseBlock = true;
        break;
    default:
        break;
    }
    return 0;
}

int DocumentBuilder::enterSpan(MD_SPANTYPE type, void *detail)
{
    switch (type) {
    case MD_SPAN_EM:
        pushFormat([](QTextCharFormat &f) { f.setFontItalic(true); });
        break;
    case MD_SPAN_STRONG:
        pushFormat([this](QTextCharFormat &f) {
            f.setFontWeight(QFont::DemiBold);
            f.setForeground(m_style.strongColor);
        });
        break;
    case MD_SPAN_DEL:
        pushFormat([](QTextCharFormat &f) { f.setFontStrikeOut(true); });
        break;
    case MD_SPAN_CODE:
        ++m_codeSpans;
        pushFormat([this](QTextCharFormat &f) {
            f.setFontFamilies(kMonospace);
            f.setFontFixedPitch(true);
            QFont font = f.font();
            font.setPixelSize(qMax(1, qRound(fontSizeOf(m_style.body) * kCodeScale)));
            f.setFont(font, QTextCharFormat::FontPropertiesSpecifiedOnly);
            f.setBackground(m_style.codeBackground);
        });
        break;
    case MD_SPAN_A: {
        // A link inside a link is text of the outer one: the outer link
        // opens where it says, and its whole text is checked for addresses.
        if (m_linkDepth++ > 0) {
            pushFormat([](QTextCharFormat &) {});
            break;
        }
        const auto target = messageLinkTarget(attributeText(static_cast<MD_SPAN_A_DETAIL *>(detail)->href));
        m_linkTarget = target;
        m_linkLabel.clear();
        if (target && m_isolateLinks)
            m_pending += kFirstStrongIsolate;
        pushFormat([this, &target](QTextCharFormat &f) {
            // A target that may not be a link keeps the text plain.
            if (!target)
                return;
            f.setAnchor(true);
            f.setAnchorHref(target->toString(QUrl::FullyEncoded));
            f.setForeground(m_style.linkColor);
            f.setFontUnderline(false);
        });
        break;
    }
    default:
        // Images show their description only; nothing is fetched.
        pushFormat([](QTextCharFormat &) {});
        break;
    }
    return 0;
}

int DocumentBuilder::leaveSpan(MD_SPANTYPE type, void *)
{
    if (type == MD_SPAN_CODE)
        --m_codeSpans;
    popFormat();
    if (type == MD_SPAN_A && --m_linkDepth > 0)
        return 0;
    if (type == MD_SPAN_A && m_linkTarget) {
        if (m_isolateLinks)
            m_pending += kPopDirectionalIsolate;
        // A label that is itself an address of another place says where the
        // link really goes, in the text around it.
        if (const auto note = linkTargetNote(m_linkLabel, *m_linkTarget)) {
            m_pendingIsCode = false;
            m_pending += m_isolateLinks ? QStringLiteral(" (") + kFirstStrongIsolate + *note + kPopDirectionalIsolate +
                                              QLatin1Char(')')
                                        : QStringLiteral(" (") + *note + QLatin1Char(')');
        }
        m_linkTarget.reset();
    }
    return 0;
}

int DocumentBuilder::text(MD_TEXTTYPE type, const QString &text)
{
    if (m_firstBlock)
        startBlock(BlockKind::Paragraph);
    m_freshItem = false;
    const bool code = type == MD_TEXT_CODE || m_codeSpans > 0 || m_inCodeBlock;
    if (code != m_pendingIsCode)
        flush();
    if (m_linkTarget)
        m_linkLabel += text;
    m_pendingIsCode = code;
    QString shown;
    switch (type) {
    case MD_TEXT_BR:
    case MD_TEXT_SOFTBR:
        // Line breaks in a chat message are meant: soft ones stay breaks too.
        m_pending += QChar::LineSeparator;
        return 0;
    case MD_TEXT_NULLCHAR:
        shown = QChar(0xFFFD);
        break;
    case MD_TEXT_ENTITY:
        shown = decodeEntity(text);
        break;
    case MD_TEXT_CODE:
        shown = text;
        if (m_inCodeBlock)
            shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
        break;
    default:
        shown = text;
    }
    // A link's text is shown as its hover tip shows the address: a
    // direction or invisible character in it ("https://x.example/" U+202E
    // "gpj.exe" reading as ".../exe.jpg") shows as its bytes instead.
    m_pending += m_linkTarget ? withVisibleControls(shown) : shown;
    return 0;
}

void DocumentBuilder::flush()
{
    if (m_pending.isEmpty())
        return;
    QString text = std::exchange(m_pending, QString());
    if (m_inCodeBlock && text.endsWith(QChar::LineSeparator))
        text.chop(1);
    if (m_pendingIsCode)
        m_cursor.insertText(text, m_formats.back());
    else
        insertWithMentions(text, m_formats.back());
}

void DocumentBuilder::insertWithMentions(const QString &text, const QTextCharFormat &format)
{
    // Mentions are found in each run of text between marks, so one split by
    // the parser is still seen whole.
    qsizetype cursor = 0;
    QRegularExpressionMatchIterator matches = chatMentionPattern().globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (match.capturedStart() > cursor)
            m_cursor.insertText(text.mid(cursor, match.capturedStart() - cursor), format);
        QString shown = match.captured(0);
        if (m_resolver) {
            if (const auto name = m_resolver(match.captured(1)); name && !trimWs(*name).isEmpty())
                shown = QLatin1Char('@') + trimWs(*name);
        }
        QTextCharFormat mention = format;
        mention.setForeground(m_style.mentionColor);
        mention.setFontWeight(QFont::DemiBold);
        m_cursor.insertText(shown, mention);
        cursor = match.capturedEnd();
    }
    if (cursor < text.size())
        m_cursor.insertText(text.mid(cursor), format);
}

template <typename Detail> DocumentBuilder *builderOf(Detail *userdata)
{
    return static_cast<DocumentBuilder *>(userdata);
}

} // namespace

MessageMarkdownStyle MessageMarkdownStyle::forTheme(const TimelineTheme &theme, const TextStyle &base)
{
    MessageMarkdownStyle style;
    style.body = withLineHeight(base, 1.42);
    style.heading = withLineHeight(style.body.withColor(theme.onSurface).withWeight(QFont::DemiBold), 1.25);
    style.largeHeading = withLineHeight(theme.bodyLarge.withColor(theme.onSurface).withWeight(QFont::DemiBold), 1.25);
    style.strongColor = theme.onSurface;
    style.linkColor = theme.primary;
    style.mentionColor = theme.primary;
    style.codeBackground = withOpacity(theme.surfaceContainerHighest, 0.74);
    style.quoteColor = withOpacity(theme.onSurface, 0.68);
    style.ruleColor = theme.outlineVariant;
    return style;
}

namespace
{

std::unique_ptr<QTextDocument> emptyMessageDocument(const MessageMarkdownStyle &style)
{
    auto document = std::make_unique<QTextDocument>();
    document->setDocumentMargin(0);
    document->setDefaultFont(style.body.font);
    document->setUndoRedoEnabled(false);
    QTextOption option = document->defaultTextOption();
    // Long addresses and words wrap anywhere rather than widen the bubble.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    document->setDefaultTextOption(option);
    QTextFrameFormat frame = document->rootFrame()->frameFormat();
    frame.setProperty(markdown_property::DecorationColor, style.ruleColor);
    document->rootFrame()->setFrameFormat(frame);
    return document;
}

} // namespace

std::unique_ptr<QTextDocument> buildMessageMarkdownDocument(const QString &text, const MessageMarkdownStyle &style,
                                                            const ChatMentionResolver &resolver)
{
    // A message comes from anyone: past a length no chat message needs marks
    // for, it is shown as typed, so that no text can make its layout costly.
    const QString trimmed = trimWs(text);
    if (trimmed.size() > kMaxMarkdownMessageLength) {
        auto document = emptyMessageDocument(style);
        DocumentBuilder builder(document.get(), style, resolver);
        builder.plainText(trimmed);
        return document;
    }
    return buildMarkdownDocument(normalizeChatMessageMarkdown(trimmed), style, resolver);
}

std::unique_ptr<QTextDocument> buildMarkdownDocument(const QString &text, const MessageMarkdownStyle &style,
                                                     const ChatMentionResolver &resolver)
{
    auto document = emptyMessageDocument(style);
    const QString markdown = trimWs(text);
    if (markdown.isEmpty())
        return document;
    const QByteArray utf8 = markdown.toUtf8();
    DocumentBuilder builder(document.get(), style, resolver);
    builder.setIsolateLinks(holdsDirectionalFormatting(markdown));
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_DIALECT_GITHUB | MD_FLAG_NOHTML;
    parser.enter_block = [](MD_BLOCKTYPE type, void *detail, void *user) {
        return builderOf(user)->enterBlock(type, detail);
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void *detail, void *user) {
        return builderOf(user)->leaveBlock(type, detail);
    };
    parser.enter_span = [](MD_SPANTYPE type, void *detail, void *user) {
        return builderOf(user)->enterSpan(type, detail);
    };
    parser.leave_span = [](MD_SPANTYPE type, void *detail, void *user) {
        return builderOf(user)->leaveSpan(type, detail);
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR *chars, MD_SIZE size, void *user) {
        return builderOf(user)->text(type, QString::fromUtf8(chars, qsizetype(size)));
    };
    md_parse(utf8.constData(), MD_SIZE(utf8.size()), &parser, &builder);
    builder.finish();
    return document;
}

std::optional<QUrl> messageLinkTarget(const QString &href)
{
    QString target = trimWs(href);
    if (target.isEmpty())
        return std::nullopt;
    if (target.startsWith(QLatin1String("www."), Qt::CaseInsensitive))
        target.prepend(QStringLiteral("https://"));
    const QUrl url(target, QUrl::TolerantMode);
    if (!url.isValid())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if ((scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty())
        return url;
    if ((scheme == QLatin1String("mailto") || scheme == QLatin1String("tel")) && !url.path().isEmpty())
        return url;
    return std::nullopt;
}

QString linkTargetTip(const QUrl &target)
{
    if (isMailOrPhone(target))
        return shownPath(target);
    const QString host = shownHost(target.host());
    QString authority = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    if (target.port() >= 0)
        authority += QLatin1Char(':') + QString::number(target.port());
    constexpr qsizetype kMaxShown = 160;
    QString whole =
        withVisibleControls(target.scheme().toLower() + QStringLiteral("://") + authority +
                            target.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveScheme | QUrl::RemoveAuthority));
    if (whole.size() > kMaxShown)
        whole = whole.left(kMaxShown / 2 - 1) + QChar(0x2026) + whole.right(kMaxShown / 2);
    return host + QLatin1Char('\n') + whole;
}

void paintMarkdownDecorations(QPainter &painter, const QTextDocument &document)
{
    const QColor color =
        qvariant_cast<QColor>(document.rootFrame()->frameFormat().property(markdown_property::DecorationColor));
    QAbstractTextDocumentLayout *layout = document.documentLayout();
    const double width = document.textWidth() > 0 ? document.textWidth() : document.idealWidth();
    painter.save();
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextBlockFormat format = block.blockFormat();
        const QRectF box = layout->blockBoundingRect(block);
        if (format.property(markdown_property::Rule).toBool()) {
            painter.setPen(QPen(color, 0.7));
            const double y = box.center().y();
            painter.drawLine(QPointF(0, y), QPointF(width, y));
        }
        const int depth = format.property(markdown_property::QuoteDepth).toInt();
        for (int level = 0; level < depth; ++level) {
            const double x = level * kQuoteIndent;
            painter.fillRect(QRectF(x, box.top(), kQuoteBorder, box.height()), color);
        }
    }
    painter.restore();
}

} // namespace nuvra_chat
