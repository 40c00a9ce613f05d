#pragma once

#include <QString>
#include <QStringList>

#include <initializer_list>

namespace nuvra_chat {

// True for Unicode White_Space characters and U+FEFF (the byte-order mark,
// which QString::trimmed keeps).
bool isTrimmableSpace(QChar c);

// True for characters that show nothing of their own or change how the text
// around them reads: controls (C0, C1, DEL), format characters (bidi marks,
// embeddings, overrides and isolates, zero-width characters, the BOM, tag
// characters) and the line and paragraph separators.
bool isInvisibleOrControl(char32_t c);

// Trims Unicode White_Space plus U+FEFF from both ends.
QString trimWs(const QString &text);

// Trimmed, with every run of white space (as trimWs counts it) replaced by
// one blank: a text on one line.
QString collapseWs(const QString &text);

// True when the text is empty after trimWs.
bool isBlank(const QString &text);

// The first text that is non-empty after trimWs, trimmed; empty when none is.
QString firstNonEmptyString(std::initializer_list<QString> candidates);
QString firstNonEmptyString(const QStringList &candidates);

// Cuts a text to at most maxUnits UTF-16 units without splitting a surrogate pair.
QString truncateUtf16(const QString &text, qsizetype maxUnits);

} // namespace nuvra_chat
