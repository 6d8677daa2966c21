/*
 * Makes one blocking libcurl transfer and copies its outcome into a BrowserVisit. The results are
 * read even after a failed transfer, so an error can stand beside the status and address reached
 * before it.
 */
#include "tests/support/scripted_browser.h"

#include <curl/curl.h>

namespace vantorelle::testing {

namespace {

// Returning fewer bytes than libcurl handed over would abort the transfer as a write error.
size_t keep(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

}  // namespace

BrowserVisit browseTo(const std::string& url, const std::filesystem::path& caFile, bool follow) {
    BrowserVisit visit;
    CURL* curl = curl_easy_init();
    if (!curl) return {.error = "no curl handle"};
    const std::string ca = caFile.string();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &visit.body);
    // Keeps libcurl from using signals for its timeouts, which is unsafe when the visit runs on a
    // second thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (const CURLcode result = curl_easy_perform(curl); result != CURLE_OK) visit.error = curl_easy_strerror(result);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &visit.status);
    // libcurl owns the strings it returns here, so they are copied before the cleanup frees them.
    char* last = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last) == CURLE_OK && last) visit.url = last;
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) visit.location = location;
    curl_easy_cleanup(curl);
    return visit;
}

}  // namespace vantorelle::testing
