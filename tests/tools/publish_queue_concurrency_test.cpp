// The upload queue of --publish against an origin that fails, stalls and
// comes back: order kept, the newest playlist only, retries counted by
// kind, and the caller never waiting for the origin.
#include "tools/publish/publish_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tools/publish/publish_url.h"

namespace {

using ts188cli::PublishQueue;
using namespace std::chrono_literals;

// An origin that is down while `down` is set (or for the first
// `failuresLeft` requests), and takes `delay` per request.
struct FakeOrigin {
    // Guards received alone. The other fields are atomics, because a test sets them while a
    // request may be running.
    std::mutex lock;
    std::vector<std::string> received;  // "PUT name body" / "DELETE name"
    std::atomic<bool> down{false};
    // Counts down past zero without harm, since just a positive old value fails a request. With 3,
    // the requests see 3, 2 and 1 and fail; the fourth sees 0 and passes.
    std::atomic<int> failuresLeft{0};
    std::atomic<int> delayMs{0};

    bool Request(const std::string& what, std::string& failure) {
        // The delay comes before the lock and before down is read, so a slow request doesn't hold
        // up Received() and its outcome follows the state at the end of the delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        // The short circuit matters: while down is set, failuresLeft is not used up.
        if (down || failuresLeft.fetch_sub(1) > 0) {
            failure = "down";
            return false;
        }
        std::lock_guard<std::mutex> hold(lock);
        // Reached by accepted requests alone, so received is the order in which things arrived,
        // without the failed tries.
        received.push_back(what);
        return true;
    }
    // Returns a copy made under the lock, so a test can look at it while requests go on.
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> hold(lock);
        return received;
    }
};

// Turns the queue's calls into lines of the origin's log. It holds a reference, so the origin has
// to outlive the queue; the tests declare the origin first, and it is therefore destroyed last.
class FakeClient : public ts188cli::OriginClient {
  public:
    explicit FakeClient(FakeOrigin& o) : origin_(o) {}
    bool Put(const std::string& name, const std::string& body, const char*,
             std::string& failure) override {
        return origin_.Request("PUT " + name + " " + body, failure);
    }
    bool Delete(const std::string& name, std::string& failure) override {
        return origin_.Request("DELETE " + name, failure);
    }

  private:
    FakeOrigin& origin_;
};

// Pauses of milliseconds let many retries fit into the Finish limits used below, which are given
// in seconds.
const ts188cli::PublishPauses kQuick{5ms, 20ms};

std::unique_ptr<PublishQueue> QueueFor(FakeOrigin& origin) {
    return std::make_unique<PublishQueue>(std::make_unique<FakeClient>(origin), kQuick);
}

TEST(PublishQueue, RetriesInOrderAndCountsFailuresByKind) {
    ts188test::TempDir dir;
    ts188test::WriteFile(dir.File("cam1.ts"), ts188test::Bytes{'s', '1'});
    ts188test::WriteFile(dir.File("cam2.ts"), ts188test::Bytes{'s', '2'});
    FakeOrigin origin;
    // The three failures all fall on cam1.ts, the first in line. Its fourth try gets through, and
    // the expected log shows that nothing overtook it meanwhile.
    origin.failuresLeft = 3;
    auto queue = QueueFor(origin);
    queue->PutFile(dir.File("cam1.ts"), "cam1.ts", "video/mp2t");
    queue->PutText("live.m3u8", "list1", "application/vnd.apple.mpegurl");
    queue->PutFile(dir.File("cam2.ts"), "cam2.ts", "video/mp2t");
    queue->Delete("cam0.ts");
    // The result counts what was not delivered: 0 here, 1 for the vanished file and 5 for the
    // missed deadline in the tests below.
    EXPECT_EQ(queue->Finish(10.0), 0u);
    EXPECT_EQ(origin.Received(), (std::vector<std::string>{"PUT cam1.ts s1", "PUT live.m3u8 list1",
                                                          "PUT cam2.ts s2", "DELETE cam0.ts"}));
    EXPECT_EQ(queue->done(), 4u);
    const auto kinds = queue->failures().Kinds();
    // Three failures with the same text make one kind with a count of 3. The kind names the verb
    // and the reason but not the file, so further names would not add kinds.
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_EQ(kinds[0].first, "PUT: down");
    EXPECT_EQ(kinds[0].second, 3u);
}

// While the origin is away, segments queue up behind the one being retried
// and only the newest playlist waits with them; when it is back the
// playlist goes after every segment queued before it.
TEST(PublishQueue, OriginAwayThenBackGetsSegmentsThenTheNewestPlaylist) {
    ts188test::TempDir dir;
    FakeOrigin origin;
    // Set before the queue exists, so no request can slip through before the outage.
    origin.down = true;
    auto queue = QueueFor(origin);
    std::vector<std::string> expected;
    const auto start = std::chrono::steady_clock::now();
    for (int n = 1; n <= 50; ++n) {
        const std::string name = "cam" + std::to_string(n) + ".ts";
        // The file has to be on disk before it is queued, because its turn may come at once.
        ts188test::WriteFile(dir.File(name), ts188test::Bytes{'x'});
        queue->PutFile(dir.File(name), name, "video/mp2t");
        // The number in the body tells which of the 50 playlists was delivered.
        queue->PutText("live.m3u8", "up to " + std::to_string(n), "application/vnd.apple.mpegurl");
        expected.push_back("PUT " + name + " x");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the caller waited for the origin";
    // Leaves time for several failed tries at pauses of 5 and 20 ms; the check for at least two
    // failures at the end depends on it.
    std::this_thread::sleep_for(100ms);
    origin.down = false;
    EXPECT_EQ(queue->Finish(10.0), 0u);
    // The first playlist may have been on its way when the rest queued up.
    std::vector<std::string> got = origin.Received();
    // 50 segments and the last playlist make 51.
    ASSERT_GE(got.size(), 51u);
    EXPECT_EQ(got.back(), "PUT live.m3u8 up to 50");
    // With the last playlist taken off, got.size() minus segments.size() counts the older
    // playlists that were sent, which may be one at most.
    got.pop_back();
    std::vector<std::string> segments;
    for (const std::string& g : got)
        if (g.rfind("PUT live.m3u8", 0) != 0) segments.push_back(g);
    EXPECT_EQ(segments, expected);
    EXPECT_LE(got.size() - segments.size(), 1u) << "older playlists were sent, not replaced";
    EXPECT_GE(queue->failures().total(), 2u);
}

// A removal queued after a playlist keeps that playlist: the origin's list
// stops naming the segment before the segment goes.
TEST(PublishQueue, APlaylistBeforeARemovalIsNotReplaced) {
    FakeOrigin origin;
    origin.down = true;
    auto queue = QueueFor(origin);
    queue->Delete("cam0.ts");  // the front one, being retried
    queue->PutText("live.m3u8", "without cam1", "application/vnd.apple.mpegurl");
    // This removal stands between the two playlists, so "newer" must not take the place of
    // "without cam1". The log then holds four entries, not three.
    queue->Delete("cam1.ts");
    queue->PutText("live.m3u8", "newer", "application/vnd.apple.mpegurl");
    origin.down = false;
    EXPECT_EQ(queue->Finish(10.0), 0u);
    EXPECT_EQ(origin.Received(), (std::vector<std::string>{"DELETE cam0.ts", "PUT live.m3u8 without cam1",
                                                          "DELETE cam1.ts", "PUT live.m3u8 newer"}));
}

TEST(PublishQueue, AFileGoneBeforeItsTurnIsDroppedAndCounted) {
    ts188test::TempDir dir;
    FakeOrigin origin;
    auto queue = QueueFor(origin);
    // No file is ever written under this name, so reading it fails when its turn comes.
    queue->PutFile(dir.File("never.ts"), "never.ts", "video/mp2t");
    queue->PutText("live.m3u8", "list", "application/vnd.apple.mpegurl");
    // The dropped file counts as undelivered although nothing is left to send, and it doesn't hold
    // back the playlist behind it.
    EXPECT_EQ(queue->Finish(10.0), 1u);
    EXPECT_EQ(origin.Received(), std::vector<std::string>{"PUT live.m3u8 list"});
    const auto kinds = queue->failures().Kinds();
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_NE(kinds[0].first.find("removed before it could be sent"), std::string::npos);
}

TEST(PublishQueue, FinishGivesUpAtItsDeadline) {
    FakeOrigin origin;
    origin.down = true;
    // Each try takes at least 50 ms, so the 0.3 s given to Finish runs out after a handful of
    // failures.
    origin.delayMs = 50;
    auto queue = QueueFor(origin);
    for (int i = 0; i < 5; ++i) queue->Delete("cam" + std::to_string(i) + ".ts");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue->Finish(0.3), 5u);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that Finish kept waiting almost to its deadline, with 50 ms of slack;
    // the upper one shows that it didn't wait for the origin to return.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(origin.Received().empty());
}

TEST(PublishUrl, TakesHttpUrls) {
    // In the accepted rows a URL without a port gets 80, brackets are taken off an IPv6 host, and
    // the folder ends in a slash: "/cam" becomes "/cam/".
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
        const char* folder;
        const char* error;
    } cases[] = {
        {"http://origin", true, "origin", 80, "/", ""},
        {"http://127.0.0.1:8080/cam", true, "127.0.0.1", 8080, "/cam/", ""},
        {"http://127.0.0.1:8080/a/b/", true, "127.0.0.1", 8080, "/a/b/", ""},
        {"http://[::1]:81/x", true, "::1", 81, "/x/", ""},
        {"https://origin/", false, "", 0, "", "http:// URLs only"},
        {"ftp://origin/", false, "", 0, "", "wants an http:// URL"},
        {"http://:80/", false, "", 0, "", "wants a host"},
        {"http://h:0/", false, "", 0, "", "port from 1"},
        {"http://h:99999/", false, "", 0, "", "port from 1"},
        {"http://h:/", false, "", 0, "", "port from 1"},
        {"http://u:p@h/", false, "", 0, "", "no user"},
        {"http://h/a b", false, "", 0, "", "without spaces"},
        {"http://h/?x=1", false, "", 0, "", "query"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ts188cli::PublishUrl u;
        std::string error;
        // ASSERT leaves the whole test at the first wrong verdict, as the fields of u mean nothing
        // then.
        ASSERT_EQ(ts188cli::ParsePublishUrl(c.text, u, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(u.host, c.host);
            EXPECT_EQ(u.port, c.port);
            EXPECT_EQ(u.folder, c.folder);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

}  // namespace
