#pragma once

// Scoring one practice take: the words a listener heard are aligned with the sentence the user read, and the take
// scores the share of the sentence's words that were understood, with one tip.
//
//     const Grading::Result r = Grading::grade(u"The birch canoe slid on the smooth planks."_s, transcript);
//     show(r.score);                                     // 0 to 100
//     for (const Grading::HeardWord& w : r.heard) ...    // the transcript's words as written, each matched or not
//     show(r.tip);
//
// Words are split at white space and compared in a lower-case form that keeps only letters and digits ("man's" and
// "Mans" are one word), by canonical equivalence (a decomposed "é" equals a precomposed one). Any text, even one
// that came from invalid UTF-8, grades without failing. Pure functions: any thread, at the same time.

#include <QString>
#include <QStringList>
#include <QUuid>
#include <vector>

namespace vantorelle::Grading {

struct HeardWord {
    QUuid id;  // new and random for every word of every grading: the screens' row identity
    QString text;
    bool matched = false;
};

struct Result {
    int score = 0;  // 0 to 100
    std::vector<HeardWord> heard;
    QString tip;
};

// The sentence first, then the transcript.
Result grade(const QString& prompt, const QString& heard);

// The text's words: the runs between white-space characters, punctuation kept.
QStringList words(const QString& text);

// One word's comparison form: lower-cased (full mapping), letters and digits only. May be empty.
QString normalize(const QString& word);

// One HeardWord per word, with a fresh id and the matched mark of the same position.
std::vector<HeardWord> heardWords(const QStringList& words, const std::vector<bool>& matched);

}  // namespace vantorelle::Grading
