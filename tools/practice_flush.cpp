// vantorelle-practice flush [--token TOKEN]: one flush of the contribution queue in the application folder, as the
// application does at launch, signed in with TOKEN or anonymous. Prints "left: N", the takes still queued (their
// metadata files); why nothing could be sent, when that is known beforehand, goes to stderr.
#include <QCoreApplication>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/base/settings.h"
#include "platform/http/http.h"
#include "practice/practice_uploader.h"
#include "practice/upload_service.h"
#include "tools/practice_tool.h"

namespace vantorelle::practice_tool {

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

int flush(const std::vector<std::string>& args) {
    const auto options = parseOptions(args, {"token"});
    std::optional<QString> token;
    if (const auto t = options.find("token"); t != options.end()) token = QString::fromStdString(t->second);

    int argc = 1;
    char program[] = "vantorelle-practice";
    char* argv[] = {program, nullptr};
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

}  // namespace vantorelle::practice_tool
