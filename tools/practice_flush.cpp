// vantorelle-practice flush [--token TOKEN]: one flush of the contribution queue in the application folder, as the
// application does at launch, signed in with TOKEN or anonymous. Prints "left: N", the takes still queued (their
// metadata files); why nothing could be sent, when that is known beforehand, goes to stderr.
#include "tools/practice_flush.h"

#include <QCoreApplication>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/http.h"
#include "platform/settings.h"
#include "practice/practice_uploader.h"
#include "practice/upload_service.h"

namespace vantorelle {

namespace {

int queuedTakes() {
    namespace fs = std::filesystem;
    int count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(PracticeUploader::queueDirectory(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json" && it->symlink_status(ec).type() == fs::file_type::regular) ++count;
    return count;
}

}  // namespace

int practiceFlushCommand(const char* program, const std::vector<std::string>& args) {
    std::optional<QString> token;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--token" && i + 1 < args.size() && !token) {
            token = QString::fromStdString(args[++i]);
        } else {
            std::fprintf(stderr, "usage: vantorelle-practice flush [--token TOKEN]\n");
            return 2;
        }
    }

    int argc = 1;
    char* argv[] = {const_cast<char*>(program), nullptr};
    QCoreApplication app(argc, argv);
    if (!isHttpsAddress(UploadService::baseURL()))
        std::fprintf(stderr, "vantorelle-practice: nothing is sent: VANTORELLE_UPLOAD_BASE_URL is no https address\n");
    if (!Settings().contributeRecordings())
        std::fprintf(stderr, "vantorelle-practice: nothing is sent: contributing recordings is switched off\n");

    UploadService::setTokenProvider([token](UploadService::TokenCompletion done) { done(token); });
    PracticeUploader::shared().flush([&app] { app.quit(); });
    app.exec();
    std::printf("left: %d\n", queuedTakes());
    return 0;
}

}  // namespace vantorelle
