#pragma once

#include <QString>
#include <QStringList>
#include <ostream>

// Lets failing expectations show Qt strings as text instead of raw bytes (found by argument-dependent lookup, so it
// lives in the global namespace with the Qt types).
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '[';
    for (qsizetype i = 0; i < list.size(); ++i) *os << (i ? ", \"" : "\"") << list[i].toStdString() << '"';
    *os << ']';
}
