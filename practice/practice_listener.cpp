/*
 * Puts two speech graders behind one interface by forwarding calls to a grader held by value, and
 * flattens a caught exception into a domain, a code and a text. The factories give shared
 * ownership, so a pool run can keep its listener alive after the model is gone.
 */
#include "practice/practice_listener.h"

#include <system_error>

#include "platform/base/product_error.h"
#include "practice/sphinx_speech_grader.h"
#include "practice/whisper_grader.h"

namespace vantorelle {

namespace {

// Keeps the base's empty load() and constant true isLoaded(), so callers never wait for it.
class SystemListener final : public PracticeListener {
public:
    Grading::Result grade(const std::filesystem::path& take, const QString& prompt) override {
        return grader_.grade(take, prompt);
    }

private:
    SphinxSpeechGrader grader_;
};

class WhisperListener final : public PracticeListener {
public:
    explicit WhisperListener(Progress onProgress) : grader_(std::move(onProgress)) {}
    Grading::Result grade(const std::filesystem::path& take, const QString& prompt) override {
        return grader_.grade(take, prompt);
    }
    void load() override { grader_.load(); }
    bool isLoaded() const override { return grader_.isLoaded(); }

private:
    WhisperGrader grader_;
};

}  // namespace

std::shared_ptr<PracticeListener> makeSystemListener() {
    return std::make_shared<SystemListener>();
}

std::shared_ptr<PracticeListener> makeWhisperListener(PracticeListener::Progress onProgress) {
    return std::make_shared<WhisperListener>(std::move(onProgress));
}

ErrorParts errorParts(const std::exception_ptr& error) {
    const auto text = [](const std::string& s) { return QString::fromStdString(s); };
    // The error must not be null: rethrowing a null pointer is undefined. The first matching
    // handler wins, so std::system_error has to stand before its base std::exception, or its
    // category and number would be lost.
    try {
        std::rethrow_exception(error);
    } catch (const DomainError& e) {
        return {text(e.domain()), e.code(), text(e.localizedDescription())};
    } catch (const ProductError& e) {
        return {QString::fromLatin1(e.domain()), e.code(), e.localizedDescription()};
    } catch (const std::system_error& e) {
        // A std::errc::no_such_file_or_directory error gives "generic", 2 and the system's
        // message, without the context what() may add.
        return {QString::fromLatin1(e.code().category().name()), e.code().value(), text(e.code().message())};
    } catch (const std::exception& e) {
        return {QStringLiteral("std::exception"), 0, text(e.what())};
    } catch (...) {
        return {QStringLiteral("unknown"), 0, QStringLiteral("an unknown error")};
    }
}

}  // namespace vantorelle
