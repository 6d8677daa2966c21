#pragma once

// The practice sentences and the picker that hands them out so that the user does not meet the same ones session
// after session. The picker remembers the last 24 sentences it gave in the setting "recentPracticePrompts" (oldest
// first) and draws only from the others while enough remain.
//
//     const QStringList three = PracticePrompts::pick(3);   // reads and writes the setting; main thread

#include <QStringList>
#include <cstddef>
#include <functional>

namespace vantorelle::PracticePrompts {

inline constexpr char kRecentKey[] = "recentPracticePrompts";
inline constexpr qsizetype kRecentLimit = 24;

// The 80 built-in sentences, in their published order.
const QStringList& sentences();

// A uniform draw from [0, bound), bound ≥ 1: the shuffle's only source of chance.
using RandomIndex = std::function<size_t(size_t bound)>;
// Draws from std::random_device.
RandomIndex systemRandom();

// `count` sentences in shuffled order (fewer only when asked for more than 80). They are drawn from the sentences
// not handed out recently, or from all 80 when too few of those remain; they are then added to the recent list.
// A stored value that is not an array of strings counts as an empty list.
QStringList pick(qsizetype count, const RandomIndex& random = systemRandom());

// The sentences of `in` that do not occur in `excluding` (canonically equivalent texts are the same), in order.
QStringList unused(const QStringList& in, const QStringList& excluding);

}  // namespace vantorelle::PracticePrompts
