// What reaches the browser sign-in's listener on 127.0.0.1 from any local program: any bytes end in one of the
// verdicts, the sign-in completes only for a request that carries its state, and only a request that names the
// one-time start address is answered as one; never a crash.
#include <cstddef>
#include <cstdint>

#include <QUrl>

#include "platform/identity/redirect_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray head(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto request = vantorelle::RedirectRequest::judge(head, "S-1", "T-1");
    using Verdict = vantorelle::RedirectRequest::Verdict;
    if (request.verdict == Verdict::start) {
        // The address is compared as the browser means it, so an escaped letter of it (%54 for T) names it too:
        // the target, read as a URL, must have the start address as its path.
        const QList<QByteArray> parts = head.left(head.indexOf("\r\n")).split(' ');
        const QUrl target(QString::fromLatin1(parts.value(1)), QUrl::StrictMode);
        if (parts.value(0) != "GET" || target.path(QUrl::FullyEncoded) != QStringLiteral("/start/T-1"))
            __builtin_trap();
    }
    if (request.verdict == Verdict::completed) {
        if (!head.contains("state=")) __builtin_trap();
        if (request.result.kind == vantorelle::RedirectResult::Kind::code && request.result.code.isEmpty())
            __builtin_trap();
    }
    if (request.verdict != Verdict::drop && size > 64 * 1024) __builtin_trap();
    return 0;
}
