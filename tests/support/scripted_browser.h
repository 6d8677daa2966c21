#pragma once

// The user's browser in tests of the browser sign-in: opens an address, follows every redirect (the identity
// service's https pages, then the program's http listener on 127.0.0.1) and keeps the last page. Blocking: run it
// off the main thread, whose event loop the listener needs.
//
//     auto visit = std::async(std::launch::async, [&] { return browseTo(url, identity.caFile()); });

#include <filesystem>
#include <string>

namespace vantorelle::testing {

struct BrowserVisit {
    long status = 0;         // of the last page; 0 when none came
    std::string body{};      // of the last page
    std::string url{};       // the last address visited
    std::string error{};     // curl's words when the visit failed
    std::string location{};  // where the last page redirects to; empty when it does not
};

// With `follow` false, stops at the first answer, as a program that reads the redirect rather than taking it.
BrowserVisit browseTo(const std::string& url, const std::filesystem::path& caFile, bool follow = true);

}  // namespace vantorelle::testing
