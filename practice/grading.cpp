/*
 * Scores a take by cutting both texts into words, reducing each word to a comparison key and
 * aligning the two key lists by edit distance. In grade, the key lists, the match marks and the
 * normalized words for the tip run parallel to the word lists, so one index always means the same
 * word. That lets marks found on keys be applied to the words as written. Between calls only ICU's
 * per-thread break iterators survive.
 */
#include "practice/grading.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>
#include <cmath>
#include <memory>

namespace vantorelle::Grading {
namespace {

// A view of the QString's UTF-16 without a copy; ICU reads unpaired surrogates as code points of their own.
icu::UnicodeString view(const QString& s) {
    // The result borrows the QString's buffer, so the QString must outlive it unchanged. ICU
    // copies such an alias before writing to it, which keeps the source intact. ICU lengths are
    // int32_t, hence the clamp.
    return icu::UnicodeString(false, reinterpret_cast<const char16_t*>(s.utf16()),
                              static_cast<int32_t>(std::min<qsizetype>(s.size(), INT32_MAX)));
}

QString toQString(const icu::UnicodeString& s) {
    return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

// Calls `each(start, end)` for every user-perceived character (extended grapheme cluster) of `text`. Break iterators
// are costly to make and not shareable between threads, so each thread keeps one.
template <class F>
void forEachCharacter(const icu::UnicodeString& text, F&& each) {
    // A static inside a template exists once per instantiation, so the lambdas in words and
    // normalize each get their own iterator on a thread. A failed creation is remembered as null,
    // and that thread then stays with code points.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(it) : nullptr;
    }();
    if (!iterator) {  // without ICU's break data, code points stand in for characters
        for (int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1)) each(at, text.moveIndex32(at, 1));
        return;
    }
    // The iterator refers to the text instead of copying it, so every call must set its own text
    // before first(). Empty text ends at once, without a callback.
    iterator->setText(text);
    for (int32_t start = iterator->first(), end = iterator->next(); end != icu::BreakIterator::DONE;
         start = end, end = iterator->next())
        each(start, end);
}

bool isWhiteSpace(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

bool isLetterOrDigit(UChar32 c) {
    // Numeric type takes in more than the decimal digits: "½" passes too.
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Normalized words compare by canonical equivalence: equal NFC forms.
QString comparisonKey(const QString& normalized) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return normalized;
    const icu::UnicodeString composed = nfc->normalize(view(normalized), status);
    return U_SUCCESS(status) ? toQString(composed) : normalized;
}

const QString kExcellent = QStringLiteral(u"Excellent \u2014 every word was recognized on the first pass.");
const QString kRanTogether =
    QStringLiteral(u"Words ran together \u2014 short pauses between phrases help the listener.");

QString unclearTip(const QString& normalized) {
    return QStringLiteral(u"\u201C") + normalized +
           QStringLiteral(
               u"\u201D was unclear \u2014 slow down on that word and keep the device head sealed against "
               u"your neck.");
}

}  // namespace

QStringList words(const QString& text) {
    QStringList out;
    const icu::UnicodeString u = view(text);
    int32_t wordStart = 0;
    forEachCharacter(u, [&](int32_t start, int32_t end) {
        // The first code point decides for the whole cluster, so CR LF is one separator. In
        // "a\r\nb" the cluster 1 to 3 closes "a" and moves wordStart to 3, and the tail after the
        // loop gives "b". Offsets are UTF-16 units in both strings, so they can index the QString
        // directly.
        if (!isWhiteSpace(u.char32At(start))) return;
        if (start > wordStart) out.append(text.mid(wordStart, start - wordStart));
        wordStart = end;
    });
    if (u.length() > wordStart) out.append(text.mid(wordStart, u.length() - wordStart));
    return out;
}

QString normalize(const QString& word) {
    icu::UnicodeString lower(view(word));  // a copy: toLower works in place
    // The root locale keeps the result independent of the system language; Turkish rules would
    // lower "I" to a dotless letter.
    lower.toLower(icu::Locale::getRoot());
    QString out;
    forEachCharacter(lower, [&](int32_t start, int32_t end) {
        // A kept letter brings its combining marks along, since the whole cluster is appended.
        if (isLetterOrDigit(lower.char32At(start)))
            out.append(reinterpret_cast<const QChar*>(lower.getBuffer() + start), end - start);
    });
    return out;
}

std::vector<HeardWord> heardWords(const QStringList& words, const std::vector<bool>& matched) {
    std::vector<HeardWord> out;
    out.reserve(static_cast<size_t>(words.size()));
    for (qsizetype i = 0; i < words.size(); ++i) {
        const auto at = static_cast<size_t>(i);
        // Positions beyond the end of the marks count as not matched.
        out.push_back({QUuid::createUuid(), words[i], at < matched.size() && matched[at]});
    }
    return out;
}

Result grade(const QString& prompt, const QString& heard) {
    const QStringList promptWords = words(prompt), heardList = words(heard);
    QStringList shown, p, h;  // shown: the sentence's normalized words, for the tip
    for (const QString& w : promptWords) {
        shown.append(normalize(w));
        p.append(comparisonKey(shown.back()));
    }
    // A word of punctuation alone keeps its place with an empty key; dropping it would shift the
    // marks against heardList.
    for (const QString& w : heardList) h.append(comparisonKey(normalize(w)));
    const auto n = static_cast<size_t>(p.size()), m = static_cast<size_t>(h.size());

    // Word-level edit distance: insertion, deletion and substitution cost 1.
    std::vector<bool> promptMatched(n, false), heardMatched(m, false);
    if (n > 0 && m > 0) {
        const size_t width = m + 1;
        std::vector<int32_t> d((n + 1) * width);
        const auto at = [&](size_t i, size_t j) -> int32_t& { return d[i * width + j]; };
        // The edges are the cost of aligning with nothing: i prompt words unheard, or j extra
        // words heard.
        for (size_t i = 0; i <= n; ++i) at(i, 0) = static_cast<int32_t>(i);
        for (size_t j = 0; j <= m; ++j) at(0, j) = static_cast<int32_t>(j);
        for (size_t i = 1; i <= n; ++i)
            for (size_t j = 1; j <= m; ++j)
                at(i, j) = p[qsizetype(i - 1)] == h[qsizetype(j - 1)]
                               ? at(i - 1, j - 1)
                               : 1 + std::min({at(i - 1, j - 1), at(i - 1, j), at(i, j - 1)});
        // One path back; an equal pair is taken first whatever the table says, which decides the ties.
        for (size_t i = n, j = m; i >= 1 && j >= 1;) {
            // Prompt "the cat sat" heard as "the sat": "sat" pairs up, then "cat" against "the"
            // costs 1, which fits a skipped prompt word and not a substitution (1 + 1), so only i
            // steps back and "the" pairs up. Two of three prompt words match, for a score of 67.
            // Words left over when either index reaches 0 stay unmatched.
            if (p[qsizetype(i - 1)] == h[qsizetype(j - 1)]) {
                promptMatched[i - 1] = heardMatched[j - 1] = true;
                --i, --j;
            } else if (at(i, j) == at(i - 1, j - 1) + 1) {
                --i, --j;
            } else if (at(i, j) == at(i - 1, j) + 1) {
                --i;
            } else {
                --j;
            }
        }
    }

    Result result;
    if (n > 0) {
        const auto k = static_cast<double>(std::count(promptMatched.begin(), promptMatched.end(), true));
        // Divide first, then scale: 23 of 40 comes out just below 57.5 and rounds to 57.
        result.score = static_cast<int>(std::round(k / static_cast<double>(n) * 100.0));
    }
    result.heard = heardWords(heardList, heardMatched);
    if (result.score > 94) {
        result.tip = kExcellent;
    } else if (const auto missed = std::find(promptMatched.begin(), promptMatched.end(), false);
               missed != promptMatched.end()) {
        // The first missed word in sentence order is named, in its normalized form.
        result.tip = unclearTip(shown[missed - promptMatched.begin()]);
    } else {
        // Only a prompt without words gets here, as any other score of 94 or less implies a missed
        // word.
        result.tip = kRanTogether;
    }
    return result;
}

}  // namespace vantorelle::Grading
