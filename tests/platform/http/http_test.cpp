/*
 * Runs the HTTP layer against scripted HTTPS servers on the local machine and checks both ends:
 * what the caller gets back and what the server recorded. The fixture points VANTORELLE_CA_FILE at
 * its own server's authority, and some tests override the variable in a narrower scope to change
 * whom the client trusts. Requests mostly pass through send(), which waits on the future from
 * httpSend, so a failure arrives as a rethrown HttpError whose kind is compared. A route is
 * registered before the request that needs it, and hold() keeps answers back until release().
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_test_server.h"
#include "tests/support/temp_dir.h"

namespace vantorelle {
namespace {

using testing::HttpsTestServer;
using testing::RefusingPort;
using testing::ScopedEnv;
using testing::ScriptedReply;
using testing::TempDir;

// The test's main thread is the application's main thread, where the blocking call is refused: requests go through
// the layer's own threads and the test waits for the outcome.
HttpResponse send(HttpRequest request) {
    // result() blocks until the future is finished and rethrows the exception stored in it, which
    // is how an HttpError raised on another thread reaches failureOf().
    return httpSend(std::move(request)).result();
}

// The address is handed over as text, unparsed, so malformed ones reach the layer's own checks.
// Fields not named here keep their defaults.
HttpRequest request(const std::string& url, QByteArray method = "GET") {
    return HttpRequest{.method = std::move(method), .url = QString::fromStdString(url)};
}

// The kind of the HttpError the request ends with; fails the test when it ends with an answer.
HttpError::Kind failureOf(HttpRequest r) {
    // Only HttpError is caught. Another exception type leaves the function and fails the test
    // through the framework.
    try {
        const HttpResponse answer = send(std::move(r));
        ADD_FAILURE() << "answered with status " << answer.status;
    } catch (const HttpError& e) {
        return e.kind();
    }
    // Reached only after an unexpected answer. Callers that expect invalidRequest would find this
    // value equal, so it is the ADD_FAILURE above, not the comparison, that marks the test as
    // failed.
    return HttpError::Kind::invalidRequest;
}

// The framework builds a new fixture for each test, so routes and request counts start afresh and
// a count of 0 or 1 refers to the current test alone.
class HttpTest : public ::testing::Test {
protected:
    HttpsTestServer server_;
    // Must stay below server_: members are constructed in the order of declaration, and this
    // initializer asks the server for its file.
    ScopedEnv trust_{"VANTORELLE_CA_FILE", server_.caFile().string()};
};

TEST_F(HttpTest, SendsTheRequestAsGivenAndReturnsTheAnswer) {
    // The route carries the decoded path, while the request spells the blank as %20. The body is
    // built with its length, 4, because a plain literal would end at the NUL after "ok".
    server_.route("PUT", "/up load",
                  ScriptedReply{.status = 201,
                                .body = std::string("ok\0!", 4),
                                .contentType = "text/plain",
                                .headers = {{"X-Answer", "yes"}}});
    HttpRequest r = request(server_.url("/up%20load?a=1&b=two"), "PUT");
    // A tab inside a value is legal and must arrive unchanged, unlike the CR, LF and NUL refused
    // further down.
    r.headers = {{"Content-Type", "audio/wav"}, {"X-Token", "a b\tc"}};
    // Seven bytes: four letters, NUL, 0x01 and 0xff. Without the length the body would stop after
    // "RIFF" and the test would no longer cover binary data.
    r.body = QByteArray("RIFF\0\x01\xff", 7);
    const HttpResponse answer = send(r);

    EXPECT_EQ(answer.status, 201);
    EXPECT_EQ(answer.body, QByteArray("ok\0!", 4));
    // The server sent "X-Answer", so this lookup in other letters shows that header names are
    // matched without regard to case.
    EXPECT_EQ(answer.header("x-ANSWER"), QByteArray("yes"));
    EXPECT_EQ(answer.header("content-type"), QByteArray("text/plain"));
    EXPECT_EQ(answer.url, r.url);

    // Stops the test here when nothing arrived, since the next line indexes the first request.
    ASSERT_EQ(server_.requestCount(), 1u);
    const auto got = server_.requests()[0];
    EXPECT_EQ(got.method, "PUT");
    EXPECT_EQ(got.path, "/up load");
    EXPECT_EQ(got.param("b"), "two");
    EXPECT_EQ(got.body, std::string("RIFF\0\x01\xff", 7));
    EXPECT_EQ(got.header("content-type"), "audio/wav");
    EXPECT_EQ(got.header("x-token"), "a b\tc");
    // Expect: 100-continue would have the client wait for an interim answer before it sends the
    // body.
    EXPECT_EQ(got.header("expect"), std::nullopt);
}

TEST_F(HttpTest, ABodyWithoutContentTypeIsNotLabelledAsAForm) {
    server_.route("POST", "/", ScriptedReply{});
    HttpRequest r = request(server_.url(), "POST");
    r.body = "{}";
    EXPECT_EQ(send(r).status, 200);
    // The header has to be absent altogether. A default such as application/x-www-form-urlencoded
    // would misdescribe the JSON in the body.
    EXPECT_EQ(server_.requests().at(0).header("content-type"), std::nullopt);
    EXPECT_EQ(server_.requests().at(0).body, "{}");
}

// A header value or an address that could smuggle further headers or reach another scheme is refused before
// anything is sent.
TEST_F(HttpTest, RefusesUnsafeRequestsBeforeSending) {
    struct Case {
        const char* what;
        std::string url;
        QByteArray method;
        HttpHeader header;
    };
    const std::string ok = server_.url();
    // A case spoils one part of the request and keeps the rest valid, so the refusal can be traced
    // to that part. The NUL value is given its length, 3, because a plain literal would end at "y"
    // and be a clean header.
    const Case cases[] = {
        {"http", "http://127.0.0.1:" + std::to_string(server_.port()) + "/", "GET", {"X", "y"}},
        {"file", "file:///etc/passwd", "GET", {"X", "y"}},
        {"ftp", "ftp://127.0.0.1/", "GET", {"X", "y"}},
        {"relative", "/relative", "GET", {"X", "y"}},
        {"no host", "https:///path", "GET", {"X", "y"}},
        {"blank in address", ok + "a b", "GET", {"X", "y"}},
        {"CR LF in address", ok + "a\r\nX-Evil: 1", "GET", {"X", "y"}},
        {"CR LF in value", ok, "GET", {"X", "y\r\nX-Evil: 1"}},
        {"LF in value", ok, "GET", {"X", "y\nX-Evil: 1"}},
        {"CR in value", ok, "GET", {"X", "y\rX-Evil: 1"}},
        {"NUL in value", ok, "GET", {"X", QByteArray("y\0z", 3)}},
        {"colon in name", ok, "GET", {"X-Evil: 1\r\nY", "y"}},
        {"empty name", ok, "GET", {"", "y"}},
        {"blank in method", ok, "GET /other", {"X", "y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest r = request(c.url, c.method);
        r.headers = {c.header};
        EXPECT_EQ(failureOf(r), HttpError::Kind::invalidRequest);
    }
    // The kind of the error does not tell when the request was refused; the count shows that none
    // of them arrived.
    EXPECT_EQ(server_.requestCount(), 0u);

    // The same request with a clean value does go out, so the refusals above are about the values.
    server_.route("GET", "/", ScriptedReply{});
    HttpRequest clean = request(ok);
    clean.headers = {{"X", "y\tz"}};
    EXPECT_EQ(send(clean).status, 200);
}

TEST_F(HttpTest, FailuresOfTheTransportAreTypedErrorsNeverHangs) {
    RefusingPort refusing;
    EXPECT_EQ(failureOf(request(refusing.url())), HttpError::Kind::connect);

    server_.route("GET", "/", ScriptedReply{.body = "hello"});
    {
        // Overrides the fixture's setting for this block only. The last request of the test relies
        // on the fixture's value being back when the block ends.
        ScopedEnv untrusted("VANTORELLE_CA_FILE", std::nullopt);  // only the system's authorities
        EXPECT_EQ(failureOf(request(server_.url())), HttpError::Kind::tls);
    }
    {
        HttpsTestServer other;  // an authority the client was told about, but not the one that signed this server
        ScopedEnv foreign("VANTORELLE_CA_FILE", other.caFile().string());
        EXPECT_EQ(failureOf(request(server_.url())), HttpError::Kind::tls);
    }
    EXPECT_EQ(server_.requestCount(), 0u) << "no request may go out over an untrusted connection";
    // Same server and same route as the two refused requests: only the trusted authority differs,
    // so the failures above were about trust.
    EXPECT_EQ(send(request(server_.url())).body, "hello");
}

// The authorities of VANTORELLE_CA_FILE can vouch for any server, the identity service's among them: a file that
// another user could write (or could have made) adds no trust, and the request fails saying why.
TEST_F(HttpTest, AnAuthorityFileThatOthersCouldChangeAddsNoTrust) {
    server_.route("GET", "/", ScriptedReply{.body = "hello"});
    TempDir dir;
    // Sets the mode explicitly after copying, as permissions() is not subject to the umask that
    // may have narrowed the mode of a new file.
    const auto copy = [&](const char* name, std::filesystem::perms mode) {
        const auto path = dir / name;
        std::filesystem::copy_file(server_.caFile(), path);
        std::filesystem::permissions(path, mode);
        return path;
    };
    using P = std::filesystem::perms;
    // Mode 0644: others may read the file, which is harmless for a public certificate. The cases
    // below add a single write bit to it.
    const P readable = P::owner_read | P::owner_write | P::group_read | P::others_read;
    std::filesystem::create_directory(dir / "folder.pem");
    struct Case {
        const char* what;
        std::filesystem::path file;
        std::string why;
    };
    std::vector<Case> cases = {
        {"writable by everyone", copy("everyone.pem", readable | P::others_write), "other users may change it"},
        {"writable by the group", copy("group.pem", readable | P::group_write), "other users may change it"},
        {"a folder", dir / "folder.pem", "it is not a regular file"},
        {"missing", dir / "missing.pem", "No such file or directory"},
    };
    // Giving a file to another user takes root, so the case exists only then. Where chown still
    // fails, the case is left out instead of failing the test.
    if (::geteuid() == 0) {
        const auto theirs = copy("theirs.pem", readable);
        if (::chown(theirs.c_str(), 65534, 65534) == 0)
            cases.push_back({"another user's", theirs, "it belongs to another user"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv ca("VANTORELLE_CA_FILE", c.file.string());
        // failureOf() returns the kind alone; here the wording is checked too, so the exception is
        // caught in place.
        try {
            send(request(server_.url()));
            ADD_FAILURE() << "trusted";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Kind::tls);
            EXPECT_EQ(e.text().toStdString(),
                      "the certificates in VANTORELLE_CA_FILE (" + c.file.string() + ") are not trusted: " + c.why);
        }
    }
    EXPECT_EQ(server_.requestCount(), 0u);
    // The same certificate, copied the same way with mode 0644, is accepted, so the refusals above
    // come from mode, owner or file type and not from the copying.
    ScopedEnv ours("VANTORELLE_CA_FILE", copy("ours.pem", readable).string());
    EXPECT_EQ(send(request(server_.url())).body, "hello");
}

TEST_F(HttpTest, LimitsCutStalledTransfers) {
    server_.route("GET", "/", ScriptedReply{.body = "late"});
    server_.route("GET", "/half", ScriptedReply{.body = std::string(1000, 'x'), .stallAfter = 500});
    // From here to release() the server keeps its answers back, so the limits are what ends these
    // requests.
    server_.hold();

    HttpRequest idle = request(server_.url());
    idle.limits.idle = std::chrono::seconds(1);
    EXPECT_EQ(failureOf(idle), HttpError::Kind::timeout);

    HttpRequest midBody = request(server_.url("/half"));
    midBody.limits.idle = std::chrono::seconds(1);
    EXPECT_EQ(failureOf(midBody), HttpError::Kind::timeout);

    // Sets the total limit and leaves the idle limit at its default, so the two are exercised
    // separately.
    HttpRequest total = request(server_.url());
    total.limits.total = std::chrono::milliseconds(300);
    EXPECT_EQ(failureOf(total), HttpError::Kind::timeout);

    // A transfer that keeps moving outlives the idle limit: the answer takes twice the limit, but bytes keep coming.
    server_.release();
    // Eight chunks of one byte with pauses of 250 ms take about 2000 ms, but no gap comes near the
    // idle limit of 1000 ms. Registered after release(), since a held answer would run into that
    // limit.
    server_.route(
        "GET", "/slow",
        ScriptedReply{
            .body = "12345678", .chunked = true, .chunkSize = 1, .chunkPause = std::chrono::milliseconds(250)});
    HttpRequest slow = request(server_.url("/slow"));
    slow.limits.idle = std::chrono::seconds(1);
    EXPECT_EQ(send(slow).body, "12345678");
}

TEST_F(HttpTest, AnswerBodiesAreCappedWhenAsked) {
    server_.route("GET", "/sized", ScriptedReply{.body = std::string(100, 'a')});
    // A chunked answer announces no length, so the cap can only be applied by counting bytes as
    // they arrive.
    server_.route("GET", "/chunked", ScriptedReply{.body = std::string(10000, 'b'), .chunked = true});
    for (const char* path : {"/sized", "/chunked"}) {
        SCOPED_TRACE(path);
        const size_t size = std::string(path) == "/sized" ? 100 : 10000;
        HttpRequest r = request(server_.url(path));
        // The limit is inclusive: for the body of 100 bytes, 99 is refused and 100 passes.
        // failureOf() takes a copy, so r can be reused with the other limit.
        r.limits.maxBodyBytes = size - 1;
        EXPECT_EQ(failureOf(r), HttpError::Kind::tooLarge);
        r.limits.maxBodyBytes = size;
        EXPECT_EQ(send(r).body.size(), static_cast<qsizetype>(size));
    }
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyWhenAskedAndOnlyToHttps) {
    HttpsTestServer elsewhere;
    ScopedEnv trustBoth("VANTORELLE_CA_FILE", std::nullopt);
    TempDir dir;
    {
        // Both test authorities in one file.
        QFile both(QString::fromStdString((dir / "both.pem").string()));
        // The block ends before the variable is set to this path: QFile buffers its writes, and
        // its destructor flushes and closes the file the client will read.
        ASSERT_TRUE(both.open(QIODevice::WriteOnly));
        // PEM certificates can simply follow one another in a file, so the client trusts both
        // servers, and a redirect between them cannot fail on trust.
        for (const auto& file : {server_.caFile(), elsewhere.caFile()}) {
            QFile part(QString::fromStdString(file.string()));
            ASSERT_TRUE(part.open(QIODevice::ReadOnly));
            both.write(part.readAll());
        }
    }
    ScopedEnv ca("VANTORELLE_CA_FILE", (dir / "both.pem").string());

    elsewhere.route("GET", "/file", ScriptedReply{.body = "moved here"});
    server_.route("GET", "/away", ScriptedReply{.status = 302, .headers = {{"Location", elsewhere.url("/file")}}});
    const std::string plain = "http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/file";
    server_.route("GET", "/plain", ScriptedReply{.status = 301, .headers = {{"Location", plain}}});

    HttpRequest r = request(server_.url("/away"));
    r.headers = {{"Authorization", "Bearer secret"}};
    // An unfollowed redirect is an ordinary answer, not an error: the caller sees the 302 and its
    // Location.
    const HttpResponse unfollowed = send(r);
    EXPECT_EQ(unfollowed.status, 302);
    EXPECT_EQ(unfollowed.header("location"), QByteArray::fromStdString(elsewhere.url("/file")));
    EXPECT_EQ(elsewhere.requestCount(), 0u);

    // Reuses the request with its Authorization header, which gives the check below its meaning:
    // the header was set and still did not reach the second server.
    r.followRedirects = true;
    const HttpResponse followed = send(r);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "moved here");
    EXPECT_EQ(followed.url, QString::fromStdString(elsewhere.url("/file")));
    EXPECT_EQ(followed.header("location"), std::nullopt) << "only the final answer's headers";
    ASSERT_EQ(elsewhere.requestCount(), 1u);
    EXPECT_EQ(elsewhere.requests()[0].header("authorization"), std::nullopt) << "a token must not travel elsewhere";

    HttpRequest toPlain = request(server_.url("/plain"));
    toPlain.followRedirects = true;
    EXPECT_EQ(failureOf(toPlain), HttpError::Kind::redirect);
    // Still the one request from the followed redirect; the plain address was never asked.
    EXPECT_EQ(elsewhere.requestCount(), 1u);
}

TEST_F(HttpTest, LargeBodiesGoToAFileOrAStreamWithProgress) {
    // 3145745 bytes: large enough to arrive in many pieces, and 17 over a round size so that the
    // last piece is a partial one.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // Nearly counts upwards, with a skip now and then: byte 42 is 42, but byte 43 is 44, because
    // 43 * 131 = 5633 and 5633 >> 7 = 44. NUL bytes occur too, so handling the data as text would
    // show.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
    server_.route("GET", "/model", ScriptedReply{.body = big, .contentType = "application/octet-stream"});
    server_.route("GET", "/cut", ScriptedReply{.body = big, .cutAfter = big.size() / 2});

    TempDir dir;
    HttpRequest r = request(server_.url("/model"));
    r.saveTo = dir / "model.bin";
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    r.onProgress = [&](std::int64_t received, std::int64_t total) { progress.emplace_back(received, total); };
    const HttpResponse answer = send(r);
    EXPECT_TRUE(answer.body.isEmpty());
    QFile saved(QString::fromStdString(r.saveTo.string()));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MB operands on a mismatch.
    EXPECT_TRUE(saved.readAll() == QByteArray::fromStdString(big));
    ASSERT_FALSE(progress.empty());
    const auto size = static_cast<std::int64_t>(big.size());
    EXPECT_EQ(progress.back(), std::make_pair(size, size));
    // Strictly greater: a report that brings no new bytes would fail here.
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);

    // A cut transfer is an error, and leaves no half-written file.
    r.url = QString::fromStdString(server_.url("/cut"));
    r.onProgress = nullptr;
    // saveTo still names the file of the first download, so after the failure nothing may be left
    // at that path, not even the earlier contents.
    EXPECT_EQ(failureOf(r), HttpError::Kind::transfer);
    EXPECT_FALSE(std::filesystem::exists(r.saveTo));

    // Streamed: every byte in order; the sink may stop the transfer.
    std::string streamed;
    HttpRequest s = request(server_.url("/model"));
    s.onBody = [&](std::span<const char> piece) {
        streamed.append(piece.data(), piece.size());
        return true;
    };
    EXPECT_TRUE(send(s).body.isEmpty());
    EXPECT_TRUE(streamed == big);
    // A sink that returns false ends the request with the same kind as a stop token does, not with
    // a transfer error.
    s.onBody = [](std::span<const char>) { return false; };
    EXPECT_EQ(failureOf(s), HttpError::Kind::cancelled);
}

TEST_F(HttpTest, StoppingEndsAWaitingRequest) {
    server_.route("GET", "/", ScriptedReply{});
    server_.hold();
    std::stop_source stop;
    HttpRequest r = request(server_.url());
    r.stop = stop.get_token();
    QFuture<HttpResponse> pending = httpSend(r);
    // Without this wait the stop could come before the request was sent, and the test would not
    // cover a request waiting for its answer.
    ASSERT_TRUE(server_.waitForRequests(1));
    stop.request_stop();
    // The inner handler checks the kind and throws again, because EXPECT_THROW has to see the
    // exception itself.
    EXPECT_THROW(
        try { pending.result(); } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Kind::cancelled);
            throw;
        },
        HttpError);
}

TEST_F(HttpTest, TheMainThreadNeverBlocks) {
    server_.route("GET", "/", ScriptedReply{.body = "answer"});
    // A std::logic_error and not an HttpError: calling from this thread is a mistake in the
    // program, so code that handles failed requests does not swallow it.
    EXPECT_THROW(httpPerform(request(server_.url())), std::logic_error);
    EXPECT_EQ(server_.requestCount(), 0u);

    // Off the main thread the same call is allowed.
    HttpResponse fromWorker;
    // fromWorker is written on the worker and read only after join(), which orders the two
    // accesses.
    std::thread worker([&] { fromWorker = httpPerform(request(server_.url())); });
    worker.join();
    EXPECT_EQ(fromWorker.body, "answer");

    // From the main thread: the request waits on a held server while the main loop goes on turning.
    server_.hold();
    QObject context;
    QByteArray body;
    // The context object lives on the main thread, so the continuation runs there and body needs
    // no lock. It also needs the event loop to turn. If the request fails, the continuation is
    // skipped, body stays empty and the loop below ends after 10 seconds.
    httpSend(request(server_.url())).then(&context, [&](const HttpResponse& answer) { body = answer.body; });
    int ticks = 0;
    QTimer timer;
    // The answer is released by the fifth tick, about 100 ms in. If httpSend blocked this thread,
    // no tick would run and the answer would never come.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (++ticks == 5) server_.release();
    });
    // The ticks also wake processEvents, which otherwise sleeps until some event arrives and would
    // not get back to the check of the time limit.
    timer.start(20);
    QElapsedTimer clock;
    clock.start();
    while (body.isEmpty() && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(body, "answer");
    EXPECT_GE(ticks, 5);
}

}  // namespace
}  // namespace vantorelle
