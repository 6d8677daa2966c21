#pragma once

// An error that names where it comes from the way the screens show it: a domain, a code and a sentence for the
// user, as in "[Vantorelle.SpeechRecognizer 1] No speech detected". Listeners and the services under them raise
// errors of this shape so that whoever reports them needs to know only this type.

#include <stdexcept>
#include <string>

namespace vantorelle {

class DomainError : public std::runtime_error {
public:
    DomainError(std::string domain, int code, const std::string& description)
        : std::runtime_error(description), domain_(std::move(domain)), code_(code) {}

    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }
    virtual std::string localizedDescription() const { return what(); }

private:
    std::string domain_;
    int code_;
};

}  // namespace vantorelle
