// vantorelle-practice grade: scores a transcript, or a take heard by a listener, against a sentence, and prints
//
//     score: 88
//     heard: birch+ canoe+ slid+ on+ the+ smooth+ planks+
//     tip: “the” was unclear — slow down on that word and keep the device head sealed against your neck.
//
// each heard word as written, followed by + when it matched a word of the sentence and - when not.
#include <QString>
#include <cstdio>
#include <string>

#include "practice/grading.h"
#include "practice/sphinx_speech_grader.h"
#include "tools/practice_tool.h"

namespace vantorelle::practice_tool {
namespace {

// Arguments are UTF-8 as the terminal gives them; a byte that is not becomes U+FFFD, and grading goes on.
QString text(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

Grading::Result listen(const std::string& listener, const std::string& take, const QString& prompt) {
    if (listener != "sphinx") throw Failure("unknown listener \"" + listener + "\" (sphinx)", 2);
    try {
        SphinxSpeechGrader grader;
        return grader.grade(take, prompt);
    } catch (const SphinxSpeechGrader::GraderError& e) {
        const bool noModel = e.kind() == SphinxSpeechGrader::GraderError::Case::unavailable;
        throw Failure(listener + " listener failed: " + e.what() +
                      (noModel ? " (is the US English model in " + defaultSpeechModelFolder().string() + "?)" : ""));
    } catch (const std::exception& e) {
        throw Failure(listener + " listener failed: " + e.what());
    }
}

}  // namespace

int grade(const std::vector<std::string>& args) {
    const auto options = parseOptions(args, {"prompt", "heard", "in", "listener"});
    const auto has = [&](const char* key) { return options.count(key) > 0; };
    if (!has("prompt")) throw Failure("missing --prompt", 2);
    if (has("heard") == has("in")) throw Failure("give either --heard TEXT or --in TAKE.wav", 2);
    if (has("listener") && !has("in")) throw Failure("--listener goes with --in", 2);

    const QString prompt = text(options.at("prompt"));
    const Grading::Result result =
        has("heard") ? Grading::grade(prompt, text(options.at("heard")))
                     : listen(has("listener") ? options.at("listener") : "sphinx", options.at("in"), prompt);
    QString heard;
    for (const Grading::HeardWord& w : result.heard)
        heard += (heard.isEmpty() ? "" : " ") + w.text + (w.matched ? "+" : "-");
    std::printf("score: %d\nheard: %s\ntip: %s\n", result.score, heard.toStdString().c_str(),
                result.tip.toStdString().c_str());
    return 0;
}

}  // namespace vantorelle::practice_tool
