#pragma once

// Errors in the product's own error domain, "Vantorelle": a number the screens may act on and a text they show as
// it is. The audio service raises 1 (no virtual-microphone output), 2 (no microphone) and 4 (the system output is the
// virtual microphone); other services add their own numbers.
//
//     try { audio.start(u"Vantorelle"_s, std::nullopt); }
//     catch (const ProductError& e) { if (e.code() == 1) ...; show(e.localizedDescription()); }

#include <QString>
#include <stdexcept>

namespace vantorelle {

class ProductError : public std::runtime_error {
public:
    static constexpr char kDomain[] = "Vantorelle";

    ProductError(int code, const QString& text) : std::runtime_error(text.toStdString()), code_(code), text_(text) {}

    const char* domain() const noexcept { return kDomain; }
    int code() const noexcept { return code_; }
    const QString& localizedDescription() const noexcept { return text_; }

private:
    int code_;
    QString text_;
};

}  // namespace vantorelle
