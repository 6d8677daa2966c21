// vantorelle-practice grade: scores a transcript, or a take heard by a listener, against a sentence, and prints
//
//     score: 88
//     heard: birch+ canoe+ slid+ on+ the+ smooth+ planks+
//     tip: “the” was unclear — slow down on that word and keep the device head sealed against your neck.
//
// each heard word as written, followed by + when it matched a word of the sentence and - when not. The Whisper
// listener keeps its model in the application folder's models, downloading it on first use (progress on stderr).
#include <QString>
#include <cstdio>
#include <string>

#include "practice/grading.h"
#include "practice/sphinx_speech_grader.h"
#include "practice/whisper_grader.h"
#include "tools/practice_tool.h"

namespace vantorelle::practice_tool {
namespace {

// Arguments are UTF-8 as the terminal gives them; a byte that is not becomes U+FFFD, and grading goes on.
QString text(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A line on stderr each time a file's download passes another tenth (or, without a length, another 10 MB).
void showProgress(const WhisperDownloadProgress& p) {
    static std::string file;
    static int64_t shown = -1;
    const int64_t step = p.total > 0 ? p.received * 10 / p.total : p.received / (10 << 20);
    if (p.file == file && step == shown) return;
    file = p.file;
    shown = step;
    const double mb = 1024.0 * 1024.0;
    if (p.total > 0)
        std::fprintf(stderr, "downloading %s: %lld%% (%.1f of %.1f MB)\n", p.file.c_str(),
                     static_cast<long long>(p.received * 100 / p.total), static_cast<double>(p.received) / mb,
                     static_cast<double>(p.total) / mb);
    else
        std::fprintf(stderr, "downloading %s: %.1f MB\n", p.file.c_str(), static_cast<double>(p.received) / mb);
}

Grading::Result listen(const std::string& listener, const std::string& take, const QString& prompt) {
    if (listener == "whisper") {
        try {
            WhisperGrader grader(showProgress);
            return grader.grade(take, prompt);
        } catch (const std::exception& e) {
            throw Failure(listener + " listener failed: " + e.what());
        }
    }
    if (listener != "sphinx") throw Failure("unknown listener \"" + listener + "\" (sphinx, whisper)", 2);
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
